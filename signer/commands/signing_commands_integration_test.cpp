// The signing, digest and random commands as a page reaches them: through
// the shared library in a qs-transmit process, with the fixture key-store
// file, prompts answered from a file, and OpenSSL with its GOST engine
// checking every signature and digest.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "signer/commands/host_folder_fixture.h"
#include "signer/provider/crypto_provider.h"
#include "signer/ui/sealed_path.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::shellQuoted;

const fs::path kFixtureFolder = fs::path(__FILE__).parent_path() / "../../tests/fixtures/keystore";
constexpr const char* kFixtureAlias = "fixture-key";
constexpr const char* kFixturePassword = "fixture-2024";
constexpr const char* kOrigin = "https://www.bank.test";
constexpr const char* kGost3411_94 = "1.2.643.2.2.9";
constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";

class SigningCommandsIntegration : public HostFolderTest {
protected:
    void SetUp() override {
        HostFolderTest::SetUp();
        folder_ = home_.home() + "/work";
        fs::create_directories(folder_);
        fs::copy_file(kFixtureFolder / "keystore.dat", folder_ / "keystore.dat");
        fs::copy_file(kFixtureFolder / "certificate.pem", folder_ / "certificate.pem");
        content_ = testsupport::bytesOf("Платёжное поручение № 17 от 01.02.2026");
        testsupport::writeFile(folder_ / "content.bin", content_);
        giveTheKeyItsCertificate();
        std::ofstream(folder_ / "answers.json") << json::array({kFixturePassword}).dump();
    }

    // The file keeps the key's certificate once it is imported, so the
    // signatures name their signer the way OpenSSL looks for it.
    void giveTheKeyItsCertificate() const {
        const auto provider = createCryptoProvider();
        provider->selectKeyStore(1, storePath(), false);
        provider->setKey(kFixtureAlias);
        const std::string password = kFixturePassword;
        provider->setKeyPassword(std::u16string(password.begin(), password.end()));
        provider->importCertificate(testsupport::readFile(folder_ / "certificate.pem"), 1);
    }

    std::string storePath() const { return (folder_ / "keystore.dat").string(); }
    std::string path(const std::string& name) const { return shellQuoted(folder_ / name); }

    // The requests after opening a session, selecting the fixture store and
    // key, in one process; the replies to them.
    std::vector<json> runInSession(const std::vector<json>& requests) const {
        std::vector<json> all{
            {{"route", "/session/open"}, {"params", {{"isUMarv", false}}}, {"origin", kOrigin}},
            {{"route", "/keystores/current/set"},
             {"params", {{"type", 1}, {"id", encryptPath(storePath())}}}},
            {{"route", "/keys/current/set"}, {"params", {{"keyAlias", kFixtureAlias}}}},
        };
        for (json request : requests) {
            request["sessionId"] = "$session";
            request["origin"] = kOrigin;
            all.push_back(request);
        }
        for (size_t i = 1; i < 3; ++i) {
            all[i]["sessionId"] = "$session";
            all[i]["origin"] = kOrigin;
        }
        std::ofstream script(folder_ / "requests");
        for (const auto& request : all) {
            script << request.dump() << "\n";
        }
        script.close();
        const auto result =
            testsupport::runCommand("QUOLT_TEST_PROMPT_ANSWERS=" + path("answers.json") + " " +
                                    shellQuoted(QUOLT_QS_TRANSMIT) + " --library " +
                                    shellQuoted(QUOLT_SCRIPTED_SIGNER) + " < " + path("requests"));
        EXPECT_EQ(result.exitCode, 0);
        std::vector<json> replies;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            replies.push_back(json::parse(line));
        }
        EXPECT_EQ(replies.size(), all.size());
        for (size_t i = 0; i < 3 && i < replies.size(); ++i) {
            EXPECT_EQ(replies[i]["error"]["code"], 0) << replies[i].dump();
        }
        if (replies.size() >= 3) {
            replies.erase(replies.begin(), replies.begin() + 3);
        }
        return replies;
    }

    testsupport::CommandResult openssl(const std::string& arguments) const {
        return testsupport::runCommand("OPENSSL_CONF=/dev/null openssl " + arguments + " 2>&1");
    }

    fs::path folder_;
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
    const auto replies = runInSession(requests);
    ASSERT_EQ(replies.size(), requests.size());
    for (size_t i = 0; i < replies.size(); ++i) {
        const std::string& format = formats[i / 2];
        const bool attached = i % 2 == 1;
        SCOPED_TRACE(format + (attached ? " attached" : " detached"));
        ASSERT_EQ(replies[i]["error"]["code"], 0) << replies[i].dump();
        testsupport::writeFile(folder_ / "signature.p7s", decoded(replies[i]["result"], format));
        const auto verified =
            openssl("cms -verify -engine gost -binary -inform DER -in " + path("signature.p7s") +
                    (attached ? std::string() : " -content " + path("content.bin")) + " -CAfile " +
                    path("certificate.pem") + " -out " + path("verified.bin"));
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
        EXPECT_EQ(testsupport::readFile(folder_ / "verified.bin"), content_);
    }
}

TEST_F(SigningCommandsIntegration, RawSignaturesVerifyWithTheCertificatesKey) {
    const Bytes other = testsupport::bytesOf("second document");
    const auto replies = runInSession({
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
    testsupport::writeFile(folder_ / "other.bin", other);
    for (const auto& [index, name] : {std::pair{0, "content.bin"}, std::pair{1, "other.bin"}}) {
        SCOPED_TRACE(name);
        testsupport::writeFile(folder_ / "raw.sig",
                               utils::fromHex(replies[0]["result"][index].get<std::string>()));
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
    const auto replies = runInSession({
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
    const auto dgst = [&](const std::string& digest, const std::string& file) {
        const auto result = openssl("dgst -engine gost -" + digest + " -r " + path(file));
        std::string hex =
            result.output.substr(result.output.rfind('\n', result.output.size() - 2) + 1);
        hex = hex.substr(0, hex.find(' '));
        for (auto& c : hex) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return hex;
    };
    testsupport::writeFile(folder_ / "empty.bin", {});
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

}  // namespace
