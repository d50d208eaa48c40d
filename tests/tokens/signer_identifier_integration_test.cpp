// Every store that holds a key's certificate names that certificate's issuer
// and serial in the key's CMS signatures, attached and detached, in the
// session that imported the certificate and in every later one: OpenSSL,
// given nothing but the certificate, must find the signer. The stores: a
// key-store file, a Crypto-COM key in a file and in a key folder, a CSP
// container, and keys on simulated cards in vpcd readers (the Kamvo token
// through its PKCS#11 module, an APDU card, a card behind its maker's module).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "signer/testing/fixture_store_session.h"
#include "tests/cards/jacarta_card.h"
#include "tests/cards/kamvo_card.h"
#include "tests/cards/mskeyk_card.h"
#include "tests/support/test_support.h"
#include "tests/tokens/token_readers.h"

namespace signer_identifier_integration_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCcomAlias = "ccomkey";
constexpr const char* kCcomPassword = "ccom-password";
constexpr const char* kCryptoProA = "1.2.643.2.2.35.1";
constexpr const char* kGost2001 = "1.2.643.2.2.3";
constexpr const char* kGost2012 = "1.2.643.7.1.1.3.2";
// The cards' PIN and their keys' password alike.
constexpr const char* kTokenSecret = "card key password";

json route(const std::string& path, const json& params = json::object()) {
    return {{"route", path}, {"params", params}};
}

class SignerIdentifierIntegration : public FixtureStoreSession {
protected:
    void SetUp() override {
        FixtureStoreSession::SetUp();
        const fs::path ccom(QUOLT_CCOM_BUILD_DIR);
        stage_ = stageSigner({{ccom / "ccom34" / "libccom.so", "libccom.so"},
                              {ccom / "libscbrng.so", "libscbrng.so"},
                              {QUOLT_CAPI_LIBRARY, "libquolt-capi.so"},
                              {QUOLT_KAMVO_MODULE, "libpkcs11-kamvo.so"}});
        libraryPath_.emplace("LD_LIBRARY_PATH", stage_.string() + ":" + QUOLT_RUTOKEN_MODULE_DIR);
        rutoken_.setPin(testsupport::bytesOf(kTokenSecret));
        // The chip data of the second Rutoken family.
        rutoken_.answer("00CA0189", "0020000017029000");
        content_ = testsupport::bytesOf("Signed by a key whose certificate came later");
        write("content.bin", content_);
        makeCa();
    }

    // The key's store and the key selected, and the password each prompt
    // takes.
    struct Store {
        std::vector<json> select;
        std::string password;
        // Requests that make the key in the session that certifies it.
        std::vector<json> makeKey = {};
        // False where a key learns its algorithm only from its certificate,
        // so that it cannot sign in a later session before the import.
        bool signsUncertified = true;
    };

    // The CA certifies the key that "/key/public/get" gives out in the store,
    // as user.pem.
    void certifyKey(const Store& store) {
        std::vector<json> requests = store.select;
        requests.insert(requests.end(), store.makeKey.begin(), store.makeKey.end());
        requests.push_back(
            route("/key/public/get", {{"publicKeyFormat", "spki"}, {"format", "base64"}}));
        const auto replies = runInSession(requests, answers(store));
        ASSERT_EQ(code(replies.back()), 0) << replies.back().dump();
        write("key.spki", utils::base64Decode(replies.back()["result"].get<std::string>()));
        certify("key.spki", "0x7A0102", "user.pem");
    }

    Store fixtureFile() const { return {{selectStore(), selectKey()}, kPassword}; }

    Store cryptoComFile() const {
        const std::string file = (folder_ / "ccom.dat").string();
        fs::copy_file(QUOLT_CCOM_KEY_STORE, stage_ / "ccom-key-store",
                      fs::copy_options::overwrite_existing);
        const auto made =
            testsupport::runCommand(testsupport::shellQuoted(stage_ / "ccom-key-store") + " " +
                                    testsupport::shellQuoted(file) + " " + kCcomAlias + " " +
                                    kCcomPassword + " " + kCryptoProA + " 2>&1");
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return {{route("/keystores/current/set", {{"type", 1}, {"id", encryptPath(file, kOrigin)}}),
                 route("/keys/current/set", {{"keyAlias", kCcomAlias}})},
                kCcomPassword};
    }

    // A Crypto-COM key folder, chosen by the page's folder chooser into a
    // property of the page's, in every session. Its key file names no
    // algorithm, which a later session takes from the certificate, so the
    // key is made in the session that certifies it. The helper prepares the
    // folder's PSE (its own key removed again): no randomness is typed then.
    Store cryptoComFolder() const {
        const fs::path folder = folder_ / "ccom-folder";
        fs::copy_file(QUOLT_CCOM_KEY_STORE, stage_ / "ccom-key-store",
                      fs::copy_options::overwrite_existing);
        const auto made =
            testsupport::runCommand(testsupport::shellQuoted(stage_ / "ccom-key-store") +
                                    " --folder " + testsupport::shellQuoted(folder) + " prepared " +
                                    kCcomPassword + " " + kCryptoProA + " 2>&1");
        EXPECT_EQ(made.exitCode, 0) << made.output;
        fs::remove(folder / "keys" / "prepared.key");
        std::ofstream(stage_ / "dialog-answers.json")
            << json::array({folder, folder, folder}).dump();
        return {{route("/gui/select_folder", {{"propertyKey", "ccom"}}),
                 route("/keystores/current/set", {{"type", 7}, {"id", "ccom"}}),
                 route("/keys/current/set", {{"keyAlias", kCcomAlias}})},
                kCcomPassword,
                {route("/keys/create", {{"keyAlias", kCcomAlias},
                                        {"systemId", 0},
                                        {"oid", kCryptoProA},
                                        {"signAlgorithmOid", kGost2012}}),
                 route("/keys/current/set", {{"keyAlias", kCcomAlias}})},
                false};
    }

    Store cryptoProContainer() {
        const fs::path config = fs::path(home_.home()) / ".config/quolt";
        fs::create_directories(config);
        std::ofstream(config / "capi.json")
            << json({{"provider", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"},
                     {"version", "5.0"}})
                   .dump();
        const auto made =
            runInSession({route("/keystores/current/set", {{"type", 2}, {"createNewStore", true}}),
                          route("/keys/create", {{"keyAlias", "container key"},
                                                 {"systemId", 0},
                                                 {"oid", kCryptoProA},
                                                 {"signAlgorithmOid", kGost2001}}),
                          route("/keystore/info")},
                         json::array());
        for (const json& reply : made) {
            EXPECT_EQ(code(reply), 0) << reply.dump();
        }
        const std::string id = made[2]["result"]["id"];
        return {{route("/keystores/current/set", {{"type", 2}, {"id", id}})}, ""};
    }

    // A key made on the card in the reader, through the library as a page
    // makes one.
    Store tokenKey(tokentest::Reader reader, cards::VirtualCard& card, const std::string& id,
                   const char* signAlgorithmOid) {
        cards_.insert(reader, card);
        const json select = route("/keystores/current/set", {{"type", 0}, {"id", id}});
        const Store store{{select, route("/keys/current/set", {{"keyAlias", "card key"}})},
                          kTokenSecret};
        const auto made =
            runInSession({select, route("/keys/create", {{"keyAlias", "card key"},
                                                         {"systemId", 0},
                                                         {"oid", kCryptoProA},
                                                         {"signAlgorithmOid", signAlgorithmOid}})},
                         answers(store));
        for (const json& reply : made) {
            EXPECT_EQ(code(reply), 0) << reply.dump();
        }
        return store;
    }

    void TearDown() override {
        cards_.removeAll();
        FixtureStoreSession::TearDown();
    }

    static json answers(const Store& store) {
        json all = json::array();
        if (!store.password.empty()) {
            for (int i = 0; i < 8; ++i) {
                all.push_back(store.password);
            }
        }
        return all;
    }

    static std::vector<json> signBothWays() {
        const std::string data =
            utils::toHex(testsupport::bytesOf("Signed by a key whose certificate came later"));
        return {route("/key/sign", {{"dataForSign", data}}),
                route("/key/sign", {{"dataForSign", data}, {"attached", true}})};
    }

    fs::path stage_;
    // Token modules are looked for on the library path.
    std::optional<testsupport::ScopedEnvironment> libraryPath_;
    Bytes content_;
    tokentest::InsertedCards cards_;
    cards::KamvoCard kamvo_;
    cards::MSKeyKCard msKeyK_;
    cards::JaCartaCard rutoken_{{0x52, 0x54, 0x00, 0x00, 0x00, 0x00, 0x30, 0x39}};
};

TEST_F(SignerIdentifierIntegration, EveryStoreNamesTheImportedCertificateInEverySession) {
    struct Case {
        const char* name;
        std::function<Store()> make;
    };
    const Case cases[] = {
        {"key-store file", [this] { return fixtureFile(); }},
        {"Crypto-COM key in a key-store file", [this] { return cryptoComFile(); }},
        {"Crypto-COM key folder", [this] { return cryptoComFolder(); }},
        {"CryptoPro container", [this] { return cryptoProContainer(); }},
        {"Kamvo token through its PKCS#11 module",
         [this] {
             kamvo_.setUserPin(kTokenSecret);
             return tokenKey(tokentest::kOmnikey, kamvo_, "000042", kGost2012);
         }},
        {"MS_KEY K card",
         [this] { return tokenKey(tokentest::kMSKeyK, msKeyK_, "012345ABCDEFGH", kGost2001); }},
        {"Rutoken ECP 2.0 through its maker's module",
         [this] { return tokenKey(tokentest::kRutoken, rutoken_, "0000012345", kGost2012); }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const Store store = item.make();
        certifyKey(store);

        // A signature before the import, as a page may try first.
        std::vector<json> first = store.select;
        if (store.signsUncertified) {
            first.push_back(signBothWays()[0]);
        }
        first.push_back(
            route("/certificate/import",
                  {{"format", "base64"}, {"x509", utils::base64Encode(read("user.pem"))}}));
        for (const json& sign : signBothWays()) {
            first.push_back(sign);
        }
        const auto imported = runInSession(first, answers(store));
        const size_t signs = imported.size() - 2;
        ASSERT_EQ(code(imported[signs - 1]), 0) << imported[signs - 1].dump();
        // Without its certificate the key still signs, and the page is told.
        if (store.signsUncertified) {
            const json& uncertified = imported[signs - 2];
            ASSERT_EQ(code(uncertified), 0) << uncertified.dump();
            EXPECT_EQ(uncertified["warning"]["code"], "QS-006017") << uncertified.dump();
        }
        EXPECT_FALSE(imported[signs].contains("warning")) << imported[signs].dump();
        expectSignerFoundBy("user.pem", imported[signs], false, content_);
        expectSignerFoundBy("user.pem", imported[signs + 1], true, content_);

        std::vector<json> later = store.select;
        for (const json& sign : signBothWays()) {
            later.push_back(sign);
        }
        const auto again = runInSession(later, answers(store));
        expectSignerFoundBy("user.pem", again[again.size() - 2], false, content_);
        expectSignerFoundBy("user.pem", again[again.size() - 1], true, content_);
    }
}

}  // namespace

}  // namespace signer_identifier_integration_test
