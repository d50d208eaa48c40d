#include "pki/asn1_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>
#include <string>

#include "common/hex.h"
#include "common/message_catalog.h"
#include "tests/support/test_support.h"

namespace asn1_time_test {

namespace {

TEST(Asn1Time, TakesTheTagFromTheShapeOfTheText) {
    struct Case {
        const char* text;
        int32_t tag;
    };
    for (const Case& c :
         {Case{"250101120000Z", Asn1Time::kUtcTime},
          Case{"20500101120000Z", Asn1Time::kGeneralizedTime}, Case{"", Asn1Time::kEmpty},
          // Digits are not checked.
          Case{"ABCDEFGHIJKLZ", Asn1Time::kUtcTime}}) {
        const Asn1Time time(c.text);
        EXPECT_EQ(time.tag(), c.tag) << c.text;
        EXPECT_EQ(time.text(), c.text);
    }
    EXPECT_TRUE(Asn1Time().empty());
    EXPECT_EQ(utils::toHex(Asn1Time("").encode()), "0000");
    EXPECT_EQ(utils::toHex(Asn1Time().encode()), "0000");
}

TEST(Asn1Time, RefusesTextsOfAnyOtherShape) {
    for (const char* text : {"2501011200000Z", "250101120000X", "20500101120000", "250101120000",
                             "Z", "20500101120000.5Z", "250101120000+0300"}) {
        EXPECT_THROW(Asn1Time{std::string_view(text)}, std::invalid_argument) << text;
    }
    setCatalogLanguage(kLanguageEnglish);
    try {
        Asn1Time("250101120000X");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "Time value must be in universal coordinated time format and must end "
                     "with 'Z'");
    }
    setCatalogLanguage(kLanguageRussian);
    try {
        Asn1Time("250101120000X");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "Время должно быть представлено в формате UTC и заканчиваться 'Z'");
    }
}

TEST(Asn1Time, TextAndLengthFormKeepsExactlyTheGivenBytes) {
    const char buffer[] = "250101120000Zgarbage";
    EXPECT_EQ(Asn1Time(buffer, 13).text(), "250101120000Z");
    EXPECT_THROW(Asn1Time(buffer, 14), std::invalid_argument);
    EXPECT_TRUE(Asn1Time(nullptr, 0).empty());
}

TEST(Asn1Time, WritesAGivenTimeInEitherForm) {
    const std::time_t march2007 = 1173067742;  // 2007-03-05 04:09:02 UTC
    EXPECT_EQ(Asn1Time(Asn1Time::kUtcTime, march2007).text(), "070305040902Z");
    EXPECT_EQ(Asn1Time(Asn1Time::kGeneralizedTime, march2007).text(), "20070305040902Z");
    EXPECT_THROW(Asn1Time(0, march2007), std::logic_error);
    EXPECT_THROW(Asn1Time(int32_t{25}), std::logic_error);
    try {
        Asn1Time(int32_t{0});
        FAIL() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Некорректный ASN.1 тэг");
    }
}

TEST(Asn1Time, ChoosesUtcTimeOnlyFrom1950To2049) {
    struct Case {
        std::time_t seconds;
        int32_t tag;
        const char* text;
    };
    for (const Case& c : {
             Case{-631152001, Asn1Time::kGeneralizedTime, "19491231235959Z"},
             Case{-631152000, Asn1Time::kUtcTime, "500101000000Z"},
             Case{-1, Asn1Time::kUtcTime, "691231235959Z"},
             Case{1173067742, Asn1Time::kUtcTime, "070305040902Z"},
             Case{2524607999, Asn1Time::kUtcTime, "491231235959Z"},
             Case{2524608000, Asn1Time::kGeneralizedTime, "20500101000000Z"},
         }) {
        const Asn1Time time = Asn1Time::at(c.seconds);
        EXPECT_EQ(time.tag(), c.tag) << c.seconds;
        EXPECT_EQ(time.text(), c.text) << c.seconds;
        // Read back, the text gives the same tag.
        EXPECT_EQ(Asn1Time(time.text()).tag(), c.tag);
    }
}

TEST(Asn1Time, NowIsTheCurrentUtcTime) {
    const std::time_t before = std::time(nullptr);
    const Asn1Time time = Asn1Time::now();
    std::tm fields{};
    ::gmtime_r(&before, &fields);
    char year[8];
    std::snprintf(year, sizeof year, "%02d", (1900 + fields.tm_year) % 100);
    EXPECT_EQ(time.tag(), Asn1Time::kUtcTime);
    ASSERT_EQ(time.text().size(), 13u);
    EXPECT_EQ(time.text().substr(0, 2), year);
    EXPECT_EQ(Asn1Time(Asn1Time::kGeneralizedTime).text().substr(0, 4),
              std::to_string(1900 + fields.tm_year));
}

TEST(Asn1Time, OutOfCalendarTimesAreRefused) {
    // Year 10000 does not fit four digits.
    EXPECT_THROW(Asn1Time::at(253402300800), std::out_of_range);
    EXPECT_EQ(Asn1Time::at(253402300799).text(), "99991231235959Z");
}

TEST(Asn1TimeIntegration, EncodingEqualsOpenSslOutput) {
    testsupport::TemporaryFolder folder;
    const auto generate = [&](const std::string& item) {
        const auto config = folder / "time.cnf";
        const auto out = folder / "time.der";
        testsupport::writeFile(config, testsupport::bytesOf("asn1=" + item + "\n"));
        const auto result = testsupport::runCommand(
            "openssl asn1parse -genconf " + testsupport::shellQuoted(config) + " -noout -out " +
            testsupport::shellQuoted(out) + " 2>&1");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return testsupport::readFile(out);
    };
    EXPECT_EQ(Asn1Time("250101120000Z").encode(), generate("UTCTIME:250101120000Z"));
    EXPECT_EQ(utils::toHex(Asn1Time("250101120000Z").encode()),
              "170D" + utils::toHex(testsupport::bytesOf("250101120000Z")));
    EXPECT_EQ(Asn1Time::at(2524607999).encode(), generate("UTCTIME:491231235959Z"));
    EXPECT_EQ(Asn1Time::at(2524608000).encode(), generate("GENTIME:20500101000000Z"));
}

}  // namespace

}  // namespace asn1_time_test
