// The APDU tokens as a page reaches them: a simulated card in a vpcd reader
// named like the real one, the library in a qs-transmit process with its
// prompts answered from a file, and OpenSSL with its GOST engine checking
// what comes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "pki/cms_signed_data.h"
#include "pki/der.h"
#include "signer/testing/fixture_store_session.h"
#include "tests/cards/jacarta_card.h"
#include "tests/cards/kamvo_card.h"
#include "tests/cards/mskeyk_card.h"
#include "tests/cards/rutoken_card.h"
#include "tests/cards/umarv2key_card.h"
#include "tests/support/sanitizer_preload.h"
#include "tests/support/test_support.h"
#include "tests/tokens/token_readers.h"

namespace token_transmit_test {

namespace {

using nlohmann::json;

using namespace tokentest;

constexpr const char* kCardSerial = "01020304050607";
constexpr const char* kKeyPassword = "card key password";
constexpr const char* kParamsA = "1.2.643.2.2.35.1";
constexpr const char* kGost2001 = "1.2.643.2.2.3";

json route(const std::string& path, const json& params = json::object()) {
    return {{"route", path}, {"params", params}};
}

class TokenTransmitIntegration : public FixtureStoreSession {
protected:
    // The card in the reader's first slot for the test's life.
    void insert(Reader reader, cards::VirtualCard& card) { cards_.insert(reader, card); }
    // A card kept by the fixture: the reader's client answers the daemon
    // until TearDown takes the card out, after the test's body has ended.
    template <typename Card, typename... Arguments>
    Card& newCard(Arguments&&... arguments) {
        auto card = std::make_unique<Card>(std::forward<Arguments>(arguments)...);
        Card& kept = *card;
        keptCards_.push_back(std::move(card));
        return kept;
    }
    void TearDown() override {
        cards_.removeAll();
        FixtureStoreSession::TearDown();
    }

    // Lists the tokens, selects the card, makes a key on it; then the
    // requests. The replies to the requests.
    // A token with a PIN asks for it once more than one without.
    std::vector<json> withNewKey(const std::vector<json>& requests,
                                 const std::string& serial = kCardSerial, bool pinPrompt = false) {
        std::vector<json> all = {
            route("/keystores/list", {{"type", 0}}),
            route("/keystores/current/set", {{"type", 0}, {"id", serial}}),
            route("/keys/create", {{"keyAlias", "card key"},
                                   {"systemId", 0},
                                   {"oid", kParamsA},
                                   {"signAlgorithmOid", kGost2001}}),
        };
        all.insert(all.end(), requests.begin(), requests.end());
        json answers = json::array({kKeyPassword, kKeyPassword});
        if (pinPrompt) {
            answers.push_back(kKeyPassword);
        }
        auto replies = runInSession(all, answers);
        const json& listed = replies[0]["result"];
        bool found = false;
        for (const auto& store : listed) {
            found = found || store["id"] == serial;
        }
        EXPECT_TRUE(found) << replies[0].dump();
        EXPECT_EQ(code(replies[1]), 0) << replies[1].dump();
        EXPECT_EQ(code(replies[2]), 0) << replies[2].dump();
        replies.erase(replies.begin(), replies.begin() + 3);
        return replies;
    }

    static json publicKeyRequest() {
        return route("/key/public/get", {{"publicKeyFormat", "spki"}, {"format", "base64"}});
    }
    void writePublicKey(const json& reply) {
        ASSERT_EQ(code(reply), 0) << reply.dump();
        write("public.der", utils::base64Decode(reply["result"].get<std::string>()));
    }

    // The first raw signature of the reply checks with the key of
    // public.der over the data's md_gost94 hash.
    void expectRawSignatureVerifies(const json& reply, const Bytes& content) {
        ASSERT_EQ(code(reply), 0) << reply.dump();
        write("raw.sig", utils::fromHex(reply["result"][0].get<std::string>()));
        write("content.bin", content);
        const auto verified = openssl(
            "dgst -engine gost -md_gost94 -binary -out " + path("digest.bin") + " " +
            path("content.bin") +
            " && openssl pkeyutl -engine gost -verify -pubin -keyform DER -inkey " +
            path("public.der") + " -in " + path("digest.bin") + " -sigfile " + path("raw.sig"));
        EXPECT_NE(verified.output.find("Signature Verified Successfully"), std::string::npos)
            << verified.output;
    }

    // The shell commands that make the test CA: ca.key and certificate.pem;
    // with rsa an RSA CA that OpenSSL checks without the GOST engine.
    std::string makeTestCa(bool rsa = false) const {
        if (rsa) {
            return "OPENSSL_CONF=/dev/null openssl req -x509 -newkey rsa:2048 -nodes -keyout " +
                   path("ca.key") + " -subj /CN=QUOLT-test-CA -days 30 -out " +
                   path("certificate.pem");
        }
        return "OPENSSL_CONF=/dev/null openssl genpkey -engine gost -algorithm gost2001 "
               "-pkeyopt paramset:A -out " +
               path("ca.key") +
               " && OPENSSL_CONF=/dev/null openssl req -engine gost -x509 -new -key " +
               path("ca.key") + " -subj /CN=QUOLT-test-CA -days 30 -out " + path("certificate.pem");
    }
    // The test CA certifies the card key of public.der as OpenSSL reads it;
    // output: the x509 arguments that name the certificate's file.
    testsupport::CommandResult certifyCardKey(const std::string& serial,
                                              const std::string& output) const {
        return testsupport::runCommand(
            makeTestCa() +
            " && OPENSSL_CONF=/dev/null openssl pkey -engine gost -pubin -inform DER "
            "-in " +
            path("public.der") + " -out " + path("public.pem") +
            " && OPENSSL_CONF=/dev/null openssl x509 -engine gost -new -force_pubkey " +
            path("public.pem") + " -subj /CN=card-user -CA " + path("certificate.pem") +
            " -CAkey " + path("ca.key") + " -set_serial " + serial + " -days 30 " + output +
            " 2>&1");
    }

    // A CMS of a key without certificate: its signer's signature checks over
    // the DER of the signed attributes, and its message digest is the data's.
    void expectSignerVerifies(const json& reply, const Bytes& content) {
        ASSERT_EQ(code(reply), 0) << reply.dump();
        const SignedData signedData(utils::fromHex(reply["result"].get<std::string>()), 1);
        const SignerInfo signer = signedData.signerInfos().at(0);
        write("attributes.der", signer.signedAttributes().encode());
        write("signer.sig", signer.signature(true));
        write("content.bin", content);
        const auto verified =
            openssl("dgst -engine gost -md_gost94 -keyform DER -verify " + path("public.der") +
                    " -signature " + path("signer.sig") + " " + path("attributes.der"));
        EXPECT_NE(verified.output.find("Verified OK"), std::string::npos) << verified.output;
        const auto digest = openssl("dgst -engine gost -md_gost94 -binary -out " +
                                    path("digest.bin") + " " + path("content.bin"));
        ASSERT_EQ(digest.exitCode, 0) << digest.output;
        EXPECT_EQ(signer.messageDigest(), read("digest.bin"));
    }

    // A key of the given parameter set and signature algorithm, named alias.
    // An RSA key also signs raw, and OpenSSL checks it without the GOST engine.
    struct ModuleKey {
        std::string alias;
        std::string paramsOid;
        std::string signAlgorithmOid;
        bool rsa;
    };
    void certifiedModuleKeySigns(const std::string& serial, const std::string& moduleDir,
                                 bool pinPrompt,
                                 const ModuleKey& key = {"card key", kParamsA, "1.2.643.7.1.1.3.2",
                                                         false});
    void emptyEnvelopesOpen(const std::string& cryptoType);
    // A card whose chip data names the second Rutoken family, in the
    // Rutoken reader, with the test's PIN.
    void insertRuToken2(cards::JaCartaCard& card) {
        card.setPin(testsupport::bytesOf(kKeyPassword));
        card.answer("00CA0189",
                    "002000001702"
                    "9000");
        insert(kRutoken, card);
    }

    // Before the readers' clients, so that the cards outlive them.
    std::vector<std::unique_ptr<cards::VirtualCard>> keptCards_;
    InsertedCards cards_;
};

TEST_F(TokenTransmitIntegration, UMarv2KeyCardsInOtherMakersReadersAreListed) {
    auto& inOmnikey = newCard<cards::UMarv2KeyCard>();
    auto& inMagistra = newCard<cards::UMarv2KeyCard>();
    insert(kOmnikey, inOmnikey);
    insert(kMagistra, inMagistra);
    const auto replies = runInSession({route("/keystores/list", {{"type", 0}})}, json::array());
    ASSERT_EQ(code(replies[0]), 0) << replies[0].dump();
    std::vector<std::string> ids;
    for (const auto& store : replies[0]["result"]) {
        ids.push_back(store["id"].get<std::string>());
    }
    std::sort(ids.begin(), ids.end());
    // The Magistra reader gives the serial's bytes in its own order.
    EXPECT_EQ(ids, (std::vector<std::string>{"01020304050607", "05040302010706"}))
        << replies[0].dump();
}

TEST_F(TokenTransmitIntegration, UMarv2KeyMakesAKeyWhoseSignaturesOpenSslAccepts) {
    auto& card = newCard<cards::UMarv2KeyCard>();
    insert(kUMarv2Key, card);
    const Bytes content = testsupport::bytesOf("signed on the card");
    const auto replies = withNewKey({
        route("/key/rawSign", {{"groupDataForSign", {utils::toHex(content)}}}),
        route("/key/sign", {{"dataForSign", utils::toHex(content)}}),
        publicKeyRequest(),
    });
    writePublicKey(replies[2]);
    expectRawSignatureVerifies(replies[0], content);
    expectSignerVerifies(replies[1], content);
}

// Without the vendor's modules the applet itself serves the token.
TEST_F(TokenTransmitIntegration, JaCartaAppletMakesAKeyWhoseSignaturesOpenSslAccepts) {
    auto& card = newCard<cards::JaCartaCard>();
    insert(kJaCarta, card);
    const Bytes content = testsupport::bytesOf("signed on the applet");
    const auto replies = withNewKey(
        {
            route("/key/rawSign", {{"groupDataForSign", {utils::toHex(content)}}}),
            route("/key/sign", {{"dataForSign", utils::toHex(content)}}),
            publicKeyRequest(),
        },
        "4A43000012345678");
    writePublicKey(replies[2]);
    expectRawSignatureVerifies(replies[0], content);
    expectSignerVerifies(replies[1], content);
}

// The first-generation Rutoken, whose card does not answer the chip data:
// a key made by the card's own commands signs for OpenSSL. The card's PIN
// is the one answer the session gives every prompt.
TEST_F(TokenTransmitIntegration, FirstGenerationRutokenMakesAKeyWhoseSignaturesOpenSslAccepts) {
    auto& card = newCard<cards::RuTokenCard>(Bytes{0x52, 0x54, 0x00, 0x01, 0x00, 0x00, 0x30, 0x39},
                                             testsupport::bytesOf(kKeyPassword));
    insert(kRutoken, card);
    const Bytes content = testsupport::bytesOf("signed on the first-generation Rutoken");
    const auto replies = withNewKey(
        {
            route("/key/rawSign", {{"groupDataForSign", {utils::toHex(content)}}}),
            publicKeyRequest(),
        },
        "0000012345", true);
    writePublicKey(replies[1]);
    expectRawSignatureVerifies(replies[0], content);
}

// A token served by a vendor module that the library finds on its library
// path: a GOST R 34.10-2012 key, its request, the test CA's certificate for
// it imported through the library, and a CMS signature OpenSSL accepts. A
// token with a PIN asks for it once in each session.
void TokenTransmitIntegration::certifiedModuleKeySigns(const std::string& serial,
                                                       const std::string& moduleDir, bool pinPrompt,
                                                       const ModuleKey& key) {
    const testsupport::ScopedEnvironment libraryPath("LD_LIBRARY_PATH", moduleDir);
    const Bytes content = testsupport::bytesOf("signed through the vendor module");
    // An RSA key's digest is named in each request.
    constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
    write("content.bin", content);
    json answers = json::array({kKeyPassword, kKeyPassword});
    if (pinPrompt) {
        answers.push_back(kKeyPassword);
    }
    json madeAnswers = answers;
    madeAnswers.push_back(kKeyPassword);
    const auto made = runInSession(
        {
            route("/keystores/list", {{"type", 0}}),
            route("/keystores/current/set", {{"type", 0}, {"id", serial}}),
            route("/keys/create", {{"keyAlias", key.alias},
                                   {"systemId", 0},
                                   {"oid", key.paramsOid},
                                   {"signAlgorithmOid", key.signAlgorithmOid}}),
            route("/key/pkcs10/create",
                  {{"subjectDN", {{"commonName", "module-user"}}},
                   {"extensions", {{"keyUsage", {{"digitalSignature", true}}}}},
                   {"rsaHashAlgorithm", key.rsa ? kSha256 : ""},
                   {"format", "base64"}}),
        },
        madeAnswers);
    for (size_t i = 0; i < made.size(); ++i) {
        ASSERT_EQ(code(made[i]), 0) << i << ": " << made[i].dump();
    }
    const Bytes request = utils::base64Decode(made[3]["result"].get<std::string>());
    // The request carries a key of the asked parameter set.
    const Bytes paramsOid = der::encodeOid(key.paramsOid);
    EXPECT_NE(std::search(request.begin(), request.end(), paramsOid.begin(), paramsOid.end()),
              request.end());
    write("request.der", request);
    const auto issued = testsupport::runCommand(
        makeTestCa(key.rsa) +
        " && OPENSSL_CONF=/dev/null openssl x509 -engine gost -req -inform DER -in " +
        path("request.der") + " -CA " + path("certificate.pem") + " -CAkey " + path("ca.key") +
        " -set_serial 0x0401 -days 30 -out " + path("user.pem") + " 2>&1");
    ASSERT_EQ(issued.exitCode, 0) << issued.output;
    std::vector<json> requests = {
        route("/keystores/current/set", {{"type", 0}, {"id", serial}}),
        route("/keys/current/set", {{"keyAlias", key.alias}}),
        route("/certificate/import",
              {{"format", "base64"}, {"x509", utils::base64Encode(read("user.pem"))}}),
        route("/key/sign", {{"dataForSign", utils::toHex(content)},
                            {"rsaHashAlgorithm", key.rsa ? kSha256 : ""}}),
    };
    if (key.rsa) {
        requests.push_back(route("/key/rawSign", {{"groupDataForSign", {utils::toHex(content)}},
                                                  {"rsaHashAlgorithms", {kSha256}}}));
    }
    const auto used = runInSession(requests, answers);
    for (size_t i = 0; i < used.size(); ++i) {
        ASSERT_EQ(code(used[i]), 0) << i << ": " << used[i].dump();
    }
    if (!key.rsa) {
        expectCmsVerifies(utils::fromHex(used[3]["result"].get<std::string>()), false, content);
        return;
    }
    write("signature.p7s", utils::fromHex(used[3]["result"].get<std::string>()));
    write("raw.sig", utils::fromHex(used[4]["result"][0].get<std::string>()));
    const auto verified = openssl("cms -verify -binary -inform DER -in " + path("signature.p7s") +
                                  " -content " + path("content.bin") + " -CAfile " +
                                  path("certificate.pem") + " -out " + path("verified.bin"));
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_EQ(read("verified.bin"), content);
    const auto rawVerified = openssl(
        "x509 -in " + path("user.pem") + " -pubkey -noout -out " + path("user-key.pem") +
        " && openssl dgst -sha256 -binary -out " + path("digest.bin") + " " + path("content.bin") +
        " && openssl pkeyutl -verify -pubin -inkey " + path("user-key.pem") +
        " -pkeyopt digest:sha256 -in " + path("digest.bin") + " -sigfile " + path("raw.sig"));
    EXPECT_NE(rawVerified.output.find("Signature Verified Successfully"), std::string::npos)
        << rawVerified.output;
}

// Envelopes of empty content for the card key of user.pem, OpenSSL's and
// the token's own, open through "/x509/decrypt" in one batch with a
// document that has content: every entry keeps its own result.
void TokenTransmitIntegration::emptyEnvelopesOpen(const std::string& cryptoType) {
    const Bytes data = testsupport::bytesOf("beside an empty document");
    write("empty.bin", {});
    write("data.bin", data);
    for (const std::string name : {"empty", "data"}) {
        const auto sealed =
            openssl("cms -encrypt -engine gost -binary -gost89 -in " + path(name + ".bin") +
                    " -outform DER -out " + path(name + ".cms") + " " + path("user.pem"));
        ASSERT_EQ(sealed.exitCode, 0) << sealed.output;
    }
    const std::string empty = utils::base64Encode(read("empty.cms"));
    const json answers = json::array({kKeyPassword, kKeyPassword, kKeyPassword});
    const auto replies = runInSession(
        {
            route("/x509/decrypt",
                  {{"format", "base64"},
                   {"dataForDecrypt", {empty, utils::base64Encode(read("data.cms")), empty}},
                   {"cryptoType", cryptoType}}),
            route("/x509/encrypt", {{"format", "base64"},
                                    {"x509List", {base64Der("user.pem")}},
                                    {"dataForEncrypt", {"", utils::base64Encode(data)}},
                                    {"encryptAlgorithmOid", "1.2.643.2.2.21"},
                                    {"cryptoType", cryptoType}}),
        },
        answers);
    ASSERT_EQ(code(replies[0]), 0) << replies[0].dump();
    EXPECT_EQ(replies[0]["result"], json::array({"", utils::base64Encode(data), ""}));
    ASSERT_EQ(code(replies[1]), 0) << replies[1].dump();
    const auto opened =
        runInSession({route("/x509/decrypt", {{"format", "base64"},
                                              {"dataForDecrypt", replies[1]["result"]},
                                              {"cryptoType", cryptoType}})},
                     answers);
    ASSERT_EQ(code(opened[0]), 0) << opened[0].dump();
    EXPECT_EQ(opened[0]["result"], json::array({"", utils::base64Encode(data)}));

    // An empty content sealed for OpenSSL's key alone, through the token's
    // own key transport, opens in OpenSSL as an empty file.
    const auto peer = openssl(
        "req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes -days 30 "
        "-keyout " +
        path("empty-peer.key") + " -out " + path("empty-peer.pem") + " -subj /CN=empty-peer");
    ASSERT_EQ(peer.exitCode, 0) << peer.output;
    const auto forPeer =
        runInSession({route("/x509/encrypt", {{"format", "base64"},
                                              {"x509List", {base64Der("empty-peer.pem")}},
                                              {"dataForEncrypt", {""}},
                                              {"encryptAlgorithmOid", "1.2.643.2.2.21"},
                                              {"cryptoType", cryptoType}})},
                     answers);
    ASSERT_EQ(code(forPeer[0]), 0) << forPeer[0].dump();
    write("empty-ours.cms", utils::base64Decode(forPeer[0]["result"][0].get<std::string>()));
    write("empty-opened.bin", data);
    const auto openedByPeer =
        openssl("cms -decrypt -engine gost -binary -inform DER -in " + path("empty-ours.cms") +
                " -recip " + path("empty-peer.pem") + " -inkey " + path("empty-peer.key") +
                " -out " + path("empty-opened.bin"));
    EXPECT_EQ(openedByPeer.exitCode, 0) << openedByPeer.output;
    EXPECT_EQ(read("empty-opened.bin"), Bytes{});
}

TEST_F(TokenTransmitIntegration, JaCarta2KeyCertifiedFromItsRequestSignsForOpenSsl) {
    auto& card = newCard<cards::JaCartaCard>();
    card.setSecondGeneration(true);
    insert(kJaCarta, card);
    certifiedModuleKeySigns("4A43000012345678", QUOLT_JACARTA_MODULE_DIR, false);
}

// A Rutoken ECP 2.0 (its chip data names the second family) through the
// stand-in of "rtpkcs11ecp".
TEST_F(TokenTransmitIntegration, RuToken2KeyCertifiedFromItsRequestSignsForOpenSsl) {
    auto& card = newCard<cards::JaCartaCard>(Bytes{0x52, 0x54, 0x00, 0x00, 0x00, 0x00, 0x30, 0x39});
    insertRuToken2(card);
    const ModuleKey keys[] = {
        {"card key", kParamsA, "1.2.643.7.1.1.3.2", false},
        // GOST R 34.10-2012-512 on the TC26 set A.
        {"long card key", "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.1.3.3", false},
        // RSA 2048 (the size a new key gets) with SHA-256.
        {"rsa card key", "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.11", true},
    };
    for (const ModuleKey& key : keys) {
        SCOPED_TRACE(key.alias);
        certifiedModuleKeySigns("0000012345", QUOLT_RUTOKEN_MODULE_DIR, true, key);
    }
}

// A Rutoken ECP 2.0 opens an envelope of empty content, also in a batch.
TEST_F(TokenTransmitIntegration, RuToken2OpensEmptyEnvelopesThroughTheRoutes) {
    auto& card = newCard<cards::JaCartaCard>(Bytes{0x52, 0x54, 0x00, 0x00, 0x00, 0x00, 0x30, 0x39});
    insertRuToken2(card);
    certifiedModuleKeySigns("0000012345", QUOLT_RUTOKEN_MODULE_DIR, true);
    const testsupport::ScopedEnvironment libraryPath("LD_LIBRARY_PATH", QUOLT_RUTOKEN_MODULE_DIR);
    emptyEnvelopesOpen("rutoken_2");
}

// The Kamvo token through our own module staged beside the library, in a
// reader of no other maker: offered as a crypto type, and a certified key's
// "/key/sign" passes OpenSSL.
TEST_F(TokenTransmitIntegration, KamvoKeyCertifiedFromItsRequestSignsForOpenSsl) {
    auto& card = newCard<cards::KamvoCard>();
    card.setUserPin(kKeyPassword);
    insert(kOmnikey, card);
    const auto stage = stageSigner({{QUOLT_KAMVO_MODULE, "libpkcs11-kamvo.so"}});
    const auto listed = runInSession({route("/cryptotypes/list")}, json::array());
    ASSERT_EQ(code(listed[0]), 0) << listed[0].dump();
    const auto& types = listed[0]["result"];
    EXPECT_NE(std::find(types.begin(), types.end(), "kamvo"), types.end()) << types.dump();
    const ModuleKey keys[] = {
        {"card key", kParamsA, "1.2.643.7.1.1.3.2", false},
        {"long card key", "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.1.3.3", false},
    };
    for (const ModuleKey& key : keys) {
        SCOPED_TRACE(key.alias);
        certifiedModuleKeySigns("000042", stage.string(), true, key);
    }
}

// Envelopes of the Kamvo token as a page asks for them: "/x509/encrypt" for
// the certified card key and an OpenSSL 2012-512 key, with each content
// cipher, opens in OpenSSL and on the card; what OpenSSL makes for both,
// "/x509/decrypt" opens on the card.
TEST_F(TokenTransmitIntegration, KamvoEnvelopesOpenBothWaysThroughTheRoutes) {
    auto& card = newCard<cards::KamvoCard>();
    card.setUserPin(kKeyPassword);
    insert(kOmnikey, card);
    const auto stage = stageSigner({{QUOLT_KAMVO_MODULE, "libpkcs11-kamvo.so"}});
    certifiedModuleKeySigns("000042", stage.string(), true);
    const testsupport::ScopedEnvironment libraryPath("LD_LIBRARY_PATH", stage.string());
    const auto peer = openssl(
        "req -x509 -engine gost -newkey gost2012_512 -pkeyopt paramset:A -nodes -days 30 "
        "-keyout " +
        path("peer.key") + " -out " + path("peer.pem") + " -subj /CN=peer");
    ASSERT_EQ(peer.exitCode, 0) << peer.output;
    const json recipients = {base64Der("user.pem"), base64Der("peer.pem")};
    const Bytes data = testsupport::randomBytes(1000, 58);
    write("data.bin", data);
    std::vector<json> requests;
    for (const auto& cipher : kEnvelopeCiphers) {
        const auto theirs =
            openssl(std::string("cms -encrypt -engine gost -binary ") + cipher.option + " -in " +
                    path("data.bin") + " -outform DER -out " + path("theirs.cms") + " " +
                    path("peer.pem") + " " + path("user.pem"));
        ASSERT_EQ(theirs.exitCode, 0) << theirs.output;
        requests.push_back(route("/x509/encrypt", {{"format", "base64"},
                                                   {"x509List", recipients},
                                                   {"dataForEncrypt", {utils::base64Encode(data)}},
                                                   {"encryptAlgorithmOid", cipher.oid},
                                                   {"cryptoType", "kamvo"}}));
        requests.push_back(
            route("/x509/decrypt", {{"format", "base64"},
                                    {"dataForDecrypt", {utils::base64Encode(read("theirs.cms"))}},
                                    {"cryptoType", "kamvo"}}));
    }
    const json answers = json::array({kKeyPassword, kKeyPassword, kKeyPassword, kKeyPassword});
    const auto replies = runInSession(requests, answers);
    std::vector<json> ownDecryptions;
    for (size_t i = 0; i < std::size(kEnvelopeCiphers); ++i) {
        SCOPED_TRACE(kEnvelopeCiphers[i].option);
        const json& ours = replies[2 * i];
        ASSERT_EQ(code(ours), 0) << ours.dump();
        write("ours.cms", utils::base64Decode(ours["result"][0].get<std::string>()));
        const auto opened = openssl("cms -decrypt -engine gost -binary -inform DER -in " +
                                    path("ours.cms") + " -recip " + path("peer.pem") + " -inkey " +
                                    path("peer.key") + " -out " + path("opened.bin"));
        EXPECT_EQ(opened.exitCode, 0) << opened.output;
        EXPECT_EQ(read("opened.bin"), data);
        const json& theirs = replies[2 * i + 1];
        ASSERT_EQ(code(theirs), 0) << theirs.dump();
        EXPECT_EQ(utils::base64Decode(theirs["result"][0].get<std::string>()), data);
        ownDecryptions.push_back(route(
            "/x509/decrypt",
            {{"format", "base64"}, {"dataForDecrypt", ours["result"]}, {"cryptoType", "kamvo"}}));
    }
    const auto opened = runInSession(ownDecryptions, answers);
    for (size_t i = 0; i < opened.size(); ++i) {
        SCOPED_TRACE(kEnvelopeCiphers[i].option);
        ASSERT_EQ(code(opened[i]), 0) << opened[i].dump();
        EXPECT_EQ(utils::base64Decode(opened[i]["result"][0].get<std::string>()), data);
    }
    emptyEnvelopesOpen("kamvo");
}

// The first-generation token, whose module imports no certificate: the
// test CA's certificate for the card key goes on with pkcs11-tool, and the
// signer of "/key/sign" checks with OpenSSL.
TEST_F(TokenTransmitIntegration, CryptoTokenEpSignsWithACertificateWrittenByPkcs11Tool) {
    constexpr const char* kSerial = "4A43000012345678";
    auto& card = newCard<cards::JaCartaCard>();
    insert(kJaCarta, card);
    const std::string moduleDir = QUOLT_JACARTA_MODULE_DIR;
    const testsupport::ScopedEnvironment libraryPath("LD_LIBRARY_PATH", moduleDir);
    const Bytes content = testsupport::bytesOf("signed by a first-generation token");
    write("content.bin", content);
    const auto made = withNewKey({publicKeyRequest()}, kSerial);
    writePublicKey(made[0]);
    const auto issued = certifyCardKey("0x0501", "-outform DER -out " + path("user.der"));
    ASSERT_EQ(issued.exitCode, 0) << issued.output;
    const auto written = testsupport::runCommand(
        "env " + testsupport::sanitizerPreloadForOutsideProgram() + "pkcs11-tool --module " +
        moduleDir + "/libjcPKCS11-2.so --write-object " + path("user.der") +
        " --type cert --id 0001 2>&1");
    ASSERT_EQ(written.exitCode, 0) << written.output;
    const auto used = runInSession(
        {
            route("/keystores/current/set", {{"type", 0}, {"id", kSerial}}),
            route("/keys/current/set", {{"keyAlias", "card key"}}),
            route("/key/sign", {{"dataForSign", utils::toHex(content)}}),
        },
        json::array({kKeyPassword}));
    for (size_t i = 0; i < used.size(); ++i) {
        ASSERT_EQ(code(used[i]), 0) << i << ": " << used[i].dump();
    }
    // Signing by alias names the certificate the token holds, with no
    // warning to import it.
    EXPECT_FALSE(used[2].contains("warning")) << used[2].dump();
    expectCmsVerifies(utils::fromHex(used[2]["result"].get<std::string>()), false, content);
    // The token finds no key by its certificate: "certId" signs through
    // the module by the certificate itself, and OpenSSL verifies the CMS
    // with the test CA.
    const auto listed = runInSession(
        {
            route("/keystores/current/set", {{"type", 0}, {"id", kSerial}}),
            route("/certificates/list"),
        },
        json::array({kKeyPassword}));
    ASSERT_EQ(code(listed[1]), 0) << listed[1].dump();
    ASSERT_EQ(listed[1]["result"].size(), 1u) << listed[1].dump();
    const auto signedByCertificate = runInSession(
        {
            route("/keystores/current/set", {{"type", 0}, {"id", kSerial}}),
            route("/key/sign", {{"dataForSign", utils::toHex(content)},
                                {"certId", listed[1]["result"][0]["certId"]}}),
        },
        json::array({kKeyPassword}));
    ASSERT_EQ(code(signedByCertificate[1]), 0) << signedByCertificate[1].dump();
    expectCmsVerifies(utils::fromHex(signedByCertificate[1]["result"].get<std::string>()), false,
                      content);
}

TEST_F(TokenTransmitIntegration, LumvexSignsWhatTheUserConfirmedAndRefusesRawSigning) {
    auto& card = newCard<cards::UMarv2KeyCard>();
    card.enableDisplay();
    card.scriptDecisions({cards::UMarv2KeyCard::Decision::kConfirm});
    insert(kLumvex, card);
    const Bytes content = testsupport::bytesOf("shown on the display");
    const auto replies = withNewKey({
        route("/key/rawSign", {{"groupDataForSign", {utils::toHex(content)}}}),
        route("/key/sign", {{"dataForSign", utils::toHex(content)}}),
        publicKeyRequest(),
    });
    EXPECT_NE(code(replies[0]), 0) << replies[0].dump();
    writePublicKey(replies[2]);
    expectSignerVerifies(replies[1], content);
    EXPECT_EQ(card.shown().size(), 1u);
}

TEST_F(TokenTransmitIntegration, MSKeyKKeepsTheCertificateItsCmsSignaturesNeed) {
    constexpr const char* kSerial = "012345ABCDEFGH";
    auto& card = newCard<cards::MSKeyKCard>();
    insert(kMSKeyK, card);
    const Bytes content = testsupport::bytesOf("signed with a certified card key");
    write("content.bin", content);
    const auto replies = withNewKey(
        {
            route("/key/rawSign", {{"groupDataForSign", {utils::toHex(content)}}}),
            publicKeyRequest(),
        },
        kSerial);
    writePublicKey(replies[1]);
    expectRawSignatureVerifies(replies[0], content);

    // A test CA certifies the card's key as OpenSSL reads it.
    const auto issued = certifyCardKey("0x0305", "-out " + path("user.pem"));
    ASSERT_EQ(issued.exitCode, 0) << issued.output;
    const auto signedReplies = runInSession(
        {
            route("/keystores/current/set", {{"type", 0}, {"id", kSerial}}),
            route("/keys/current/set", {{"keyAlias", "card key"}}),
            route("/certificate/import",
                  {{"format", "base64"}, {"x509", utils::base64Encode(read("user.pem"))}}),
            route("/key/sign", {{"dataForSign", utils::toHex(content)}}),
        },
        json::array({kKeyPassword}));
    for (const auto& reply : signedReplies) {
        ASSERT_EQ(code(reply), 0) << reply.dump();
    }
    expectCmsVerifies(utils::fromHex(signedReplies[3]["result"].get<std::string>()), false,
                      content);
}

}  // namespace

}  // namespace token_transmit_test
