/*
 * Checks the nine catalogues as data and the lookup code that serves them. The table from
 * catalogShapes drives the tests that go through every code: the number and form of the codes,
 * agreement between the two languages, and the fallback for a language without texts. Other tests
 * pin chosen texts exactly, fill placeholders, and ask for codes that are not held. The catalogues
 * are global objects, so a language set in one test would reach the next one without the fixture.
 * Tests that read through textIn do not depend on the current language; those that use text,
 * textString or formatText do.
 */
#include "common/message_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace message_catalog_test {

namespace {

// Every test here may switch the process-wide catalogue language; each one
// starts and ends in Russian so that the order of tests does not matter.
class MessageCatalogTest : public ::testing::Test {
protected:
    void SetUp() override { setCatalogLanguage(kLanguageRussian); }
    void TearDown() override { setCatalogLanguage(kLanguageRussian); }
};

// Sorted because the two languages may need a different word order: "%2 of %1" and "%1: %2" both
// give "%1", "%2". Duplicates are kept, so a placeholder used twice in one language must be used
// twice in the other.
std::vector<std::string> placeholdersOf(const std::string& text) {
    static const std::regex placeholder("%[0-9]");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder);
         it != std::sregex_iterator(); ++it) {
        found.push_back(it->str());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Checks the message as well as the type, because other library calls also throw
// std::out_of_range, with texts of their own. The failure recorded after the lookup does not
// throw, so the calling loop goes on to its next code.
void expectInvalidMapKey(const MessageCatalog& catalog, const char* code) {
    try {
        catalog.text(code);
        ADD_FAILURE() << "no exception for " << (code != nullptr ? code : "(null)");
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
}

// What one catalogue is expected to hold. The pattern has to match a whole code, and codeCount is
// the number of codes per language, so adding or removing a message means changing it here.
struct CatalogShape {
    const char* name;
    MessageCatalog* catalog;
    size_t codeCount;
    const char* codePattern;
};

// The entries must stand in the order of allMessageCatalogs, as the first test pairs the two lists
// by index. Count and pattern work together: the base pattern admits QS-0001 to QS-0016 and
// QS-0100 to QS-0112, which is 16 + 13 = 29 codes, so a count of 29 leaves no gap. Where the
// pattern is wider than the count, as for "capi" with 40 possible codes and 31 held, a gap is not
// noticed here.
const std::vector<CatalogShape>& catalogShapes() {
    static const std::vector<CatalogShape> shapes = {
        {"base", &baseMessages, 29, "QS-00(0[1-9]|1[0-6])|QS-01(0[0-9]|1[0-2])"},
        {"library", &libraryMessages, 118, "QS-0(0[1-9]|1[01])[0-9]{3}"},
        {"provider", &providerMessages, 127, "CP-0[0-2][0-9][0-9]{3}"},
        {"pkcs", &pkcsMessages, 14, "PKCS-00[0-4][0-9]{3}"},
        {"x509", &x509Messages, 11, "X509-00[0-3][0-9]{3}|x509-004001"},
        {"asn1", &asn1Messages, 2, "ASN1-00100[12]"},
        {"icrypto", &icryptoMessages, 8, "IC-00100[1-8]"},
        {"capi", &capiMessages, 31, "CAPI-0000[0-3][0-9]"},
        {"zip", &zipMessages, 2, "Z-000[12]"},
    };
    return shapes;
}

TEST_F(MessageCatalogTest, EveryCatalogueHoldsItsCodesInBothLanguages) {
    const auto& all = allMessageCatalogs();
    // Stops the test on a mismatch, since the loop below uses an index into one list to read the
    // other.
    ASSERT_EQ(all.size(), catalogShapes().size());
    for (size_t i = 0; i < all.size(); ++i) {
        const CatalogShape& shape = catalogShapes()[i];
        SCOPED_TRACE(shape.name);
        EXPECT_EQ(all[i], shape.catalog);

        const auto russian = shape.catalog->codes(kLanguageRussian);
        const auto english = shape.catalog->codes(kLanguageEnglish);
        EXPECT_EQ(russian.size(), shape.codeCount);
        // Both lists come out of a map in byte order, so comparing them compares the sets of
        // codes. Equal sizes alone would miss a code that is spelled differently in one language.
        EXPECT_EQ(russian, english);

        const std::regex pattern(shape.codePattern);
        for (const auto& code : russian) {
            EXPECT_TRUE(std::regex_match(code, pattern)) << code;
        }
    }
}

// The codes are taken from the Russian table only; a code without an English text would make
// textIn throw and so fail the test.
TEST_F(MessageCatalogTest, BothTextsOfACodeCarryTheSamePlaceholdersAndLineFeeds) {
    for (const CatalogShape& shape : catalogShapes()) {
        for (const auto& code : shape.catalog->codes(kLanguageRussian)) {
            SCOPED_TRACE(code);
            const std::string russian = shape.catalog->textIn(code.c_str(), kLanguageRussian);
            const std::string english = shape.catalog->textIn(code.c_str(), kLanguageEnglish);
            EXPECT_FALSE(russian.empty());
            EXPECT_FALSE(english.empty());
            // A placeholder present in one language only would lose an argument, or show a bare
            // "%2", after a switch of language.
            EXPECT_EQ(placeholdersOf(russian), placeholdersOf(english));
            // Only the number of line feeds is compared, not where they stand: both texts of
            // QS-010016 have two.
            EXPECT_EQ(std::count(russian.begin(), russian.end(), '\n'),
                      std::count(english.begin(), english.end(), '\n'));
        }
    }
}

// One code with the exact text expected in each language.
struct SpotCheck {
    MessageCatalog* catalog;
    const char* code;
    const char* russian;
    const char* english;
};

// The comparison is byte for byte, so punctuation, quotes, line feeds and a space at the end all
// count. The Cyrillic literals match the UTF-8 texts of the catalogues only when this source is
// compiled as UTF-8 too.
TEST_F(MessageCatalogTest, SpotChecksOfTexts) {
    const SpotCheck checks[] = {
        {&providerMessages, "CP-000001", "Внутренняя ошибка", "Internal error"},
        {&libraryMessages, "QS-001001", "Сессия не распознана или уже закрыта",
         "Session is not recognized or already closed"},
        {&libraryMessages, "QS-006005", "Некорректный формат: %1", "Incorrect format: %1"},
        {&libraryMessages, "QS-003013", "Допустимая длина %1 от %2 до %3 символов",
         "Allowed length of %1 from %2 to %3 charachters"},
        {&libraryMessages, "QS-009015", "QUOLT Signer", "QUOLT Signer"},
        {&libraryMessages, "QS-008001",
         "\"QUOLT Signer\" запущен от имени пользователя, отличного от того, который запустил "
         "браузер.\nПожалуйста, переустановите \"QUOLT Signer\" от имени пользователя, "
         "запускающего браузер",
         "\"QUOLT Signer\" is launched on behalf of a different user than the one who launched "
         "the browser.\nPlease reinstall \"QUOLT Signer\" on behalf of the user launching the "
         "browser"},
        {&libraryMessages, "QS-010016",
         "Срок действия SSL-сертификата\n%1 истекает %2.\nУстановите \"QUOLT Signer\" с сайта %3",
         "SSL certificate for\n%1 expire %2.\nDownload \"QUOLT Signer\" from %3"},
        {&libraryMessages, "QS-011001",
         "\"QUOLT Signer\" аварийно завершил свою работу. Напишите письмо на support@quolt.ru, "
         "приложив диагностические журналы, которые можно получить, нажав кнопку \"Собрать "
         "информацию\" в Панели управления QUOLT Signer",
         "\"QUOLT Signer\" has crashed. Write a letter to support@quolt.ru by attaching "
         "diagnostic logs, which can be obtained by clicking \"Get information\" button in the "
         "QUOLT Signer Control Panel"},
        {&baseMessages, "QS-0002", "Ошибка поиска пути к файлу \"%1\"",
         "Find file \"%1\" path error "},
        {&providerMessages, "CP-008009", "Пароль введен неверно. Осталась 1 попытка ввода",
         "Incorrect password. You have 1 attempt to enter"},
        {&providerMessages, "CP-008035", "Необходимо криптосредство СКЗИ \"Крипто-КОМ 3.5\"",
         "\"Крипто-КОМ 3.5\" not installed"},
        {&providerMessages, "CP-008055",
         "Невозможно работать с ключами на Зембра QUOLT с использованием СКЗИ \"Крипто-КОМ 3.3\" "
         "Исполнение 1, 2. Установите СКЗИ \"Крипто-КОМ 3.5\"",
         "Unable to work with keys on Zembra QUOLT with \"Крипто-КОМ 3.3\" Исполнение 1, 2. "
         "Install \"Крипто-КОМ 3.5\""},
        {&providerMessages, "CP-017053", "Запрос ЭП отклонён пользователем",
         "DS request is canceled by user"},
        {&providerMessages, "CP-017055", "Ошибка при работе с библиотекой PKCS #11",
         "Error operating with PKCS #11 library"},
        {&providerMessages, "CP-017061", "Отсутствует искомый издатель в доверенных сертификатах",
         "Missing required publisher in trusted certificates list"},
        {&pkcsMessages, "PKCS-004002", "Отсутствует атрибут %1", "No attribute %1"},
        {&x509Messages, "x509-004001", "Неизвестный тип открытого ключа",
         "Unknown public key type"},
        {&asn1Messages, "ASN1-001002",
         "Время должно быть представлено в формате UTC и заканчиваться 'Z'",
         "Time value must be in universal coordinated time format and must end with 'Z'"},
        {&icryptoMessages, "IC-001003", "Ошибка при выработке имитовставки", "Error producing MAC"},
        {&icryptoMessages, "IC-001004", "Ошибка при генерации псевдослучайных чисел",
         "Error generating pseudorandom numbers"},
        {&capiMessages, "CAPI-000005",
         "Поставщик не смог выполнить действие, поскольку контекст был получен как \"тихий\"",
         "Provider could not perform the action since the context was acquired as silent"},
        {&capiMessages, "CAPI-000023", "Отсутствует ключевой носитель \"%1\"",
         "Keystore \"%1\" is not connected"},
        {&zipMessages, "Z-0001", "Ошибка распаковки ZIP", "Archive unpacking error"},
    };
    for (const auto& check : checks) {
        // Names the code in a failure message, which would otherwise show only the two texts.
        SCOPED_TRACE(check.code);
        EXPECT_EQ(check.catalog->textIn(check.code, kLanguageRussian), check.russian);
        EXPECT_EQ(check.catalog->textIn(check.code, kLanguageEnglish), check.english);
    }
}

// The letters in question look alike in both alphabets, so the expected values are written as byte
// escapes, where the difference can be seen. Retyping such a text in a catalogue may change its
// bytes without changing its look.
TEST_F(MessageCatalogTest, QuirksOfTheTextsAreKeptByteForByte) {
    // "ОК" of the Russian dialog button is Cyrillic О and К.
    EXPECT_EQ(libraryMessages.textIn("QS-009001", kLanguageRussian), "\xD0\x9E\xD0\x9A");
    EXPECT_EQ(libraryMessages.textIn("QS-009001", kLanguageEnglish), "OK");
    // A Latin "c" followed by Cyrillic "пециальный".
    EXPECT_NE(libraryMessages.textIn("QS-003011", kLanguageRussian).find(" c\xD0\xBF\xD0\xB5"),
              std::string::npos);
    // A Latin "c" before Cyrillic "устройством".
    EXPECT_NE(providerMessages.textIn("CP-020001", kLanguageRussian).find(" c \xD1\x83"),
              std::string::npos);
    // The space at the end belongs to the text, so trimming it would fail here.
    EXPECT_EQ(baseMessages.textIn("QS-0002", kLanguageEnglish).back(), ' ');
    // Two codes of different groups share their texts.
    for (int language : {kLanguageRussian, kLanguageEnglish}) {
        EXPECT_EQ(pkcsMessages.textIn("PKCS-002001", language),
                  pkcsMessages.textIn("PKCS-003001", language));
    }
    // These two codes share their English text but not their Russian one, so they cannot be merged
    // into one code.
    EXPECT_EQ(providerMessages.textIn("CP-008007", kLanguageEnglish),
              providerMessages.textIn("CP-008008", kLanguageEnglish));
    EXPECT_NE(providerMessages.textIn("CP-008007", kLanguageRussian),
              providerMessages.textIn("CP-008008", kLanguageRussian));
}

// Starts in Russian, as SetUp left it, and then switches only libraryMessages, the one catalogue
// used here. The expected strings after that switch are English.
TEST_F(MessageCatalogTest, FormatTextFillsEveryPlaceholderInOrder) {
    // The single argument appears in two places of the result.
    EXPECT_EQ(libraryMessages.formatText("QS-007004", "Kamvo"),
              "Для \"Kamvo\" смена пароля осуществляется в панели управления, которая была "
              "установлена вместе с \"Kamvo\"");
    libraryMessages.setLanguage(kLanguageEnglish);
    // Takes the std::string overload, which hands its argument on to the const char* one, so both
    // must fill a text alike.
    EXPECT_EQ(libraryMessages.formatText("QS-007004", std::string("Kamvo")),
              "Password change for \"Kamvo\" is performing in control panel which was installed "
              "with \"Kamvo\"");
    EXPECT_EQ(libraryMessages.formatText("QS-003013", "PIN-code", "6", "10"),
              "Allowed length of PIN-code from 6 to 10 charachters");
    // Text brought in by argument 1 is seen by the later passes.
    EXPECT_EQ(libraryMessages.formatText("QS-003013", "x%2", "6", "10"),
              "Allowed length of x6 from 6 to 10 charachters");
    // A null argument skips its own placeholder and not those after it: "%2" stays as it is while
    // "%3" becomes "10".
    EXPECT_EQ(libraryMessages.formatText("QS-003013", "PIN-code", nullptr, "10"),
              "Allowed length of PIN-code from %2 to 10 charachters");
    EXPECT_EQ(libraryMessages.textString("QS-006004"), "Empty data");
}

// A miss must look the same in both languages: same exception type, same message.
TEST_F(MessageCatalogTest, CodeOutsideTheCatalogueThrowsInBothLanguages) {
    struct Missing {
        const MessageCatalog* catalog;
        const char* code;
    };
    // Near misses, which show that a code is compared byte by byte within one catalogue. "QS-0001"
    // is a code of baseMessages but is asked of libraryMessages; "X509-004001" and "qs-0001"
    // differ from held codes only in case. The empty code and the null one end in the same failed
    // lookup.
    const Missing missing[] = {
        {&libraryMessages, "QS-007003"},  {&libraryMessages, "QS-008008"},
        {&libraryMessages, "QS-010008"},  {&libraryMessages, "QS-0001"},
        {&providerMessages, "CP-017029"}, {&providerMessages, "CP-017054"},
        {&providerMessages, "CP-008003"}, {&x509Messages, "X509-004001"},
        {&x509Messages, "x509-000001"},   {&baseMessages, "qs-0001"},
        {&baseMessages, "QS-0017"},       {&zipMessages, ""},
        {&zipMessages, nullptr},
    };
    for (int language : {kLanguageRussian, kLanguageEnglish}) {
        setCatalogLanguage(language);
        for (const auto& m : missing) {
            SCOPED_TRACE(m.code != nullptr ? m.code : "(null)");
            expectInvalidMapKey(*m.catalog, m.code);
        }
    }
    // The wrappers let the exception of text pass through, and no formatting takes place.
    EXPECT_THROW(libraryMessages.textString("QS-007003"), std::out_of_range);
    EXPECT_THROW(libraryMessages.formatText("QS-007003", "a"), std::out_of_range);
}

// Each catalogue has a language of its own, so switching one must leave the other eight as they
// were; setCatalogLanguage then brings them all to the same value.
TEST_F(MessageCatalogTest, LanguageIsSetPerCatalogue) {
    providerMessages.setLanguage(kLanguageEnglish);
    EXPECT_STREQ(providerMessages.text("CP-000001"), "Internal error");
    for (MessageCatalog* catalog : allMessageCatalogs()) {
        if (catalog != &providerMessages) {
            EXPECT_EQ(catalog->language(), kLanguageRussian);
        }
    }
    // Two of the untouched catalogues are read as well, to show that the text follows the language
    // number and not just that the number is unchanged.
    EXPECT_STREQ(libraryMessages.text("QS-006002"), "Внутренняя ошибка");
    EXPECT_STREQ(capiMessages.text("CAPI-000017"), "Внутренняя ошибка");

    setCatalogLanguage(kLanguageEnglish);
    for (MessageCatalog* catalog : allMessageCatalogs()) {
        EXPECT_EQ(catalog->language(), kLanguageEnglish);
    }
    EXPECT_STREQ(zipMessages.text("Z-0002"), "Archive packing error");
}

TEST_F(MessageCatalogTest, LanguageWithoutTextsAnswersInRussian) {
    // Index 2 is what the "1058" setting selects; -1 and 1058 stand for any
    // other value that reaches a catalogue.
    for (int language : {2, -1, 1058}) {
        setCatalogLanguage(language);
        for (const CatalogShape& shape : catalogShapes()) {
            // The codes are asked for under Russian because codes has no fallback: for language 2
            // it would return an empty list and the loop would check nothing.
            for (const auto& code : shape.catalog->codes(kLanguageRussian)) {
                // The pointer is compared with a std::string, so this compares characters. The
                // assertion ends the test at the first difference, where a broken fallback would
                // otherwise report every code of every catalogue.
                ASSERT_EQ(shape.catalog->text(code.c_str()),
                          shape.catalog->textIn(code.c_str(), kLanguageRussian))
                    << language << " " << code;
            }
            // The fallback replaces a missing language, not a missing code.
            expectInvalidMapKey(*shape.catalog, "NO-000000");
        }
    }
}

// text returns a pointer into the stored string, and setLanguage only stores a number, so a
// pointer taken earlier still leads to the Russian text.
TEST_F(MessageCatalogTest, TextPointerOutlivesALanguageChange) {
    const char* russian = libraryMessages.text("QS-006002");
    // A copy of the characters, needed because the pointer itself would compare equal even if the
    // text behind it had changed.
    const std::string before = russian;
    libraryMessages.setLanguage(kLanguageEnglish);
    EXPECT_STREQ(libraryMessages.text("QS-006002"), "Internal error");
    EXPECT_EQ(russian, before);
}

}  // namespace

}  // namespace message_catalog_test
