#pragma once

// Test helper for commands as a page reaches them: the fixture key-store file
// copied into a private home, requests run through the test copy of the
// shared library in a qs-transmit process (prompts answered with the key's
// password), and OpenSSL with its GOST engine as the independent peer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "signer/testing/host_folder_fixture.h"
#include "signer/ui/sealed_path.h"
#include "tests/support/fixture_key_store.h"
#include "tests/support/test_support.h"

class FixtureStoreSession : public HostFolderTest {
protected:
    static constexpr const char* kAlias = testsupport::FixtureKeyStore::kAlias;
    static constexpr const char* kPassword = testsupport::FixtureKeyStore::kPassword;
    static constexpr const char* kOrigin = "https://www.bank.test";
    // Sessions open in uMarv mode unless asked otherwise; its CMS names no
    // issuer and carries no certificate, which OpenSSL cannot check.
    inline static const nlohmann::json kOpenSslReadableSession = {{"isUMarv", false}};

    void SetUp() override {
        HostFolderTest::SetUp();
        folder_ = home_.home() + "/work";
        std::filesystem::create_directories(folder_);
        const std::filesystem::path fixtures =
            std::filesystem::path(__FILE__).parent_path() / "../../tests/fixtures/keystore";
        std::filesystem::copy_file(fixtures / "keystore.dat", folder_ / "keystore.dat");
        std::filesystem::copy_file(fixtures / "certificate.pem", folder_ / "certificate.pem");
    }

    std::string storePath() const { return (folder_ / "keystore.dat").string(); }

    // The test copy of the library staged in a folder of its own, with the
    // given libraries (source path, file name) beside it; requests then run
    // through that copy.
    std::filesystem::path stageSigner(
        const std::vector<std::pair<std::string, std::string>>& besides) {
        const std::filesystem::path stage = folder_ / "signer";
        std::filesystem::create_directories(stage);
        std::filesystem::copy_file(QUOLT_SCRIPTED_SIGNER, stage / "libQUOLTSigner.so");
        for (const auto& [source, name] : besides) {
            std::filesystem::copy_file(source, stage / name);
        }
        signerLibrary_ = (stage / "libQUOLTSigner.so").string();
        return stage;
    }
#ifdef KAMVO_MODULE_PATH
    // The Kamvo module in the host folder, where the installed library finds
    // it. (The test copy's own folder is not enough: a sanitizer's dlopen
    // does not search the library's run path.)
    void installKamvoModule() const {
        std::filesystem::copy_file(KAMVO_MODULE_PATH,
                                   std::filesystem::path(hostFolder()) / "libpkcs11-kamvo.so",
                                   std::filesystem::copy_options::overwrite_existing);
    }
#endif
    // A file of the work folder, quoted for the shell.
    std::string path(const std::string& name) const {
        return testsupport::shellQuoted(folder_ / name);
    }
    Bytes read(const std::string& name) const {
        return testsupport::readFile(folder_ / name);
    }
    void write(const std::string& name, const Bytes& data) const {
        testsupport::writeFile(folder_ / name, data);
    }

    // The fixture certificate as DER, converted by OpenSSL.
    Bytes certificateDer() const {
        const auto converted = openssl("x509 -in " + path("certificate.pem") +
                                       " -outform DER -out " + path("certificate.der"));
        EXPECT_EQ(converted.exitCode, 0) << converted.output;
        return read("certificate.der");
    }

    // A PEM certificate of the work folder as base64 DER, the form of
    // "x509List".
    std::string base64Der(const std::string& pem) const {
        const auto converted =
            openssl("x509 -in " + path(pem) + " -outform DER -out " + path(pem + ".der"));
        EXPECT_EQ(converted.exitCode, 0) << converted.output;
        return utils::base64Encode(read(pem + ".der"));
    }

    // The GOST content ciphers, as "encryptAlgorithmOid" and as OpenSSL's
    // option.
    struct EnvelopeCipher {
        const char* oid;
        const char* option;
    };
    static constexpr EnvelopeCipher kEnvelopeCiphers[] = {
        {"1.2.643.2.2.21", "-gost89"},
        {"1.2.643.7.1.1.5.1", "-magma-ctr-acpkm-omac"},
        {"1.2.643.7.1.1.5.2", "-kuznyechik-ctr-acpkm-omac"}};

    // The fixture store selected the way a page of the site selects it: by
    // its path sealed for the site, under the same home as the qs-transmit
    // process's.
    nlohmann::json selectStore(const std::string& site = kOrigin) const {
        return {{"route", "/keystores/current/set"},
                {"params", {{"type", 1}, {"id", encryptPath(storePath(), site)}}}};
    }
    static nlohmann::json selectKey() {
        return {{"route", "/keys/current/set"}, {"params", {{"keyAlias", kAlias}}}};
    }

    // The requests as they are, in one qs-transmit process ("$session": the
    // session opened last); each prompt takes the next of the answers.
    std::vector<nlohmann::json> runScript(const std::vector<nlohmann::json>& all,
                                          const nlohmann::json& answers) const {
        std::ofstream(folder_ / "answers.json") << answers.dump();
        std::ofstream script(folder_ / "requests");
        for (const auto& request : all) {
            script << request.dump() << "\n";
        }
        script.close();
        const auto result = testsupport::runCommand(
            "QUOLT_TEST_PROMPT_ANSWERS=" + path("answers.json") + " " + tracer_ +
            testsupport::shellQuoted(QUOLT_QS_TRANSMIT) + " --library " +
            testsupport::shellQuoted(signerLibrary_) + " < " + path("requests"));
        EXPECT_EQ(result.exitCode, 0);
        std::vector<nlohmann::json> replies;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            replies.push_back(nlohmann::json::parse(line));
        }
        EXPECT_EQ(replies.size(), all.size()) << result.output;
        replies.resize(all.size());
        return replies;
    }

    // Opens a session for the origin and runs the requests in it, in one
    // process; the replies to the requests (the session's own is left out).
    // Each prompt takes the next of the answers.
    std::vector<nlohmann::json> runInSession(
        const std::vector<nlohmann::json>& requests,
        const nlohmann::json& answers = nlohmann::json::array({kPassword}),
        const nlohmann::json& sessionParams = kOpenSslReadableSession,
        const std::string& origin = kOrigin) const {
        std::vector<nlohmann::json> all{
            {{"route", "/session/open"}, {"params", sessionParams}, {"origin", origin}}};
        for (nlohmann::json request : requests) {
            request["sessionId"] = "$session";
            request["origin"] = origin;
            all.push_back(std::move(request));
        }
        std::vector<nlohmann::json> replies = runScript(all, answers);
        if (!replies.empty()) {
            EXPECT_EQ(replies[0]["error"]["code"], 0) << replies[0].dump();
            replies.erase(replies.begin());
        }
        replies.resize(requests.size());
        return replies;
    }

    // OpenSSL's check of a CMS over content.bin: attached ones must hold it.
    void expectCmsVerifies(const Bytes& cms, bool attached, const Bytes& content) const {
        write("signature.p7s", cms);
        const auto verified =
            openssl("cms -verify -engine gost -binary -inform DER -in " + path("signature.p7s") +
                    (attached ? std::string() : " -content " + path("content.bin")) + " -CAfile " +
                    path("certificate.pem") + " -out " + path("verified.bin"));
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
        EXPECT_EQ(read("verified.bin"), content);
    }

    // A GOST test CA of OpenSSL's: ca.key, and its certificate as
    // certificate.pem, which expectCmsVerifies trusts.
    void makeCa(const std::string& algorithm = "gost2001",
                const std::string& paramset = "A") const {
        const auto made = openssl("genpkey -engine gost -algorithm " + algorithm +
                                  " -pkeyopt paramset:" + paramset + " -out " + path("ca.key") +
                                  " && OPENSSL_CONF=/dev/null openssl req -engine gost -x509 "
                                  "-new -key " +
                                  path("ca.key") + " -subj /CN=QUOLT-test-CA -days 30 -out " +
                                  path("certificate.pem"));
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }

    // The CA certifies the key of an SPKI (DER) file: the certificate as PEM.
    void certify(const std::string& spki, const std::string& serial,
                 const std::string& certificate) const {
        const auto issued = openssl(
            "pkey -engine gost -pubin -inform DER -in " + path(spki) + " -out " + path("key.pem") +
            " && OPENSSL_CONF=/dev/null openssl x509 -engine gost -new -subj /CN=QUOLT-test-user "
            "-force_pubkey " +
            path("key.pem") + " -CA " + path("certificate.pem") + " -CAkey " + path("ca.key") +
            " -set_serial " + serial + " -days 30 -out " + path(certificate));
        ASSERT_EQ(issued.exitCode, 0) << issued.output;
    }

    // OpenSSL finds the signer of a hex CMS reply over content.bin in the
    // certificate file alone: it searches neither the certificates the CMS
    // carries nor a chain, so the signer identifier must lead to it.
    void expectSignerFoundBy(const std::string& certificate, const nlohmann::json& reply,
                             bool attached, const Bytes& content) const {
        ASSERT_EQ(code(reply), 0) << reply.dump();
        write("signature.p7s", utils::fromHex(reply["result"].get<std::string>()));
        const auto verified =
            openssl("cms -verify -engine gost -binary -inform DER -nointern -noverify -certfile " +
                    path(certificate) + " -in " + path("signature.p7s") +
                    (attached ? std::string() : " -content " + path("content.bin")) + " -out " +
                    path("verified.bin"));
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
        EXPECT_EQ(read("verified.bin"), content);
    }

    testsupport::CommandResult openssl(const std::string& arguments) const {
        return testsupport::runCommand("OPENSSL_CONF=/dev/null openssl " + arguments + " 2>&1");
    }

    static int code(const nlohmann::json& reply) {
        return reply["error"]["code"].get<int>();
    }

    std::filesystem::path folder_;
    // A command (with its trailing space) the qs-transmit process runs under,
    // such as strace; none when empty.
    std::string tracer_;
    // The test copy of the signing library the requests run through.
    std::string signerLibrary_ = QUOLT_SCRIPTED_SIGNER;
};
