/*
 * Looks message texts up by language and then by code. Lookups by code end in textOf, which gets
 * its table from textsOf and returns a pointer into the stored string; text passes the catalogue's
 * current language, textIn the caller's. The tables are filled in the constructors and only read
 * afterwards, so a change of language never touches a text.
 */
#include "common/message_catalog.h"

#include "common/runtime_errors.h"
#include "common/text_format.h"

namespace {

MessageCatalog::Texts toTexts(std::initializer_list<MessageCatalog::Entry> entries) {
    MessageCatalog::Texts texts;
    for (const auto& [code, text] : entries) {
        // A code listed twice keeps its first text, as emplace does not overwrite.
        texts.emplace(code, text);
    }
    return texts;
}

}  // namespace

MessageCatalog::MessageCatalog(Languages languages) : languages_(std::move(languages)) {}

MessageCatalog::MessageCatalog(std::initializer_list<Entry> russian,
                               std::initializer_list<Entry> english) {
    languages_.emplace(kLanguageRussian, toTexts(russian));
    languages_.emplace(kLanguageEnglish, toTexts(english));
}

const MessageCatalog::Texts& MessageCatalog::textsOf(int language) const {
    auto found = languages_.find(language);
    if (found == languages_.end()) {
        // A catalogue built from a Languages map may lack Russian too, and then even a known code
        // throws.
        found = languages_.find(kLanguageRussian);
        if (found == languages_.end()) {
            rt::throwInvalidMapKey();
        }
    }
    return found->second;
}

const char* MessageCatalog::text(const char* code) const {
    return textOf(code, language());
}

std::string MessageCatalog::textIn(const char* code, int language) const {
    return textOf(code, language);
}

const char* MessageCatalog::textOf(const char* code, int language) const {
    const Texts& texts = textsOf(language);
    // A null code is looked up as the empty one, since a string cannot be compared with a null
    // pointer.
    const auto found = texts.find(code != nullptr ? code : "");
    if (found == texts.end()) {
        rt::throwInvalidMapKey();
    }
    return found->second.c_str();
}

std::string MessageCatalog::textString(const char* code) const {
    return text(code);
}

std::string MessageCatalog::formatText(const char* code, const char* arg1, const char* arg2,
                                       const char* arg3) const {
    return utils::format(text(code), arg1, arg2, arg3);
}

std::string MessageCatalog::formatText(const char* code, const std::string& arg1) const {
    // As a C string, arg1 ends at its first zero byte.
    return formatText(code, arg1.c_str());
}

std::vector<std::string> MessageCatalog::codes(int language) const {
    std::vector<std::string> result;
    // Unlike textsOf, this does not fall back to Russian.
    const auto found = languages_.find(language);
    if (found != languages_.end()) {
        for (const auto& entry : found->second) {
            result.push_back(entry.first);
        }
    }
    return result;
}

const std::vector<MessageCatalog*>& allMessageCatalogs() {
    static const std::vector<MessageCatalog*> catalogs = {
        &baseMessages, &libraryMessages, &providerMessages, &pkcsMessages, &x509Messages,
        &asn1Messages, &icryptoMessages, &capiMessages,     &zipMessages,
    };
    return catalogs;
}

void setCatalogLanguage(int language) {
    for (MessageCatalog* catalog : allMessageCatalogs()) {
        catalog->setLanguage(language);
    }
}
