#include "signer/keystore/key_store_document.h"

#include <tinyxml2.h>

#include <algorithm>

#include "common/hex.h"
#include "common/runtime_errors.h"
#include "signer/records/provider_errors.h"

namespace {

constexpr const char* kRootName = "KeyStore";
constexpr const char* kFormatVersion = "2.013";
constexpr const char* kVersionAttribute = "VERSION";
constexpr const char* kCrc2RandAttribute = "CRC2_RAND";

Bytes printedText(const tinyxml2::XMLDocument& document) {
    tinyxml2::XMLPrinter printer(nullptr, true);
    document.Print(&printer);
    const char* text = printer.CStr();
    return Bytes(text, text + printer.CStrSize());
}

}  // namespace

Bytes buildKeyStoreDocument(const Bytes& crc2Rand,
                            const std::map<std::string, std::shared_ptr<KeyRecord>>& keys) {
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLElement* root = document.NewElement(kRootName);
    root->SetAttribute(kVersionAttribute, kFormatVersion);
    if (!crc2Rand.empty()) {
        root->SetAttribute(kCrc2RandAttribute, utils::toHex(crc2Rand).c_str());
    }
    document.InsertEndChild(root);

    for (const auto& [alias, key] : keys) {
        const Bytes entryText = toFileKeyRecord(key)->toXmlText();
        tinyxml2::XMLDocument entryDocument(true, tinyxml2::PRESERVE_WHITESPACE);
        if (entryDocument.Parse(reinterpret_cast<const char*>(entryText.data())) !=
                tinyxml2::XML_SUCCESS ||
            entryDocument.FirstChildElement() == nullptr) {
            throw XMLParseError();
        }
        root->InsertEndChild(entryDocument.FirstChildElement()->DeepClone(&document));
    }
    return printedText(document);
}

KeyStoreContent parseKeyStoreDocument(const Bytes& xmlPart, const std::string& storeId) {
    const auto end = std::find(xmlPart.begin(), xmlPart.end(), uint8_t{0});
    const auto length = static_cast<size_t>(end - xmlPart.begin());
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (length == 0 ||
        document.Parse(reinterpret_cast<const char*>(xmlPart.data()), length) !=
            tinyxml2::XML_SUCCESS ||
        document.FirstChildElement() == nullptr) {
        throw XMLParseError();
    }
    const tinyxml2::XMLElement& root = *document.FirstChildElement();

    KeyStoreContent content;
    if (const char* crc2Rand = root.Attribute(kCrc2RandAttribute)) {
        content.crc2Rand = utils::fromHex(crc2Rand);
    }
    for (const tinyxml2::XMLNode* node = root.FirstChild(); node != nullptr;
         node = node->NextSibling()) {
        const tinyxml2::XMLElement* entry = node->ToElement();
        if (entry == nullptr) {
            // Text or a comment: no entry, and no VERSION to read from it.
            rt::throwInvalidStoiArgument();
        }
        auto record = std::make_shared<FileKeyRecord>(*entry, storeId);
        if (record->alias().empty()) {
            throw EmptyKeyAlias();
        }
        content.keys[record->alias()] = std::move(record);
    }
    return content;
}
