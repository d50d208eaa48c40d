// The signing, digest and random commands as a page reaches them: through
// the shared library in a qs-transmit process, with the fixture key-store
// file, prompts answered from a file, and OpenSSL with its GOST engine
// checking every signature and digest.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "common/transmit_types.h"
#include "signer/testing/fixture_store_session.h"
#include "tests/support/fixture_key_store.h"
#include "tests/support/test_support.h"

namespace signing_commands_integration_test {

namespace {

using nlohmann::json;

constexpr const char* kGost3411_94 = "1.2.643.2.2.9";
constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";

class SigningCommandsIntegration : public FixtureStoreSession {
protected:
    void SetUp() override {
        FixtureStoreSession::SetUp();
        content_ = testsupport::bytesOf("Платёжное поручение № 17 от 01.02.2026");
        write("content.bin", content_);
        giveTheKeyItsCertificate();
    }

    // The file keeps the key's certificate once it is imported, so the
    // signatures name their signer the way OpenSSL looks for it.
    void giveTheKeyItsCertificate() const { testsupport::FixtureKeyStore imported(folder_); }

    // The replies to the requests, run after selecting the fixture store and
    // key in the same session.
    std::vector<json> runWithKey(const std::vector<json>& requests) const {
        std::vector<json> all{selectStore(), selectKey()};
        all.insert(all.end(), requests.begin(), requests.end());
        std::vector<json> replies = runInSession(all);
        EXPECT_GE(replies.size(), 2u);
        for (size_t i = 0; i < 2 && i < replies.size(); ++i) {
            EXPECT_EQ(code(replies[i]), 0) << replies[i].dump();
        }
        replies.erase(replies.begin(), replies.begin() + std::min<size_t>(2, replies.size()));
        return replies;
    }

    // The upper-case hex that "openssl dgst" prints for a file.
    std::string dgst(const std::string& digest, const std::string& file) const {
        const auto result = openssl("dgst -engine gost -" + digest + " -r " + path(file));
        std::string hex =
            result.output.substr(result.output.rfind('\n', result.output.size() - 2) + 1);
        hex = hex.substr(0, hex.find(' '));
        for (auto& c : hex) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return hex;
    }

    Bytes content_;
};

Bytes decoded(const json& text, const std::string& format) {
    const std::string value = text.get<std::string>();
    if (format == "hex") {
        return utils::fromHex(value);
    }
    return format == "base64" ? utils::base64Decode(value) : utils::base64UrlDecode(value);
}

std::string encoded(const Bytes& bytes, const std::string& format) {
    if (format == "hex") {
        return utils::toHex(bytes);
    }
    return format == "base64" ? utils::base64Encode(bytes) : utils::base64UrlEncode(bytes);
}

TEST_F(SigningCommandsIntegration, CmsSignaturesInEveryFormatPassOpenSsl) {
    const std::vector<std::string> formats{"hex", "base64", "base64UrlSafe"};
    std::vector<json> requests;
    for (const auto& format : formats) {
        for (const bool attached : {false, true}) {
            requests.push_back({{"route", "/key/sign"},
                                {"params",
                                 {{"format", format},
                                  {"dataForSign", encoded(content_, format)},
                                  {"attached", attached}}}});
        }
    }
    const auto replies = runWithKey(requests);
    ASSERT_EQ(replies.size(), requests.size());
    for (size_t i = 0; i < replies.size(); ++i) {
        const std::string& format = formats[i / 2];
        const bool attached = i % 2 == 1;
        SCOPED_TRACE(format + (attached ? " attached" : " detached"));
        ASSERT_EQ(replies[i]["error"]["code"], 0) << replies[i].dump();
        expectCmsVerifies(decoded(replies[i]["result"], format), attached, content_);
    }
}

// The control panel's Sessions tab shows what "/sessions/info" tells it: a
// session of a site that chose the store and a key and signed names both.
TEST_F(SigningCommandsIntegration, SessionsInfoNamesTheStoreAndKeyASessionChose) {
    std::vector<json> all{
        {{"route", "/session/open"}, {"params", kOpenSslReadableSession}, {"origin", kOrigin}}};
    for (json request :
         {selectStore(), selectKey(),
          json{{"route", "/key/sign"},
               {"params", {{"format", "hex"}, {"dataForSign", utils::toHex(content_)}}}}}) {
        request["sessionId"] = "$session";
        request["origin"] = kOrigin;
        all.push_back(std::move(request));
    }
    all.push_back({{"route", "/sessions/info"},
                   {"params", json::object()},
                   {"origin", std::string(kPanelOrigin)}});
    const auto replies = runScript(all, json::array({kPassword}));
    ASSERT_EQ(replies.size(), all.size());
    for (size_t i = 0; i + 1 < replies.size(); ++i) {
        ASSERT_EQ(code(replies[i]), 0) << replies[i].dump();
    }
    const json& sessions = replies.back()["result"];
    ASSERT_EQ(sessions.size(), 1u) << replies.back().dump();
    const json& session = sessions[0];
    ASSERT_TRUE(session.contains("keystore")) << session.dump();
    EXPECT_EQ(session["keystore"]["type"], 1) << session.dump();
    ASSERT_TRUE(session.contains("keyInfo")) << session.dump();
    EXPECT_EQ(session["keyInfo"]["keyAlias"], kAlias) << session.dump();
}

TEST_F(SigningCommandsIntegration, RawSignaturesVerifyWithTheCertificatesKey) {
    const Bytes other = testsupport::bytesOf("second document");
    const auto replies = runWithKey({
        {{"route", "/key/rawSign"},
         {"params", {{"groupDataForSign", {utils::toHex(content_), utils::toHex(other)}}}}},
        {{"route", "/key/groupsign"},
         {"params", {{"groupDataForSign", {{{"dataForSign", utils::toHex(content_)}}}}}}},
    });
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_EQ(replies[0]["error"]["code"], 0) << replies[0].dump();
    ASSERT_EQ(replies[0]["result"].size(), 2u);
    ASSERT_EQ(openssl("x509 -engine gost -in " + path("certificate.pem") + " -pubkey -noout -out " +
                      path("public.pem"))
                  .exitCode,
              0);
    write("other.bin", other);
    for (const auto& [index, name] : {std::pair{0, "content.bin"}, std::pair{1, "other.bin"}}) {
        SCOPED_TRACE(name);
        write("raw.sig", utils::fromHex(replies[0]["result"][index].get<std::string>()));
        ASSERT_EQ(openssl("dgst -engine gost -md_gost94 -binary -out " + path("digest.bin") + " " +
                          path(name))
                      .exitCode,
                  0);
        const auto verified =
            openssl("pkeyutl -engine gost -verify -pubin -inkey " + path("public.pem") + " -in " +
                    path("digest.bin") + " -sigfile " + path("raw.sig"));
        EXPECT_NE(verified.output.find("Signature Verified Successfully"), std::string::npos)
            << verified.output;
    }
    ASSERT_EQ(replies[1]["error"]["code"], 0) << replies[1].dump();
    EXPECT_EQ(replies[1]["result"].size(), 1u);
}

TEST_F(SigningCommandsIntegration, DigestsEqualOpenSslAndRandomBytesKeepTheirLimits) {
    const auto replies = runWithKey({
        {{"route", "/digest"},
         {"params", {{"algorithmOid", kGost3411_94}, {"data", utils::toHex(content_)}}}},
        {{"route", "/digest"}, {"params", json::object()}},
        {{"route", "/digest"},
         {"params",
          {{"algorithmOid", kSha256}, {"cryptoType", "std"}, {"data", utils::toHex(content_)}}}},
        {{"route", "/digest/init"}, {"params", json::object()}},
        {{"route", "/digest/update"}, {"params", {{"data", utils::toHex(content_)}}}},
        {{"route", "/digest/final"}, {"params", json::object()}},
        {{"route", "/random/get"}, {"params", {{"countBytes", 255}}}},
        {{"route", "/random/get"}, {"params", {{"countBytes", 1}}}},
        {{"route", "/random/get"}, {"params", {{"countBytes", 0}}}},
        {{"route", "/random/get"}, {"params", {{"countBytes", 256}}}},
    });
    ASSERT_EQ(replies.size(), 10u);
    for (size_t i = 0; i < 8; ++i) {
        ASSERT_EQ(replies[i]["error"]["code"], 0) << i << ": " << replies[i].dump();
    }
    write("empty.bin", {});
    EXPECT_EQ(replies[0]["result"], dgst("md_gost94", "content.bin"));
    // Without a named algorithm the current key's digest is used, over no data.
    EXPECT_EQ(replies[1]["result"], dgst("md_gost94", "empty.bin"));
    EXPECT_EQ(replies[2]["result"], dgst("sha256", "content.bin"));
    EXPECT_EQ(replies[5]["result"], replies[0]["result"]);
    EXPECT_EQ(replies[6]["result"].get<std::string>().size(), 510u);
    EXPECT_EQ(replies[7]["result"].get<std::string>().size(), 2u);
    EXPECT_EQ(replies[8]["error"]["code"], 203);
    EXPECT_EQ(replies[9]["error"]["code"], 203);
}

// GOST R 34.11-2012 goes to the Kamvo module unless another type is named.
TEST_F(SigningCommandsIntegration, StreebogDigestsThroughTheKamvoModuleEqualOpenSsl) {
    installKamvoModule();
    const auto replies = runWithKey({
        {{"route", "/digest"},
         {"params", {{"algorithmOid", "1.2.643.7.1.1.2.2"}, {"data", utils::toHex(content_)}}}},
        {{"route", "/digest"},
         {"params", {{"algorithmOid", "1.2.643.7.1.1.2.3"}, {"data", utils::toHex(content_)}}}},
    });
    ASSERT_EQ(replies.size(), 2u);
    for (const json& reply : replies) {
        ASSERT_EQ(code(reply), 0) << reply.dump();
    }
    EXPECT_EQ(replies[0]["result"], dgst("md_gost12_256", "content.bin"));
    EXPECT_EQ(replies[1]["result"], dgst("md_gost12_512", "content.bin"));
}

// OpenSSL's raw GOST R 34.10-2012 signatures checked by the Kamvo module:
// as made (true), then with one byte flipped (false).
TEST_F(SigningCommandsIntegration, RawGost2012SignaturesCheckedByTheKamvoModule) {
    installKamvoModule();
    for (const auto& [algorithm, digest] :
         {std::pair{"gost2012_256", "md_gost12_256"}, std::pair{"gost2012_512", "md_gost12_512"}}) {
        SCOPED_TRACE(algorithm);
        const auto made = openssl(
            std::string("genpkey -engine gost -algorithm ") + algorithm +
            " -pkeyopt paramset:A -out " + path("peer.key") + " && openssl dgst -engine gost -" +
            digest + " -sign " + path("peer.key") + " -out " + path("peer.sig") + " " +
            path("content.bin") + " && OPENSSL_CONF=/dev/null openssl pkey -engine gost -in " +
            path("peer.key") + " -pubout -outform DER -out " + path("peer.spki"));
        ASSERT_EQ(made.exitCode, 0) << made.output;
        Bytes flipped = read("peer.sig");
        flipped[10] ^= 0x01;
        std::vector<json> requests;
        for (const Bytes& signature : {read("peer.sig"), flipped}) {
            requests.push_back({{"route", "/sign/verify"},
                                {"params",
                                 {{"cryptoType", "kamvo"},
                                  {"data", utils::toHex(content_)},
                                  {"signature", utils::toHex(signature)},
                                  {"spki", utils::toHex(read("peer.spki"))}}}});
        }
        const auto replies = runWithKey(requests);
        ASSERT_EQ(replies.size(), 2u);
        ASSERT_EQ(code(replies[0]), 0) << replies[0].dump();
        EXPECT_EQ(replies[0]["result"], true);
        ASSERT_EQ(code(replies[1]), 0) << replies[1].dump();
        EXPECT_EQ(replies[1]["result"], false);
    }
}

}  // namespace

}  // namespace signing_commands_integration_test
