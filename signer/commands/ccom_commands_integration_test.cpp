// Crypto-COM keys in key-store files as a page reaches them: the signing
// library staged with a release of our Crypto-COM library beside it, driven
// through qs-transmit, and OpenSSL with its GOST engine as the peer that
// issues the certificate and checks the signatures.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "signer/testing/fixture_store_session.h"
#include "tests/support/test_support.h"

// Runs whole exchanges on key-store files in two ways. Where the requests are known beforehand
// they go as one batch through runInSession(), with the passwords for the prompts given alongside.
// Where a request needs an earlier reply, TransmitProcess keeps one qs-transmit alive and trades a
// line for a line. The keys live in ccom.dat in the test folder, so a later process can reopen
// what an earlier one made; certificates and signatures pass through files to and from OpenSSL.
// The declaration here gives the spawned process this one's environment.
extern char** environ;

namespace ccom_commands_integration_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Used both by the helper program and by "/keys/create", so the requests that select the key are
// the same whichever of them made it.
constexpr const char* kKeyAlias = "ccomkey";
// Goes onto the helper's command line without quotes, like the alias, so it has to stay a plain
// word to the shell.
constexpr const char* kKeyPassword = "ccom-password";
constexpr const char* kCurveA = "1.2.643.2.2.35.1";
constexpr const char* kGost2001 = "1.2.643.2.2.3";
constexpr const char* kGost2012_256 = "1.2.643.7.1.1.3.2";
constexpr const char* kTc26CurveA = "1.2.643.7.1.2.1.1.1";
// For the key made through the library: typed twice when the key is created and once when a new
// process reopens the file.
constexpr const char* kNewKeyPassword = "new-password";

// One qs-transmit process spoken to a line at a time, for exchanges whose
// next request depends on the last reply.
class TransmitProcess {
public:
    // Starts the process with its standard input and output on two pipes. It throws when a pipe or
    // the process cannot be made, so an object that exists has both streams open.
    TransmitProcess(const std::string& library, std::string origin) : origin_(std::move(origin)) {
        int input[2];
        int output[2];
        // With O_CLOEXEC the child does not inherit the spare pipe ends. If it kept the write end
        // of its own input, closing ours would not show it the end of input. The copies that dup2
        // makes as its standard streams do not carry the flag.
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        // argv takes pointers to writable characters, so the strings are local copies that live
        // until the spawn returns.
        std::string program = QUOLT_QS_TRANSMIT;
        std::string flag = "--library";
        std::string path = library;
        char* argv[] = {program.data(), flag.data(), path.data(), nullptr};
        // posix_spawn returns the error number itself and not -1, hence the comparison with 0
        // below.
        const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The child has its own copies by now. Keeping the write end of its output open here would
        // hide the end of file from send() when the child exits.
        close(input[0]);
        close(output[1]);
        if (spawned != 0) {
            throw std::runtime_error("qs-transmit did not start");
        }
        in_ = fdopen(input[1], "w");
        out_ = fdopen(output[0], "r");
    }
    // Closing the input first tells the process that no more requests come; only then is it waited
    // for, so that it is not left as a zombie.
    ~TransmitProcess() {
        fclose(in_);
        fclose(out_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // The destructor closes the streams and waits for the process, which must happen once, so
    // copying is ruled out.
    TransmitProcess(const TransmitProcess&) = delete;
    TransmitProcess& operator=(const TransmitProcess&) = delete;

    // Sends one request and blocks until its reply line has arrived. The request is taken by value
    // because the fields added here must not show up in the caller's copy, which may be sent
    // again.
    json send(json request) {
        request["origin"] = origin_;
        // The opening request has no session yet. The others carry the literal "$session", so this
        // class does not have to pick the id out of the opening reply.
        if (request["route"] != "/session/open") {
            request["sessionId"] = "$session";
        }
        // dump() without indentation writes a single line and escapes line breaks inside strings,
        // so the added one marks the end of the request.
        const std::string line = request.dump() + "\n";
        fputs(line.c_str(), in_);
        // Without the flush the line could stay in the stream's buffer while both processes wait
        // for each other.
        fflush(in_);
        std::string reply;
        // The character is kept as an int, since EOF could not be told from a real byte in a char.
        // If the process ends early the loop stops, and parsing the incomplete text throws.
        for (int c = fgetc(out_); c != EOF && c != '\n'; c = fgetc(out_)) {
            reply.push_back(static_cast<char>(c));
        }
        return json::parse(reply);
    }

private:
    std::string origin_;
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

// Adds to the shared fixture a key-store file in the test folder and the ways to fill it: by the
// helper program, or by requests to the library.
class CcomCommandsIntegration : public FixtureStoreSession {
protected:
    void SetUp() override {
        FixtureStoreSession::SetUp();
        const fs::path build(QUOLT_CCOM_BUILD_DIR);
        stage_ = stageSigner({{build / "ccom34" / "libccom.so", "libccom.so"},
                              {build / "libscbrng.so", "libscbrng.so"}});
    }

    std::string ccomStorePath() const { return (folder_ / "ccom.dat").string(); }

    // The file's path is sent encrypted for kOrigin, so the session has to use the same origin.
    // "createNewStore" is added only for a new file; an existing one is selected without the
    // field.
    json selectCcomStore(bool createNew = false) const {
        json params = {{"type", 1}, {"id", encryptPath(ccomStorePath(), kOrigin)}};
        if (createNew) {
            params["createNewStore"] = true;
        }
        return {{"route", "/keystores/current/set"}, {"params", params}};
    }
    static json route(const std::string& path, const json& params = json::object()) {
        return {{"route", path}, {"params", params}};
    }

    // A key made in the file by the helper program staged beside the library:
    // GOST R 34.10-2001 unless another sign algorithm is named.
    void makeKey(const std::string& curve = kCurveA, const std::string& algorithm = "") const {
        // The 512-bit test calls this once per curve, and copying over the helper of an earlier
        // round would throw without the overwrite option.
        fs::copy_file(QUOLT_CCOM_KEY_STORE, stage_ / "ccom-key-store",
                      fs::copy_options::overwrite_existing);
        // An empty algorithm leaves just a trailing blank, which the shell drops, so the helper
        // sees no such argument and uses its default.
        const auto made =
            testsupport::runCommand(testsupport::shellQuoted(stage_ / "ccom-key-store") + " " +
                                    testsupport::shellQuoted(ccomStorePath()) + " " + kKeyAlias +
                                    " " + kKeyPassword + " " + curve + " " + algorithm + " 2>&1");
        // A fatal failure leaves this method but not the test that called it;
        // ASSERT_NO_FATAL_FAILURE around the call is what stops the test too.
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }

    // OpenSSL checks the request (base64 DER) and its CA certifies it as
    // user.pem.
    void issueFromRequest(const json& request, const std::string& serial) const {
        write("user.req", utils::base64Decode(request.get<std::string>()));
        // The certificate is issued from the request itself, so it carries the request's subject
        // and key. The x509 step checks the request's own signature as well and fails on a bad
        // one, which the exit code then shows.
        const auto issued = openssl(
            "req -engine gost -verify -noout -inform DER -in " + path("user.req") +
            " && OPENSSL_CONF=/dev/null openssl x509 -engine gost -req -inform DER -in " +
            path("user.req") + " -CA " + path("certificate.pem") + " -CAkey " + path("ca.key") +
            " -set_serial " + serial + " -days 30 -out " + path("user.pem"));
        ASSERT_EQ(issued.exitCode, 0) << issued.output;
    }

    // Requests that check, through Crypto-COM, the CA's signature of
    // content.bin made by OpenSSL with the digest named: as made (true), then
    // with one byte flipped (false).
    std::vector<json> peerSignatureChecks(const std::string& digest, const Bytes& content) const {
        // Signs content.bin, so the test has to write the same bytes there beforehand. The digest
        // must suit the CA's key: md_gost12_256 goes with the gost2012_256 CA, md_gost94 with the
        // default one.
        const auto peer = openssl("dgst -engine gost -" + digest + " -sign " + path("ca.key") +
                                  " -out " + path("peer.sig") + " " + path("content.bin") +
                                  " && OPENSSL_CONF=/dev/null openssl pkey -engine gost -in " +
                                  path("ca.key") + " -pubout -outform DER -out " + path("ca.spki"));
        EXPECT_EQ(peer.exitCode, 0) << peer.output;
        // Builds the request without sending it. The public key travels inside, so the check needs
        // no store, no selected key and no password.
        const auto verify = [&](const Bytes& signature) {
            return route("/sign/verify", {{"cryptoType", "ccom34"},
                                          {"data", utils::toHex(content)},
                                          {"signature", utils::toHex(signature)},
                                          {"spki", utils::toHex(read("ca.spki"))}});
        };
        Bytes flipped = read("peer.sig");
        // Changes one bit and keeps the length, so what is tested is a wrong signature of the
        // right shape and not a malformed one.
        flipped[10] ^= 0x01;
        return {verify(read("peer.sig")), verify(flipped)};
    }

    // The folder the signer was staged in. The helper program and the prompt answers have to be
    // put there too.
    fs::path stage_;
};

// The whole road of a new user: a new key-store file, its PSE from typed
// characters, a GOST R 34.10-2012 key, its request certified by OpenSSL's
// CA, signatures OpenSSL accepts, and OpenSSL's signature checked in turn.
TEST_F(CcomCommandsIntegration, NewFileMakesACertifiedGost2012KeyThatSigns) {
    makeCa("gost2012_256", "TCA");
    const Bytes content = testsupport::bytesOf("Crypto-COM 2012 signed document");
    write("content.bin", content);
    // Built once, for the process that makes the key and for the one that reopens the file later.
    const json sign = route("/key/sign", {{"dataForSign", utils::toHex(content)}});
    {
        // The block ends this process before the next one opens the same file, so the second
        // signature relies on what was saved to disk.
        TransmitProcess transmit(signerLibrary_, kOrigin);
        // Prompts of this process read the answers beside the library.
        std::ofstream(stage_ / "prompt-answers.json") << json::array().dump();
        ASSERT_EQ(code(transmit.send(route("/session/open", kOpenSslReadableSession))), 0);
        ASSERT_EQ(code(transmit.send(selectCcomStore(true))), 0);
        const json create = route("/keys/create", {{"keyAlias", kKeyAlias},
                                                   {"systemId", 0},
                                                   {"oid", kTc26CurveA},
                                                   {"signAlgorithmOid", kGost2012_256}});
        // The file has no PSE yet, so the very same request that succeeds further down must be
        // refused at this point.
        const json refused = transmit.send(create);
        EXPECT_EQ(code(refused), 303) << refused.dump();

        // Sent without a code, the request only asks which character comes first; each later one
        // answers the character just asked for.
        json reply = transmit.send(route("/ccom/pse"));
        int asked = 0;
        // Ends when the library asks for -1, on an error, or after 100 rounds, so a library that
        // keeps asking cannot hang the test.
        while (code(reply) == 0 && reply["result"]["requestedChar"] != -1 && asked < 100) {
            const int character = reply["result"]["requestedChar"];
            // The library counts from 1 while asked is still the number already typed: for the
            // first character asked is 0 and the reply says 1.
            EXPECT_EQ(reply["result"]["currentCharNum"], asked + 1);
            ++asked;
            reply = transmit.send(route("/ccom/pse", {{"code", character}}));
        }
        ASSERT_EQ(code(reply), 0) << reply.dump();
        EXPECT_EQ(asked, 12);
        EXPECT_EQ(reply["result"]["requestedChar"], -1);

        // Files take no GOST R 34.10-2001 keys.
        json old = create;
        old["params"]["signAlgorithmOid"] = kGost2001;
        // Sent while the list of prompt answers is still empty, so the refusal must not depend on
        // a password being typed.
        EXPECT_EQ(code(transmit.send(old)), 349);
        // Rewrites the answers while the process is running: the new password and its repetition.
        // The file is closed at the end of the statement, before the creation is sent.
        std::ofstream(stage_ / "prompt-answers.json")
            << json::array({kNewKeyPassword, kNewKeyPassword}).dump();
        const json created = transmit.send(create);
        ASSERT_EQ(code(created), 0) << created.dump();
        // Once the PSE is complete, asking again must report that nothing is left to type.
        EXPECT_EQ(transmit.send(route("/ccom/pse"))["result"]["requestedChar"], -1);

        // No key is selected in between, so the request is made with the key just created, which
        // is the session's current one.
        const json request = transmit.send(route(
            "/key/pkcs10/create", {{"subjectDN", {{"commonName", "Crypto-COM-user"}}},
                                   {"extensions", {{"keyUsage", {{"digitalSignature", true}}}}},
                                   {"format", "base64"}}));
        ASSERT_EQ(code(request), 0) << request.dump();
        // The helper asserts inside its own body; without this wrapper the test would go on and
        // import a certificate that was not issued.
        ASSERT_NO_FATAL_FAILURE(issueFromRequest(request["result"], "0x0203"));

        const json imported = transmit.send(
            route("/certificate/import",
                  {{"format", "base64"}, {"x509", utils::base64Encode(read("user.pem"))}}));
        ASSERT_EQ(code(imported), 0) << imported.dump();
        const json signedReply = transmit.send(sign);
        ASSERT_EQ(code(signedReply), 0) << signedReply.dump();
        expectCmsVerifies(utils::fromHex(signedReply["result"].get<std::string>()), false, content);
    }

    // A new process reopens the file and signs again.
    const auto again = runInSession(
        {selectCcomStore(), route("/keys/current/set", {{"keyAlias", kKeyAlias}}), sign},
        json::array({kNewKeyPassword}));
    ASSERT_EQ(code(again[2]), 0) << again[2].dump();
    expectCmsVerifies(utils::fromHex(again[2]["result"].get<std::string>()), false, content);

    // OpenSSL's GOST R 34.10-2012 signature checked through Crypto-COM.
    const auto verified =
        runInSession(peerSignatureChecks("md_gost12_256", content), json::array());
    ASSERT_EQ(code(verified[0]), 0) << verified[0].dump();
    EXPECT_EQ(verified[0]["result"], true);
    ASSERT_EQ(code(verified[1]), 0) << verified[1].dump();
    // A wrong signature is a successful reply with the result false; an error code would mean that
    // the check itself could not be made.
    EXPECT_EQ(verified[1]["result"], false);
}

// Takes a GOST R 34.10-2001 key from the helper through certification, signing, reopening in a new
// process and the check of OpenSSL's signature, then looks at the offered types and the version.
TEST_F(CcomCommandsIntegration, KeyIsCertifiedSignsAndVerifiesWithOpenSsl) {
    makeKey();
    makeCa();
    const Bytes content = testsupport::bytesOf("Crypto-COM signed document");
    write("content.bin", content);
    const json selectKey = route("/keys/current/set", {{"keyAlias", kKeyAlias}});
    // Each runInSession() that opens the key gets this list afresh, with one password for its one
    // selection of the key.
    const json answers = json::array({kKeyPassword});

    // A GOST R 34.10-2001 key is made by the helper (files take no new ones),
    // and the provider makes no requests for such keys, so the CA certifies
    // the key the library gives out.
    const auto described = runInSession(
        {selectCcomStore(), selectKey,
         route("/key/public/get", {{"publicKeyFormat", "spki"}, {"format", "base64"}})},
        answers);
    ASSERT_EQ(code(described[2]), 0) << described[2].dump();
    write("key.spki", utils::base64Decode(described[2]["result"].get<std::string>()));
    certify("key.spki", "0x0102", "user.pem");

    const json sign = route("/key/sign", {{"dataForSign", utils::toHex(content)}});
    // The import comes before the signature in the same session, so that the key has its
    // certificate when the CMS is made.
    const auto signedReplies = runInSession(
        {selectCcomStore(), selectKey,
         route("/certificate/import",
               {{"format", "base64"}, {"x509", utils::base64Encode(read("user.pem"))}}),
         sign},
        answers);
    for (const json& reply : signedReplies) {
        ASSERT_EQ(code(reply), 0) << reply.dump();
    }
    expectCmsVerifies(utils::fromHex(signedReplies[3]["result"].get<std::string>()), false,
                      content);

    // A new process reopens the file and signs again.
    const auto again = runInSession({selectCcomStore(), selectKey, sign}, answers);
    ASSERT_EQ(code(again[2]), 0) << again[2].dump();
    expectCmsVerifies(utils::fromHex(again[2]["result"].get<std::string>()), false, content);

    // OpenSSL's signature checked through Crypto-COM.
    std::vector<json> requests = peerSignatureChecks("md_gost94", content);
    // Appended after the two signature checks, so their replies are at 2 and 3.
    requests.push_back(route("/cryptotypes/list"));
    requests.push_back(route("/cryptotype/version", {{"cryptoType", "ccom34"}}));
    const auto verified = runInSession(requests, json::array());
    ASSERT_EQ(code(verified[0]), 0) << verified[0].dump();
    EXPECT_EQ(verified[0]["result"], true);
    ASSERT_EQ(code(verified[1]), 0) << verified[1].dump();
    EXPECT_EQ(verified[1]["result"], false);
    // The staged release is offered, and answers with its version.
    EXPECT_EQ(verified[2]["result"], json::array({"ccom34", "std"})) << verified[2].dump();
    EXPECT_EQ(verified[3]["result"], "Crypto-COM 3.4 (QUOLT build)") << verified[3].dump();
}

// GOST R 34.10-2012-512 keys on each tc26 512-bit set: their requests pass
// OpenSSL, and their CMS signatures, once certified, too.
TEST_F(CcomCommandsIntegration, Gost2012_512KeysRequestAndSignForOpenSsl) {
    // The CA is a 512-bit one itself, so the certificates it issues here carry 512-bit signatures
    // as well.
    makeCa("gost2012_512", "A");
    const Bytes content = testsupport::bytesOf("Crypto-COM 512-bit document");
    write("content.bin", content);
    const json selectKey = route("/keys/current/set", {{"keyAlias", kKeyAlias}});
    // The same password three times, so up to three prompts within one session find an answer.
    const json answers = json::array({kKeyPassword, kKeyPassword, kKeyPassword});
    for (const char* curve :
         {"1.2.643.7.1.2.1.2.1", "1.2.643.7.1.2.1.2.2", "1.2.643.7.1.2.1.2.3"}) {
        SCOPED_TRACE(curve);
        // The rounds use the same file and alias, so the key of the previous curve has to go
        // first. In the first round there is no file, which remove() does not treat as an error.
        fs::remove(ccomStorePath());
        ASSERT_NO_FATAL_FAILURE(makeKey(curve, "1.2.643.7.1.1.3.3"));
        const auto requested =
            runInSession({selectCcomStore(), selectKey,
                          route("/key/pkcs10/create",
                                {{"subjectDN", {{"commonName", "Crypto-COM-512-user"}}},
                                 {"extensions", {{"keyUsage", {{"digitalSignature", true}}}}},
                                 {"format", "base64"}})},
                         answers);
        for (const json& reply : requested) {
            ASSERT_EQ(code(reply), 0) << reply.dump();
        }
        ASSERT_NO_FATAL_FAILURE(issueFromRequest(requested[2]["result"], "0x0512"));
        // The certificate exists only after the first session's request has been processed by
        // OpenSSL, so importing and signing take a second session that reopens the file.
        const auto signedReplies = runInSession(
            {selectCcomStore(), selectKey,
             route("/certificate/import",
                   {{"format", "base64"}, {"x509", utils::base64Encode(read("user.pem"))}}),
             route("/key/sign", {{"dataForSign", utils::toHex(content)}})},
            answers);
        for (const json& reply : signedReplies) {
            ASSERT_EQ(code(reply), 0) << reply.dump();
        }
        expectCmsVerifies(utils::fromHex(signedReplies[3]["result"].get<std::string>()), false,
                          content);
    }
}

}  // namespace

}  // namespace ccom_commands_integration_test
