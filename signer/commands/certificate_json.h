#pragma once

// Certificates, certificate lists, public keys and X.509 extensions as the
// web page sees them. A converter that fills a JSON value first makes it an
// empty object (a GOST public key: a string), whatever it held.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pki/public_key.h"
#include "pki/request_extensions.h"
#include "pki/x509.h"
#include "signer/records/key_descriptions.h"

// The extensions of a request or certificate: the record the PKCS#10 layer
// reads from and writes into DER.
using CertificateExtensions = RequestExtensions;
using CustomExtension = Extension;

// The two halves of the extensions record that travel as sub-objects.
struct KeyUsageExtension {
    uint32_t bits = 0;  // a sum of keyUsageNames values
    bool critical = false;
};

struct OidListExtension {
    std::vector<std::string> oids;  // dotted texts
    bool critical = false;
};

// One store's part of the certificate list over all stores.
struct KeyStoreCertificates {
    KeyStoreInfo store;
    std::vector<X509> certificates;  // in the order the store listed them
};

// Flag name to bit value; walked in byte order of the names.
using FlagNames = std::map<std::string, uint32_t, std::less<>>;

// The page's names of the KeyUsage bits: bit n of a value is KeyUsage bit n
// of RFC 5280 ("digitalSignature" 1 … "decipherOnly" 256). Complete before
// the library's first call and never changed.
extern const FlagNames keyUsageNames;

// {"certId": upper-case hex of the identifier, "certificateProperties": …,
// "x509": the DER in format}. InvalidFormat for an unknown format.
void certificateToJson(nlohmann::json& target, const X509& certificate, std::string_view format);

// Version, names, validity, serial, thumbprint (the signature value), the
// key's algorithm and parameter set, the public key in hex. Never fails: a
// member whose accessor fails is left out.
void certificatePropertiesToJson(nlohmann::json& target, const X509& certificate);

// {"keystore": the store's description, "certificates": [entries]}.
void keyStoreCertificatesToJson(nlohmann::json& target, const KeyStoreCertificates& entry,
                                std::string_view format, const KeyStoreAudience& audience);

// A GOST key: a string of its bytes in format. An RSA key: {"modulus": in
// format, "exponent": number}. An empty key: an empty object.
void publicKeyToJson(nlohmann::json& target, const PublicKey& key, std::string_view format);

// Fills a record the caller made empty from params' "extensions" member. A
// type mismatch throws the JSON library's type error; "extensions" present
// without a "keyUsage" object fails that way too. The record may then be
// partly filled.
void extensionsFromJson(const nlohmann::json& params, CertificateExtensions& extensions);

// "keyUsage", "extendedKeyUsage", "certificatePolicy", "basicConstraints",
// "includeSubjSignTool" and "customExtensions" (values always in hex).
void extensionsToJson(nlohmann::json& target, const CertificateExtensions& extensions);

void keyUsageToJson(nlohmann::json& target, const KeyUsageExtension& keyUsage);

// name: true for every name whose bit is set; bits no name holds are dropped.
void flagsToJson(nlohmann::json& target, uint32_t bits, const FlagNames& names);
// The sum of the bits whose names are true; null gives 0 and unknown members
// are ignored. A named member that is not a boolean, or a value that is
// neither null nor an object, throws the JSON library's type error.
uint32_t flagsFromJson(const nlohmann::json& value, const FlagNames& names);

// A value that is not an object gives an empty list, not critical.
void oidListFromJson(const nlohmann::json& value, OidListExtension& list);
// {"oids": [...] only when there are any, "critical": flag}.
void oidListToJson(nlohmann::json& target, const OidListExtension& list);

// A value that is not an array gives none. Each element's "value" is read in
// the element's own "format", hex by default.
void customExtensionsFromJson(const nlohmann::json& value, std::vector<CustomExtension>& list);
void customExtensionsToJson(nlohmann::json& target, const std::vector<CustomExtension>& list);
