// The key-store and key commands as a page reaches them: through the shared
// library in qs-transmit processes, on a copy of the fixture key-store file,
// with the password prompts answered from a file and the public key checked
// against what OpenSSL reads from the key's certificate.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "pki/der.h"
#include "signer/testing/fixture_store_session.h"
#include "tests/support/test_support.h"

namespace key_commands_integration_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::shellQuoted;

const fs::path kFixtureFolder = fs::path(__FILE__).parent_path() / "../../tests/fixtures/keystore";

class KeyCommandsIntegration : public FixtureStoreSession {
protected:
    void SetUp() override {
        FixtureStoreSession::SetUp();
        platform::registry::writeString(kHostSettingsKey, kHostLanguageValue, "1033");
    }

    // Sessions here open as a page opens them by default, and no prompt is
    // answered unless the test says so.
    std::vector<json> runInSession(const std::vector<json>& requests,
                                   const json& answers = json::array(),
                                   const json& sessionParams = json::object(),
                                   const std::string& origin = kOrigin) const {
        return FixtureStoreSession::runInSession(requests, answers, sessionParams, origin);
    }

    static json selectKey(const std::string& alias = kAlias) {
        return {{"route", "/keys/current/set"}, {"params", {{"keyAlias", alias}}}};
    }
    static json route(const std::string& path, const json& params = json::object()) {
        return {{"route", path}, {"params", params}};
    }

    // The reply to the public key of the fixture key, opened with password.
    // Its text result would stand for the session in later requests of the
    // same script, so it comes last.
    json publicKey(const json& params, const std::string& password, bool isUMarv = false) const {
        return runInSession({selectStore(), selectKey(), route("/key/public/get", params)},
                            json::array({password}), {{"isUMarv", isUMarv}})[2];
    }

    // The GOST key bytes of the fixture certificate, as OpenSSL reads them.
    Bytes certificateKey() const {
        const auto printed = testsupport::runCommand(
            "OPENSSL_CONF=/dev/null openssl x509 -engine gost -noout -pubkey -in " +
            shellQuoted(kFixtureFolder / "certificate.pem") + " 2>/dev/null");
        EXPECT_EQ(printed.exitCode, 0);
        std::string body;
        std::istringstream lines(printed.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("-----", 0) != 0) {
                body += line;
            }
        }
        return keyOf(utils::base64Decode(body));
    }
    static Bytes keyOf(const Bytes& spki) {
        return der::decodeOctetString(der::decodeBitString(der::decodeSequence(spki).back()));
    }
};

TEST_F(KeyCommandsIntegration, KeyStoreCommands) {
    const auto replies = runInSession({
        route("/keystores/current/set"),
        route("/keystores/current/set", {{"type", 1}, {"id", std::string(120, 'A')}}),
        route("/keystores/current/set", {{"type", 5}, {"id", "no-such-setting"}}),
        route("/keystore/info"),
        selectStore(),
        route("/keystore/info"),
        selectKey(),
        route("/keystores/list"),
        route("/keystores/list", {{"type", 0}, {"addStoresWithErrors", true}}),
        route("/keystore/info"),
        route("/keys/current/set", {{"keyAlias", kAlias}}),
        route("/keystore/forget"),
        route("/keystore/info"),
        route("/keystore/pin/change"),
    });
    EXPECT_EQ(code(replies[0]), 203);
    EXPECT_EQ(code(replies[1]), 203);
    EXPECT_EQ(code(replies[2]), 347);
    EXPECT_EQ(code(replies[3]), 347);

    const json selected = replies[4]["result"];
    ASSERT_EQ(code(replies[4]), 0) << replies[4].dump();
    EXPECT_EQ(selected["type"], 1);
    // A page sees the file by its seal only.
    EXPECT_EQ(selected["id"], selected["encryptedPath"]);
    EXPECT_EQ(selected["loginRequired"], false);
    EXPECT_EQ(decryptPath(selected["encryptedPath"].get<std::string>(), kOrigin), storePath());
    EXPECT_FALSE(selected.contains("chipType"));
    json described = replies[5]["result"];
    EXPECT_EQ(decryptPath(described["id"].get<std::string>(), kOrigin), storePath());
    EXPECT_EQ(described.size(), selected.size());

    // No token class is built, so whatever cards the machine's readers hold
    // (card tests may run beside this one) none opens as a store: the plain
    // listing is empty or fails with the readers' error, the other lists
    // readers' errors only. The selection stays.
    if (code(replies[7]) == 0) {
        EXPECT_EQ(replies[7]["result"], json::array());
    }
    for (const auto& entry : replies[8]["result"]) {
        EXPECT_TRUE(entry.contains("error")) << replies[8].dump();
    }
    EXPECT_EQ(decryptPath(replies[9]["result"]["id"].get<std::string>(), kOrigin), storePath());
    EXPECT_EQ(code(replies[10]), 0);

    EXPECT_EQ(replies[11]["result"], json::object());
    EXPECT_EQ(code(replies[12]), 347);
    EXPECT_EQ(code(replies[13]), 347);

    // A key-store file has no PIN to change.
    const auto again = runInSession({selectStore(), route("/keystore/pin/change")});
    EXPECT_EQ(code(again[1]), 324);
}

// Two sites on one installation: neither reads or overwrites what the other
// stored, a seal given to one does not open the store for the other, and no
// answer to a page holds the file's path; the control panel sees the path.
TEST_F(KeyCommandsIntegration, SitesKeepPropertiesAndSealsApart) {
    const std::string other = "https://evil.test";
    const auto setProperty = [](const std::string& value) {
        return route("/properties/set", {{"properties", {{{"key", "P"}, {"value", value}}}}});
    };
    const json getProperty = route("/properties/get", {{"keys", {"P", "QUOLT_PATH_SEAL_KEY"}}});

    const std::string missing = (folder_ / "missing.dat").string();
    const auto first = runInSession(
        {setProperty("a"), selectStore(), route("/keystore/info"), route("/sessions/info"),
         getProperty,
         route("/keystores/current/set", {{"type", 1}, {"id", encryptPath(missing, kOrigin)}})});
    ASSERT_EQ(code(first[1]), 0) << first[1].dump();
    const std::string given = first[1]["result"]["encryptedPath"];
    const auto second = runInSession(
        {getProperty, setProperty("b"), getProperty, selectStore(kOrigin),
         route("/keystores/current/set", {{"type", 1}, {"id", given}}), route("/keystore/info"),
         selectStore(other), route("/keystore/info"), route("/sessions/info")},
        json::array(), kOpenSslReadableSession, other);
    const auto related = runInSession({getProperty}, json::array(), kOpenSslReadableSession,
                                      "https://online.bank.test");
    const auto panel = runInSession({selectStore("qs-control-panel"), route("/keystore/info")},
                                    json::array(), kOpenSslReadableSession, "qs-control-panel");

    EXPECT_EQ(first[4]["result"], json({"a", nullptr}));
    EXPECT_EQ(second[0]["result"], json({nullptr, nullptr}));
    EXPECT_EQ(second[2]["result"], json({"b", nullptr}));
    EXPECT_EQ(related[0]["result"], json({"a", nullptr}));
    // Another site's seals are as good as forged ones.
    EXPECT_EQ(code(second[3]), 203) << second[3].dump();
    EXPECT_EQ(code(second[4]), 203) << second[4].dump();
    EXPECT_EQ(code(second[5]), 347) << second[5].dump();
    ASSERT_EQ(code(second[6]), 0) << second[6].dump();
    EXPECT_EQ(decryptPath(second[7]["result"]["id"].get<std::string>(), other), storePath());

    // Nor does the error about a sealed file that cannot be read.
    EXPECT_NE(code(first[5]), 0);
    for (const auto* replies : {&first, &second, &related}) {
        for (const json& reply : *replies) {
            EXPECT_EQ(reply.dump().find(folder_.string()), std::string::npos) << reply.dump();
        }
    }
    const json& sessions = first[3]["result"];
    ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
    EXPECT_EQ(decryptPath(sessions[0]["keystore"]["id"].get<std::string>(), kOrigin), storePath());

    ASSERT_EQ(code(panel[0]), 0) << panel[0].dump();
    EXPECT_EQ(panel[0]["result"]["id"], storePath());
    EXPECT_EQ(panel[1]["result"]["id"], storePath());
}

// A key-store file that cannot be used: a page is told what happened in
// words, with the failure's status and no path (nor the seal, which says
// nothing to a user); the control panel, which sees paths, names the file.
// A folder that is read-only for the user is so only when the test does not
// run as root.
TEST_F(KeyCommandsIntegration, KeyStoreFileFailuresAreToldInWordsToAPageAndByNameToThePanel) {
    const fs::path readOnly = folder_ / "read-only";
    fs::create_directories(readOnly);
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    write("small.dat", Bytes(10, 0x30));
    write("no-store.dat", Bytes(4096, 0x30));
    // A file of a store's size names no path in its failure: the panel is
    // told in words too.
    struct Case {
        const char* name;
        fs::path file;
        bool createNewStore;
        int status;
        const char* says;
        bool needsNonRoot = false;
        bool panelNamesTheFile = true;
    };
    const Case cases[] = {
        {"file gone", folder_ / "missing.dat", false, 601,
         "The key store file is gone: it was deleted, renamed or moved. Choose the key store file "
         "again"},
        {"a text of a few bytes", folder_ / "small.dat", false, 352,
         "The chosen file is not a key store. Choose a key store file"},
        {"a store's size but not a key store", folder_ / "no-store.dat", false, 352,
         "The chosen file is not a key store. Choose a key store file", false, false},
        {"read-only folder", readOnly / "new.dat", true, 300,
         "The key store file's folder is read-only. Allow writing to it or choose another folder",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && ::geteuid() == 0) {
            continue;
        }
        const auto select = [&](const std::string& site) {
            return route("/keystores/current/set", {{"type", 1},
                                                    {"id", encryptPath(c.file.string(), site)},
                                                    {"createNewStore", c.createNewStore}});
        };
        const json page = runInSession({select(kOrigin)})[0];
        EXPECT_EQ(code(page), c.status) << page.dump();
        EXPECT_EQ(page["error"]["message"], c.says) << page.dump();
        EXPECT_EQ(page.dump().find(folder_.string()), std::string::npos) << page.dump();

        const json panel = runInSession({select("qs-control-panel")}, json::array(),
                                        kOpenSslReadableSession, "qs-control-panel")[0];
        EXPECT_EQ(code(panel), c.status) << panel.dump();
        if (c.panelNamesTheFile) {
            EXPECT_NE(panel["error"]["message"].get<std::string>().find(c.file.string()),
                      std::string::npos)
                << panel.dump();
        } else {
            EXPECT_EQ(panel["error"]["message"], c.says) << panel.dump();
        }
    }
    fs::permissions(readOnly, fs::perms::owner_all);

    // In a Russian session a file that is no key store says so in Russian,
    // however it looks.
    platform::registry::writeString(kHostSettingsKey, kHostLanguageValue, "1049");
    for (const char* name : {"small.dat", "no-store.dat"}) {
        SCOPED_TRACE(name);
        const json page = runInSession(
            {route("/keystores/current/set",
                   {{"type", 1}, {"id", encryptPath((folder_ / name).string(), kOrigin)}})})[0];
        EXPECT_EQ(code(page), 352) << page.dump();
        EXPECT_EQ(page["error"]["message"],
                  "Выбранный файл не является хранилищем ключей. Выберите файл хранилища ключей")
            << page.dump();
    }
}

TEST_F(KeyCommandsIntegration, KeyCommands) {
    const auto replies = runInSession(
        {
            selectStore(),
            route("/keys/list"),
            selectKey(),
            route("/key/info"),
            route("/key/externalid/set", {{"externalKeyId", "18446744073709551615"}}),
            route("/key/externalid/set", {{"externalKeyId", "-1"}}),
            route("/key/externalid/set"),
            route("/key/alias/set", {{"newKeyAlias", "  "}}),
            route("/key/alias/set", {{"newKeyAlias", "renamed"}}),
            route("/key/info"),
            selectKey("no-such-key"),
            route("/key/info"),
        },
        json::array({kPassword}));
    ASSERT_EQ(code(replies[0]), 0) << replies[0].dump();

    ASSERT_EQ(replies[1]["result"].size(), 1u) << replies[1].dump();
    const json listed = replies[1]["result"][0];
    EXPECT_EQ(listed["keyAlias"], kAlias);
    EXPECT_EQ(listed["externalKeyId"], "0");
    EXPECT_EQ(listed["oid"], "1.2.643.2.2.35.2");
    EXPECT_EQ(listed["signAlgorithmOid"], "1.2.643.2.2.19");
    EXPECT_EQ(listed["cryptoType"], "std");
    EXPECT_EQ(listed["hasPassword"], true);
    EXPECT_EQ(replies[2]["result"], listed);
    EXPECT_EQ(replies[3]["result"], listed);

    EXPECT_EQ(replies[4]["result"], json::object());
    EXPECT_EQ(code(replies[5]), 203);
    EXPECT_EQ(code(replies[6]), 378);
    EXPECT_EQ(code(replies[7]), 336);
    EXPECT_EQ(replies[8]["result"], json::object());
    EXPECT_EQ(replies[9]["result"]["keyAlias"], "renamed");
    EXPECT_EQ(replies[9]["result"]["externalKeyId"], "18446744073709551615");
    EXPECT_EQ(code(replies[10]), 366);
    EXPECT_EQ(replies[11]["result"]["keyAlias"], "renamed");

    // The file kept the changes.
    const auto reopened = runInSession({selectStore(), route("/keys/list")});
    ASSERT_EQ(reopened[1]["result"].size(), 1u);
    EXPECT_EQ(reopened[1]["result"][0]["keyAlias"], "renamed");
    EXPECT_EQ(reopened[1]["result"][0]["externalKeyId"], "18446744073709551615");
}

TEST_F(KeyCommandsIntegration, PublicKeyIsTheOneOfTheKeysCertificate) {
    const Bytes key = certificateKey();
    ASSERT_FALSE(key.empty());
    const json raw = publicKey(json::object(), kPassword);
    ASSERT_EQ(code(raw), 0) << raw.dump();
    EXPECT_EQ(raw["result"], utils::toHex(key));
    // A uMarv session gets each coordinate the other way round.
    Bytes reversed = key;
    std::reverse(reversed.begin(), reversed.begin() + 32);
    std::reverse(reversed.begin() + 32, reversed.end());
    EXPECT_EQ(publicKey(json::object(), kPassword, true)["result"], utils::toHex(reversed));
    const json spki = publicKey({{"publicKeyFormat", "spki"}, {"format", "base64"}}, kPassword);
    ASSERT_EQ(code(spki), 0) << spki.dump();
    EXPECT_EQ(keyOf(utils::base64Decode(spki["result"].get<std::string>())), key);
}

TEST_F(KeyCommandsIntegration, PasswordChangeAndDeletion) {
    const std::string newPassword = "changed-2025";
    const auto changed =
        runInSession({selectStore(), selectKey(), route("/key/password/change"),
                      route("/key/password/change", {{"passwordPolicy", {{"minLength", 20}}}})},
                     json::array({json::array({kPassword, newPassword, newPassword}),
                                  json::array({newPassword, "too-short", "too-short"})}));
    EXPECT_EQ(changed[2]["result"], json::object()) << changed[2].dump();
    // The page's policy rejects the new password; the dialog is then closed.
    EXPECT_EQ(code(changed[3]), 325);
    EXPECT_EQ(changed[3]["error"]["message"], "User canceled password enter");

    // Only the new password opens the key now.
    EXPECT_EQ(code(publicKey(json::object(), kPassword)), 325);
    EXPECT_EQ(publicKey(json::object(), newPassword)["result"], utils::toHex(certificateKey()));

    const auto deleted =
        runInSession({selectStore(), selectKey(), route("/key/forget"), route("/key/info"),
                      selectKey(), route("/key/delete"), route("/keys/list"), route("/key/delete")},
                     json::array({newPassword}));
    EXPECT_EQ(deleted[2]["result"], json::object());
    EXPECT_EQ(code(deleted[3]), 375);
    EXPECT_EQ(deleted[5]["result"], json::object()) << deleted[5].dump();
    EXPECT_EQ(deleted[6]["result"], json::array());
    EXPECT_EQ(code(deleted[7]), 366);
    EXPECT_EQ(runInSession({selectStore(), route("/keys/list")})[1]["result"], json::array());
}

// A key that cannot be made is refused before the user types its new
// password twice: no prompt is answered here, so a prompt would cancel.
TEST_F(KeyCommandsIntegration, KeyCreationChecksItsAlgorithmBeforeAskingForThePassword) {
    const auto replies =
        runInSession({selectStore(),
                      route("/keys/create", {{"keyAlias", "new"},
                                             {"systemId", 0},
                                             {"oid", "1.2.643.7.1.2.1.2.1"},
                                             {"signAlgorithmOid", "1.2.643.7.1.1.3.2"}}),
                      route("/keys/create", {{"keyAlias", "new"},
                                             {"systemId", 0},
                                             {"oid", "1.2.643.2.2.35.1"},
                                             {"signAlgorithmOid", "1.2.3.4"}})});
    ASSERT_EQ(code(replies[0]), 0) << replies[0].dump();
    EXPECT_EQ(code(replies[1]), 353) << replies[1].dump();
    EXPECT_EQ(code(replies[2]), 335) << replies[2].dump();
}

}  // namespace

}  // namespace key_commands_integration_test
