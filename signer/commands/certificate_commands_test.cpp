/*
 * Runs the certificate commands by number through runCryptoCommand and checks both ends: what
 * reaches the provider, and what comes back as JSON or as a status. RecordingProvider plays the
 * store: it appends one JSON object per recorded call to its calls list and answers with fixed
 * values, so one comparison covers decoding, defaults and the number of calls. Table rows get a
 * new provider each, because that list only grows. Error rows also demand that it stays empty, so
 * parameters must be refused before the provider is reached. The last two tests check the decimal
 * parser on its own and the status of a plain stub provider.
 */
#include "signer/commands/certificate_commands.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/hex.h"
#include "common/message_catalog.h"
#include "pki/pem.h"
#include "pki/testing/test_certificate.h"
#include "signer/testing/crypto_command_test_support.h"

namespace certificate_commands_test {

namespace {

using nlohmann::json;

// Keeps the order of the list and writes upper-case hex, so chains can be compared with literals
// in the case table. Starting from json::array() makes an empty list [] and not null, which the
// verification row relies on for its absent trusted list.
json hexList(const std::vector<Bytes>& list) {
    json texts = json::array();
    for (const Bytes& bytes : list) {
        texts.push_back(utils::toHex(bytes));
    }
    return texts;
}

// A file store with one key whose certificate operations write down what
// they were given, one JSON object per call.
class RecordingProvider : public StubCryptoProvider {
public:
    // The body runs after the member initialisers below, so certificate already exists here. The
    // list test expects this identifier back as certId "0C1D".
    RecordingProvider() { certificate.setId({0x0C, 0x1D}); }

    // The list test reads this serial back as "0102", with the leading zero digit kept.
    X509 certificate = testcertificate::make({0x01, 0x02}, "Root");
    // What cryptoTypeVersion answers. One test replaces it before running the command.
    std::string version = "5.0";
    // In call order: the key is the method's name, the value its argument, or an array of them
    // when there are several. Tests compare the whole vector, so a repeated or extra call fails
    // just as a wrong argument does.
    std::vector<json> calls;

    // Neither this method nor getKeyInfo writes to calls, so a command may ask for the store and
    // the key without upsetting the exact comparison.
    KeyStoreInfo getKeyStoreInfo() override {
        KeyStoreInfo store;
        store.type = 1;
        store.id = "store.dat";
        return store;
    }
    KeyInfo getKeyInfo() override {
        KeyInfo key;
        key.keyAlias = "first";
        return key;
    }
    // The filter is recorded but not applied: both names come back whatever was asked. The
    // filtering row therefore shows only that the command hands the filter on and returns the
    // answer unchanged.
    std::vector<std::string> availableCryptoTypes(const std::vector<std::string>& filter) override {
        calls.push_back({{"availableCryptoTypes", filter}});
        return {"std", "kamvo"};
    }
    std::string cryptoTypeVersion(const std::string& cryptoType) override {
        calls.push_back({{"cryptoTypeVersion", cryptoType}});
        return version;
    }
    // Fills three members only. The row for command 158 expects chipType and keystoreProtocol as
    // null, so what the provider leaves unset still reaches the page as a member.
    CryptoTypeInfo getCryptoTypeInfo(const std::string& cryptoType) override {
        calls.push_back({{"getCryptoTypeInfo", cryptoType}});
        CryptoTypeInfo info;
        info.fullName = "Full";
        info.shortName = "Short";
        info.keystoreTypes = {1};
        return info;
    }
    // The bytes are recorded after decoding, so hex "3000" and base64 "MAA=" leave the same
    // record. The answer has letters and a zero digit, so "AB0C" also checks upper case and two
    // digits per byte.
    Bytes importCertificate(const Bytes& bytes, int32_t listKind) override {
        calls.push_back({{"importCertificate", {utils::toHex(bytes), listKind}}});
        return {0xAB, 0x0C};
    }
    void deleteCertificate(const Bytes& certId, int32_t listKind) override {
        calls.push_back({{"deleteCertificate", {utils::toHex(certId), listKind}}});
    }
    // The same single certificate answers for every list kind, so only calls can tell which list a
    // command asked for.
    std::vector<X509> certificateList(int32_t listKind) override {
        calls.push_back({{"certificateList", listKind}});
        return {certificate};
    }
    // keyUsage is recorded as its bit sum: {"digitalSignature": true} shows as 1. The digest shows
    // as an empty OID when the request names no rsaHashAlgorithm.
    Bytes createPkcs10(const SubjectDN& subject, RequestExtensions& extensions, bool der,
                       const Algorithm& digest) override {
        calls.push_back(
            {{"createPkcs10", {subject.commonName, extensions.keyUsage, der, digest.oid()}}});
        return {0x30, 0x00};
    }
    // Two bytes that read "5A5B" in hex and "Wls=" in base64, so one fixed answer serves the rows
    // of both formats.
    Bytes pkcs10Sign(const Bytes& requestInfo, bool der, const Algorithm& digest) override {
        calls.push_back({{"pkcs10Sign", {utils::toHex(requestInfo), der, digest.oid()}}});
        return {0x5A, 0x5B};
    }
    void verifyCertificate(const std::vector<Bytes>& chain, const std::vector<Bytes>& trusted,
                           const std::vector<Bytes>& crls) override {
        // The inner braces give an array here. The JSON library makes an object of such a list
        // only if each element is a two-item array starting with a string, and the empty trusted
        // list is not.
        calls.push_back({{"verifyCertificate", {hexList(chain), hexList(trusted), hexList(crls)}}});
    }
    void installCertificateToSystemStore() override {
        // There are no arguments to keep, so null fills the value and the key alone proves the
        // call.
        calls.push_back({{"installCertificateToSystemStore", nullptr}});
    }
    // The serial is written as decimal text, so even 2^64-1 can be compared digit by digit with
    // the text in the request.
    X509 createSelfSignedCertificate(const Bytes& request, uint64_t serial,
                                     const std::pair<Asn1Time, Asn1Time>& validity) override {
        calls.push_back({{"createSelfSignedCertificate",
                          {utils::toHex(request), std::to_string(serial), validity.first.text(),
                           validity.second.text()}}});
        return certificate;
    }
    // Answers false on purpose: the rows expect code 0 with false as the result, so a signature
    // that does not verify is an answer and not an error.
    bool verifyPkcs10Sign(const Bytes& request, const std::string& cryptoType) override {
        calls.push_back({{"verifyPkcs10Sign", {utils::toHex(request), cryptoType}}});
        return false;
    }
};

// One row of the success table: the command must end with code 0, make exactly the one call and
// give exactly the result.
struct CommandCase {
    const char* name;
    uint32_t id;
    json params;
    json call;    // what the provider was asked
    json result;  // what the page gets
};

// Rows that omit a parameter pin its default: list kind 1 without certType, hex without format,
// "kamvo" for request verification but an empty name for the version. Rows that give the parameter
// show that the default yields to it.
TEST(CertificateCommands, ParametersDefaultsAndResults) {
    // One time has a two-digit year and the other a four-digit year; both must reach the provider
    // as they were written.
    const json validity = {{"notBefore", "250101000000Z"}, {"notAfter", "20350101000000Z"}};
    json selfSigned = validity;
    selfSigned["certificateRequest"] = "3000";
    selfSigned["serialNumber"] = "4660";
    // Runs no command and only lends its certificate to the expected answer of the self-signed
    // row. That works because testcertificate::make has to give the same DER for the same
    // arguments each time.
    const RecordingProvider sample;
    const std::string certificateHex = utils::toHex(sample.certificate.der());
    // The call column stays in hex even where the request is base64, which separates decoding the
    // input from encoding the answer. With format base64, the import row still answers "AB0C",
    // while the signature row answers "Wls=".
    const std::vector<CommandCase> cases{
        {"crypto types, no filter",
         151,
         json::object(),
         {{"availableCryptoTypes", json::array()}},
         {"std", "kamvo"}},
        {"crypto types, filter",
         151,
         {{"filter", {"std"}}},
         {{"availableCryptoTypes", {"std"}}},
         {"std", "kamvo"}},
        {"version of no crypto type", 155, json::object(), {{"cryptoTypeVersion", ""}}, "5.0"},
        {"crypto type info",
         158,
         {{"cryptoType", "std"}},
         {{"getCryptoTypeInfo", "std"}},
         {{"fullName", "Full"},
          {"shortName", "Short"},
          {"chipType", nullptr},
          {"keystoreProtocol", nullptr},
          {"keystoreTypes", {1}}}},
        {"import answers hex whatever the format",
         170,
         {{"x509", "MAA="}, {"format", "base64"}},
         {{"importCertificate", {"3000", 1}}},
         "AB0C"},
        {"import into another list",
         170,
         {{"x509", "3000"}, {"certType", 4}},
         {{"importCertificate", {"3000", 4}}},
         "AB0C"},
        {"delete", 171, {{"certId", "ab0c"}}, {{"deleteCertificate", {"AB0C", 1}}}, json::object()},
        {"request signature, no RSA digest",
         179,
         {{"certificateRequestInfo", "3000"}},
         {{"pkcs10Sign", {"3000", true, ""}}},
         "5A5B"},
        {"request signature, SHA-256, base64",
         179,
         {{"certificateRequestInfo", "MAA="},
          {"rsaHashAlgorithm", "2.16.840.1.101.3.4.2.1"},
          {"format", "base64"}},
         {{"pkcs10Sign", {"3000", true, "2.16.840.1.101.3.4.2.1"}}},
         "Wls="},
        {"request with the current key",
         175,
         {{"subjectDN", {{"commonName", "Ivanov"}}},
          {"extensions", {{"keyUsage", {{"digitalSignature", true}}}}}},
         {{"createPkcs10", {"Ivanov", 1, true, ""}}},
         "3000"},
        {"chain in the request's format",
         180,
         {{"format", "base64"}, {"certificateChain", {"AQ==", "Ag=="}}, {"crls", {"Aw=="}}},
         {{"verifyCertificate", {{"01", "02"}, json::array(), {"03"}}}},
         json::object()},
        {"install",
         181,
         json::object(),
         {{"installCertificateToSystemStore", nullptr}},
         json::object()},
        {"self-signed",
         182,
         selfSigned,
         {{"createSelfSignedCertificate", {"3000", "4660", "250101000000Z", "20350101000000Z"}}},
         certificateHex},
        {"request verification, kamvo by default",
         183,
         {{"certificateRequest", "3000"}},
         {{"verifyPkcs10Sign", {"3000", "kamvo"}}},
         false},
        {"request verification, named type",
         183,
         {{"certificateRequest", "3000"}, {"cryptoType", "std"}},
         {{"verifyPkcs10Sign", {"3000", "std"}}},
         false},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = std::make_shared<RecordingProvider>();
        const CryptoCommandOutcome outcome = runCryptoCommand(c.id, c.params, provider);
        EXPECT_EQ(outcome.code(), 0) << outcome.error.message();
        EXPECT_EQ(provider->calls, std::vector<json>{c.call});
        EXPECT_EQ(outcome.result, c.result);
    }
}

// The provider's answer is the four-letter text "null". The command has to turn it into a JSON
// null and still succeed, so the page does not take the word for a version.
TEST(CertificateCommands, VersionTheLibraryCannotTellIsNull) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->version = "null";
    const CryptoCommandOutcome outcome =
        runCryptoCommand(155, {{"cryptoType", "rutoken_2"}}, provider);
    EXPECT_EQ(outcome.code(), 0);
    EXPECT_TRUE(outcome.result.is_null());
}

// Command 172 answers in base64 by default, whereas the signature and request commands above
// answer in hex. Both runs share one provider, so calls must end with two entries in order: list
// kind 1 by default, then the requested 4.
TEST(CertificateCommands, CertificateListIsBase64UnlessAskedOtherwise) {
    auto provider = std::make_shared<RecordingProvider>();
    const Bytes der = provider->certificate.der();
    const CryptoCommandOutcome base64 = runCryptoCommand(172, json::object(), provider);
    ASSERT_EQ(base64.code(), 0) << base64.error.message();
    // Stops the test here if the list is not one entry long, because the lines below index its
    // first element.
    ASSERT_EQ(base64.result.size(), 1u);
    EXPECT_EQ(base64.result[0]["x509"], utils::base64Encode(der));
    EXPECT_EQ(base64.result[0]["certId"], "0C1D");
    EXPECT_EQ(base64.result[0]["certificateProperties"]["serialNumber"], "0102");

    const CryptoCommandOutcome hex =
        runCryptoCommand(172, {{"format", "hex"}, {"certType", 4}}, provider);
    EXPECT_EQ(hex.result[0]["x509"], utils::toHex(der));
    EXPECT_EQ(provider->calls,
              (std::vector<json>{{{"certificateList", 1}}, {{"certificateList", 4}}}));
}

// Command 173 accepts either encoding of a certificate, and equal results show that the wrapping
// leaves no trace in the answer.
TEST(CertificateCommands, CertificateParsesFromDerAndFromPem) {
    const X509 certificate = testcertificate::make({0x7F}, "Issuer CA");
    const Bytes pem = derToPemCertificate(certificate.der());
    const auto provider = std::make_shared<RecordingProvider>();
    const CryptoCommandOutcome fromDer =
        runCryptoCommand(173, {{"x509", utils::toHex(certificate.der())}}, provider);
    // The PEM text is itself passed as base64, so the command has two layers to remove before it
    // reaches the DER.
    const CryptoCommandOutcome fromPem =
        runCryptoCommand(173, {{"x509", utils::base64Encode(pem)}, {"format", "base64"}}, provider);
    ASSERT_EQ(fromDer.code(), 0) << fromDer.error.message();
    ASSERT_EQ(fromPem.code(), 0) << fromPem.error.message();
    EXPECT_EQ(fromDer.result, fromPem.result);
    EXPECT_EQ(fromDer.result["serialNumber"], "7F");
    EXPECT_EQ(fromDer.result["thumbprint"], utils::toHex(Bytes(64, 0x5A)));
    // Parsing needs none of the recorded provider operations, so it also works without touching
    // the store.
    EXPECT_TRUE(provider->calls.empty());
}

// One row of the refusal table; status is the outcome code the page would get.
struct ErrorCase {
    const char* name;
    uint32_t id;
    json params;
    int status;
};

// Here 203 answers a missing member, 205 an empty text and 367 bytes that do not decode as DER.
// Two rows differ from what one might expect: an absent serial gives 205 like an empty one, and a
// validity of the wrong shape gives 203.
TEST(CertificateCommands, ParameterErrors) {
    const json validity = {{"certificateRequest", "3000"},
                           {"notBefore", "250101000000Z"},
                           {"notAfter", "350101000000Z"}};
    // Completes the parameters with a serial, so each row below can spoil one thing and fail for
    // that reason alone. The untouched validity object serves as the row without a serial.
    const auto withSerial = [&](const json& serial) {
        json params = validity;
        params["serialNumber"] = serial;
        return params;
    };
    json noNotAfter = withSerial("1");
    noNotAfter["notAfter"] = "";
    json noRequest = withSerial("1");
    noRequest.erase("certificateRequest");
    json shortNotBefore = withSerial("1");
    // Leaves out the seconds: ten digits before the Z where the accepted form has twelve.
    shortNotBefore["notBefore"] = "2501010000Z";
    // The malformed texts fail at different depths. "30" is a tag without a length and "3003"
    // promises three bytes that do not follow, so both give 367. "3003020100" is a sound sequence
    // holding the integer 0, so it decodes and is refused with 373 for not being a request.
    const std::vector<ErrorCase> cases{
        {"CMS missing", 149, json::object(), 203},
        {"CMS empty", 149, {{"cmsSign", ""}}, 205},
        {"CMS that is no DER", 149, {{"cmsSign", "30"}}, 367},
        {"import without certificate", 170, json::object(), 203},
        {"import of nothing", 170, {{"x509", ""}}, 205},
        {"delete without id", 171, json::object(), 203},
        {"parse without certificate", 173, json::object(), 203},
        {"parse of no DER", 173, {{"x509", "3003"}}, 367},
        {"request without subject", 175, {{"extensions", json::object()}}, 203},
        {"request with unknown RSA digest",
         175,
         {{"subjectDN", json::object()},
          {"extensions", {{"keyUsage", json::object()}}},
          {"rsaHashAlgorithm", "1.2.3.4"}},
         335},
        {"request signature without body", 179, json::object(), 203},
        {"self-signed without request", 182, noRequest, 203},
        {"self-signed without serial", 182, validity, 205},
        {"self-signed, notAfter empty", 182, noNotAfter, 205},
        {"self-signed, validity of another shape", 182, shortNotBefore, 203},
        {"request verification without request", 183, json::object(), 203},
        {"request parse without request", 184, json::object(), 203},
        {"request parse of a sequence that is no request",
         184,
         {{"certificateRequest", "3003020100"}},
         373},
        {"request parse of no DER", 184, {{"certificateRequest", "30"}}, 367},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = std::make_shared<RecordingProvider>();
        const CryptoCommandOutcome outcome = runCryptoCommand(c.id, c.params, provider);
        EXPECT_EQ(outcome.code(), c.status) << outcome.error.message();
        EXPECT_TRUE(provider->calls.empty());
    }
}

// Pins how a serial text is read: leading blanks and a plus sign are accepted, and digits are
// taken up to the first other character. A minus sign, no digits at all or a value above 2^64-1
// gives 374.
TEST(CertificateCommands, SerialNumberIsAnUnsignedDecimal) {
    // The serial the provider is handed, or the error status.
    const auto issue = [](const std::string& serial) -> std::pair<json, int> {
        auto provider = std::make_shared<RecordingProvider>();
        const CryptoCommandOutcome outcome = runCryptoCommand(182,
                                                              {{"certificateRequest", "3000"},
                                                               {"serialNumber", serial},
                                                               {"notBefore", "250101000000Z"},
                                                               {"notAfter", "350101000000Z"}},
                                                              provider);
        if (outcome.code() != 0) {
            // The same message serves each refusal, whether the text was no number or too large a
            // one.
            EXPECT_EQ(outcome.error.message(), libraryMessages.text("QS-006006"));
            EXPECT_TRUE(provider->calls.empty());
            return {json(), outcome.code()};
        }
        // Element 0 is the request and element 1 the serial. at(0) throws if the command reported
        // success without calling the provider.
        return {provider->calls.at(0)["createSelfSignedCertificate"][1], 0};
    };
    // "0012abc" becomes "12" because reading stops at the a and the number is printed again
    // without its zeros. " -5" shows that the minus sign is found behind blanks too. The last row
    // is 2^64, one more than the largest serial.
    const std::vector<std::pair<std::string, std::pair<json, int>>> cases{
        {"1", {"1", 0}},
        {"18446744073709551615", {"18446744073709551615", 0}},
        {" +42", {"42", 0}},
        {"0012abc", {"12", 0}},
        // A minus sign would wrap round to a serial near 2^64.
        {"-1", {json(), 374}},
        {" -5", {json(), 374}},
        {"A1", {json(), 374}},
        {"+", {json(), 374}},
        {"18446744073709551616", {json(), 374}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(issue(text), expected);
    }
}

// std::stoull accepts a minus sign and wraps, so "-1" would read as 2^64-1. The parser refuses the
// sign itself, even in "-0", and otherwise reports as stoull does: invalid_argument without
// digits, out_of_range beyond 64 bits.
TEST(CertificateCommands, ParseUnsignedDecimalRefusesOnlyWhatStoullWouldMisread) {
    EXPECT_EQ(parseUnsignedDecimal("\t 7"), 7u);
    EXPECT_EQ(parseUnsignedDecimal("18446744073709551615"), std::numeric_limits<uint64_t>::max());
    EXPECT_THROW(parseUnsignedDecimal("-0"), std::invalid_argument);
    EXPECT_THROW(parseUnsignedDecimal(""), std::invalid_argument);
    EXPECT_THROW(parseUnsignedDecimal("99999999999999999999"), std::out_of_range);
}

TEST(CertificateCommands, ProviderErrorsKeepTheirStatus) {
    // The stub provider answers like a store without the operation.
    const auto stub = std::make_shared<StubCryptoProvider>();
    // The provider's 324 must come through unchanged. Command 180 gets that far without any
    // parameters, so a missing chain is left for the provider to judge.
    EXPECT_EQ(runCryptoCommand(181, json::object(), stub).code(), 324);
    EXPECT_EQ(runCryptoCommand(180, json::object(), stub).code(), 324);
}

}  // namespace

}  // namespace certificate_commands_test
