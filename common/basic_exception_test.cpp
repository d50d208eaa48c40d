#include "common/basic_exception.h"

#include "common/message_catalog.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace basic_exception_test {

namespace {

// The fixed-status errors read the process-wide catalogue language.
class BasicExceptionTest : public ::testing::Test {
protected:
    void SetUp() override { setCatalogLanguage(kLanguageRussian); }
    void TearDown() override { setCatalogLanguage(kLanguageRussian); }
};

void expectSame(const BasicException& actual, uint16_t code, const std::string& message,
                const std::string& details) {
    EXPECT_EQ(actual.code(), code);
    EXPECT_EQ(actual.message(), message);
    EXPECT_STREQ(actual.what(), message.c_str());
    EXPECT_EQ(actual.details(), details);
}

TEST_F(BasicExceptionTest, StatusZeroWithEmptyTextsIsNoError) {
    const BasicException byDefault;
    expectSame(byDefault, status::kNoError, "", "");
    EXPECT_FALSE(byDefault.isError());

    const BasicException fromNullPointers(0, nullptr, 0, nullptr, 0);
    expectSame(fromNullPointers, status::kNoError, "", "");
    EXPECT_FALSE(fromNullPointers.isError());

    EXPECT_TRUE(BasicException(status::kFileRead, "x", "").isError());
}

TEST_F(BasicExceptionTest, PointerAndLengthFormTakesExactlyTheGivenBytes) {
    const char message[] = "Error reading file \"a\". Permission denied";
    const char details[] = "/tmp/a and more";
    const BasicException e(status::kFileRead, message, 23, details, 6);
    expectSame(e, status::kFileRead, "Error reading file \"a\".", "/tmp/a");

    // A length that runs over a NUL keeps the bytes after it.
    const char withNul[] = {'a', '\0', 'b'};
    const BasicException binary(status::kUnknownError, withNul, 3, nullptr, 0);
    EXPECT_EQ(binary.message(), std::string(withNul, 3));
}

TEST_F(BasicExceptionTest, WhatIsTheMessageWhenCaughtAsStandardException) {
    try {
        throw BasicException(status::kFolderRead, "Ошибка чтения папки \"x\"", "/x");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Ошибка чтения папки \"x\"");
    }
    try {
        throw InvalidParam();
    } catch (const BasicException& e) {
        EXPECT_EQ(e.code(), status::kInvalidParam);
        EXPECT_STREQ(e.what(), "Некорректные параметры");
    }
}

TEST_F(BasicExceptionTest, MessageIsFixedWhenTheExceptionIsMade) {
    setCatalogLanguage(kLanguageEnglish);
    const UnknownError english;
    const InvalidFormat format("hex");
    setCatalogLanguage(kLanguageRussian);
    EXPECT_STREQ(english.what(), "Internal error");
    EXPECT_STREQ(format.what(), "Incorrect format: hex");
    EXPECT_STREQ(UnknownError().what(), "Внутренняя ошибка");
}

TEST_F(BasicExceptionTest, CopiesAndMovesKeepStatusAndTexts) {
    const std::string longMessage(200, 'm');
    const std::string longDetails(100, 'd');
    const BasicException original(status::kFileWrite, longMessage, longDetails);

    BasicException copy(original);
    expectSame(copy, status::kFileWrite, longMessage, longDetails);

    BasicException assigned;
    assigned = copy;
    expectSame(assigned, status::kFileWrite, longMessage, longDetails);

    BasicException moved(std::move(copy));
    expectSame(moved, status::kFileWrite, longMessage, longDetails);

    BasicException moveAssigned;
    moveAssigned = std::move(moved);
    expectSame(moveAssigned, status::kFileWrite, longMessage, longDetails);
}

TEST_F(BasicExceptionTest, AssigningToItselfLeavesItUnchanged) {
    // Long texts live on the heap, short ones inside the string: both kinds.
    for (const std::string& text : {std::string(200, 'x'), std::string("short")}) {
        BasicException e(status::kClientPropertyNotSet, text, text + " details");
        BasicException& alias = e;
        e = alias;
        expectSame(e, status::kClientPropertyNotSet, text, text + " details");
        e = std::move(alias);
        expectSame(e, status::kClientPropertyNotSet, text, text + " details");
    }
}

struct FixedStatus {
    const char* name;
    std::function<BasicException()> make;
    uint16_t code;
    const char* russian;
    const char* english;
};

TEST_F(BasicExceptionTest, FixedStatusErrorsTakeTheirTextsFromTheLibraryCatalogue) {
    const FixedStatus cases[] = {
        {"UnknownError", [] { return UnknownError(); }, 200, "Внутренняя ошибка", "Internal error"},
        {"UnknownCommand", [] { return UnknownCommand(); }, 201, "Неизвестная команда",
         "Unknown command"},
        {"InvalidParam", [] { return InvalidParam(); }, 203, "Некорректные параметры",
         "Incorrect parameters"},
        {"InvalidFormat", [] { return InvalidFormat("base64UrlSafe"); }, 204,
         "Некорректный формат: base64UrlSafe", "Incorrect format: base64UrlSafe"},
        {"InvalidFormat(pointer, length)", [] { return InvalidFormat("hexadecimal", 3); }, 204,
         "Некорректный формат: hex", "Incorrect format: hex"},
        {"InvalidFormat(null)", [] { return InvalidFormat(nullptr, 0); }, 204,
         "Некорректный формат: ", "Incorrect format: "},
        {"EmptyData", [] { return EmptyData(); }, 205, "Пустые данные", "Empty data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setCatalogLanguage(kLanguageRussian);
        expectSame(c.make(), c.code, c.russian, "");
        setCatalogLanguage(kLanguageEnglish);
        expectSame(c.make(), c.code, c.english, "");
    }
}

}  // namespace

}  // namespace basic_exception_test
