// Signatures of another party checked as a page asks for them: OpenSSL with
// its GOST engine makes keys on every GOST parameter set it knows, signs CMS
// in the forms other writers use and makes requests; "/sign/verify" and
// "/pkcs10/verify" check them through each engine that verifies: the Kamvo
// module, the Crypto-COM library, the CSP and, for GOST R 34.10-2001 keys,
// the software engine of key-store files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "pki/cms_signed_data.h"
#include "signer/testing/cms_forms_test_support.h"
#include "signer/testing/fixture_store_session.h"
#include "tests/support/test_support.h"

namespace peer_verification_integration_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct PeerKey {
    const char* algorithm;
    const char* paramset;
};

// Every GOST parameter set of OpenSSL's GOST engine.
constexpr PeerKey kPeerKeys[] = {
    {"gost2001", "A"},       {"gost2001", "B"},       {"gost2001", "C"},
    {"gost2001", "XA"},      {"gost2001", "XB"},      {"gost2012_256", "TCA"},
    {"gost2012_256", "TCB"}, {"gost2012_256", "TCC"}, {"gost2012_256", "TCD"},
    {"gost2012_256", "XA"},  {"gost2012_512", "A"},   {"gost2012_512", "B"},
    {"gost2012_512", "C"},
};

constexpr const char* kEngines[] = {"kamvo", "ccom34", "cryptopro"};

class PeerVerificationIntegration : public FixtureStoreSession {
protected:
    void SetUp() override {
        FixtureStoreSession::SetUp();
        const fs::path ccom(QUOLT_CCOM_BUILD_DIR);
        stageSigner({{ccom / "ccom34" / "libccom.so", "libccom.so"},
                     {ccom / "libscbrng.so", "libscbrng.so"},
                     {QUOLT_CAPI_LIBRARY, "libquolt-capi.so"}});
        installKamvoModule();
        const fs::path config = fs::path(home_.home()) / ".config/quolt";
        fs::create_directories(config);
        std::ofstream(config / "capi.json") << json{
            {"provider", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"},
            {"version", "5.0"}}.dump();
        // The certificate carries a key identifier, which "-keyid" names.
        write("openssl.cnf",
              testsupport::bytesOf("[req]\ndistinguished_name = dn\nx509_extensions = v3\n"
                                   "[dn]\n[v3]\nsubjectKeyIdentifier = hash\n"));
        write("content.bin", content_);
        tampered_ = content_;
        tampered_.back() ^= 0x01;
    }

    // A key of the peer with its self-signed certificate and a request.
    void makeKey(const PeerKey& key) const {
        const auto made = openssl(
            std::string("req -x509 -engine gost -newkey ") + key.algorithm +
            " -pkeyopt paramset:" + key.paramset + " -nodes -keyout " + path("peer.key") +
            " -subj /CN=peer -days 30 -config " + path("openssl.cnf") + " -out " +
            path("peer.pem") + " && OPENSSL_CONF=/dev/null openssl req -new -engine gost -key " +
            path("peer.key") + " -subj /CN=peer-request -config " + path("openssl.cnf") +
            " -outform DER -out " + path("peer.p10") +
            " && OPENSSL_CONF=/dev/null openssl pkey -engine gost -in " + path("peer.key") +
            " -pubout -outform DER -out " + path("peer.spki"));
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }

    // A detached CMS of content.bin made with the options.
    Bytes sign(const std::string& options) const {
        const auto made = openssl("cms -sign -engine gost -binary -in " + path("content.bin") +
                                  " -signer " + path("peer.pem") + " -inkey " + path("peer.key") +
                                  " -outform DER -out " + path("peer.p7s") + " " + options);
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return read("peer.p7s");
    }

    // The attached CMS with other content in place of what was signed.
    static Bytes withContent(const Bytes& cms, const Bytes& content) {
        SignedData changed(cms, cmsformat::kSignerIssuer);
        changed.setContent(content);
        return changed.encode(true);
    }

    json verify(const std::string& engine, const Bytes& data, const Bytes& cms) const {
        return {{"route", "/sign/verify"},
                {"params",
                 {{"cryptoType", engine},
                  {"data", utils::toHex(data)},
                  {"signature", utils::toHex(cms)},
                  {"spki", utils::toHex(read("peer.spki"))}}}};
    }

    const Bytes content_ = testsupport::bytesOf("Договор поставки № 58");
    Bytes tampered_;
};

// Each CMS form, as made (true) and over other content (false), and the
// peer's request, through every engine.
TEST_F(PeerVerificationIntegration, EveryParameterSetAndCmsFormVerifies) {
    for (const PeerKey& key : kPeerKeys) {
        SCOPED_TRACE(std::string(key.algorithm) + " " + key.paramset);
        makeKey(key);
        const Bytes withAttributes = sign("");
        // Attached forms carry their content, and the request none.
        const struct {
            const char* name;
            Bytes cms;
            bool attached = false;
        } forms[] = {
            {"signed attributes", withAttributes},
            {"no signed attributes", sign("-noattr")},
            {"no algorithm parameters", testsupport::withoutAlgorithmParameters(withAttributes)},
            {"signer named by its key identifier", sign("-keyid")},
            {"attached, signer named by its key identifier", sign("-keyid -nodetach"), true}};
        std::vector<json> requests;
        std::vector<std::string> engines(std::begin(kEngines), std::end(kEngines));
        // The software engine of key-store files knows GOST R 34.10-2001 only.
        if (std::string(key.algorithm) == "gost2001") {
            engines.emplace_back("std");
        }
        for (const std::string& engine : engines) {
            for (const auto& form : forms) {
                requests.push_back(verify(engine, form.attached ? Bytes{} : content_, form.cms));
                requests.push_back(
                    verify(engine, form.attached ? Bytes{} : tampered_,
                           form.attached ? withContent(form.cms, tampered_) : form.cms));
            }
            requests.push_back({{"route", "/pkcs10/verify"},
                                {"params",
                                 {{"cryptoType", engine},
                                  {"certificateRequest", utils::toHex(read("peer.p10"))}}}});
        }
        const auto replies = runInSession(requests, json::array());
        size_t at = 0;
        for (const std::string& engine : engines) {
            for (const auto& form : forms) {
                SCOPED_TRACE(engine + ", " + form.name);
                EXPECT_EQ(code(replies[at]), 0) << replies[at].dump();
                EXPECT_EQ(replies[at]["result"], true) << replies[at].dump();
                EXPECT_EQ(replies[at + 1]["result"], false) << replies[at + 1].dump();
                at += 2;
            }
            EXPECT_EQ(replies[at]["result"], true) << engine << ": " << replies[at].dump();
            ++at;
        }
    }
}

// A small PKI numbers from 1 under each issuer: the CMS carries another
// issuer's certificate of the signer's serial, sorted before or after the
// signer's, or in its place. The signer is the one of its identifier's issuer
// and serial, the issuer compared as a name, as OpenSSL finds it, and none
// where the CMS does not carry it; an identifier without an issuer (the uMarv
// form) leaves the serial alone to decide.
TEST_F(PeerVerificationIntegration, SignerIsFoundByIssuerAndSerial) {
    const auto run = [this](const std::string& arguments) {
        const auto made = openssl(arguments);
        ASSERT_EQ(made.exitCode, 0) << arguments << "\n" << made.output;
    };
    const auto makeCa = [&](const std::string& name, const std::string& subject) {
        run("req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout " +
            path(name + ".key") + " -subj " + testsupport::shellQuoted(subject) +
            " -days 30 -out " + path(name + ".pem"));
    };
    // A certificate of serial 1 for a new key, issued by the CA.
    const auto issue = [&](const std::string& ca, const std::string& name,
                           const std::string& subject) {
        run("req -new -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout " +
            path(name + ".key") + " -subj " + testsupport::shellQuoted(subject) + " -out " +
            path(name + ".csr"));
        run("x509 -req -engine gost -in " + path(name + ".csr") + " -CA " + path(ca + ".pem") +
            " -CAkey " + path(ca + ".key") + " -set_serial 1 -days 30 -out " + path(name + ".pem"));
        run("x509 -in " + path(name + ".pem") + " -outform DER -out " + path(name + ".der"));
    };
    makeCa("signer-ca", "/CN=Signer CA");
    makeCa("other-ca", "/CN=Other CA");
    issue("signer-ca", "signer", "/CN=QUOLT signer");
    run("pkey -engine gost -in " + path("signer.key") + " -pubout -outform DER -out " +
        path("peer.spki"));
    // The other issuer's certificates sort before the signer's (a shorter
    // DER) and after it (a longer one).
    issue("other-ca", "before", "/CN=o");
    issue("other-ca", "after", "/CN=" + std::string(60, 'o') + "/O=" + std::string(60, 'o'));
    const Bytes signer = read("signer.der");
    ASSERT_LT(read("before.der"), signer);
    ASSERT_GT(read("after.der"), signer);

    const auto signedWith = [&](const std::string& other, const std::string& options = "") {
        const auto made = openssl("cms -sign -engine gost -binary -in " + path("content.bin") +
                                  " -signer " + path("signer.pem") + " -inkey " +
                                  path("signer.key") + " -certfile " + path(other + ".pem") +
                                  " -outform DER -out " + path("peer.p7s") + " " + options);
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return read("peer.p7s");
    };
    // The signer CA's name as OpenSSL wrote it (UTF8String), written as a
    // PrintableString.
    const Bytes printableIssuer = der::encodeSequence({der::encodeSet(
        {der::encodeSequence({der::encodeOid("2.5.4.3"),
                              der::encodeTagged(0x13, testsupport::bytesOf("Signer CA"))})})});
    const struct {
        const char* name;
        Bytes cms;
        bool issuerNamed;
        bool signersCarried;
    } forms[] = {
        {"signer's second", signedWith("before"), true, true},
        {"signer's first", signedWith("after"), true, true},
        {"issuer in another string type, signer's second",
         testsupport::withSignerIssuer(signedWith("before"), printableIssuer), true, true},
        {"only another issuer's certificate of the serial", signedWith("before", "-nocerts"), true,
         false},
        {"no issuer (uMarv form)",
         testsupport::withSignerIssuer(signedWith("after"), der::encodeSequence({})), false, true},
    };
    std::vector<json> requests;
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        if (form.issuerNamed) {
            // OpenSSL's choice: the certificate it names as the signer's, or
            // none.
            write("found.p7s", form.cms);
            const std::string findSigner =
                "cms -verify -engine gost -binary -inform DER -noverify -in " + path("found.p7s") +
                " -content " + path("content.bin") + " -signer " + path("found.pem") + " -out " +
                path("found.bin");
            if (form.signersCarried) {
                run(findSigner);
                run("x509 -in " + path("found.pem") + " -outform DER -out " + path("found.der"));
                EXPECT_EQ(read("found.der"), signer);
            } else {
                EXPECT_NE(openssl(findSigner).exitCode, 0) << "OpenSSL found a signer certificate";
            }
        }
        for (const char* engine : {"kamvo", "ccom34"}) {
            requests.push_back(verify(engine, content_, form.cms));
        }
        requests.push_back(
            {{"route", "/pkcs7/parse"}, {"params", {{"cmsSign", utils::toHex(form.cms)}}}});
    }
    const auto replies = runInSession(requests, json::array());
    // The uMarv session reads every signer as of format 0.
    std::vector<json> parses;
    for (const auto& form : forms) {
        parses.push_back(
            {{"route", "/pkcs7/parse"}, {"params", {{"cmsSign", utils::toHex(form.cms)}}}});
    }
    const auto uMarvReplies = runInSession(parses, json::array(), {{"isUMarv", true}});
    size_t at = 0;
    for (size_t i = 0; i < std::size(forms); ++i) {
        SCOPED_TRACE(forms[i].name);
        for (const char* engine : {"kamvo", "ccom34"}) {
            if (forms[i].signersCarried) {
                EXPECT_EQ(replies[at]["result"], true) << engine << ": " << replies[at].dump();
            } else {
                // As for any signer whose certificate the CMS does not carry.
                EXPECT_EQ(code(replies[at]), 343) << engine << ": " << replies[at].dump();
            }
            ++at;
        }
        for (const json& parsed : {replies[at], uMarvReplies[i]}) {
            ASSERT_EQ(code(parsed), 0) << parsed.dump();
            const json& parsedSigner = parsed["result"]["signerInfos"].at(0);
            if (forms[i].signersCarried) {
                EXPECT_EQ(utils::fromHex(parsedSigner["x509"].get<std::string>()), signer);
            } else {
                EXPECT_FALSE(parsedSigner.contains("x509")) << parsed.dump();
            }
        }
        ++at;
    }
}

}  // namespace

}  // namespace peer_verification_integration_test
