// A MESSAGE-PRO folder PSE as a page reaches it: the test copy of the signing
// library staged with our MESSAGE-PRO stand-in beside it, driven through
// qs-transmit with scripted prompts, and OpenSSL with its GOST engine as the
// CA that certifies the key and the peer that checks the request.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "signer/testing/cms_forms_test_support.h"
#include "signer/testing/fixture_store_session.h"
#include "signer/ui/sealed_path.h"
#include "tests/support/test_support.h"

namespace mespro_commands_integration_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPsePassword = "mespro-1";
constexpr const char* kNewPassword = "mespro-2";

class MesproCommandsIntegration : public FixtureStoreSession {
protected:
    void SetUp() override {
        FixtureStoreSession::SetUp();
        stageSigner(
            {{QUOLT_MESPRO_LIBRARY, "libmespro.so"}, {KAMVO_MODULE_PATH, "libpkcs11-kamvo.so"}});
        installKamvoModule();
        fs::create_directories(psePath());
    }

    std::string psePath() const { return (folder_ / "pse").string(); }

    // A page names the folder by the seal it was given for its site.
    json selectPse(bool createNew = false, const std::string& folder = {}) const {
        json params = {{"type", 6},
                       {"id", encryptPath(folder.empty() ? psePath() : folder, kOrigin)}};
        if (createNew) {
            params["createNewStore"] = true;
        }
        return route("/keystores/current/set", params);
    }
    static json route(const std::string& path, const json& params = json::object()) {
        return {{"route", path}, {"params", params}};
    }
    // A key of the "GOST3410-2012-256-A-ParamSet" row.
    static json createKey() {
        return route("/keys/create", {{"keyAlias", ""},
                                      {"systemId", 0},
                                      {"oid", "1.2.643.2.2.35.1"},
                                      {"signAlgorithmOid", "1.2.643.7.1.1.3.2"}});
    }
    // OpenSSL as the CA: checks user.req, certifies it as user.pem under a
    // new ca.pem and issues an empty crl.pem.
    testsupport::CommandResult certifyRequest() const {
        testsupport::writeFile(
            folder_ / "ca.cnf",
            testsupport::bytesOf(
                "[ca]\ndefault_ca=d\n[d]\ndatabase=" + (folder_ / "index.txt").string() +
                "\ncrlnumber=" + (folder_ / "crlnumber").string() + "\ndefault_crl_days=30\n"));
        write("index.txt", {});
        write("crlnumber", testsupport::bytesOf("01\n"));
        return openssl(
            "req -engine gost -verify -noout -inform DER -in " + path("user.req") +
            " && OPENSSL_CONF=/dev/null openssl genpkey -engine gost -algorithm gost2001 -pkeyopt "
            "paramset:A -out " +
            path("ca.key") +
            " && OPENSSL_CONF=/dev/null openssl req -engine gost -x509 -new -key " +
            path("ca.key") + " -subj /CN=QUOLT-test-CA -days 30 -out " + path("ca.pem") +
            " && OPENSSL_CONF=/dev/null openssl x509 -engine gost -req -inform DER -in " +
            path("user.req") + " -CA " + path("ca.pem") + " -CAkey " + path("ca.key") +
            " -set_serial 0x0A0B -days 30 -out " + path("user.pem") +
            " && openssl ca -engine gost -config " + path("ca.cnf") + " -gencrl -keyfile " +
            path("ca.key") + " -cert " + path("ca.pem") + " -md md_gost94 -out " + path("crl.pem"));
    }
    json importCertificate(const std::string& file, int kind) const {
        return route(
            "/certificate/import",
            {{"format", "base64"}, {"certType", kind}, {"x509", utils::base64Encode(read(file))}});
    }
};

TEST_F(MesproCommandsIntegration, FolderPseIsCreatedCertifiedListedAndDeleted) {
    // A GOST R 34.10-2001 key (the "ECR3410-CP" row) is made, though the
    // provider makes requests only for GOST R 34.10-2012 keys: the rest goes
    // on with a key of the "GOST3410-2012-256-A-ParamSet" row.
    const json select2001 = selectPse(true, psePath() + "-2001");
    fs::create_directories(psePath() + "-2001");
    const auto made = runInSession(
        {select2001,
         route("/keys/create", {{"keyAlias", ""},
                                {"systemId", 0},
                                {"oid", "1.2.643.2.2.35.1"},
                                {"signAlgorithmOid", "1.2.643.2.2.19"}}),
         selectPse(true), createKey(),
         route("/key/pkcs10/create", {{"subjectDN", {{"commonName", "MESSAGE-PRO user"}}},
                                      {"extensions", {{"keyUsage", {{"digitalSignature", true}}}}},
                                      {"format", "base64"}}),
         route("/cryptotypes/list")},
        json::array({kPsePassword, kPsePassword}));
    for (const json& reply : made) {
        ASSERT_EQ(code(reply), 0) << reply.dump();
    }
    EXPECT_TRUE(fs::exists(psePath() + "-2001/00000001.key"));
    EXPECT_TRUE(fs::exists(psePath() + "/00000001.key"));
    const json types = made[5]["result"];
    EXPECT_NE(std::find(types.begin(), types.end(), "messagepro"), types.end()) << types.dump();

    write("user.req", utils::base64Decode(made[4]["result"].get<std::string>()));
    const auto issued = certifyRequest();
    ASSERT_EQ(issued.exitCode, 0) << issued.output;

    // A new process: the key password is asked again when the key is used.
    const auto certified = runInSession(
        {selectPse(), importCertificate("user.pem", 1), importCertificate("ca.pem", 2),
         importCertificate("crl.pem", 4), route("/certificates/list", {{"certType", 1}}),
         route("/keys/list"), route("/key/password/change")},
        json::array({kPsePassword, json::array({kPsePassword, kNewPassword, kNewPassword})}));
    for (const json& reply : certified) {
        ASSERT_EQ(code(reply), 0) << reply.dump();
    }
    EXPECT_EQ(certified[1]["result"], "0A0B");  // the user certificate's serial
    EXPECT_EQ(certified[2]["result"], "00");
    ASSERT_EQ(certified[4]["result"].size(), 1u) << certified[4].dump();
    EXPECT_NE(certified[5].dump().find("0A0B"), std::string::npos) << certified[5].dump();
    EXPECT_TRUE(fs::exists(psePath() + "/cert.pem"));
    EXPECT_TRUE(fs::exists(psePath() + "/cacert.pem"));
    EXPECT_TRUE(fs::exists(psePath() + "/crl.pem"));

    // Only the new password opens the key now; deleting it takes the PSE's
    // files with it.
    const auto deleted = runInSession({selectPse(), route("/key/delete")},
                                      json::array({kNewPassword, kNewPassword}));
    for (const json& reply : deleted) {
        ASSERT_EQ(code(reply), 0) << reply.dump();
    }
    EXPECT_FALSE(fs::exists(psePath() + "/00000001.key"));
    EXPECT_FALSE(fs::exists(psePath() + "/cert.pem"));
    EXPECT_FALSE(fs::exists(psePath() + "/cacert.pem"));
}

// A page reaches a folder only by the seal it was given (or a chooser's
// property): a path in the clear is refused before anything looks at it, and
// no answer names the folder. The panel keeps naming folders by their paths.
TEST_F(MesproCommandsIntegration, PagesReachFoldersOnlyBySealsAndAreToldNoPath) {
    const std::string probe = (folder_ / "probe").string();
    fs::create_directories(probe);
    // LeakSanitizer cannot work under ptrace and would fail the traced
    // program at its exit in the sanitizer build; the leak check is not what
    // this test is after.
    tracer_ = "ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" strace -f -qq -e trace=%file -o " +
              path("trace.log") + " ";
    const auto refused = runInSession(
        {route("/keystores/current/set", {{"type", 6}, {"id", probe}}),
         route("/keystores/current/set", {{"type", 6}, {"id", probe}, {"createNewStore", true}}),
         route("/keystores/current/set",
               {{"type", 6}, {"id", probe + "/00000001.key"}, {"createNewStore", true}}),
         route("/keystores/current/set", {{"type", 6}, {"id", "probe"}}),
         route("/keystores/current/set",
               {{"type", 6}, {"id", encryptPath(probe, "https://evil.test")}})},
        json::array({kPsePassword, kPsePassword}));
    tracer_.clear();
    for (const json& reply : refused) {
        EXPECT_EQ(code(reply), 203) << reply.dump();
        EXPECT_EQ(reply.dump().find(probe), std::string::npos) << reply.dump();
    }
    const Bytes trace = read("trace.log");
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(std::string(trace.begin(), trace.end()).find(probe), std::string::npos);
    EXPECT_TRUE(fs::is_empty(probe));

    const auto made =
        runInSession({selectPse(true), createKey(), selectPse(), route("/keystore/info"),
                      route("/keys/list"), route("/key/info")},
                     json::array({kPsePassword, kPsePassword}));
    for (const json& reply : made) {
        EXPECT_EQ(code(reply), 0) << reply.dump();
        EXPECT_EQ(reply.dump().find(psePath()), std::string::npos) << reply.dump();
    }
    EXPECT_TRUE(fs::exists(psePath() + "/00000001.key"));

    const auto panel = runInSession(
        {route("/keystores/current/set", {{"type", 6}, {"id", psePath()}}), route("/keys/list")},
        json::array({kPsePassword}), kOpenSslReadableSession, "qs-control-panel");
    ASSERT_EQ(code(panel[0]), 0) << panel[0].dump();
    EXPECT_EQ(panel[0]["result"]["id"], psePath());
    EXPECT_EQ(panel[1]["result"][0]["keyAlias"], psePath()) << panel[1].dump();
}

// The container hashes the signed content through the Kamvo module's digest
// engine: OpenSSL accepts the CMS, so the message digest the module made is
// the one OpenSSL computes.
TEST_F(MesproCommandsIntegration, KeySignThroughTheKamvoDigestEngine) {
    const auto made = runInSession(
        {selectPse(true), createKey(),
         route("/key/pkcs10/create", {{"subjectDN", {{"commonName", "MESSAGE-PRO signer"}}},
                                      {"extensions", {{"keyUsage", {{"digitalSignature", true}}}}},
                                      {"format", "base64"}})},
        json::array({kPsePassword}));
    for (const json& reply : made) {
        ASSERT_EQ(code(reply), 0) << reply.dump();
    }
    write("user.req", utils::base64Decode(made[2]["result"].get<std::string>()));
    const auto issued = certifyRequest();
    ASSERT_EQ(issued.exitCode, 0) << issued.output;

    const Bytes content = testsupport::bytesOf("signed in a MESSAGE-PRO container");
    write("content.bin", content);
    const auto signedReplies = runInSession(
        {selectPse(), importCertificate("user.pem", 1), importCertificate("ca.pem", 2),
         importCertificate("crl.pem", 4),
         route("/key/sign",
               {{"format", "hex"}, {"dataForSign", utils::toHex(content)}, {"attached", false}})},
        json::array({kPsePassword, kPsePassword}));
    for (const json& reply : signedReplies) {
        ASSERT_EQ(code(reply), 0) << reply.dump();
    }
    write("signature.p7s", utils::fromHex(signedReplies[4]["result"].get<std::string>()));
    const auto verified = openssl("cms -verify -engine gost -binary -inform DER -in " +
                                  path("signature.p7s") + " -content " + path("content.bin") +
                                  " -CAfile " + path("ca.pem") + " -out " + path("verified.bin"));
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_EQ(read("verified.bin"), content);
    expectSignerFoundBy("user.pem", signedReplies[4], false, content);

    // A later session names the same signer, detached and attached.
    const auto later = runInSession(
        {selectPse(),
         route("/key/sign", {{"format", "hex"}, {"dataForSign", utils::toHex(content)}}),
         route("/key/sign",
               {{"format", "hex"}, {"dataForSign", utils::toHex(content)}, {"attached", true}})},
        json::array({kPsePassword, kPsePassword}));
    expectSignerFoundBy("user.pem", later[1], false, content);
    expectSignerFoundBy("user.pem", later[2], true, content);

    // Another party's CMS on each 256-bit set (the CryptoPro-A set and
    // tc26 A to D, whose B, C and D are the CryptoPro A, B and C curves),
    // with and without signed attributes and without algorithm parameters,
    // checked by the library over the content and over other content; the
    // checks hash through the Crypto-COM library, staged now beside the
    // signing library.
    const fs::path ccom(QUOLT_CCOM_BUILD_DIR);
    for (const fs::path& library : {ccom / "ccom34" / "libccom.so", ccom / "libscbrng.so"}) {
        fs::copy_file(library, folder_ / "signer" / library.filename());
    }
    Bytes tampered = content;
    tampered.back() ^= 0x01;
    for (const std::string paramset : {"A", "TCA", "TCB", "TCC", "TCD"}) {
        SCOPED_TRACE(paramset);
        const auto peer =
            openssl("req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:" + paramset +
                    " -nodes -keyout " + path("peer.key") + " -subj /CN=peer -days 30 -out " +
                    path("peer.pem"));
        ASSERT_EQ(peer.exitCode, 0) << peer.output;
        std::vector<Bytes> forms;
        for (const char* options : {"", "-noattr"}) {
            const auto made =
                openssl("cms -sign -engine gost -binary -in " + path("content.bin") + " -signer " +
                        path("peer.pem") + " -inkey " + path("peer.key") + " -outform DER -out " +
                        path("peer.p7s") + " " + options);
            ASSERT_EQ(made.exitCode, 0) << made.output;
            forms.push_back(read("peer.p7s"));
        }
        forms.push_back(testsupport::withoutAlgorithmParameters(forms.front()));
        std::vector<json> checks{selectPse()};
        for (const Bytes& cms : forms) {
            for (const Bytes& data : {content, tampered}) {
                checks.push_back(route("/sign/verify", {{"cryptoType", "messagepro"},
                                                        {"data", utils::toHex(data)},
                                                        {"signature", utils::toHex(cms)}}));
            }
        }
        const auto verdicts = runInSession(checks, json::array());
        ASSERT_EQ(verdicts.size(), 1 + 2 * forms.size());
        for (size_t i = 1; i < verdicts.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(code(verdicts[i]), 0) << verdicts[i].dump();
            EXPECT_EQ(verdicts[i]["result"], i % 2 == 1) << verdicts[i].dump();
        }
    }
}

}  // namespace

}  // namespace mespro_commands_integration_test
