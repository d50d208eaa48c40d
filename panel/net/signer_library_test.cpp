/*
 * Runs SignerLibrary against a scripted library that answers commands by number and records the
 * requests, and against a scripted desktop that records message boxes and replies to questions. In
 * a script, an object answers a command the same way each time, while an array gives its answers
 * in turn. Opening the bridge sends command 10 first, so a test's own requests start at index 1.
 * The tests cover the session's life, the failure policy of the operations, the parameters sent
 * and the shaping of answers, and finish with the free functions and the deletion of the settings
 * file.
 */
#include "panel/net/signer_library.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "common/message_catalog.h"
#include "common/settings/user_settings.h"
#include "panel/net/host_switches.h"
#include "panel/net/library_version.h"
#include "panel/widgets/panel_messages.h"
#include "tests/panel/support/scripted_backend.h"
#include "tests/panel/support/scripted_library_fixture.h"
#include "tests/support/test_support.h"

namespace signer_library_test {

namespace {

using nlohmann::json;
using paneltest::ScriptedLibrary;

// Builds the answer of a command that was carried out but reports an error, as opposed to
// {"return": n}, where the transmit call itself is refused.
json failure(int status, const std::string& message) {
    return {{"error", {{"status", status}, {"message", message}}}};
}

// The default form leaves out the first of the four numbers, and the two-number form also the
// last. The dash stands only for four zeros: {0, 0, 0, 1} still gives "0.0.1", and "0.0" in the
// short form although both numbers shown are zero.
TEST(SignerLibrary, VersionTexts) {
    const struct {
        LibraryVersion version;
        const char* three;
        const char* two;
        const char* four;
    } cases[] = {{{2, 8, 24, 2}, "8.24.2", "8.24", "2.8.24.2"},
                 {{0, 0, 0, 0}, "-", "-", "-"},
                 {{0, 0, 0, 1}, "0.0.1", "0.0", "0.0.0.1"}};
    for (const auto& c : cases) {
        EXPECT_EQ(libraryVersionText(c.version), c.three);
        EXPECT_EQ(libraryVersionText(c.version, VersionForm::Two), c.two);
        EXPECT_EQ(libraryVersionText(c.version, VersionForm::Four), c.four);
    }
    // The same dash has to come through the bridge, which makes its text once in the constructor.
    ScriptedLibrary zero(json::object(), {0, 0, 0, 0});
    EXPECT_EQ(zero.open()->libraryVersion(), "-");
}

// The first ping is answered and the second fails with 204, so the id must stay "s1" after one
// ensureSession and become "s2" after the next.
TEST(SignerLibrary, OpensItsSessionMarkedAsThePanelAndReopensWhenThePingFails) {
    ScriptedLibrary script(
        json{{"3", json::array({{{"result", nullptr}}, failure(204, "no session")})},
             {"10", json::array({{{"result", "s1"}}, {{"result", "s2"}}})}});
    auto library = script.open();
    EXPECT_EQ(library->libraryVersion(), "8.24.2");
    EXPECT_EQ(library->sessionId(), "s1");
    library->ensureSession();  // the ping answers
    EXPECT_EQ(library->sessionId(), "s1");
    library->ensureSession();  // the ping fails: a new session
    EXPECT_EQ(library->sessionId(), "s2");
    // Opening does not ping. The last 10 follows the failed 3 within the same ensureSession call.
    EXPECT_EQ(script.commandIds(), (std::vector<int>{10, 3, 3, 10}));
    const auto requests = script.requests();
    EXPECT_EQ(requests[0]["params"], json({{"isUMarv", true}}));
    EXPECT_EQ(requests[1]["params"], json::object());
    // The ping has to carry the id that the opening returned, or the library could not tell which
    // session is meant.
    EXPECT_EQ(requests[1]["sessionId"], "s1");
    // Covers the opening request as well, which is sent before there is a session id.
    for (const json& request : requests) {
        EXPECT_EQ(request["origin"], "qs-control-panel");
    }
}

// Tells the two failure channels apart: command 4 is refused by the call itself and gets code 0
// with the catalog's text, while command 17 reports an error whose code and message must arrive
// unchanged.
TEST(SignerLibrary, TransmitFailures) {
    ScriptedLibrary refused(json{{"4", {{"return", 203}}}, {"17", failure(301, "no device")}});
    auto library = refused.open();
    try {
        library->refreshLanguage();
        // Without this the test would pass when nothing is thrown, since the checks stand in the
        // handler.
        FAIL();
    } catch (const BasicException& error) {
        EXPECT_EQ(error.code(), 0);
        EXPECT_EQ(error.message(), libraryMessages.textString("QS-006016"));
    }
    try {
        library->resetSessions();
        FAIL();
    } catch (const BasicException& error) {
        EXPECT_EQ(error.code(), 301);
        EXPECT_EQ(error.message(), "no device");
    }
    // A session id that is not a text fails the construction.
    ScriptedLibrary badSession(json{{"10", {{"result", 5}}}});
    // The type error comes from reading the number 5 as a string in openSession and leaves the
    // constructor unchanged.
    EXPECT_THROW(badSession.open(), json::type_error);
}

// What one operation did when its command failed with the status.
struct Outcome {
    // The operation's return value as text; void operations give "done", which shows that they
    // returned normally.
    std::string result;
    bool thrown = false;
    size_t boxes = 0;
};

// Runs each operation against three failures and checks separately whether the error reaches the
// caller and whether a box is shown. The two are independent: listCryptoTypes throws without a
// box, changePin shows a box without throwing, and setKeyByCertificate does neither. A new
// operation with a failure policy belongs in this table.
TEST(SignerLibrary, FailurePolicyOfEachOperation) {
    using Operation = std::function<std::string(SignerLibrary&)>;
    const struct {
        const char* name;
        // The one command scripted to fail; the session's opening still succeeds, so the failure
        // comes from the operation itself.
        int command;
        Operation run;
        // Holds for all three failures: a cancelled prompt or a busy device is kept from the
        // screen but not from the caller.
        bool rethrows;
        // Whether an ordinary failure is shown. The silent ones are worked out in the loop, not
        // listed here.
        bool reports;
        const char* failed;  // the result when the failure does not reach the caller
    } cases[] = {
        {"changePin", 105, [](SignerLibrary& l) { return std::to_string(l.changePin()); }, false,
         true, "0"},
        {"keyStoreInfo", 108, [](SignerLibrary& l) { return l.keyStoreInfo().dump(); }, true, true,
         ""},
        {"setCurrentKeyStore", 109,
         [](SignerLibrary& l) {
             l.setCurrentKeyStore({{"id", "x"}});
             return std::string("done");
         },
         true, true, ""},
        {"listKeys", 120, [](SignerLibrary& l) { return l.listKeys().dump(); }, true, true, ""},
        {"selectKey", 122,
         [](SignerLibrary& l) {
             l.selectKey({{"alias", "k"}});
             return std::string("done");
         },
         true, true, ""},
        {"publicKey", 125, [](SignerLibrary& l) { return l.publicKey(); }, true, true, ""},
        {"changeKeyPassword", 133,
         [](SignerLibrary& l) { return std::to_string(l.changeKeyPassword()); }, false, true, "0"},
        {"renameKey", 134, [](SignerLibrary& l) { return std::to_string(l.renameKey("new")); },
         false, true, "0"},
        {"deleteKey", 135,
         [](SignerLibrary& l) {
             l.deleteKey();
             return std::string("done");
         },
         false, true, "done"},
        {"showCertificate", 202,
         [](SignerLibrary& l) {
             l.showCertificate({{"x509", "MII"}});
             return std::string("done");
         },
         false, true, "done"},
        {"setKeyByCertificate", 174,
         [](SignerLibrary& l) {
             return l.setKeyByCertificate({{"a", 1}}).dump();
         },
         false, false, "{}"},
        {"crashInfoText", 18, [](SignerLibrary& l) { return l.crashInfoText(); }, false, false, ""},
        {"listCryptoTypes", 151, [](SignerLibrary& l) { return l.listCryptoTypes().dump(); }, true,
         false, ""},
        {"listSmartCardReaders", 113,
         [](SignerLibrary& l) { return std::to_string(l.listSmartCardReaders().size()); }, true,
         false, ""},
    };
    // The first is an ordinary error and has to be shown. The second is silent through its code,
    // the third through its text, since it shares code 200 with the first.
    const std::pair<int, const char*> failures[] = {
        {200, "boom"}, {325, "cancelled"}, {200, "pcsc: device or resource busy"}};
    for (const auto& c : cases) {
        for (const auto& [status, message] : failures) {
            SCOPED_TRACE(std::string(c.name) + " " + message);
            // A new script and desktop for each run, so boxes from an earlier failure are not
            // counted again.
            ScriptedLibrary script(json{{std::to_string(c.command), failure(status, message)}});
            auto library = script.open();
            Outcome outcome;
            try {
                outcome.result = c.run(*library);
            } catch (const BasicException& error) {
                outcome.thrown = true;
                // Checked for silent errors too: reporting must not change the code or text that
                // the caller receives.
                EXPECT_EQ(error.code(), status);
                EXPECT_EQ(error.message(), message);
            }
            EXPECT_EQ(outcome.thrown, c.rethrows);
            // The result means something only when the operation returned; after a throw it is
            // still empty.
            if (!c.rethrows) {
                EXPECT_EQ(outcome.result, c.failed);
            }
            const bool silent =
                status == 325 || std::string(message).find("busy") != std::string::npos;
            const auto boxes = script.desktop->messages();
            // An assertion rather than an expectation, because the lines below read the first box.
            ASSERT_EQ(boxes.size(), c.reports && !silent ? 1u : 0u);
            if (!boxes.empty()) {
                EXPECT_EQ(boxes[0].text, message);
                EXPECT_EQ(boxes[0].caption, "QUOLT Signer");
                EXPECT_EQ(boxes[0].kind, MessageKind::Error);
            }
        }
    }
}

// Sends a run of succeeding commands first and then looks up the recorded parameters by command
// number.
TEST(SignerLibrary, SuccessfulOperationsSendTheirParams) {
    ScriptedLibrary script(json{{"105", {{"result", nullptr}}},
                                {"125", {{"result", std::string(64, 'A')}}},
                                {"113", {{"result", {"Reader 0", "Reader 1"}}}},
                                {"134", {{"result", nullptr}}},
                                {"18", {{"result", {{"crashCount", 3}}}}}});
    auto library = script.open();
    // The crash report below is compared as English text, so the catalog is switched for this part
    // and set back to Russian afterwards; the language is not tied to the library object and would
    // carry over to later tests.
    setPanelCatalogLanguage(kLanguageEnglish);
    EXPECT_EQ(library->changePin(), 1);
    EXPECT_EQ(script.desktop->messages().back().text, panelText("QSCP-009105"));
    // 64 characters at 32 a line make two lines of sixteen pairs, with no separator after the
    // last.
    EXPECT_EQ(library->publicKey(),
              "AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA\r\n"
              "AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA");
    EXPECT_EQ(library->listSmartCardReaders(), (std::vector<std::string>{"Reader 0", "Reader 1"}));
    EXPECT_TRUE(library->renameKey("Новый"));
    EXPECT_EQ(library->crashInfoText(), "Last month crash count: 3\n    Last crash date: ");
    // Has no "id", so the request must take the "encrypted" text as the id and add type 1.
    library->setCurrentKeyStore({{"path", "/k/store.dat"}, {"encrypted", "E1"}});
    // A certificate without "x509" is still sent, with an empty text in its place.
    library->showCertificate(json::object());
    // An empty filter list must still arrive with the "All files" entry.
    library->selectFile("T", json::array(), "pk", true, "hex");
    setPanelCatalogLanguage(kLanguageRussian);

    const auto requests = script.requests();
    // Finds the first request with the number and gives null when there is none, which the check
    // for command 151 uses to show that it was not sent.
    auto paramsOf = [&](int command) {
        for (const json& request : requests) {
            if (request["commandId"] == command) {
                return request["params"];
            }
        }
        return json();
    };
    EXPECT_EQ(paramsOf(134), json({{"newKeyAlias", "Новый"}}));
    EXPECT_EQ(paramsOf(109), json({{"type", 1}, {"id", "E1"}}));
    EXPECT_EQ(paramsOf(202), json({{"x509", ""}, {"format", "base64"}}));
    EXPECT_EQ(paramsOf(200), json({{"fileMustExist", true},
                                   {"title", "T"},
                                   {"filters", {{{"text", "All files"}, {"pattern", "*.*"}}}},
                                   {"propertyKey", "pk"},
                                   {"addData", true},
                                   {"format", "hex"}}));
    EXPECT_EQ(paramsOf(151), json());  // not asked

    // A count given as the string "3" is not converted: the whole report is empty, although the
    // date is valid.
    ScriptedLibrary textCount(
        json{{"18", {{"result", {{"crashCount", "3"}, {"lastCrashDate", "d"}}}}}});
    EXPECT_EQ(textCount.open()->crashInfoText(), "");
}

// The second list repeats 2 and 1 and adds 3, so the merged list keeps the first list's order and
// puts 3 at the end.
TEST(SignerLibrary, CertificateListsAreMergedWithoutDuplicates) {
    const json first = json::array({{{"id", 1}}, {{"id", 2}}});
    const json second = json::array({{{"id", 2}}, {{"id", 3}}, {{"id", 1}}});
    const json merged = json::array({{{"id", 1}}, {{"id", 2}}, {{"id", 3}}});
    const struct {
        const char* name;
        // Command 172 is sent twice, so the array's first entry answers certType 1 and the second
        // certType 0.
        json answers;
        // Null when the first request fails, even though the script holds a good second list: that
        // one must not be used.
        json expected;
        bool cancelled;
    } cases[] = {
        {"both", json::array({{{"result", first}}, {{"result", second}}}), merged, false},
        {"second fails", json::array({{{"result", first}}, failure(200, "x")}), first, false},
        {"first fails", json::array({failure(200, "x"), {{"result", second}}}), json(), false},
        {"first cancelled", json::array({failure(325, "cancel")}), json(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLibrary script(json{{"172", c.answers}});
        auto library = script.open();
        // Code 325 on the first request is the one failure that has to reach the caller.
        if (c.cancelled) {
            try {
                library->listCertificates();
                FAIL();
            } catch (const BasicException& error) {
                EXPECT_EQ(error.code(), 325);
            }
            continue;
        }
        EXPECT_EQ(library->listCertificates(), c.expected);
        // A failed list is not reported to the user, whichever of the two requests failed.
        EXPECT_TRUE(script.desktop->messages().empty());
    }
    ScriptedLibrary script(json{{"172", json::array({{{"result", first}}, {{"result", second}}})}});
    script.open()->listCertificates();
    const auto requests = script.requests();
    // Index 0 is the session's opening. The order matters because the first list decides the
    // result's order and whether there is a result.
    EXPECT_EQ(requests[1]["params"], json({{"certType", 1}}));
    EXPECT_EQ(requests[2]["params"], json({{"certType", 0}}));
}

// Covers the three ways of choosing: file prompt, folder prompt and the library's list. Each case
// checks the result, the commands sent and what was saved in the user settings.
TEST(SignerLibrary, ChooseKeyStore) {
    const json file = {{"path", "/keys/store.dat"}, {"encrypted", "E"}};
    // Two matching "rutoken" entries, one of another type and one without a type. The last two
    // must be skipped, and the order of the matches kept.
    const json stores = json::array({{{"cryptoType", "rutoken"}, {"id", "r1"}},
                                     {{"cryptoType", "kamvo"}, {"id", "k1"}},
                                     {{"id", "none"}},
                                     {{"cryptoType", "rutoken"}, {"id", "r2"}}});
    const struct {
        const char* type;
        json answers;
        // Null stands for no choice: an empty path, a folder answer that is not a text, an id
        // without a store kind, a list with no match or a failed command.
        json expected;
        // Empty for "dorvel", since the lookup of its kind fails before a command is sent.
        std::vector<int> commands;  // after the session's opening
        // The settings key that must hold the choice afterwards, or null when nothing may be
        // saved.
        const char* storedKey;
        // Left null where the parameters are not compared.
        json sent;  // the params of the last command
    } cases[] = {
        {"ccom341", {{"200", {{"result", {{"path", ""}}}}}}, json(), {200}, nullptr, json()},
        {"ccom34",
         {{"200", {{"result", file}}}},
         json::array({file}),
         {200},
         "QS_USED_FILE_KEYSTORE",
         json()},
        {"messagepro",
         {{"201", {{"result", "/keys/mp"}}}},
         json::array({{{"type", 6}, {"id", "/keys/mp"}}}),
         {201},
         "QS_USED_MESSAGEPRO_KEYSTORE",
         {{"title", "Select keystore"},
          {"propertyKey", "QS_USED_MESSAGEPRO_KEYSTORE"},
          {"rootFolder", ""}}},
        {"messagepro", {{"201", {{"result", 7}}}}, json(), {201}, nullptr, json()},
        {"dorvel", json::object(), json(), {}, nullptr, json()},
        {"rutoken",
         {{"111", {{"result", stores}}}},
         json::array({stores[0], stores[3]}),
         {111},
         nullptr,
         {{"type", 0}}},
        {"cryptopro", {{"111", {{"result", stores}}}}, json(), {111}, nullptr, {{"type", 2}}},
        {"vipnet", {{"111", failure(200, "x")}}, json(), {111}, nullptr, {{"type", 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ScriptedLibrary script(c.answers);
        auto library = script.open();
        EXPECT_EQ(library->chooseKeyStore(c.type), c.expected);
        auto ids = script.commandIds();
        ids.erase(ids.begin());  // the session
        EXPECT_EQ(ids, c.commands);
        if (!c.sent.is_null()) {
            EXPECT_EQ(script.requests().back()["params"], c.sent);
        }
        // Both keys are read in each case, so a choice saved under the wrong key is noticed as
        // well. This relies on every script starting with empty settings; otherwise the file saved
        // for "ccom34" would show up in the cases after it.
        for (const char* key : {"QS_USED_FILE_KEYSTORE", "QS_USED_MESSAGEPRO_KEYSTORE"}) {
            const json stored = userSettingsStore().getProperties(json::array({key}));
            const bool expected = c.storedKey != nullptr && std::string(key) == c.storedKey;
            EXPECT_EQ(!stored[0].is_null(), expected) << key << stored.dump();
            if (expected) {
                // The saved record must equal the returned one, so that it can later be used as a
                // key store record in the same form.
                EXPECT_EQ(stored[0], c.expected[0]);
            }
        }
    }
}

// Command 158 gives "Name" for all four types, so the differences come from the type alone.
// Command 155 is sent for the two CSP types: "cryptopro" gets "5.0" and shows it, "vipnet" gets
// the number 5 and stays without a version.
TEST(SignerLibrary, CryptoTypeTexts) {
    ScriptedLibrary script(json{{"151", {{"result", {"ccom341", "cryptopro", "vipnet", "kamvo"}}}},
                                {"158", {{"result", {{"shortName", "Name"}}}}},
                                {"155", json::array({{{"result", "5.0"}}, {{"result", 5}}})}});
    auto library = script.open();
    EXPECT_EQ(library->cryptoTypeLines(),
              (std::vector<std::string>{"Name (исп. 42, 43)", "Name 5.0", "Name", "Name"}));
    // Request 1 is command 151, right after the opening. The count has to be changed together with
    // supportedCryptoTypes.
    EXPECT_EQ(script.requests()[1]["params"]["filter"].size(), 24u);
    EXPECT_EQ(script.requests()[1]["params"]["filter"][0], "kamvo");
}

// Calls the function directly, without a library, and combines each error with both values of
// rethrow to show that being silent and being rethrown do not affect each other.
TEST(SignerLibrary, ReportLibraryErrorKeepsCancellationsAndBusyDevicesSilent) {
    const struct {
        BasicException error;
        bool shown;
    } cases[] = {
        {BasicException(325, "cancelled"), false},
        {BasicException(200, "open: device or resource busy"), false},
        {BasicException(200, "broken"), true},
    };
    for (const auto& c : cases) {
        for (const bool rethrow : {false, true}) {
            // Made anew for each combination, so the box count belongs to one call.
            ScriptedDesktop desktop;
            bool thrown = false;
            try {
                reportLibraryError(c.error, rethrow, desktop);
            } catch (const BasicException& error) {
                thrown = true;
                EXPECT_EQ(error.code(), c.error.code());
                EXPECT_EQ(error.message(), c.error.message());
            }
            EXPECT_EQ(thrown, rethrow);
            EXPECT_EQ(desktop.messages().size(), c.shown ? 1u : 0u) << c.error.what();
        }
    }
}

// Checks the grouping at its limits and one row of expected answers for each kind of store type.
TEST(SignerLibrary, GroupHexTextAndKeyStorePredicates) {
    std::string digits;
    for (int i = 0; i < 32; ++i) {
        digits += "0A";
    }
    const std::string line = "0A 0A 0A 0A 0A 0A 0A 0A";
    // 32 pairs are 64 characters; at 16 a line that makes four lines of eight pairs.
    EXPECT_EQ(groupHexText(digits, 16), line + "\r\n" + line + "\r\n" + line + "\r\n" + line);
    // The odd "C" is dropped, and no blank is left behind "AB". A single character leaves nothing
    // at all.
    EXPECT_EQ(groupHexText("ABC", 16), "AB");
    EXPECT_EQ(groupHexText("A", 16), "");
    EXPECT_EQ(groupHexText("", 16), "");

    // The groups overlap: "ccom341" is both ccom and plain, and "rutoken" both token and plain.
    // The unknown "lumvex_2" is plain only, because that group is defined by what it excludes.
    const struct {
        const char* type;
        bool token, csp, ccom, ccomOrMessagePro, plain;
    } cases[] = {
        {"rutoken", true, false, false, false, true},
        {"dorvel", true, false, false, false, true},
        {"lumvex_2", false, false, false, false, true},
        {"qzm", true, false, false, false, false},
        {"cryptopro", false, true, false, false, false},
        {"ccom341", false, false, true, true, true},
        {"messagepro", false, false, false, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isTokenKeyStoreType(c.type), c.token) << c.type;
        EXPECT_EQ(isCspKeyStoreType(c.type), c.csp) << c.type;
        EXPECT_EQ(isCcomKeyStoreType(c.type), c.ccom) << c.type;
        EXPECT_EQ(isCcomOrMessageProKeyStoreType(c.type), c.ccomOrMessagePro) << c.type;
        EXPECT_EQ(isPlainKeyStoreType(c.type), c.plain) << c.type;
    }
}

// Declines once and agrees once, with the file's existence checked after each answer.
TEST(SignerLibrary, ClearCacheDeletesTheSettingsFileAfterTheUserAgrees) {
    ScriptedLibrary script(json::object());
    auto library = script.open();
    // Writing a setting creates the file; without it the check after the deletion would prove
    // nothing.
    setSettingsBool("qs_check_for_updates", true);
    const std::string file = userSettingsStore().filePath();
    ASSERT_TRUE(std::filesystem::exists(file));

    // Answers are queued before the call, because clearCache asks its question and acts on the
    // reply in one go.
    script.desktop->queueAnswer(false);
    library->clearCache();
    EXPECT_TRUE(std::filesystem::exists(file));

    script.desktop->queueAnswer(true);
    library->clearCache();
    EXPECT_FALSE(std::filesystem::exists(file));
    const auto messages = script.desktop->messages();
    // Questions are recorded as messages too: the declined one, the accepted one and then the
    // confirmation. The refusal itself adds no further box.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].text, panelText("QSCP-006024"));
    EXPECT_EQ(messages[0].kind, MessageKind::Warning);
    EXPECT_EQ(messages[2].text, panelText("QSCP-006105"));
    EXPECT_EQ(messages[2].kind, MessageKind::Information);
}

}  // namespace

}  // namespace signer_library_test
