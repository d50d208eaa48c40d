/*
 * Converts certificates, public keys and extension records to the page's JSON, and reads extension
 * records back from it. The large converters are built from the small ones: a store entry from
 * certificate entries, an entry from its properties, the extensions from flag, OID list and custom
 * extension helpers. One name table drives both flag directions, so reading and writing cannot
 * drift apart. Reading is strict about types and lets the JSON library's errors pass to the
 * caller, while describing a certificate drops whatever it cannot read.
 */
#include "signer/commands/certificate_json.h"

#include "common/command_params.h"
#include "common/hex.h"
#include "common/json_keys.h"
#include "pki/key_usage.h"
#include "signer/commands/json_helpers.h"

using nlohmann::json;

namespace {

// Stands in for an absent "extensions" member. Because it is a named object, both arms of the
// conditional in extensionsFromJson are lvalues and the reference there binds without a copy.
const json nullJson;

}  // namespace

// A bit without a row here can be neither requested nor shown: writing 512 yields no name at all.
const FlagNames keyUsageNames = {
    {std::string(jsonkey::extensions::kDigitalSignature), keyusage::kDigitalSignature},
    {std::string(jsonkey::extensions::kNonRepudiation), keyusage::kNonRepudiation},
    {std::string(jsonkey::extensions::kKeyEncipherment), keyusage::kKeyEncipherment},
    {std::string(jsonkey::extensions::kDataEncipherment), keyusage::kDataEncipherment},
    {std::string(jsonkey::extensions::kKeyAgreement), keyusage::kKeyAgreement},
    {std::string(jsonkey::extensions::kKeyCertSign), keyusage::kKeyCertSign},
    {std::string(jsonkey::extensions::kCRLSign), keyusage::kCrlSign},
    {std::string(jsonkey::extensions::kEncipherOnly), keyusage::kEncipherOnly},
    {std::string(jsonkey::extensions::kDecipherOnly), keyusage::kDecipherOnly},
};

// format governs only the "x509" member; the identifier and the bytes among the properties stay in
// hex.
void certificateToJson(json& target, const X509& certificate, std::string_view format) {
    json properties;
    certificatePropertiesToJson(properties, certificate);
    // Encoded before target is touched, so an unknown format throws while the caller's value is
    // still intact.
    const std::string der = encodeBytes(certificate.der(), format);
    target = json::object();
    target[jsonkey::certificate_list::kCertId] = utils::toHex(certificate.id());
    target[jsonkey::provider::kCertificateProperties] = std::move(properties);
    target[jsonkey::certificate_list::kX509] = der;
}

// Each group of members is read inside its own skipOnFailure, so one unreadable part costs only
// its own group. The right side of an assignment is evaluated before target[...] creates the
// member, so a throwing accessor leaves no null behind.
void certificatePropertiesToJson(json& target, const X509& certificate) {
    namespace key = jsonkey::certificate_info;
    target = json::object();
    skipOnFailure([&] { target[key::kVersion] = utils::toHex(certificate.version()); });
    skipOnFailure([&] { target[key::kSubject] = certificate.subjectName(); });
    skipOnFailure([&] { target[key::kIssuer] = certificate.issuerName(); });
    skipOnFailure([&] {
        // The period is read once, before either member is written, so a failure to read it leaves
        // out both.
        const auto [notBefore, notAfter] = certificate.validityPeriod();
        target[key::kNotBefore] = notBefore.text();
        target[key::kNotAfter] = notAfter.text();
    });
    skipOnFailure([&] { target[key::kSerialNumber] = utils::toHex(certificate.serial()); });
    // The page knows a certificate by its signature value, not by a digest.
    skipOnFailure([&] { target[key::kThumbprint] = utils::toHex(certificate.signature()); });
    // The key's algorithm entry, as the key stores name their keys.
    skipOnFailure([&] {
        const Algorithm algorithm = certificate.signAlgorithm();
        target[key::kAlgName] = algorithm.name();
        target[key::kAlgOid] = algorithm.oid();
    });
    // For an RSA key both parameter accessors give an empty text, which is written; being left out
    // is kept for accessors that fail.
    skipOnFailure([&] { target[key::kParamsName] = certificate.gost3410ParamsName(); });
    skipOnFailure([&] { target[key::kParamsOid] = certificate.gost3410ParamsOid(); });
    skipOnFailure([&] {
        // Filled aside and moved in at the end, so a key that cannot be read leaves no "publicKey"
        // member at all.
        json key;
        publicKeyToJson(key, certificate.publicKey(0), jsonkey::byte_format::kHex);
        target[jsonkey::provider::kPublicKey] = std::move(key);
    });
}

// target is replaced only after the store and each certificate have been converted, so a failure
// leaves it as it was. format is looked at once per certificate: with an empty list an unknown
// format goes unnoticed and "certificates" is [].
void keyStoreCertificatesToJson(json& target, const KeyStoreCertificates& entry,
                                std::string_view format, const KeyStoreAudience& audience) {
    json store;
    keyStoreInfoToJson(store, entry.store, audience);
    json certificates = json::array();
    for (const X509& certificate : entry.certificates) {
        json described;
        certificateToJson(described, certificate, format);
        certificates.push_back(std::move(described));
    }
    target = json::object();
    target[jsonkey::provider::kKeystore] = std::move(store);
    target[jsonkey::provider::kCertificates] = std::move(certificates);
}

// The empty key is tested first, so neither key accessor is called on it. A reader has to tell the
// kinds apart by JSON type: the GOST bytes 01 AB give the string "Aas=" in base64, while an RSA
// key gives an object.
void publicKeyToJson(json& target, const PublicKey& key, std::string_view format) {
    if (key.empty()) {
        target = json::object();
    } else if (key.isGost()) {
        target = encodeBytes(key.gostKey(), format);
    } else {
        const RsaPublicKey rsa = key.rsaKey();
        // Encoded before target becomes an object, so an unknown format throws without wiping the
        // old value.
        const std::string modulus = encodeBytes(rsa.modulus, format);
        target = json::object();
        target[jsonkey::rsa_public_key::kModulus] = modulus;
        target[jsonkey::rsa_public_key::kExponent] = rsa.exponent;
    }
}

// Key usage is read first because it is the one mandatory part; the other groups may be absent.
// Values are stored as they are read, so an error in a later group leaves the earlier ones filled.
void extensionsFromJson(const json& params, CertificateExtensions& extensions) {
    namespace key = jsonkey::extensions;
    // A missing member and an explicit null are treated alike from here on.
    const json* found = findMember(params, key::kExtensions);
    const json& e = found != nullptr ? *found : nullJson;

    // "extensions" must be an object or null (the JSON library's type error otherwise).
    const json keyUsage = e.is_null() ? json() : e.value(key::kKeyUsage, json());
    // A null passes this step as 0 bits and is stopped by the value() call that follows. A string
    // or an array already throws inside flagsFromJson.
    extensions.keyUsage = flagsFromJson(keyUsage, keyUsageNames);
    // A null "keyUsage" fails here: a request states its key usage. So from
    // here on "extensions" is an object.
    extensions.keyUsageCritical = keyUsage.value(key::kCritical, false);

    OidListExtension list;
    oidListFromJson(e.value(key::kExtendedKeyUsage, json()), list);
    extensions.extendedKeyUsage = std::move(list.oids);
    extensions.extendedKeyUsageCritical = list.critical;

    // The OIDs were moved out above, so the record is put back to a known state before it serves
    // the second list.
    list = {};
    oidListFromJson(e.value(key::kCertificatePolicy, json()), list);
    extensions.certificatePolicies = std::move(list.oids);
    extensions.certificatePoliciesCritical = list.critical;

    // Being an object is what makes the constraints present: {} means present and not a CA, while
    // true or a missing member means none. The is_object() tests also keep value() from throwing
    // on other types.
    const json constraints = e.value(key::kBasicConstraints, json());
    extensions.basicConstraints = constraints.is_object();
    extensions.basicConstraintsCA = constraints.is_object() && constraints.value(key::kIsCa, false);
    extensions.basicConstraintsCritical =
        constraints.is_object() && constraints.value(key::kCritical, false);

    extensions.includeSubjSignTool = e.value(key::kIncludeSubjSignTool, false);

    // This call appends, which is why the record must arrive empty.
    customExtensionsFromJson(e.value(key::kCustomExtensions, json()), extensions.customExtensions);
}

void extensionsToJson(json& target, const CertificateExtensions& extensions) {
    namespace key = jsonkey::extensions;
    json keyUsage;
    keyUsageToJson(keyUsage, {extensions.keyUsage, extensions.keyUsageCritical});
    json extendedKeyUsage;
    oidListToJson(extendedKeyUsage,
                  {extensions.extendedKeyUsage, extensions.extendedKeyUsageCritical});
    json policies;
    oidListToJson(policies,
                  {extensions.certificatePolicies, extensions.certificatePoliciesCritical});
    // Stays {} when the record has no constraints; when it has them, both flags are written even
    // if false.
    json constraints = json::object();
    if (extensions.basicConstraints) {
        constraints[key::kIsCa] = extensions.basicConstraintsCA;
        constraints[key::kCritical] = extensions.basicConstraintsCritical;
    }
    json custom;
    customExtensionsToJson(custom, extensions.customExtensions);

    target = json::object();
    target[key::kKeyUsage] = std::move(keyUsage);
    target[key::kExtendedKeyUsage] = std::move(extendedKeyUsage);
    target[key::kCertificatePolicy] = std::move(policies);
    target[key::kBasicConstraints] = std::move(constraints);
    target[key::kIncludeSubjSignTool] = extensions.includeSubjSignTool;
    target[key::kCustomExtensions] = std::move(custom);
}

// flagsToJson replaces target with a new object, so "critical" has to be added after it; the other
// order would lose the flag.
void keyUsageToJson(json& target, const KeyUsageExtension& keyUsage) {
    flagsToJson(target, keyUsage.bits, keyUsageNames);
    target[jsonkey::extensions::kCritical] = keyUsage.critical;
}

// A cleared flag is left out and not written as false: bits 3 give "digitalSignature" and
// "nonRepudiation" and nothing else.
void flagsToJson(json& target, uint32_t bits, const FlagNames& names) {
    target = json::object();
    for (const auto& [name, bit] : names) {
        if ((bits & bit) != 0) {
            target[name] = true;
        }
    }
}

// Walks the table and not the members of value, so a name that is not in the table is never looked
// at, whatever its type. {"keyCertSign": true, "cRLSign": true} gives 32 | 64 = 96.
uint32_t flagsFromJson(const json& value, const FlagNames& names) {
    uint32_t bits = 0;
    // Returns early because value() throws on null.
    if (value.is_null()) {
        return bits;
    }
    for (const auto& [name, bit] : names) {
        if (value.value(name, false)) {
            bits |= bit;
        }
    }
    return bits;
}

// Clears the record first, so nothing from an earlier use survives. Without an "oids" array the
// list stays empty but "critical" is still read. An element that is not a string throws, with the
// elements before it already stored.
void oidListFromJson(const json& value, OidListExtension& list) {
    list.oids.clear();
    list.critical = false;
    if (!value.is_object()) {
        return;
    }
    const json* oids = findMember(value, jsonkey::extensions::kOids);
    if (oids != nullptr && oids->is_array()) {
        for (const json& oid : *oids) {
            list.oids.push_back(oid.get<std::string>());
        }
    }
    list.critical = value.value(jsonkey::extensions::kCritical, false);
}

void oidListToJson(json& target, const OidListExtension& list) {
    target = json::object();
    // Leaving the member out loses nothing: oidListFromJson reads its absence as the same empty
    // list.
    if (!list.oids.empty()) {
        target[jsonkey::extensions::kOids] = list.oids;
    }
    target[jsonkey::extensions::kCritical] = list.critical;
}

// Appends to the list without clearing it. An element that is not an object throws at its first
// value() call, after the earlier elements were added.
void customExtensionsFromJson(const json& value, std::vector<CustomExtension>& list) {
    namespace key = jsonkey::extensions;
    if (!value.is_array()) {
        return;
    }
    for (const json& element : value) {
        CustomExtension extension;
        // A missing "oid" is not refused here: {"critical": false} becomes an extension with an
        // empty OID and no bytes.
        extension.oid = element.value(key::kOid, std::string());
        extension.value = getBytesParam(element, key::kValue, jsonkey::byte_format::kHex, true);
        extension.critical = element.value(key::kCritical, false);
        list.push_back(std::move(extension));
    }
}

// No "format" member is written beside the hex value, so the entry reads back under the reader's
// default.
void customExtensionsToJson(json& target, const std::vector<CustomExtension>& list) {
    namespace key = jsonkey::extensions;
    target = json::array();
    for (const CustomExtension& extension : list) {
        json entry = json::object();
        entry[key::kOid] = extension.oid;
        entry[key::kValue] = utils::toHex(extension.value);
        entry[key::kCritical] = extension.critical;
        target.push_back(std::move(entry));
    }
}
