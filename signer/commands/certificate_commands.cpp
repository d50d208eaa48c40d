// The certificate, certificate-request, CMS parsing and crypto-type commands.

#include "signer/commands/certificate_commands.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/basic_exception.h"
#include "common/command_params.h"
#include "common/hex.h"
#include "common/message_catalog.h"
#include "common/root_certificate.h"
#include "common/shared_codes.h"
#include "pki/asn1_time.h"
#include "pki/pem.h"
#include "pki/pkcs10.h"
#include "pki/x509.h"
#include "signer/commands/certificate_json.h"
#include "signer/commands/crypto_command_handlers.h"
#include "signer/commands/crypto_provider_command.h"
#include "signer/commands/request_json.h"
#include "signer/commands/signing_request_json.h"
#include "signer/csp/capi_stores.h"
#include "signer/provider/crypto_provider.h"
#include "signer/records/key_descriptions.h"
#include "signer/records/request_site.h"

namespace {

using nlohmann::json;

namespace param {
constexpr const char* kFormat = "format";
constexpr const char* kCmsSign = "cmsSign";
constexpr const char* kFilter = "filter";
constexpr const char* kCryptoType = "cryptoType";
constexpr const char* kX509 = "x509";
constexpr const char* kCertificateRequestInfo = "certificateRequestInfo";
constexpr const char* kCertificateChain = "certificateChain";
constexpr const char* kTrustedCertificates = "trustedCertificates";
constexpr const char* kCrls = "crls";
constexpr const char* kCertificateRequest = "certificateRequest";
constexpr const char* kSerialNumber = "serialNumber";
constexpr const char* kNotBefore = "notBefore";
constexpr const char* kNotAfter = "notAfter";
}  // namespace param

// Stands in when a request carries no "format": the page can then send "3003020100" and have it
// read as the five bytes 30 03 02 01 00.
constexpr const char* kDefaultFormat = "hex";
// The certificate list is the one result whose bytes default to Base64.
constexpr const char* kCertificateListFormat = "base64";
// The provider's text for a crypto type without a version. cryptoTypeVersion compares against this
// exact word, so a change in the provider's wording has to be matched here.
constexpr const char* kNoVersion = "null";
constexpr const char* kDefaultRequestCryptoType = "kamvo";

Bytes requiredBytes(const CryptoProviderCommand& command, const char* key) {
    return getBytesParam(command.params(), key, kDefaultFormat, false);
}

// An absent key is handed on as JSON null, so what a missing list means is decided by
// getBytesListParam. The format comes from the caller, which lets several lists of one request
// share it.
std::vector<Bytes> bytesList(const CryptoProviderCommand& command, const char* key,
                             std::string_view format) {
    return getBytesListParam(command.params().value(key, json()), format);
}

// The fallback covers only an absent key. A key that is present with a value of another type, such
// as "serialNumber": 5 instead of "5", makes the JSON library throw a type error.
std::string textParam(const CryptoProviderCommand& command, const char* key,
                      const std::string& fallback = {}) {
    return command.params().value(key, fallback);
}

void pkcs7Parse(CryptoProviderCommand& command) {
    const Bytes cms = requiredBytes(command, param::kCmsSign);
    json result;
    pkcs7ToJson(result, cms, command.formatParam(), command.isUMarv());
    command.setResult(std::move(result));
}

void cryptoTypesList(CryptoProviderCommand& command) {
    // Without "filter" the provider gets an empty list. An entry that is not a string fails here,
    // before the provider is asked.
    const auto filter = command.params().value(param::kFilter, std::vector<std::string>());
    command.setResult(command.provider().availableCryptoTypes(filter));
}

void cryptoTypeVersion(CryptoProviderCommand& command) {
    const std::string version =
        command.provider().cryptoTypeVersion(textParam(command, param::kCryptoType));
    // The page gets a real JSON null instead of the four-letter text "null". Any other answer, an
    // empty one included, stays a string.
    command.setResult(version == kNoVersion ? json() : json(version));
}

void cryptoTypeInfo(CryptoProviderCommand& command) {
    command.setResult(command.provider().getCryptoTypeInfo(textParam(command, param::kCryptoType)));
}

void certificateImport(CryptoProviderCommand& command) {
    // No PEM conversion happens at this point, unlike in certificateParse: the provider receives
    // the bytes as the request's format decoded them, whether they are PEM or DER.
    const Bytes certificate = requiredBytes(command, param::kX509);
    // The id is always hex: the page hands it back as "certId".
    command.setResult(utils::toHex(
        command.provider().importCertificate(certificate, command.certTypeFromParams())));
}

void certificateDelete(CryptoProviderCommand& command) {
    const Bytes certId = command.keyIdFromParams(false);
    command.provider().deleteCertificate(certId, command.certTypeFromParams());
    command.setResult(json::object());
}

void certificatesList(CryptoProviderCommand& command) {
    // This reads "format" directly instead of calling formatParam(), because the fallback for this
    // one command is Base64 and not hex.
    const std::string format = textParam(command, param::kFormat, kCertificateListFormat);
    // Starting from an explicit array makes an empty store answer [] where a default json would
    // answer null.
    json entries = json::array();
    for (const X509& certificate :
         command.provider().certificateList(command.certTypeFromParams())) {
        json entry;
        certificateToJson(entry, certificate, format);
        entries.push_back(std::move(entry));
    }
    command.setResult(std::move(entries));
}

void certificateParse(CryptoProviderCommand& command) {
    const Bytes bytes = requiredBytes(command, param::kX509);
    // Two layers may have to come off. For a PEM file sent with format "base64", requiredBytes
    // removes the transport encoding and leaves the PEM text, and this step then turns that text
    // into DER. Plain DER passes through unchanged.
    const X509 certificate(isPemCertificate(bytes) ? pemToDerCertificate(bytes) : bytes);
    // The description never fails, so bytes that are no certificate must be
    // refused before it rather than described as an empty one.
    certificate.certInfo();
    json result;
    certificatePropertiesToJson(result, certificate);
    command.setResult(std::move(result));
}

void pkcs10Create(CryptoProviderCommand& command) {
    command.setResult(
        createPkcs10FromParams(command.provider(), command.params(), command.formatParam()));
}

void pkcs10Sign(CryptoProviderCommand& command) {
    const Bytes requestInfo = requiredBytes(command, param::kCertificateRequestInfo);
    // The digest is read by the same function as in createPkcs10FromParams, so the same parameters
    // choose the same digest whether the request is built here or arrives ready for signing.
    const Algorithm digest = rsaHashAlgorithmFromJson(command.params());
    command.setResult(encodeBytes(command.provider().pkcs10Sign(requestInfo, true, digest),
                                  command.formatParam()));
}

void certificateVerify(CryptoProviderCommand& command) {
    // One format applies to all three lists, so a request cannot mix hex chains with Base64 CRLs.
    const std::string format = command.formatParam();
    command.provider().verifyCertificate(bytesList(command, param::kCertificateChain, format),
                                         bytesList(command, param::kTrustedCertificates, format),
                                         bytesList(command, param::kCrls, format));
    // The reply carries no verdict of its own: {} means accepted, and a refusal can reach the page
    // only as an exception from the provider. pkcs10Verify differs, as it answers true or false.
    command.setResult(json::object());
}

// The deployment's root certificate into the CSP's "ROOT" store.
void rootCaImport(CryptoProviderCommand& command) {
    // The certificate comes from the deployment and not from the request, so nothing in the
    // parameters can choose what enters the store.
    capi::importRootCa(loadRootCaCertificate());
    command.setResult(json::object());
}

void rootCaFind(CryptoProviderCommand& command) {
    command.setResult(capi::findRootCa(loadRootCaCertificate()));
}

void installToSystemStore(CryptoProviderCommand& command) {
    command.provider().installCertificateToSystemStore();
    command.setResult(json::object());
}

uint64_t serialNumberOf(const std::string& text) {
    try {
        // Both ways of failing, text that is not a number and a value past 64 bits, end as the one
        // status the page knows. "abc", "-1" and "18446744073709551616" are therefore reported
        // alike.
        return parseUnsignedDecimal(text);
    } catch (const std::exception&) {
        throw BasicException(status::kIncorrectSerialNumber, libraryMessages.text("QS-006006"));
    }
}

void createSelfSigned(CryptoProviderCommand& command) {
    const Bytes request = requiredBytes(command, param::kCertificateRequest);
    const std::string notAfter = textParam(command, param::kNotAfter);
    const std::string notBefore = textParam(command, param::kNotBefore);
    const std::string serial = textParam(command, param::kSerialNumber);
    // An absent key and an empty string look the same here, since textParam falls back to "". The
    // check has to come before the serial number is parsed, or a missing one would be reported as
    // incorrect instead of as empty data.
    if (notAfter.empty() || notBefore.empty() || serial.empty()) {
        throw EmptyData();
    }
    const uint64_t serialNumber = serialNumberOf(serial);
    // The order is start, then end. Both halves have the same type, so the compiler would not
    // notice if they were swapped.
    const std::pair<Asn1Time, Asn1Time> validity{Asn1Time(notBefore), Asn1Time(notAfter)};
    const X509 certificate =
        command.provider().createSelfSignedCertificate(request, serialNumber, validity);
    command.setResult(encodeBytes(certificate.der(), command.formatParam()));
}

void pkcs10Verify(CryptoProviderCommand& command) {
    const Bytes request = requiredBytes(command, param::kCertificateRequest);
    // A signature that does not match is a normal result, false, and not an error. Requests that
    // name no "cryptoType" are checked by the default type.
    command.setResult(command.provider().verifyPkcs10Sign(
        request, textParam(command, param::kCryptoType, kDefaultRequestCryptoType)));
}

void pkcs10Parse(CryptoProviderCommand& command) {
    const Bytes bytes = requiredBytes(command, param::kCertificateRequest);
    // As in certificateParse, the request may be PEM or DER once its transport encoding is gone,
    // and Pkcs10 is built from the DER in both cases.
    const Pkcs10 request(pkcs10::isPem(bytes) ? pkcs10::pem_to_x509(bytes) : bytes);
    json result;
    pkcs10ToJson(result, request);
    command.setResult(std::move(result));
}

}  // namespace

std::string createPkcs10FromParams(ICryptoProvider& provider, const json& params,
                                   std::string_view format) {
    const SubjectName subject = subjectFromJson(params);
    CertificateExtensions extensions;
    extensionsFromJson(params, extensions);
    const Algorithm digest = rsaHashAlgorithmFromJson(params);
    const Bytes request = provider.createPkcs10(subject, extensions, true, digest);
    // This comes after the provider call, so a creation that throws is not recorded as an action
    // of the user.
    noteUserActed();
    return encodeBytes(request, format);
}

uint64_t parseUnsignedDecimal(const std::string& text) {
    // strtoull skips white space before it looks for a sign, so the search must do the same: " -1"
    // would otherwise get past the check and become 18446744073709551615. The lambda takes
    // unsigned char because isspace is undefined for negative char values.
    const auto first = std::find_if_not(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isspace(c) != 0; });
    if (first != text.end() && *first == '-') {
        throw std::invalid_argument("negative number");
    }
    // Empty or blank text gets this far, as it has no minus sign to find, and is refused here with
    // std::invalid_argument.
    return std::stoull(text, nullptr, 10);
}

// The handlers above are local to this source file, so a command becomes reachable only through
// its entry here. A new handler needs both its function and a line in this table.
void addCertificateCommands(CryptoCommandHandlers& handlers) {
    handlers[command_id::kPkcs7Parse] = pkcs7Parse;
    handlers[command_id::kCryptoTypesList] = cryptoTypesList;
    handlers[command_id::kCryptoTypeVersion] = cryptoTypeVersion;
    handlers[command_id::kCryptoTypeInfo] = cryptoTypeInfo;
    handlers[command_id::kRootCaImport] = rootCaImport;
    handlers[command_id::kRootCaFind] = rootCaFind;
    handlers[command_id::kCertificateImport] = certificateImport;
    handlers[command_id::kCertificateDelete] = certificateDelete;
    handlers[command_id::kCertificatesList] = certificatesList;
    handlers[command_id::kCertificateParse] = certificateParse;
    handlers[command_id::kPkcs10Create] = pkcs10Create;
    handlers[command_id::kPkcs10Sign] = pkcs10Sign;
    handlers[command_id::kCertificateVerify] = certificateVerify;
    handlers[command_id::kInstallToSystemStore] = installToSystemStore;
    handlers[command_id::kCreateSelfSigned] = createSelfSigned;
    handlers[command_id::kPkcs10Verify] = pkcs10Verify;
    handlers[command_id::kPkcs10Parse] = pkcs10Parse;
}
