/*
 * Checks how the key and token windows turn json records into texts, layouts and commands. The
 * text and layout tests hand a record to a function and compare what comes back, while the rename
 * and command tests run against a scripted library and look at the requests that reached it. The
 * catalog language and the current key alias outlive a single case, so a scope object puts the
 * language back and the rename cases set the alias anew.
 */
#include "panel/screens/info_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <tuple>

#include "common/message_catalog.h"
#include "tests/panel/support/screens_fixture.h"
#include "tests/panel/support/scripted_library_fixture.h"

namespace info_windows_test {

namespace {

using nlohmann::json;
using paneltest::ScriptedLibrary;

// Switches the catalog's language for one scope. The destructor puts the former language back on
// each way out, a failed ASSERT included, so that later tests do not read their texts in the wrong
// language.
class CatalogLanguage {
public:
    explicit CatalogLanguage(int language) : previous_(panelCatalog.language()) {
        panelCatalog.setLanguage(language);
    }
    ~CatalogLanguage() { panelCatalog.setLanguage(previous_); }

private:
    int previous_;
};

TEST(KeyInfoWindow, FieldTexts) {
    // The fractional systemId shows that the number is cut, not rounded: 7.9 reads "7". The record
    // has no externalKeyId, which is why field 3 is expected to be empty.
    const json key{{"keyAlias", "Мой ключ"},
                   {"systemId", 7.9},
                   {"algName", "GOST R 34.10-2012 (GOST R 34.11-2012)"},
                   {"oid", "1.2.643.7.1.1.1.1"},
                   {"publicKey", "AA BB"}};
    // The language comes as an argument and changes field 5, while the oid and the public key read
    // as recorded. A systemId of true reads "1", and 12345678901234, which does not fit 32 bits,
    // must keep all its digits. Id 101 is a caption and gives an empty text.
    const struct {
        int32_t id;
        json key;
        int language;
        const char* text;
    } cases[] = {
        {1, key, kLanguageEnglish, "Мой ключ"},
        {2, key, kLanguageEnglish, "7"},
        {2, {{"systemId", true}}, kLanguageEnglish, "1"},
        {2, {{"systemId", 12345678901234ULL}}, kLanguageEnglish, "12345678901234"},
        {3, key, kLanguageEnglish, ""},
        {5, key, kLanguageRussian, "ГОСТ Р 34.10-2012 (ГОСТ Р 34.11-2012)"},
        {5, key, kLanguageEnglish, "GOST R 34.10-2012 (GOST R 34.11-2012)"},
        {6, key, kLanguageRussian, "1.2.643.7.1.1.1.1"},
        {7, key, kLanguageRussian, "AA BB"},
        {101, key, kLanguageRussian, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keyFieldText(c.id, c.key, c.language), c.text) << c.id << " " << c.key;
    }
    // A missing systemId is an error, whereas the missing externalKeyId of field 3 above gives an
    // empty text.
    EXPECT_THROW(keyFieldText(2, json{{"keyAlias", "a"}}, kLanguageEnglish), std::exception);
}

TEST(TokenInfoWindow, StatesReadYesOrNoAndBadRecordsFail) {
    const json token{{"cryptoName", "Рутокен ЭЦП 3.0"}, {"id", "RT-1"},
                     {"loginRequired", true},           {"isUserPinDefault", false},
                     {"isAdminPinLocked", false},       {"isUserPinLocked", false}};
    // tokenFieldText takes no language, so its yes and no follow the catalog. Field 3 reads the
    // one flag that is true, fields 4 to 6 the three that are false.
    for (const auto& [language, yes, no] :
         {std::tuple{kLanguageRussian, "Да", "Нет"}, std::tuple{kLanguageEnglish, "Yes", "No"}}) {
        CatalogLanguage scope(language);
        EXPECT_EQ(tokenFieldText(3, token), yes);
        for (int32_t id : {4, 5, 6}) {
            EXPECT_EQ(tokenFieldText(id, token), no);
        }
    }
    EXPECT_EQ(tokenFieldText(1, token), "Рутокен ЭЦП 3.0");
    EXPECT_EQ(tokenFieldText(2, json::object()), "");
    // Three kinds of bad record: no object at all, a flag of the wrong type, and an absent flag.
    // The first two texts are the json library's own wording and depend on it; the third case asks
    // just for the member's name.
    const struct {
        json record;
        const char* error;
    } failures[] = {
        {"text", "cannot use operator[] with a string argument with string"},
        {{{"loginRequired", "yes"}}, "type must be boolean, but is string"},
        {json::object(), "loginRequired"},
    };
    for (const auto& f : failures) {
        try {
            tokenFieldText(3, f.record);
            ADD_FAILURE() << f.record;
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(f.error), std::string::npos) << error.what();
        }
    }
}

// The result points into layout.labels, so it holds as long as the layout does. Null means that
// the layout has dropped the label, which is how the tests recognize a closed row.
const LabelInfo* labelOf(const InfoWindowLayout& layout, int32_t id) {
    const auto found = std::find_if(layout.labels.begin(), layout.labels.end(),
                                    [id](const LabelInfo& label) { return label.id == id; });
    return found == layout.labels.end() ? nullptr : &*found;
}

TEST(KeyInfoWindow, LayoutClosesUpGrowsAndShrinks) {
    // With 194 characters label 7 keeps its height of 110. The one character more in longKey makes
    // the label 160 high and moves the window and its buttons by the same 50: 440 to 490 and 370
    // to 420.
    const std::string shortKey(194, 'A');
    const json full{{"keyAlias", "k"},       {"systemId", 5},        {"externalKeyId", "E1"},
                    {"cryptoName", "Kamvo"}, {"algName", "GOST R"},  {"oid", "1.2"},
                    {"publicKey", shortKey}, {"cryptoType", "kamvo"}};
    json longKey = full;
    longKey["publicKey"] = shortKey + "B";
    json noExternal = full;
    noExternal.erase("externalKeyId");
    // A systemId of 0 closes its row although the member is present. Each closed row takes 25 off,
    // so with both gone the window goes from 440 to 390 and caption 103 from 105 to 55.
    json neither = noExternal;
    neither["systemId"] = 0;
    // Sizes at 96 and 192 dots per inch: the description's 520 x 440 window,
    // its buttons at y 370, label 7 of height 110, caption 103 at y 105.
    const struct {
        const char* name;
        json key;
        // Read-only drops the public key and takes 100 off the height: 440 becomes 340, and 415
        // without the external id becomes 315.
        bool readOnly;
        int dpi;
        int32_t height;
        int32_t buttonY;
        int32_t publicKeyHeight;  // -1: not shown
        int32_t captionY;
        size_t buttons;
    } cases[] = {
        {"full", full, false, 96, 440, 370, 110, 105, 4},
        {"long public key", longKey, false, 96, 490, 420, 160, 105, 4},
        {"no external id", noExternal, false, 96, 415, 345, 110, 80, 4},
        {"system id 0, no external id", neither, false, 96, 390, 320, 110, 55, 4},
        {"read-only", full, true, 96, 340, 270, -1, 105, 1},
        {"read-only at 192 dpi", noExternal, true, 192, 315, 245, -1, 80, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto description = std::make_shared<utils::AppDataManager>(
            QUOLT_UI_DESCRIPTION, ScreenDpi{c.dpi, c.dpi},
            utils::AppDataManager::StateSources{std::make_shared<FakeHostController>(),
                                                std::make_shared<FakeSignerLibrary>(),
                                                [] { return std::string(); }});
        // The table holds sizes for 96 dpi, and 192 dpi doubles them: the last case expects a
        // height of 315 * 2 = 630.
        const int scale = c.dpi / 96;
        const InfoWindowLayout layout =
            keyInfoLayout(description->keyInfoWindowInfo(), description->keyInfoLabels(),
                          description->keyInfoButtons(), c.key, c.readOnly, ScreenDpi{c.dpi, c.dpi},
                          kLanguageEnglish);
        EXPECT_EQ(layout.width, 520 * scale);
        EXPECT_EQ(layout.height, c.height * scale);
        EXPECT_EQ(layout.frame.height, (c.height - 90) * scale);
        ASSERT_EQ(layout.buttons.size(), c.buttons);
        for (const auto& button : layout.buttons) {
            EXPECT_EQ(button.info.info.y, c.buttonY * scale);
        }
        if (c.readOnly) {
            EXPECT_EQ(layout.buttons[0].info.id, 11);
            EXPECT_EQ(labelOf(layout, 106), nullptr);
        }
        // The -1 of a label that is not shown stays out of the scaling; at 192 dpi it would become
        // -2 and the case would fail.
        const LabelInfo* publicKey = labelOf(layout, 7);
        EXPECT_EQ(publicKey ? publicKey->info.height : -1,
                  c.publicKeyHeight < 0 ? -1 : c.publicKeyHeight * scale);
        // Caption 103 stays in every case, and its y tells how many rows above it have closed: 105
        // for none, 80 for one, 55 for two.
        EXPECT_EQ(labelOf(layout, 103)->info.y, c.captionY * scale);
        // A closed row takes its caption along.
        const bool noSystemId = c.key["systemId"] == 0;
        const bool noExternalId = !c.key.contains("externalKeyId");
        EXPECT_EQ(labelOf(layout, 2) == nullptr, noSystemId);
        EXPECT_EQ(labelOf(layout, 101) == nullptr, noSystemId);
        EXPECT_EQ(labelOf(layout, 3) == nullptr, noExternalId);
        EXPECT_EQ(labelOf(layout, 102) == nullptr, noExternalId);
    }
}

TEST(KeyInfoWindow, PasswordAndRenameButtonsByCryptoType) {
    const auto description = paneltest::panelDescription();
    const struct {
        const char* type;
        bool password;
        bool rename;
    } cases[] = {{"cryptopro", false, false},
                 {"messagepro", true, false},
                 {"rutoken_3000", true, true},
                 {"ccom34", true, true}};
    for (const auto& c : cases) {
        const json key{{"systemId", 1}, {"cryptoType", c.type}};
        const InfoWindowLayout layout =
            keyInfoLayout(description->keyInfoWindowInfo(), description->keyInfoLabels(),
                          description->keyInfoButtons(), key, false, ScreenDpi{}, kLanguageEnglish);
        std::map<int32_t, bool> enabled;
        for (const auto& button : layout.buttons) {
            enabled[button.info.id] = button.enabled;
        }
        EXPECT_EQ(enabled[8], c.password) << c.type;
        EXPECT_EQ(enabled[9], c.rename) << c.type;
        EXPECT_TRUE(enabled[10] && enabled[11]) << c.type;
    }
}

TEST(TokenInfoWindow, LayoutNeedsTwoButtonsAndReadOnlyKeepsTheSecond) {
    const auto description = paneltest::panelDescription();
    const json token{{"loginRequired", true},
                     {"isUserPinDefault", false},
                     {"isAdminPinLocked", false},
                     {"isUserPinLocked", true}};
    const auto buttons = description->tokenInfoButtons();
    const auto layout = [&](std::vector<ButtonInfo> set, bool readOnly) {
        return tokenInfoLayout(description->tokenInfoWindowInfo(), description->tokenInfoLabels(),
                               set, token, readOnly, ScreenDpi{});
    };
    EXPECT_EQ(layout(buttons, false).buttons.size(), 2U);
    const auto readOnly = layout(buttons, true);
    ASSERT_EQ(readOnly.buttons.size(), 1U);
    EXPECT_EQ(readOnly.buttons[0].info.commandId, 27);
    EXPECT_EQ(readOnly.height, 330);
    // One button and three are both refused: the count has to be exactly two, and the exception's
    // text is checked as well.
    for (auto set : {std::vector<ButtonInfo>{buttons[0]},
                     std::vector<ButtonInfo>{buttons[0], buttons[1], buttons[1]}}) {
        try {
            layout(set, false);
            ADD_FAILURE();
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "TokenInfoWindow: buttons count != 2");
        }
    }
}

TEST(RenameKeyDialog, TrimsTheAliasAndKeepsTheOldOneWhenRefused) {
    // The white space goes before the request is sent, so the library and the current alias get
    // the same trimmed text. Nothing but tabs and blanks becomes an empty alias, which is still
    // sent.
    const struct {
        const char* typed;
        json answer;
        bool renamed;
        const char* sent;
        const char* alias;
    } cases[] = {
        {"  new alias  ", {{"result", nullptr}}, true, "new alias", "new alias"},
        {"\t \t", {{"result", nullptr}}, true, "", ""},
        {"taken",
         {{"error", {{"status", 351}, {"message", "alias taken"}}}},
         false,
         "taken",
         "old"},
    };
    for (const auto& c : cases) {
        ScriptedLibrary script(json{{"134", c.answer}});
        auto library = script.open();
        // The alias is shared state that the case before may have changed; "old" must be in place
        // to show that a refused rename leaves it.
        setCurrentKeyAlias("old");
        EXPECT_EQ(renameShownKey(*library, c.typed), c.renamed) << c.typed;
        EXPECT_EQ(currentKeyAlias(), c.alias);
        const auto requests = script.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back()["commandId"], 134);
        EXPECT_EQ(requests.back()["params"], json({{"newKeyAlias", c.sent}}));
        EXPECT_EQ(script.desktop->messages().size(), c.renamed ? 0U : 1U);
    }
}

TEST(KeyInfoWindow, CommandsRenameDeleteAndClose) {
    const struct {
        int32_t command;
        bool yes;
        bool dialogAccepts;
        std::vector<int> messages;
        bool closed;
        bool deleted;
    } cases[] = {
        {22, false, false, {}, false, false},
        {22, true, false, {kKeyDeletedMessage}, true, true},
        {21, false, true, {kKeyRenamedMessage}, false, false},
        {21, false, false, {}, false, false},
        {23, false, false, {}, true, false},
    };
    // Command 22 deletes after a question, 21 renames through the dialog and 23 closes. A deletion
    // closes the window as well, a rename leaves it open, and a no or a refused dialog reports
    // nothing.
    for (const auto& c : cases) {
        ScriptedLibrary script(json::object());
        auto library = script.open();
        script.desktop->queueAnswer(c.yes);
        std::vector<int> messages;
        bool closed = false;
        std::string shownAlias;
        KeyInfoActions actions(
            [&library] { return library; }, script.desktop,
            KeyInfoActions::Hooks{[&] {
                                      // Plays the rename dialog: an accepted one has changed the
                                      // current alias before it returns, and KeyInfoActions then
                                      // hands that alias to the last hook.
                                      if (c.dialogAccepts) {
                                          setCurrentKeyAlias("renamed");
                                      }
                                      return c.dialogAccepts;
                                  },
                                  [&](int message) { messages.push_back(message); },
                                  [&] { closed = true; },
                                  [&](const std::string& alias) { shownAlias = alias; }});
        EXPECT_FALSE(actions.executeCommand(c.command));
        EXPECT_EQ(messages, c.messages) << c.command;
        EXPECT_EQ(closed, c.closed) << c.command;
        EXPECT_EQ(shownAlias, c.dialogAccepts ? "renamed" : "");
        const auto ids = script.commandIds();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 135), c.deleted ? 1 : 0) << c.command;
        if (c.command == 22) {
            const auto asked = script.desktop->messages();
            ASSERT_EQ(asked.size(), 1U);
            EXPECT_EQ(asked[0].caption, "QUOLT Signer");
            EXPECT_EQ(asked[0].text, panelCatalog.textString("QSCP-010006"));
            EXPECT_EQ(asked[0].kind, MessageKind::Warning);
        }
    }
}

}  // namespace

}  // namespace info_windows_test
