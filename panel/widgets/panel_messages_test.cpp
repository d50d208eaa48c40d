#include "panel/widgets/panel_messages.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include "common/code_pages.h"
#include "panel/widgets/ui_description.h"

namespace panel_messages_test {

namespace {

class PanelCatalogTest : public ::testing::Test {
protected:
    void TearDown() override { setPanelCatalogLanguage(kLanguageRussian); }
};

std::multiset<std::string> placeholdersOf(const std::string& text) {
    static const std::regex placeholder("%[1-5]");
    std::multiset<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
        found.insert(it->str());
    }
    return found;
}

TEST_F(PanelCatalogTest, BothLanguagesHoldTheSameCodesWithTheSamePlaceholders) {
    const auto russian = panelCatalog.codes(kLanguageRussian);
    const auto english = panelCatalog.codes(kLanguageEnglish);
    // The 156 texts the panel always had, a text for the tab panel's
    // failure code "QSCP-006020", the four of the information window and
    // its outcome, the two of a link that cannot be opened and a path to
    // copy, and the two of a folder that cannot be opened and a desktop that
    // shows no folders.
    EXPECT_EQ(russian.size(), 165u);
    ASSERT_EQ(russian, english);
    for (const std::string& code : russian) {
        setPanelCatalogLanguage(kLanguageRussian);
        const std::string russianText = panelCatalog.text(code.c_str());
        setPanelCatalogLanguage(kLanguageEnglish);
        const std::string englishText = panelCatalog.text(code.c_str());
        EXPECT_TRUE(utils::isUtf8(russianText)) << code;
        // "QSCP-004103" names the product in its English text itself, and
        // "QSCP-006025" has no English text.
        if (code != "QSCP-004103" && code != "QSCP-006025") {
            EXPECT_EQ(placeholdersOf(russianText), placeholdersOf(englishText)) << code;
        }
    }
}

TEST_F(PanelCatalogTest, SpotChecks) {
    struct Case {
        int language;
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {kLanguageEnglish, "QSCP-000009", "Running"},
        {kLanguageRussian, "QSCP-000009", "Запущен"},
        {kLanguageEnglish, "QSCP-006025", ""},
        {kLanguageRussian, "QSCP-006025", "Ошибка создания гиперссылки панели управления"},
        {kLanguageEnglish, "QSCP-006013", "Error data initializing of control panel"},
        {kLanguageRussian, "QSCP-002005", " Сессии "},
        {kLanguageEnglish, "QSCP-005009", "Log level:\n(need reload)"},
        {kLanguageEnglish, "QSCP-006021", "Error running application\"%1\""},
        // The registry's "1058" has no table: Russian, as in every catalogue.
        {2, "QSCP-000010", "Остановлен"},
        {kLanguageEnglish, "QSCP-006020", "Error creating control panel tab element"},
    };
    for (const Case& c : cases) {
        setPanelCatalogLanguage(c.language);
        EXPECT_EQ(panelCatalog.textString(c.code), c.text) << c.code << " in " << c.language;
    }
}

TEST_F(PanelCatalogTest, CryptoLabelBeginsWithCyrillicEsInBothLanguages) {
    for (int language : {kLanguageRussian, kLanguageEnglish}) {
        setPanelCatalogLanguage(language);
        const std::u16string text = utils::utf8ToUtf16(panelCatalog.textString("QSCP-005014"));
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text[0], u'\u0421');
        EXPECT_EQ(static_cast<unsigned char>(utils::utf16ToCp1251(text)[0]), 0xD1);
    }
}

TEST_F(PanelCatalogTest, UnknownCodeThrowsTheMapKeyError) {
    for (const char* code : {"QSCP-006016", "QSCP-999999", "qscp-000001", ""}) {
        try {
            panelCatalog.text(code);
            ADD_FAILURE() << code;
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "invalid map<K, T> key");
        }
    }
}

// The library's "QS-" and "Z-" texts the panel shows are the library's own
// catalogues, switched with the panel's.
TEST_F(PanelCatalogTest, LibraryFamiliesAreTheLibrarysCataloguesAndFollowTheLanguage) {
    const auto& catalogs = panelCatalogs();
    for (MessageCatalog* shared : {&baseMessages, &libraryMessages, &zipMessages}) {
        EXPECT_NE(std::find(catalogs.begin(), catalogs.end(), shared), catalogs.end());
    }
    setPanelCatalogLanguage(kLanguageEnglish);
    EXPECT_EQ(zipMessages.textString("Z-0001"), "Archive unpacking error");
    EXPECT_EQ(translateText("QS-001001"), libraryMessages.textString("QS-001001"));
    EXPECT_EQ(translateText("QS-0009"), baseMessages.textString("QS-0009"));
    setPanelCatalogLanguage(kLanguageRussian);
    EXPECT_EQ(zipMessages.textString("Z-0001"), "Ошибка распаковки ZIP");
}

}  // namespace

}  // namespace panel_messages_test
