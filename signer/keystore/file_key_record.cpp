#include "signer/keystore/file_key_record.h"

#include <tinyxml2.h>

#include <array>
#include <map>
#include <stdexcept>

#include "common/hex.h"
#include "common/message_catalog.h"
#include "common/runtime_errors.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "pki/crypto/gost3410_params.h"
#include "pki/crypto/sha.h"
#include "pki/x509_errors.h"
#include "signer/keystore/key_store_cipher.h"
#include "signer/records/crypto_types.h"
#include "signer/records/provider_errors.h"

namespace {

constexpr size_t kCurveTextSize = 64;
constexpr size_t kLibraryFormMinimum = 101;
constexpr uint8_t kDerSequenceTag = 0x30;
constexpr const char* kCreatedFormat = "%d.%m.%Y %H:%M";
// The key's certificate, DER as upper-case hex in "VALUE".
constexpr const char* kCertificateElement = "Certificate";

// The parameter sets that have explicit parameters in the file, with the
// index of their built-in curve record in the GOST library.
constexpr std::array<std::pair<const char*, unsigned>, 4> kCurveSets{{
    {oid::kGost3410_2001TestParamSet.data(), 0},
    {oid::kGost3410_2001CryptoProAParamSet.data(), 1},
    {oid::kGost3410_2001CryptoProBParamSet.data(), 2},
    {oid::kGost3410_2001CryptoProCParamSet.data(), 3},
}};

std::string wordsToHex(const uint32_t words[8]) {
    Bytes bytes;
    for (int i = 0; i < 8; ++i) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<uint8_t>(words[i] >> shift));
        }
    }
    return utils::toHex(bytes);
}

GostCurveParams builtInCurve(unsigned index) {
    const icrypto::Gost3410ECParams params(index);
    const auto& record = *params.record();
    return GostCurveParams{wordsToHex(record.p), wordsToHex(record.a), wordsToHex(record.b),
                           wordsToHex(record.q), wordsToHex(record.x), wordsToHex(record.y)};
}

std::string attribute(const tinyxml2::XMLElement& element, const char* name) {
    const char* value = element.Attribute(name);
    return value != nullptr ? value : "";
}

void appendParam(tinyxml2::XMLDocument& document, tinyxml2::XMLElement& parent,
                 const std::string& value, const char* name) {
    tinyxml2::XMLElement* param = document.NewElement("param");
    param->SetAttribute("VALUE", value.c_str());
    param->SetAttribute("NAME", name);
    parent.InsertEndChild(param);
}

}  // namespace

GostCurveParams GostCurveParams::fromElement(const tinyxml2::XMLElement& algorithm) {
    GostCurveParams params;
    const std::map<std::string, std::string*> fields{{"P", &params.p},  {"A", &params.a},
                                                     {"B", &params.b},  {"Q", &params.q},
                                                     {"Px", &params.x}, {"Py", &params.y}};
    for (const auto* child = algorithm.FirstChildElement("param"); child != nullptr;
         child = child->NextSiblingElement("param")) {
        const auto field = fields.find(attribute(*child, "NAME"));
        if (field != fields.end()) {
            *field->second = utils::padLeft(attribute(*child, "VALUE"), kCurveTextSize);
        }
    }
    return params;
}

GostCurveParams GostCurveParams::fromOid(std::string_view paramsOid) {
    for (const auto& [oid, index] : kCurveSets) {
        if (paramsOid == oid) {
            return builtInCurve(index);
        }
    }
    throw Gost3410ECParamsUnsupported(std::string(paramsOid));
}

std::string GostCurveParams::oid() const {
    for (const auto& [oid, index] : kCurveSets) {
        if (*this == builtInCurve(index)) {
            return oid;
        }
    }
    throw Gost3410ECParamsUnknown();
}

void GostCurveParams::writeTo(tinyxml2::XMLDocument& document,
                              tinyxml2::XMLElement& algorithm) const {
    appendParam(document, algorithm, p, "P");
    appendParam(document, algorithm, a, "A");
    appendParam(document, algorithm, b, "B");
    appendParam(document, algorithm, q, "Q");
    appendParam(document, algorithm, x, "Px");
    appendParam(document, algorithm, y, "Py");
}

FileKeyRecord::FileKeyRecord(const tinyxml2::XMLElement& entry, std::string storeId)
    : storeId_(std::move(storeId)) {
    setAlias(attribute(entry, "ALIAS"));
    version_ = rt::stoi(attribute(entry, "VERSION"));
    for (const auto* child = entry.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        const std::string_view name = child->Name();
        if (name == "System") {
            setSystemId(static_cast<uint16_t>(rt::stoi(attribute(*child, "ID"))));
            systemName_ = attribute(*child, "NAME");
        } else if (name == "Crypto") {
            setCryptoType(attribute(*child, "TYPE"));
            const std::map<std::string, Bytes*> parts{{"MK", &keyContainer_.mk},
                                                      {"MASKS", &keyContainer_.masks},
                                                      {"KEK", &keyContainer_.kek},
                                                      {"RAND", &keyContainer_.rand}};
            for (const auto* param = child->FirstChildElement("param"); param != nullptr;
                 param = param->NextSiblingElement("param")) {
                const auto part = parts.find(attribute(*param, "NAME"));
                if (part != parts.end()) {
                    *part->second = utils::fromHex(attribute(*param, "VALUE"));
                }
            }
        } else if (name == "Key") {
            setExternalKeyId(rt::stoull(attribute(*child, "ID")));
            encodedKey_ = utils::fromHex(attribute(*child, "ENCODED"));
            for (const auto* algorithm = child->FirstChildElement("algorithm");
                 algorithm != nullptr; algorithm = algorithm->NextSiblingElement("algorithm")) {
                setSignAlgorithm(findSignAlgorithmByName(attribute(*algorithm, "NAME")));
                const char* oid = algorithm->Attribute("OID");
                setParamsOid(oid != nullptr ? std::string(oid)
                                            : GostCurveParams::fromElement(*algorithm).oid());
            }
        } else if (name == kCertificateElement) {
            // An empty value stands for no certificate.
            setCertificate(fileCertificate(utils::fromHex(attribute(*child, "VALUE"))));
        }
    }
}

FileKeyRecord::FileKeyRecord(std::string storeId, std::string_view alias, uint16_t systemId,
                             const Algorithm& signAlgorithm, std::string_view paramsOid,
                             std::string_view cryptoType, ccom::KeyContainer keyContainer,
                             Bytes encodedKey)
    : systemName_(std::to_string(systemId)),
      keyContainer_(std::move(keyContainer)),
      encodedKey_(std::move(encodedKey)),
      storeId_(std::move(storeId)) {
    setAlias(alias);
    setSystemId(systemId);
    setSignAlgorithm(signAlgorithm);
    setParamsOid(paramsOid);
    setCryptoType(cryptoType);
}

void FileKeyRecord::check() const {
    TraceScope trace("FileKeyRecord::check");
    KeyRecord::check();
    if (version_ < kMinimumVersion) {
        throw OldVersionKeyError();
    }
    if (crypto::isCryptoComType(cryptoType())) {
        const auto engine = cryptoComEngine();
        if (keyContainer_.isEmpty()) {
            throw ccom::ctx::PseNotInitialized();
        }
        if (cryptoType() == "ccom35" && engine->cryptoType() != "ccom35") {
            throw CryptoComLoadError();
        }
    }
}

tinyxml2::XMLElement* FileKeyRecord::toXml(tinyxml2::XMLDocument& document) const {
    tinyxml2::XMLElement* entry = document.NewElement("Entry");
    entry->SetAttribute("ALIAS", alias().c_str());
    entry->SetAttribute("CREATED", utils::currentTimeString(kCreatedFormat).c_str());
    entry->SetAttribute("VERSION", std::to_string(version_).c_str());

    tinyxml2::XMLElement* system = document.NewElement("System");
    system->SetAttribute("ID", std::to_string(systemId()).c_str());
    system->SetAttribute("NAME", systemName_.c_str());
    entry->InsertEndChild(system);

    tinyxml2::XMLElement* cryptoElement = document.NewElement("Crypto");
    cryptoElement->SetAttribute("TYPE", cryptoType().c_str());
    if (crypto::isCryptoComType(cryptoType())) {
        appendParam(document, *cryptoElement, utils::toHex(keyContainer_.mk), "MK");
        appendParam(document, *cryptoElement, utils::toHex(keyContainer_.masks), "MASKS");
        appendParam(document, *cryptoElement, utils::toHex(keyContainer_.kek), "KEK");
        appendParam(document, *cryptoElement, utils::toHex(keyContainer_.rand), "RAND");
    }
    entry->InsertEndChild(cryptoElement);

    tinyxml2::XMLElement* key = document.NewElement("Key");
    key->SetAttribute("ID", std::to_string(externalKeyId()).c_str());
    key->SetAttribute("ENCODED", utils::toHex(encodedKey_).c_str());
    // An entry read without an algorithm is written without one: an empty
    // name would not read back, and the whole file with it.
    if (!signAlgorithm().empty()) {
        tinyxml2::XMLElement* algorithm = document.NewElement("algorithm");
        algorithm->SetAttribute("NAME", signAlgorithm().name().c_str());
        if (signAlgorithm() == Algorithm(algorithms::kGost3410_2001)) {
            GostCurveParams::fromOid(paramsOid()).writeTo(document, *algorithm);
        } else {
            algorithm->SetAttribute("OID", paramsOid().c_str());
        }
        key->InsertEndChild(algorithm);
    }
    entry->InsertEndChild(key);
    // Written after the elements every reader knows, and only when there is
    // one, so readers that skip unknown children still read the entry.
    if (!certificate().empty()) {
        tinyxml2::XMLElement* certificateElement = document.NewElement(kCertificateElement);
        certificateElement->SetAttribute("VALUE", utils::toHex(certificate().der()).c_str());
        entry->InsertEndChild(certificateElement);
    }
    return entry;
}

Bytes FileKeyRecord::toXmlText() const {
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    document.InsertEndChild(toXml(document));
    tinyxml2::XMLPrinter printer(nullptr, true);
    document.Print(&printer);
    const char* text = printer.CStr();
    return Bytes(text, text + printer.CStrSize());
}

bool FileKeyRecord::hasLibraryFormKey() const {
    return encodedKey_.size() >= kLibraryFormMinimum && encodedKey_[0] == kDerSequenceTag;
}

std::shared_ptr<FileKeyRecord> toFileKeyRecord(const std::shared_ptr<KeyRecord>& key) {
    auto record = std::dynamic_pointer_cast<FileKeyRecord>(key);
    if (record == nullptr) {
        throw std::logic_error(providerMessages.textString("CP-009001"));
    }
    return record;
}

std::string fileKeyIdText(const FileKeyRecord& record) {
    return record.externalKeyId() != 0 ? std::to_string(record.externalKeyId()) : record.alias();
}

Bytes protectPrivateKey(const Bytes& rawKey, std::string_view keyIdText,
                        std::u16string_view password) {
    return KeyStoreCipher::forKeyMaterial(keyIdText, password)
        .transform(rawKey, CipherMode::kEncrypt);
}

Bytes unprotectPrivateKey(const Bytes& encodedKey, std::string_view keyIdText,
                          std::u16string_view password) {
    return KeyStoreCipher::forKeyMaterial(keyIdText, password)
        .transform(encodedKey, CipherMode::kDecrypt);
}

PrivateKeyInfo getPrivateKey(const std::shared_ptr<KeyRecord>& key, std::u16string_view password) {
    TraceScope trace("getPrivateKey");
    const auto record = toFileKeyRecord(key);
    record->check();
    const Bytes encoded = record->encodedKey();
    if (record->hasLibraryFormKey()) {
        return PrivateKeyInfo(encoded, record->signAlgorithm(), record->paramsOid(), false);
    }
    return PrivateKeyInfo(unprotectPrivateKey(encoded, fileKeyIdText(*record), password),
                          record->signAlgorithm(), record->paramsOid(), true);
}

X509 fileCertificate(const Bytes& der) {
    if (der.empty()) {
        return X509();
    }
    return X509(icrypto::sha1Digest(der), der);
}
