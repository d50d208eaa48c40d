/*
 * Tests how the UI description is loaded, scaled and translated, and at which moment its errors
 * appear. Each test edits a minimal document, writes it to a temporary folder through load and
 * then calls the getters on the resulting manager. A fake host and a fake library stand behind the
 * state texts, and changing the host between calls shows which values are cached and which are
 * read live. The catalogue language is shared by all tests, so the fixture sets it back after each
 * one.
 */
#include "panel/widgets/ui_description.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "common/basic_exception.h"
#include "panel/net/file_version.h"
#include "panel/widgets/panel_messages.h"
#include "tests/panel/support/fake_services.h"
#include "tests/support/test_support.h"

namespace ui_description_test {

namespace {

// Seven empty descriptions: the smallest document that loads.
nlohmann::json emptyDocument() {
    nlohmann::json document;
    for (const char* key : {"window", "menu", "widgets", "keyinfo_window", "keyinfo_widgets",
                            "tokeninfo_window", "tokeninfo_widgets"}) {
        document[key] = nlohmann::json::object();
    }
    return document;
}

// A valid widget with every field a label requires. Keys in extra replace whole top-level values
// rather than merging, so overriding "disposition" must supply both size and position again.
nlohmann::json label(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json widget = {
        {"id", 1},
        {"tabIndex", 0},
        {"disposition", {{"size", {{"x", 100}, {"y", 20}}}, {"position", {{"x", 10}, {"y", 8}}}}}};
    widget.update(extra);
    return widget;
}

class UiDescriptionTest : public ::testing::Test {
protected:
    // The expected texts are mostly Russian, so a test that switches the language must not leave
    // it switched for the next.
    void TearDown() override { setPanelCatalogLanguage(kLanguageRussian); }

    // Takes raw text so that malformed documents can be tried too. Each call overwrites the same
    // file, which does not disturb earlier managers because they read it only in their
    // constructor.
    std::unique_ptr<utils::AppDataManager> load(const std::string& text, ScreenDpi dpi = {}) {
        const std::string path = folder_.path() + "/QSHControlPanel.json";
        std::ofstream(path, std::ios::binary) << text;
        return std::make_unique<utils::AppDataManager>(
            path, dpi, utils::AppDataManager::StateSources{host_, library_, [this] {
                                                               // Runs when a widget asks for "app_version", so a
                                                               // test may write the host program's file after or
                                                               // before loading.
                                                               return fileVersion(hostProgram_);
                                                           }});
    }
    std::unique_ptr<utils::AppDataManager> load(const nlohmann::json& document,
                                                ScreenDpi dpi = {}) {
        return load(document.dump(), dpi);
    }
    std::unique_ptr<utils::AppDataManager> withLabels(const nlohmann::json& labels) {
        nlohmann::json document = emptyDocument();
        document["widgets"]["labels"] = labels;
        return load(document);
    }

    testsupport::TemporaryFolder folder_;
    std::shared_ptr<FakeHostController> host_ = std::make_shared<FakeHostController>();
    std::shared_ptr<FakeSignerLibrary> library_ = std::make_shared<FakeSignerLibrary>();
    // Built from folder_, which must therefore be declared earlier: members are initialised in
    // declaration order.
    std::string hostProgram_ = folder_.path() + "/QUOLTSignerHost";
};

TEST_F(UiDescriptionTest, DocumentsThatDoNotLoadGiveTheInitialisationError) {
    nlohmann::json withoutTokenWidgets = emptyDocument();
    withoutTokenWidgets.erase("tokeninfo_widgets");
    // The first two fail in the parser. The array parses but cannot be looked up by key, and the
    // last document lacks one required section; all four must give the same message.
    const std::string cases[] = {
        "",
        "not json",
        "[1, 2]",
        withoutTokenWidgets.dump(),
    };
    for (const std::string& text : cases) {
        try {
            load(text);
            ADD_FAILURE() << text;
        } catch (const BasicException& error) {
            EXPECT_STREQ(error.what(), "Ошибка инициализации данных панели управления") << text;
        }
    }
    // A missing file reads like an empty one.
    EXPECT_THROW(utils::AppDataManager(folder_.path() + "/absent.json", {}, {}), BasicException);
}

TEST_F(UiDescriptionTest, WhatFollowsTheDocumentAndOtherKeysAreIgnored) {
    nlohmann::json document = emptyDocument();
    document["extra"] = 1;
    // The parser skips the UTF-8 byte order mark, and extraction stops after the first value, so
    // neither the second object nor the stray word causes an error.
    const auto description = load("\xEF\xBB\xBF" + document.dump() + " {\"second\": 1} stray");
    EXPECT_TRUE(description->labels().empty());
    EXPECT_TRUE(description->menuItems().empty());
    // The window description is read when it is used: "title" is required.
    EXPECT_THROW(description->windowInfo(), nlohmann::json::out_of_range);
}

TEST_F(UiDescriptionTest, WidgetErrorsAreTheJsonLibrarysAndShowWhenTheListIsRead) {
    struct Case {
        const char* name;
        nlohmann::json labels;
        const char* message;
    };
    nlohmann::json withoutTab = label();
    withoutTab.erase("tabIndex");
    // Each row breaks one label and loads without error; the failure belongs to labels(). In the
    // null row the valid first label does not save the list. In the last row the size is read
    // before the position, so the message speaks of the number and the null position is never
    // reached.
    const Case cases[] = {
        {"no tabIndex", {withoutTab}, "key 'tabIndex' not found"},
        {"null element", {label(), nullptr}, "cannot get value"},
        {"string id", {label({{"id", "1"}})}, "type must be number, but is string"},
        {"string tabIndex", {label({{"tabIndex", "0"}})}, "type must be number, but is string"},
        {"size not an object",
         {label({{"disposition", {{"size", 5}, {"position", nullptr}}}})},
         "cannot use value() with number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto description = withLabels(c.labels);
        try {
            description->labels();
            ADD_FAILURE();
        } catch (const nlohmann::json::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    nlohmann::json document = emptyDocument();
    // The first tab is a string and the second a number, so the read fails partway through the
    // tabs.
    document["widgets"]["tabpanels"] = {label({{"tabs", {"QSCP-002001", 2}}})};
    EXPECT_THROW(load(document)->tabpanels(), nlohmann::json::type_error);
}

TEST_F(UiDescriptionTest, SizesArePixelsAt96DotsPerInchScaledToTheScreen) {
    struct Case {
        ScreenDpi dpi;
        nlohmann::json size;
        int width;
        int height;
    };
    // The row with unequal dpi values tells the axes apart: 100 × 120 / 96 = 125 across, 20 × 144
    // / 96 = 30 down. In the last row 7.9 is cut to 7 before scaling, giving 10.5 and so 11, and
    // true counts as 1, giving 1.5 and so 2.
    const Case cases[] = {
        {{96, 96}, {{"x", 100}, {"y", 20}}, 100, 20},
        {{144, 144}, {{"x", 100}, {"y", 20}}, 150, 30},
        {{120, 144}, {{"x", 100}, {"y", 20}}, 125, 30},
        {{144, 144}, {{"x", 100}}, 150, 0},
        {{144, 144}, {{"x", 7.9}, {"y", true}}, 11, 2},
    };
    for (const Case& c : cases) {
        nlohmann::json document = emptyDocument();
        document["widgets"]["labels"] = {
            label({{"disposition", {{"size", c.size}, {"position", {{"x", 10}, {"y", 8}}}}},
                   {"style", {{"textSize", 12}}}})};
        document["window"] = {{"title", "QSCP-001001"}, {"size", c.size}};
        const auto description = load(document, c.dpi);
        const WidgetInfo info = description->labels().at(0).info;
        EXPECT_EQ(info.width, c.width) << c.size;
        EXPECT_EQ(info.height, c.height) << c.size;
        EXPECT_EQ(info.x, c.dpi.scaleX(10));
        // Text size follows the horizontal dpi: 12 becomes 15 in the 120 by 144 row, not 18.
        EXPECT_EQ(info.style->textSize, c.dpi.scaleX(12));
        const WindowInfo window = description->windowInfo();
        EXPECT_EQ(window.width, c.width);
        EXPECT_EQ(window.height, c.height);
        EXPECT_EQ(window.className, "");
        EXPECT_EQ(window.updateTime, 0);
    }
}

TEST_F(UiDescriptionTest, TextKeysBecomeDisplayTexts) {
    host_->running = true;
    // The explicit length of 32 keeps the embedded zero bytes; without it the string would end
    // after "ELF". The added zero byte ends the version text.
    std::ofstream(hostProgram_, std::ios::binary)
        << std::string("ELF\0\0QUOLT-FILE-VERSION:2.8.30.7", 32) << '\0';
    struct Case {
        const char* key;
        const char* text;
        const char* keptKey;
    };
    // Rows with a message code keep their key for retranslation, and the others must come back
    // with an empty one. A null text marks a key whose lookup must throw. The "%1" in the library
    // text stays as it is, since nothing fills it in here.
    const Case cases[] = {
        {"QSCP-000011", "Очистить", "QSCP-000011"},
        {"QSCP-001001", "Панель управления QUOLT Signer", "QSCP-001001"},
        {"xQS-001001", nullptr, nullptr},  // a "QS-" code anywhere: looked up as it stands
        {"QS-0009", "Ошибка загрузки библиотеки \"%1\"", "QS-0009"},
        {"Hello", "Hello", ""},
        {"", "", ""},
        {"status", "Запущен", ""},
        {"time", "01d. : 02h. : 03m. : 04s.", ""},
        {"address", "<a>127.0.0.1:5043</a>", ""},
        {"app_version", "8.30.7", ""},
        {"install_id", "0123-4567", ""},
        {"lib_version", "8.24.2", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // A fresh manager for each row, so no row sees a host status cached by another.
        const auto description = withLabels(nlohmann::json::array({label({{"text", c.key}})}));
        if (c.text == nullptr) {
            EXPECT_THROW(description->labels(), std::out_of_range);
            continue;
        }
        const WidgetInfo info = description->labels().at(0).info;
        EXPECT_EQ(info.text, c.text);
        EXPECT_EQ(info.textKey, c.keptKey);
    }
}

TEST_F(UiDescriptionTest, ServerStateIsTheStateFirstSeen) {
    const auto description = withLabels(nlohmann::json::array({label({{"text", "status"}})}));
    EXPECT_EQ(description->labels().at(0).info.text, "Остановлен");
    // The host changes after the first read, yet the text must stay, and two reads of the label
    // must cost a single status call.
    host_->running = true;
    EXPECT_EQ(description->labels().at(0).info.text, "Остановлен");
    EXPECT_EQ(host_->statusCalls, 1);
}

TEST_F(UiDescriptionTest, MenuLeavesOutTheEntryThatDoesNotMatchTheHost) {
    nlohmann::json document = emptyDocument();
    document["menu"]["items"] = {{{"commandId", 1}, {"text", "QSCP-000001"}},
                                 {{"commandId", 2}, {"text", "QSCP-000002"}},
                                 {{"commandId", 6}, {"text", "QSCP-003002"}},
                                 {{"text", "QSCP-003001"}}};
    const auto description = load(document);
    // The same manager serves both rounds, which shows that the menu asks the host at each call. A
    // running host leaves 2, 6, 0 and a stopped one 1, 6, 0; the 0 comes from the entry without a
    // command number.
    for (bool running : {true, false}) {
        host_->running = running;
        std::vector<int32_t> ids;
        for (const MenuItemInfo& item : description->menuItems()) {
            ids.push_back(item.commandId);
        }
        EXPECT_EQ(ids, (std::vector<int32_t>{running ? 2 : 1, 6, 0}));
    }
}

TEST_F(UiDescriptionTest, TranslateTextTellsTheFamiliesApart) {
    setPanelCatalogLanguage(kLanguageEnglish);
    EXPECT_EQ(translateText("QSCP-001004"), "Check for updates QUOLT Signer");
    EXPECT_EQ(translateText("QS-001001"), libraryMessages.textString("QS-001001"));
    // Passing literal text through is the widget reader's work; translateText itself gives nothing
    // for it.
    EXPECT_EQ(translateText("plain"), "");
    // "QSCP-" is tested first: the whole key is a panel code, and unknown.
    EXPECT_THROW(translateText("QS-QSCP-000001"), std::out_of_range);
    // An unknown panel code throws at once and is not tried in the library's catalogues.
    EXPECT_THROW(translateText("QSCP-006016"), std::out_of_range);
}

}  // namespace

}  // namespace ui_description_test
