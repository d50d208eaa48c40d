// The certificate and certificate-request commands as a page reaches them,
// with the fixture key-store file, and OpenSSL with its GOST engine making the
// requests and reading the certificate the commands describe.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "pki/der.h"
#include "signer/testing/fixture_store_session.h"
#include "tests/support/gost_test_pki.h"

namespace certificate_commands_integration_test {

namespace {

using nlohmann::json;

// Gives the tests OpenSSL's view of a certificate or request in the form the commands use,
// upper-case hex without separators, so that the two sides compare as plain strings.
class CertificateCommandsIntegration : public FixtureStoreSession {
protected:
    // The upper-case hex digits of what OpenSSL prints after the last
    // occurrence of the label, up to the next line that holds none.
    static std::string printedHex(const std::string& text, const std::string& label) {
        const size_t at = text.rfind(label);
        if (at == std::string::npos) {
            // A missing label returns a sentence and not an empty string, so it can never equal a
            // hex value, and the failed comparison prints the whole OpenSSL output.
            return "<no " + label + " in " + text + ">";
        }
        std::string digits;
        // Colons, spaces and line breaks are dropped, so "3a:0f" becomes "3A0F". The loop runs to
        // the end of the text, which means the label must introduce the last block of the output.
        for (const char c : text.substr(at + label.size())) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        return digits;
    }

    // The GOST key bytes of the public key OpenSSL reads from the file (the
    // OCTET STRING inside the SubjectPublicKeyInfo's BIT STRING), in hex.
    std::string gostKeyHex(const std::string& command) const {
        // The two OpenSSL calls are joined with &&, so the single exit code covers both: the DER
        // conversion runs only if the public key was extracted.
        const auto spki =
            openssl(command + " -pubkey -noout -out " + path("public.pem") +
                    " && OPENSSL_CONF=/dev/null openssl pkey -engine gost -pubin -in " +
                    path("public.pem") + " -outform DER -out " + path("public.der"));
        // The function returns a value, and ASSERT_EQ works only in void functions. A failure is
        // therefore recorded and the code still goes on to read the file.
        EXPECT_EQ(spki.exitCode, 0) << spki.output;
        // From the inside out: the SEQUENCE holds the algorithm and then the BIT STRING, so back()
        // picks the latter, and its content is itself a DER OCTET STRING with the key bytes.
        return utils::toHex(der::decodeOctetString(
            der::decodeBitString(der::decodeSequence(read("public.der")).back())));
    }
};

// Runs two sessions on the same store file. The first imports the certificate, and the second must
// find it, describe it and delete it, which shows that the import outlives its session.
TEST_F(CertificateCommandsIntegration, ImportedCertificateIsListedParsedAndDeleted) {
    const Bytes pem = read("certificate.pem");
    const Bytes der = certificateDer();
    const auto imported = runInSession({
        selectStore(),
        selectKey(),
        {{"route", "/certificates/list"}, {"params", json::object()}},
        {{"route", "/certificate/import"},
         {"params", {{"format", "base64"}, {"x509", utils::base64Encode(pem)}}}},
    });
    ASSERT_EQ(imported.size(), 4u);
    // Each reply must have succeeded before its result is looked at, and printing the reply shows
    // which request failed.
    for (const json& reply : imported) {
        ASSERT_EQ(code(reply), 0) << reply.dump();
    }
    // The store starts out without certificates, so the single entry seen in the second session
    // can only come from this import.
    EXPECT_EQ(imported[2]["result"], json::array());
    // The id is upper-case hex although the request's format is Base64.
    const std::string certId = imported[3]["result"];
    EXPECT_TRUE(std::regex_match(certId, std::regex("[0-9A-F]+"))) << certId;

    // The file keeps the certificate for the sessions after.
    const auto replies = runInSession({
        selectStore(),
        selectKey(),
        {{"route", "/certificates/list"}, {"params", json::object()}},
        {{"route", "/certificates/list"}, {"params", {{"format", "hex"}}}},
        {{"route", "/certificate/parse"}, {"params", {{"x509", utils::toHex(der)}}}},
        {{"route", "/certificate/parse"},
         {"params", {{"format", "base64"}, {"x509", utils::base64Encode(pem)}}}},
        {{"route", "/certificate/delete"}, {"params", {{"certId", certId}}}},
        {{"route", "/certificates/list"}, {"params", json::object()}},
    });
    // Replies keep the order of the requests: 2 and 3 are the lists in the default format and in
    // hex, 4 and 5 the parses of DER and PEM, 6 the deletion and 7 the list after it.
    ASSERT_EQ(replies.size(), 8u);
    for (const json& reply : replies) {
        ASSERT_EQ(code(reply), 0) << reply.dump();
    }
    ASSERT_EQ(replies[2]["result"].size(), 1u);
    const json& listed = replies[2]["result"][0];
    EXPECT_EQ(listed["certId"], certId);
    // PEM went in, yet the list gives back DER, in Base64 because that request named no format.
    EXPECT_EQ(listed["x509"], utils::base64Encode(der));
    EXPECT_EQ(replies[3]["result"][0]["x509"], utils::toHex(der));
    // A list entry carries the same description that the parse command gives for the certificate
    // alone, so the two must change together.
    EXPECT_EQ(listed["certificateProperties"], replies[4]["result"]);
    EXPECT_EQ(replies[6]["result"], json::object());
    EXPECT_EQ(replies[7]["result"], json::array());

    // The description agrees with OpenSSL's reading of the same certificate.
    const json& properties = replies[4]["result"];
    EXPECT_EQ(properties, replies[5]["result"]);
    const std::string serial =
        openssl("x509 -in " + path("certificate.pem") + " -noout -serial").output;
    // OpenSSL prints the line as "serial=" with the hex number and a line break, so the expected
    // text is built up to that exact form.
    EXPECT_EQ("serial=" + properties["serialNumber"].get<std::string>() + "\n", serial);
    const std::string text =
        openssl("x509 -in " + path("certificate.pem") + " -noout -text").output;
    // The "thumbprint" of these commands is the certificate's signature value, not a hash over the
    // certificate.
    EXPECT_EQ(properties["thumbprint"], printedHex(text, "Signature Value:"));
    EXPECT_EQ(properties["publicKey"],
              gostKeyHex("x509 -engine gost -in " + path("certificate.pem")));
    // X.509 counts versions from zero, so the encoded 02 stands for a version 3 certificate.
    EXPECT_EQ(properties["version"], "02");
    // The subject key's algorithm, GOST R 34.10-2001.
    EXPECT_EQ(properties["algOid"], "1.2.643.2.2.19");
    EXPECT_EQ(properties["paramsOid"], "1.2.643.2.2.35.2");
    EXPECT_NE(properties["subject"].get<std::string>().find("QUOLT key-store fixture"),
              std::string::npos)
        << properties.dump();
}

// Lets OpenSSL decide what the right answer is: no case states its own outcome, and the command
// only has to accept and refuse the same chains.
TEST_F(CertificateCommandsIntegration, ChainVerificationAnswersAsOpensslDoes) {
    // Chains are checked by the Kamvo module found in the host folder.
    installKamvoModule();
    const testsupport::GostTestPki pki("gost2012_256");
    const auto hexOf = [&](const std::string& name) { return utils::toHex(pki.der(name)); };
    // The CRLs of both issuing levels go with each case, so only the chain differs between the
    // requests.
    const json crls = {utils::toHex(pki.crl("root")), utils::toHex(pki.crl("inter"))};
    // Chains run from the end certificate to its issuer. The comparison with OpenSSL below relies
    // on that, taking front() as the certificate to check and back() as the intermediate.
    const struct {
        const char* name;
        std::vector<std::string> chain;
    } cases[] = {
        {"valid", {"ee", "inter"}},        {"revoked", {"revoked", "inter"}},
        {"expired", {"expired", "inter"}}, {"altered", {"altered", "inter"}},
        {"issuer missing", {"ee"}},
    };
    std::vector<json> requests;
    for (const auto& c : cases) {
        json chain = json::array();
        for (const std::string& name : c.chain) {
            chain.push_back(hexOf(name));
        }
        requests.push_back({{"route", "/certificate/verify"},
                            {"params",
                             {{"certificateChain", chain},
                              {"trustedCertificates", {hexOf("root")}},
                              {"crls", crls}}}});
    }
    // All cases run in one session, and reply i belongs to case i, so a refused chain must also
    // leave the session able to answer the next one.
    const auto replies = runInSession(requests);
    ASSERT_EQ(replies.size(), std::size(cases));
    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A chain of one has no intermediate, so OpenSSL is given an empty name. Without the size
        // check, "issuer missing" would pass "ee" as its own intermediate.
        const std::string untrusted = cases[i].chain.size() > 1 ? cases[i].chain.back() : "";
        const bool accepted = pki.opensslAccepts(cases[i].chain.front(), untrusted);
        EXPECT_EQ(code(replies[i]) == 0, accepted) << replies[i].dump();
        // The comparison above is satisfied by any non-zero code, so a run that answered 372 to
        // each bad chain would still pass it. This line rules that code out.
        EXPECT_NE(code(replies[i]), 372) << replies[i].dump();
    }
}

// The software engine of "std" checks GOST R 34.10-2001 only; the Kamvo
// module, the default, checks every GOST R 34.10 request.
TEST_F(CertificateCommandsIntegration, RequestsMadeByOpenSslParseAndVerify) {
    installKamvoModule();
    for (const std::string algorithm : {"gost2001", "gost2012_256", "gost2012_512"}) {
        SCOPED_TRACE(algorithm);
        // OpenSSL makes a new key and request for each algorithm, and -nodes leaves the key
        // unencrypted so that no passphrase prompt can stop the run. The second call then writes
        // the same request as DER.
        const auto made = openssl(
            "req -new -engine gost -newkey " + algorithm + " -pkeyopt paramset:A -nodes -keyout " +
            path("key.pem") + " -subj /C=RU/O=Bank/CN=Ivanov -out " + path("request.pem") +
            " && OPENSSL_CONF=/dev/null openssl req -in " + path("request.pem") +
            " -outform DER -out " + path("request.der"));
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const Bytes pem = read("request.pem");
        const Bytes der = read("request.der");
        Bytes tampered = der;
        // The last byte of a request lies inside its signature, so flipping one bit, for example
        // 0x4A to 0x4B, leaves all lengths and the structure intact. The altered request still
        // parses, and only its signature check can fail.
        tampered.back() ^= 0x01;

        // Replies 0 to 2 are parses, the third of them of bytes that are no request. Reply 3
        // verifies with the default type, 4 to 6 name "std", and 7 gives the altered request to
        // the default type.
        const auto replies = runInSession({
            {{"route", "/pkcs10/parse"}, {"params", {{"certificateRequest", utils::toHex(der)}}}},
            {{"route", "/pkcs10/parse"},
             {"params", {{"format", "base64"}, {"certificateRequest", utils::base64Encode(pem)}}}},
            {{"route", "/pkcs10/parse"}, {"params", {{"certificateRequest", "3003020100"}}}},
            {{"route", "/pkcs10/verify"}, {"params", {{"certificateRequest", utils::toHex(der)}}}},
            {{"route", "/pkcs10/verify"},
             {"params", {{"certificateRequest", utils::toHex(der)}, {"cryptoType", "std"}}}},
            {{"route", "/pkcs10/verify"},
             {"params",
              {{"format", "base64"},
               {"certificateRequest", utils::base64Encode(pem)},
               {"cryptoType", "std"}}}},
            {{"route", "/pkcs10/verify"},
             {"params", {{"certificateRequest", utils::toHex(tampered)}, {"cryptoType", "std"}}}},
            {{"route", "/pkcs10/verify"},
             {"params", {{"certificateRequest", utils::toHex(tampered)}}}},
        });
        ASSERT_EQ(replies.size(), 8u);
        ASSERT_EQ(code(replies[0]), 0) << replies[0].dump();
        ASSERT_EQ(code(replies[1]), 0) << replies[1].dump();
        const json& parsed = replies[0]["result"];
        EXPECT_EQ(parsed, replies[1]["result"]);
        EXPECT_EQ(parsed["subjectDN"]["commonName"], "Ivanov");
        EXPECT_EQ(parsed["subjectDN"]["organization"], "Bank");
        EXPECT_EQ(parsed["subjectDN"]["country"], "RU");
        const std::string text = openssl("req -in " + path("request.pem") + " -noout -text").output;
        EXPECT_EQ(parsed["thumbprint"], printedHex(text, "Signature Value:"));
        EXPECT_EQ(parsed["publicKey"], gostKeyHex("req -engine gost -in " + path("request.pem")));
        // 3003020100 is well-formed DER, a SEQUENCE holding the INTEGER 0, so the refusal shows
        // that the parser looks at the structure of a request and not just at the encoding.
        EXPECT_EQ(code(replies[2]), 373) << replies[2].dump();
        ASSERT_EQ(code(replies[3]), 0) << replies[3].dump();
        EXPECT_EQ(replies[3]["result"], true);
        ASSERT_EQ(code(replies[7]), 0) << replies[7].dump();
        // An altered signature must answer code 0 with false, which keeps "checked and wrong"
        // apart from "could not be checked".
        EXPECT_EQ(replies[7]["result"], false);

        // Replies 4 to 6 are judged only for the algorithm that "std" supports. For the other two
        // the requests are still sent, but nothing is expected of their answers.
        if (algorithm == "gost2001") {
            for (size_t i = 4; i < 7; ++i) {
                ASSERT_EQ(code(replies[i]), 0) << i << ": " << replies[i].dump();
            }
            EXPECT_EQ(replies[4]["result"], true);
            EXPECT_EQ(replies[5]["result"], true);
            EXPECT_EQ(replies[6]["result"], false);
        }
    }
}

}  // namespace

}  // namespace certificate_commands_integration_test
