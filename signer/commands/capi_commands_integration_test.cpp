// CryptoAPI containers as a page reaches them: our CSP staged beside the test
// copy of the signing library and configured as CryptoPro or Signal-COM,
// requests through qs-transmit, and OpenSSL with its GOST engine as the peer
// that issues certificates and checks requests and signatures.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "pki/pem.h"
#include "signer/testing/capi_test_support.h"
#include "signer/testing/fixture_store_session.h"
#include "tests/support/test_support.h"

namespace capi_commands_integration_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test sends batches of JSON requests through runInSession() and reads the replies by
// position, so reply i answers request i. The requests of one batch share a session, where
// selecting or creating a container decides which key the later requests use. What must outlive a
// batch travels as a container id, a file in the test folder or an entry in the system store. The
// configuration has to be written before the batch that relies on it, and the CA has to exist
// before a public key or request is certified. OpenSSL then works on the files written from the
// replies.
constexpr const char* kCryptoProA = "1.2.643.2.2.35.1";
constexpr const char* kGost2001 = "1.2.643.2.2.3";
constexpr const char* kGost2012_256 = "1.2.643.7.1.1.3.2";
constexpr const char* kTc26A = "1.2.643.7.1.2.1.1.1";

// Keeps the request builders and the OpenSSL checks that the tests below share. The builders are
// static and only return JSON, so nothing reaches the signer until a list of them is passed to
// runInSession().
class CapiCommandsIntegration : public FixtureStoreSession {
protected:
    void SetUp() override {
        FixtureStoreSession::SetUp();
        // The pair is the built library's path and the name it gets beside the signer. The name is
        // fixed here, so the staged copy does not depend on how the build calls its file.
        stageSigner({{QUOLT_CAPI_LIBRARY, "libquolt-capi.so"}});
    }

    // Writes capi.json under the test's own home folder. It must run before the runInSession()
    // whose signer is to see the settings; a test that leaves the call out runs with no
    // configuration at all.
    void configure(const json& config) const {
        const fs::path folder = fs::path(home_.home()) / ".config/quolt";
        // An output stream does not create missing folders, so the path is made first. An existing
        // folder is no error here.
        fs::create_directories(folder);
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before a signer process starts.
        std::ofstream(folder / "capi.json") << config.dump();
    }

    // With no parameters given the request still carries an empty object under "params", not null.
    // In the nested braces nlohmann makes an object when each element is a pair that starts with a
    // string, and an array otherwise: {{"type", 2}} is an object, {"a", "b"} an array of two
    // strings.
    static json route(const std::string& path, const json& params = json::object()) {
        return {{"route", path}, {"params", params}};
    }
    // Chooses a place for a new container, without naming it. The selection alone adds nothing to
    // the listing: the Signal-COM test selects twice, has one key refused and one made, and finds
    // one container.
    static json newContainer(int kind) {
        return route("/keystores/current/set", {{"type", kind}, {"createNewStore", true}});
    }
    // Selects an existing container by the id that "/keystore/info" or a listing gave. A new
    // session has no selection, so a batch that works on a given container starts with this.
    static json container(int kind, const std::string& id) {
        return route("/keystores/current/set", {{"type", kind}, {"id", id}});
    }
    // Makes the key in the store selected earlier in the same batch. The sign algorithm comes
    // before the parameter set in the arguments, while in the request the parameter set is the
    // plain "oid". Both are C strings, so swapping them compiles.
    static json createKey(const std::string& alias, const char* algorithm, const char* paramSet) {
        return route("/keys/create", {{"keyAlias", alias},
                                      {"systemId", 0},
                                      {"oid", paramSet},
                                      {"signAlgorithmOid", algorithm}});
    }

    // A new CryptoPro container with a key "holder" (GOST R 34.10-2001 unless
    // named) and the CA's certificate of it as "<name>.pem" (not imported):
    // the container's id, empty when it could not be made.
    std::string makeCertifiedHolder(const std::string& name, const std::string& serial,
                                    const char* algorithm = kGost2001,
                                    const char* paramSet = kCryptoProA) const {
        // The order matters: the key is made in the container just selected, and the public key
        // and the id are asked for while it is still the current one. Reply 2 is the public key
        // and reply 3 the container's description.
        const auto made = runInSession(
            {newContainer(2), createKey("holder", algorithm, paramSet),
             route("/key/public/get", {{"publicKeyFormat", "spki"}, {"format", "base64"}}),
             route("/keystore/info")},
            json::array());
        for (size_t i = 0; i < made.size(); ++i) {
            if (code(made[i]) != 0) {
                // ASSERT macros need a function that returns void, so the failure is recorded by
                // hand and an empty id returned. Callers stop on it with ASSERT_FALSE(id.empty()).
                ADD_FAILURE() << i << ": " << made[i].dump();
                return {};
            }
        }
        // The file gets the decoded DER of the public key. The CA certifies this bare key, so no
        // certificate request is involved and the caller has to run makeCa() first.
        write(name + ".spki", utils::base64Decode(made[2]["result"].get<std::string>()));
        certify(name + ".spki", serial, name + ".pem");
        return made[3]["result"]["id"];
    }

    // `openssl req -verify` exits 0 on a bad signature too: only its words
    // tell.
    void expectRequestVerifies(const std::string& request) const {
        const auto verified =
            openssl("req -engine gost -verify -noout -inform DER -in " + path(request));
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
        EXPECT_NE(verified.output.find("verify OK"), std::string::npos) << verified.output;
    }

    // Takes the bytes of a PEM file as read from disk and encodes them in base64 once more, so
    // "base64" describes the transport and not the certificate inside. The import goes to the
    // container selected earlier in the batch.
    static json importCertificate(const Bytes& pem) {
        return route("/certificate/import",
                     {{"format", "base64"}, {"x509", utils::base64Encode(pem)}});
    }
};

// The whole road with CryptoPro configured: the type offered, a new
// container with a GOST R 34.10-2001 key certified by the test CA, CMS and
// raw signatures OpenSSL accepts, the listing, the version, and deletion; a
// GOST R 34.10-2012 key lands in a type-80 container with a request OpenSSL
// accepts.
TEST_F(CapiCommandsIntegration, CryptoProContainersSignForOpenSsl) {
    // The version set here is what "/cryptotype/version" has to give back near the end of the
    // test.
    configure({{"provider", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"},
               {"version", "5.0"}});
    makeCa();
    const Bytes content = testsupport::bytesOf("CryptoPro container document");
    write("content.bin", content);

    // Replies 0 to 4 are the offered types, the first container, its 2001 key, that key's public
    // part and the container's description; 5 to 7 are the second container, its 2012 key and a
    // request. The public key and the id have to be asked for before the second newContainer(2),
    // which moves the selection away.
    const auto made = runInSession(
        {route("/cryptotypes/list"), newContainer(2), createKey("user key", kGost2001, kCryptoProA),
         route("/key/public/get", {{"publicKeyFormat", "spki"}, {"format", "base64"}}),
         route("/keystore/info"), newContainer(2), createKey("new 2012 key", kGost2012_256, kTc26A),
         route("/key/pkcs10/create", {{"subjectDN", {{"commonName", "CSP-2012-user"}}},
                                      {"extensions", {{"keyUsage", {{"digitalSignature", true}}}}},
                                      {"format", "base64"}})},
        json::array());
    for (size_t i = 0; i < made.size(); ++i) {
        // Fatal, because the lines below index into "result", which a failed reply cannot be
        // relied on to have.
        ASSERT_EQ(code(made[i]), 0) << i << ": " << made[i].dump();
    }
    const auto& types = made[0]["result"];
    EXPECT_NE(std::find(types.begin(), types.end(), "cryptopro"), types.end()) << types.dump();
    // Configuring one family must not offer the other, so the absence of "signalcom" is checked as
    // well as the presence of "cryptopro".
    EXPECT_EQ(std::find(types.begin(), types.end(), "signalcom"), types.end()) << types.dump();
    // Reply 4 was taken before the second container was chosen, so this is the id of the container
    // with the 2001 key.
    const std::string id = made[4]["result"]["id"];
    write("user.spki", utils::base64Decode(made[3]["result"].get<std::string>()));
    certify("user.spki", "0x0301", "user.pem");
    // Reply 7 follows the second createKey(), so this request is signed by the 2012 key, while
    // user.spki above belongs to the 2001 key.
    write("request.der", utils::base64Decode(made[7]["result"].get<std::string>()));
    expectRequestVerifies("request.der");

    // A new session that has to find the first container by its id. The certificate is imported
    // before the signing requests, since OpenSSL checks the CMS signatures against that signer.
    // Replies 3, 4 and 5 are the detached, the attached and the raw signature of the same content.
    const auto used = runInSession(
        {route("/keystores/list", {{"type", 2}}), container(2, id),
         importCertificate(read("user.pem")),
         route("/key/sign", {{"dataForSign", utils::toHex(content)}}),
         route("/key/sign", {{"dataForSign", utils::toHex(content)}, {"attached", true}}),
         route("/key/rawSign", {{"groupDataForSign", {utils::toHex(content)}}}),
         route("/key/public/get", {{"publicKeyFormat", "spki"}, {"format", "base64"}}),
         route("/cryptotype/version", {{"cryptoType", "cryptopro"}})},
        json::array());
    for (size_t i = 0; i < used.size(); ++i) {
        ASSERT_EQ(code(used[i]), 0) << i << ": " << used[i].dump();
    }
    // Both containers, each once, in order.
    std::vector<std::string> listed;
    for (const auto& store : used[0]["result"]) {
        listed.push_back(store["id"]);
    }
    // Two containers were made, so a container listed twice, for example once for each provider
    // type, would show up as a third entry.
    EXPECT_EQ(listed.size(), 2u) << used[0].dump();
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    EXPECT_NE(std::find(listed.begin(), listed.end(), id), listed.end()) << used[0].dump();
    expectCmsVerifies(utils::fromHex(used[3]["result"].get<std::string>()), false, content);
    // The flag follows the request: reply 4 asked for "attached", so the content travels inside
    // the CMS, while reply 3 above leaves it out.
    expectCmsVerifies(utils::fromHex(used[4]["result"].get<std::string>()), true, content);

    // The raw reply is an array with a signature for the entry in "groupDataForSign"; one entry
    // was sent, so element 0 is the one to check.
    write("raw.sig", utils::fromHex(used[5]["result"][0].get<std::string>()));
    // A raw signature names no signer and no digest, so both are prepared for OpenSSL: the public
    // key out of the certificate, and the GOST R 34.11-94 digest of the content. An assignment in
    // front of a shell command holds for that command alone, which is why the one after && sets
    // OPENSSL_CONF again.
    ASSERT_EQ(openssl("x509 -engine gost -in " + path("user.pem") + " -pubkey -noout -out " +
                      path("public.pem") +
                      " && OPENSSL_CONF=/dev/null openssl dgst -engine gost "
                      "-md_gost94 -binary -out " +
                      path("digest.bin") + " " + path("content.bin"))
                  .exitCode,
              0);
    // pkeyutl verifies a signature over a ready digest and does no hashing of its own here, hence
    // digest.bin and not content.bin.
    const auto verified =
        openssl("pkeyutl -engine gost -verify -pubin -inkey " + path("public.pem") + " -in " +
                path("digest.bin") + " -sigfile " + path("raw.sig"));
    EXPECT_NE(verified.output.find("Signature Verified Successfully"), std::string::npos)
        << verified.output;
    // The reopened container must give the same public key, byte for byte, as the session that
    // made it, which shows that the id led back to the same key.
    EXPECT_EQ(utils::base64Decode(used[6]["result"].get<std::string>()), read("user.spki"));
    EXPECT_EQ(used[7]["result"], "5.0");

    // Deletion works on the current selection, so the container is selected again in this new
    // session. The listing after it runs in the same session and must already see the change.
    const auto deleted = runInSession(
        {container(2, id), route("/key/delete"), route("/keystores/list", {{"type", 2}})},
        json::array());
    ASSERT_EQ(code(deleted[1]), 0) << deleted[1].dump();
    ASSERT_EQ(code(deleted[2]), 0) << deleted[2].dump();
    // Of the two containers the 2012 one must remain. The count shows that something was deleted,
    // and the id below that it was the right one.
    ASSERT_EQ(deleted[2]["result"].size(), 1u) << deleted[2].dump();
    EXPECT_NE(deleted[2]["result"][0]["id"], id) << deleted[2].dump();
}

// Signal-COM configured: a container only type 80 knows opens and signs, a
// refused parameter set, and CryptoPro not installed.
TEST_F(CapiCommandsIntegration, SignalComContainersAndTheOtherFamily) {
    configure({{"provider", "Signal-COM CSP"}});
    // Replies 0 and 1 are the refused attempt, 2 and 3 the accepted one. Both ask for the same
    // algorithm, so the parameter set is what decides. The CryptoPro requests, 7 and 8, come after
    // the signing and the description, which need the Signal-COM selection still in place.
    const auto replies = runInSession(
        {newContainer(4), createKey("refused", kGost2012_256, "1.2.643.2.2.35.2"), newContainer(4),
         createKey("sc 2012", kGost2012_256, kCryptoProA), route("/keystores/list", {{"type", 4}}),
         route("/key/rawSign", {{"groupDataForSign", {utils::toHex(testsupport::bytesOf("x"))}}}),
         route("/keystore/info"), newContainer(2), route("/keystores/list", {{"type", 2}}),
         route("/cryptotypes/list")},
        json::array());
    ASSERT_EQ(code(replies[0]), 0) << replies[0].dump();
    // The refusal must come back as a reply with its own code, and the session has to stay usable
    // for the requests after it.
    EXPECT_EQ(code(replies[1]), 307) << replies[1].dump();
    ASSERT_EQ(code(replies[3]), 0) << replies[3].dump();
    ASSERT_EQ(code(replies[4]), 0) << replies[4].dump();
    // Two places were chosen but one key was made, so the refused attempt must leave no container
    // behind.
    ASSERT_EQ(replies[4]["result"].size(), 1u) << replies[4].dump();
    EXPECT_EQ(replies[4]["result"][0]["cryptoType"], "signalcom") << replies[4].dump();
    // The listing opened the container (only type 80 knows it) and selected
    // its key, which signs; the CryptoPro places answer "not installed".
    ASSERT_EQ(code(replies[5]), 0) << replies[5].dump();
    // The signature comes as hex: a 256-bit GOST key gives two 32-byte numbers, 64 bytes, so 128
    // characters.
    EXPECT_EQ(replies[5]["result"][0].get<std::string>().size(), 128u);
    // The new container was given no name, and its id turns out to be the alias its key was
    // created with.
    EXPECT_EQ(replies[6]["result"]["id"], "sc 2012") << replies[6].dump();
    // The code is the one an unconfigured machine gives for type 2, so a configured Signal-COM
    // does not change the answer for CryptoPro.
    EXPECT_EQ(code(replies[7]), 341) << replies[7].dump();
    EXPECT_EQ(code(replies[8]), 341) << replies[8].dump();
    const auto& types = replies[9]["result"];
    EXPECT_NE(std::find(types.begin(), types.end(), "signalcom"), types.end()) << types.dump();
}

// The stores and messages with CryptoPro configured: the deployment's root
// certificate into "ROOT" once, a container's certificate into "MY" (twice
// without error), the configured readers, envelopes OpenSSL opens with each
// recipient's key, and what OpenSSL makes for the container opened here.
TEST_F(CapiCommandsIntegration, RootStoreReadersAndEnvelopes) {
    // The names listed as readers must come back from "/csp/readers/list" unchanged and in this
    // order.
    configure({{"provider", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"},
               {"readers", {"Aktiv Rutoken ECP 00 00", "ACS ACR38U 01"}}});
    makeCa();
    // The root certificate to install is laid out as the host's own conf/root_ca.cer, in DER,
    // before the session that looks for it. It is the test CA's certificate, so makeCa() has to
    // come first.
    fs::create_directories(fs::path(hostFolder()) / "conf");
    ASSERT_EQ(openssl("x509 -in " + path("certificate.pem") + " -outform DER -out " +
                      testsupport::shellQuoted(hostFolder() + "/conf/root_ca.cer"))
                  .exitCode,
              0);

    // The certificate is issued but not yet in the container; the batch below imports it and then
    // installs it.
    const std::string id = makeCertifiedHolder("user", "0x0501");
    ASSERT_FALSE(id.empty());
    // A second recipient with a key of OpenSSL's own.
    ASSERT_EQ(openssl("req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -days "
                      "30 -keyout " +
                      path("other.key") + " -out " + path("other.pem") + " -subj /CN=other")
                  .exitCode,
              0);
    const Bytes data = testsupport::randomBytes(3000, 502);
    // The same bytes serve both directions: OpenSSL encrypts this file for the container, and the
    // signer encrypts the bytes for both recipients.
    write("data.bin", data);
    // Made before the batch, because the batch's decrypt request takes in the bytes of theirs.cms
    // while the list is being built.
    ASSERT_EQ(openssl("cms -encrypt -engine gost -binary -gost89 -in " + path("data.bin") +
                      " -outform DER -out " + path("theirs.cms") + " " + path("user.pem"))
                  .exitCode,
              0);
    // Replies 0 to 3 are find, import, find, import of the root; 4 to 7 select the container,
    // import its certificate and install it twice; 8 lists the readers, 9 encrypts, 10 decrypts
    // and 11 describes the selection. The installation has to precede decryption, which finds the
    // recipient's key through the certificates in "MY".
    const auto replies = runInSession(
        {route("/pardiv/ca/find"), route("/pardiv/ca/import"), route("/pardiv/ca/find"),
         route("/pardiv/ca/import"), container(2, id), importCertificate(read("user.pem")),
         route("/certificate/installToSystemStore"), route("/certificate/installToSystemStore"),
         route("/csp/readers/list"),
         route("/x509/encrypt", {{"format", "base64"},
                                 {"x509List", {base64Der("user.pem"), base64Der("other.pem")}},
                                 {"dataForEncrypt", {utils::base64Encode(data)}},
                                 {"cryptoType", "cryptopro"}}),
         route("/x509/decrypt", {{"format", "base64"},
                                 {"dataForDecrypt", {utils::base64Encode(read("theirs.cms"))}},
                                 {"cryptoType", "cryptopro"}}),
         route("/keystore/info")},
        json::array());
    // Before the first import the root must be reported as absent, otherwise the true in reply 2
    // would prove nothing about the import.
    EXPECT_EQ(replies[0]["result"], false) << replies[0].dump();
    EXPECT_EQ(code(replies[1]), 0) << replies[1].dump();
    EXPECT_EQ(replies[2]["result"], true) << replies[2].dump();
    EXPECT_EQ(code(replies[3]), 340) << replies[3].dump();
    // Code 340 is also what a message without a known recipient gets further down, so the text is
    // compared too: it is what tells the two errors apart.
    EXPECT_EQ(replies[3]["error"]["message"], "Корневой сертификат уже установлен")
        << replies[3].dump();
    // Starts at 4 because reply 3 is an error on purpose. Reply 7, the second installation of the
    // same certificate, falls in this range and has to succeed.
    for (size_t i = 4; i < replies.size(); ++i) {
        ASSERT_EQ(code(replies[i]), 0) << i << ": " << replies[i].dump();
    }
    EXPECT_EQ(replies[8]["result"], json({"Aktiv Rutoken ECP 00 00", "ACS ACR38U 01"}));

    // One item was sent in "dataForEncrypt", so the reply's array holds one envelope, addressed to
    // both certificates.
    write("ours.cms", utils::base64Decode(replies[9]["result"][0].get<std::string>()));
    // OpenSSL opens it with its recipient's key; the container's key, which
    // never leaves the CSP, opens it below.
    const auto openedByOpenSsl = openssl(
        "cms -decrypt -engine gost -binary -inform DER -in " + path("ours.cms") + " -recip " +
        path("other.pem") + " -inkey " + path("other.key") + " -out " + path("opened.bin"));
    EXPECT_EQ(openedByOpenSsl.exitCode, 0) << openedByOpenSsl.output;
    // The exit code alone would not show a wrong content key or cipher mode, so the opened bytes
    // are compared with the original.
    EXPECT_EQ(read("opened.bin"), data);
    EXPECT_EQ(utils::base64Decode(replies[10]["result"][0].get<std::string>()), data);
    // Decryption leaves the session's selection alone.
    EXPECT_EQ(replies[11]["result"]["id"], id);

    // Our own envelope opens with the container's key too, and a message for
    // nobody in "MY" is an error, not an empty success.
    ASSERT_EQ(openssl("cms -encrypt -engine gost -binary -gost89 -in " + path("data.bin") +
                      " -outform DER -out " + path("nobody.cms") + " " + path("other.pem"))
                  .exitCode,
              0);
    // A new session with no container selected: the key has to be found through the certificate
    // installed earlier. The four requests are our own envelope, one for a stranger, one with no
    // data, and an encryption with the type "std".
    const auto opened = runInSession(
        {route("/x509/decrypt", {{"format", "base64"},
                                 {"dataForDecrypt", {replies[9]["result"][0]}},
                                 {"cryptoType", "cryptopro"}}),
         route("/x509/decrypt", {{"format", "base64"},
                                 {"dataForDecrypt", {utils::base64Encode(read("nobody.cms"))}},
                                 {"cryptoType", "cryptopro"}}),
         route("/x509/decrypt", {{"format", "base64"}, {"cryptoType", "cryptopro"}}),
         route("/x509/encrypt", {{"format", "base64"},
                                 {"x509List", {base64Der("other.pem")}},
                                 {"dataForEncrypt", {utils::base64Encode(data)}},
                                 {"cryptoType", "std"}})},
        json::array());
    ASSERT_EQ(code(opened[0]), 0) << opened[0].dump();
    EXPECT_EQ(utils::base64Decode(opened[0]["result"][0].get<std::string>()), data);
    EXPECT_EQ(code(opened[1]), 340) << opened[1].dump();
    EXPECT_EQ(opened[1]["error"]["message"], "Не удается найти сертификат и закрытый ключ")
        << opened[1].dump();
    // Leaving out "dataForDecrypt" is a fault of the request itself and gets a code of its own,
    // apart from the 340 of a failed key search.
    EXPECT_EQ(code(opened[2]), 205) << opened[2].dump();
    // Only a refusal is required here; the test does not bind itself to a particular code.
    EXPECT_NE(code(opened[3]), 0) << opened[3].dump();
}

// A page that names the signer by its certificate needs no store selected
// in its session: the container that holds the certificate signs, and a
// certificate no container holds is 343.
TEST_F(CapiCommandsIntegration, FreshSessionSignsByTheCertificateItSends) {
    configure({{"provider", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"}});
    makeCa();
    const Bytes content = testsupport::bytesOf("signed by the certificate the page sent");
    write("content.bin", content);
    // The helper's own session ends with this call, so what is left for the next ones is the
    // container and holder.pem.
    const std::string id = makeCertifiedHolder("holder", "0x0402");
    ASSERT_FALSE(id.empty());
    // The import has its own session on purpose. Done in the signing session it would leave the
    // container selected there, and the test could no longer show that the certificate alone is
    // enough.
    const auto imported =
        runInSession({container(2, id), importCertificate(read("holder.pem"))}, json::array());
    ASSERT_EQ(code(imported[1]), 0) << imported[1].dump();
    // The "x509" field of a signing request takes the certificate's DER as hex, so both PEM files
    // are converted. The CA's certificate serves as the counterexample: well formed, but with no
    // container that holds it.
    ASSERT_EQ(openssl("x509 -in " + path("holder.pem") + " -outform DER -out " +
                      path("holder.der") + " && OPENSSL_CONF=/dev/null openssl x509 -in " +
                      path("certificate.pem") + " -outform DER -out " + path("ca.der"))
                  .exitCode,
              0);

    // Neither request is preceded by a selection. The same content is sent twice, so the
    // certificate is the one difference between the signature and the refusal.
    const auto signedBy = runInSession(
        {route("/key/sign", {{"dataForSign", utils::toHex(content)},
                             {"x509", utils::toHex(read("holder.der"))}}),
         route("/key/sign",
               {{"dataForSign", utils::toHex(content)}, {"x509", utils::toHex(read("ca.der"))}})},
        json::array());
    ASSERT_EQ(code(signedBy[0]), 0) << signedBy[0].dump();
    expectCmsVerifies(utils::fromHex(signedBy[0]["result"].get<std::string>()), false, content);
    EXPECT_EQ(code(signedBy[1]), 343) << signedBy[1].dump();
}

// An RSA key named by its certificate signs with SHA-256, or with the hash
// the request names, and OpenSSL verifies each CMS.
TEST_F(CapiCommandsIntegration, RsaKeySignsByTheCertificateItSends) {
    configure({{"provider", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"}});
    makeCa();
    const Bytes content = testsupport::bytesOf("signed with an RSA key named by its certificate");
    write("content.bin", content);
    // The CSP makes RSA pairs only with its own call, and keeps no
    // certificate of them: the test makes the pair and puts its certificate
    // into "MY" in this process. The CSP loaded by its path first is the one
    // the container code then finds by name.
    void* csp = dlopen(QUOLT_CAPI_LIBRARY, RTLD_NOW);
    ASSERT_NE(csp, nullptr) << dlerror();
    {
        // The holder lives in this inner block so that it is destroyed before dlclose() below: its
        // key belongs to the CSP, whose code must still be loaded when the key is released.
        const RsaHolder holder = makeRsaHolder("rsa holder");
        write("holder.spki", holder.spki);
        // The certificate is issued for the RSA public key by the same GOST test CA, since
        // certify() works from the bare key.
        certify("holder.spki", "0x0405", "holder.pem");
        // The container is named under the provider type kGost2001Type although its key is RSA,
        // and the key spec is taken from the key itself. The signer runs as another process, so
        // the certificate reaches it through the store and not through this process's memory.
        capi::Container::installCertificateToSystemStore(capi::kGost2001Type, holder.containerId,
                                                         capi::keySpec(holder.key),
                                                         pemToDerCertificate(read("holder.pem")));
    }
    const std::string certificate = utils::toHex(pemToDerCertificate(read("holder.pem")));
    // Both requests name the same certificate and content. The first gives no hash and must fall
    // back to SHA-256; the second names SHA-512 by its object identifier.
    const auto signedBy = runInSession(
        {route("/key/sign", {{"dataForSign", utils::toHex(content)}, {"x509", certificate}}),
         route("/key/sign", {{"dataForSign", utils::toHex(content)},
                             {"x509", certificate},
                             {"rsaHashAlgorithm", "2.16.840.1.101.3.4.2.3"}})},
        json::array());
    // In the order of the requests above: entry i is the digest expected in reply i, so a request
    // added there needs its name here.
    const char* digests[] = {"sha256", "sha512"};
    for (size_t i = 0; i < signedBy.size(); ++i) {
        SCOPED_TRACE(digests[i]);
        ASSERT_EQ(code(signedBy[i]), 0) << signedBy[i].dump();
        expectCmsVerifies(utils::fromHex(signedBy[i]["result"].get<std::string>()), false, content);
        // Has to follow expectCmsVerifies(), which leaves signature.p7s in the test folder; this
        // test does not write that file itself. A signature can verify with either hash, so the
        // printed structure is what shows which one was used.
        const auto printed = openssl("cms -cmsout -print -inform DER -in " + path("signature.p7s"));
        EXPECT_NE(printed.output.find(std::string("algorithm: ") + digests[i]), std::string::npos)
            << printed.output;
    }
    // Comes last, when the holder is gone and nothing in this process uses the CSP any more.
    dlclose(csp);
}

// GOST R 34.10-2012-512 keys on each tc26 512-bit set: their requests and
// CMS signatures pass OpenSSL.
TEST_F(CapiCommandsIntegration, Gost2012_512KeysSignForOpenSsl) {
    configure({{"provider", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"}});
    makeCa();
    const Bytes content = testsupport::bytesOf("CryptoPro 512-bit document");
    write("content.bin", content);
    for (const char* paramSet :
         {"1.2.643.7.1.2.1.2.1", "1.2.643.7.1.2.1.2.2", "1.2.643.7.1.2.1.2.3"}) {
        SCOPED_TRACE(paramSet);
        // The alias includes the parameter set, so the three rounds make keys with different
        // names. Replies 2, 3 and 4 are the public key, the container's description and the
        // request.
        const auto made = runInSession(
            {newContainer(2),
             createKey(std::string("key ") + paramSet, "1.2.643.7.1.1.3.3", paramSet),
             route("/key/public/get", {{"publicKeyFormat", "spki"}, {"format", "base64"}}),
             route("/keystore/info"),
             route("/key/pkcs10/create",
                   {{"subjectDN", {{"commonName", "CSP-512-user"}}},
                    {"extensions", {{"keyUsage", {{"digitalSignature", true}}}}},
                    {"format", "base64"}})},
            json::array());
        for (size_t i = 0; i < made.size(); ++i) {
            ASSERT_EQ(code(made[i]), 0) << i << ": " << made[i].dump();
        }
        write("request.der", utils::base64Decode(made[4]["result"].get<std::string>()));
        expectRequestVerifies("request.der");
        // The certificate is made from the exported public key, not from the request, which is
        // checked for its signature alone. The files are overwritten in each round, so they have
        // to be used before the next one.
        write("user.spki", utils::base64Decode(made[2]["result"].get<std::string>()));
        certify("user.spki", "0x0701", "user.pem");
        // Signs in a fresh session, so the id from reply 3 must lead to the container of this
        // round and not to one left by an earlier round.
        const auto used = runInSession(
            {container(2, made[3]["result"]["id"]), importCertificate(read("user.pem")),
             route("/key/sign", {{"dataForSign", utils::toHex(content)}})},
            json::array());
        for (size_t i = 0; i < used.size(); ++i) {
            ASSERT_EQ(code(used[i]), 0) << i << ": " << used[i].dump();
        }
        expectCmsVerifies(utils::fromHex(used[2]["result"].get<std::string>()), false, content);
    }
}

// A GOST R 34.10-2012 container key and an OpenSSL 2012-512 key as
// recipients of one envelope, every content cipher, both ways:
// "/x509/encrypt" makes envelopes that OpenSSL and the container each open,
// and what OpenSSL makes for both, "/x509/decrypt" opens.
TEST_F(CapiCommandsIntegration, Gost2012EnvelopesWithEveryCipherBothWays) {
    configure({{"provider", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"}});
    makeCa();
    // The container's recipient is a 256-bit key and OpenSSL's, made next, a 512-bit one, so each
    // envelope has to wrap its content key for two key sizes.
    const std::string id = makeCertifiedHolder("user", "0x0601", kGost2012_256, kTc26A);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(openssl("req -x509 -engine gost -newkey gost2012_512 -pkeyopt paramset:B -nodes "
                      "-days 30 -keyout " +
                      path("other.key") + " -out " + path("other.pem") + " -subj /CN=other")
                  .exitCode,
              0);
    // Within one section of the GOST engine's reader (1 KiB for Magma).
    const std::vector<size_t> sizes{0, 1, 8, 1000};
    // Three preparing requests open the batch: selection, import and installation, the last so
    // that decryption can find the key through "MY". The replies to the envelopes therefore start
    // at index 3.
    std::vector<json> requests{container(2, id), importCertificate(read("user.pem")),
                               route("/certificate/installToSystemStore")};
    // Kept in the order of generation, cipher by cipher and size by size; the checks below walk
    // the same two loops and depend on it.
    std::vector<Bytes> contents;
    for (const auto& cipher : kEnvelopeCiphers) {
        // Covers the empty message, one shorter than a cipher block, exactly one 8-byte Magma
        // block, and a longer one that still fits within the section.
        for (const size_t size : sizes) {
            const Bytes data = testsupport::randomBytes(size, static_cast<unsigned>(size + 7));
            contents.push_back(data);
            write("data.bin", data);
            const auto theirs =
                openssl(std::string("cms -encrypt -engine gost -binary ") + cipher.option +
                        " -in " + path("data.bin") + " -outform DER -out " + path("theirs.cms") +
                        " " + path("other.pem") + " " + path("user.pem"));
            ASSERT_EQ(theirs.exitCode, 0) << theirs.output;
            // Adds two requests per content, encryption first and then decryption of OpenSSL's
            // envelope. With four sizes that makes eight requests per cipher, so the whole batch
            // is 3 + 8 x the number of ciphers.
            requests.push_back(route("/x509/encrypt",
                                     {{"format", "base64"},
                                      {"x509List", {base64Der("user.pem"), base64Der("other.pem")}},
                                      {"dataForEncrypt", {utils::base64Encode(data)}},
                                      {"encryptAlgorithmOid", cipher.oid},
                                      {"cryptoType", "cryptopro"}}));
            // The bytes of theirs.cms are copied into the request at once, because the next round
            // writes over the file.
            requests.push_back(route("/x509/decrypt",
                                     {{"format", "base64"},
                                      {"dataForDecrypt", {utils::base64Encode(read("theirs.cms"))}},
                                      {"cryptoType", "cryptopro"}}));
        }
    }
    // The whole set runs in one session, so a failed preparation would spoil every later reply;
    // the first three are therefore checked on their own.
    const auto replies = runInSession(requests, json::array());
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(code(replies[i]), 0) << i << ": " << replies[i].dump();
    }
    // Points at the encryption reply of the current content, with the decryption reply right after
    // it. For the second cipher and the first size it is 3 + 4 x 2 = 11, while item is 4.
    size_t at = 3;
    size_t item = 0;
    // The selection takes place 0, so the reply for contents[i] is found at i + 1 in the last
    // loop.
    std::vector<json> ownDecryptions{container(2, id)};
    for (const auto& cipher : kEnvelopeCiphers) {
        for (const size_t size : sizes) {
            SCOPED_TRACE(std::string(cipher.option) + " " + std::to_string(size));
            const Bytes& data = contents[item++];
            ASSERT_EQ(code(replies[at]), 0) << replies[at].dump();
            // The whole result array is passed on as "dataForDecrypt": it has one envelope in it,
            // which is the shape that field expects.
            ownDecryptions.push_back(
                route("/x509/decrypt", {{"format", "base64"},
                                        {"dataForDecrypt", replies[at]["result"]},
                                        {"cryptoType", "cryptopro"}}));
            write("ours.cms", utils::base64Decode(replies[at]["result"][0].get<std::string>()));
            const auto opened =
                openssl("cms -decrypt -engine gost -binary -inform DER -in " + path("ours.cms") +
                        " -recip " + path("other.pem") + " -inkey " + path("other.key") + " -out " +
                        path("opened.bin"));
            EXPECT_EQ(opened.exitCode, 0) << opened.output;
            // For size 0 this also requires an empty file, not merely a successful exit.
            EXPECT_EQ(read("opened.bin"), data);
            ASSERT_EQ(code(replies[at + 1]), 0) << replies[at + 1].dump();
            EXPECT_EQ(utils::base64Decode(replies[at + 1]["result"][0].get<std::string>()), data);
            // Moves past the pair. Adding a request per content above means changing this step and
            // the index of the decryption reply together.
            at += 2;
        }
    }
    // Our own envelopes exist only after the first batch has answered, so they are decrypted in a
    // second session.
    const auto opened = runInSession(ownDecryptions, json::array());
    ASSERT_EQ(code(opened[0]), 0) << opened[0].dump();
    for (size_t i = 0; i < contents.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(code(opened[i + 1]), 0) << opened[i + 1].dump();
        EXPECT_EQ(utils::base64Decode(opened[i + 1]["result"][0].get<std::string>()), contents[i]);
    }
}

// Nothing configured: the CSP places answer as on a machine without a CSP.
TEST_F(CapiCommandsIntegration, UnconfiguredCspStaysNotInstalled) {
    // No configure() call comes before this, so there is no capi.json in the test home.
    const auto replies = runInSession(
        {newContainer(2), newContainer(4), route("/keystores/list", {{"type", 2}}),
         route("/keystores/list", {{"type", 4}}),
         route("/cryptotype/version", {{"cryptoType", "cryptopro"}}),
         route("/cryptotype/version", {{"cryptoType", "signalcom"}}), route("/cryptotypes/list")},
        json::array());
    EXPECT_EQ(code(replies[0]), 341) << replies[0].dump();
    // The two families have different codes for a missing CSP, 341 for type 2 and 348 for type 4,
    // and creating and listing must agree on them.
    EXPECT_EQ(code(replies[1]), 348) << replies[1].dump();
    EXPECT_EQ(code(replies[2]), 341) << replies[2].dump();
    EXPECT_EQ(code(replies[3]), 348) << replies[3].dump();
    // A type without its CSP has no version.
    EXPECT_TRUE(replies[4]["result"].is_null()) << replies[4].dump();
    EXPECT_TRUE(replies[5]["result"].is_null()) << replies[5].dump();
    const auto& types = replies[6]["result"];
    EXPECT_EQ(std::find(types.begin(), types.end(), "cryptopro"), types.end()) << types.dump();
    EXPECT_EQ(std::find(types.begin(), types.end(), "signalcom"), types.end()) << types.dump();
}

// A pipe (or anything else that is no regular file) in place of the
// configuration holds nobody: the CSP answers as unconfigured at once and the
// log names the file.
TEST_F(CapiCommandsIntegration, PipeInPlaceOfTheConfigurationHangsNothing) {
    // The path is built here and not through configure(), which would open the pipe for writing
    // and wait for a reader.
    const fs::path folder = fs::path(home_.home()) / ".config/quolt";
    fs::create_directories(folder);
    const std::string pipe = (folder / "capi.json").string();
    // Opening a pipe for reading waits until someone opens it for writing, and nobody does so
    // here. A signer that simply opened the file would hang, and the test with it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto replies = runInSession(
        {route("/cryptotypes/list"), route("/keystores/list", {{"type", 2}}), newContainer(2)},
        json::array());
    // The list of types is still a successful reply; the broken configuration shows only in what
    // it leaves out.
    ASSERT_EQ(code(replies[0]), 0) << replies[0].dump();
    const auto& types = replies[0]["result"];
    EXPECT_EQ(std::find(types.begin(), types.end(), "cryptopro"), types.end()) << types.dump();
    EXPECT_EQ(code(replies[1]), 341) << replies[1].dump();
    EXPECT_EQ(code(replies[2]), 341) << replies[2].dump();
    bool named = false;
    // The path is searched for inside double quotes, so a line that mentions just the folder or
    // the bare file name does not count.
    for (const std::string& line : errorLogLines()) {
        named = named || line.find("\"" + pipe + "\"") != std::string::npos;
    }
    EXPECT_TRUE(named);
}

}  // namespace

}  // namespace capi_commands_integration_test
