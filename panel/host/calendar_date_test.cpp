/*
 * Checks parsing with its error messages, the day numbers across month and year ends, and the
 * dates of a fixed moment and of a new file. Most expected values are constants; the file's date
 * is compared with the current UTC date.
 */
#include "panel/host/calendar_date.h"

#include <sys/time.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace calendar_date_test {

namespace {

// Turns the outcome into text, so that accepted and rejected dates fit in one table. Only
// std::runtime_error is caught; another exception fails the test.
std::string validationError(const char* text) {
    try {
        Date::parse(text);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "accepted";
}

TEST(CalendarDate, ParseAndValidate) {
    // 2000 is a leap year because it divides by 400. Several rows sit just outside a limit: years
    // 1900 and 2100, month 13 and day 32. Texts without numbers leave the day at 0, hence
    // "Incorrect day".
    const std::pair<const char*, const char*> cases[] = {
        {"2024-02-29", "accepted"},
        {"2000/02/29", "accepted"},
        {"2023.5.17", "accepted"},
        {"1901-01-01", "accepted"},
        {"2023-02-29", "Incorrect february day in leap year"},
        {"2023-02-30", "Incorrect february day in leap year"},
        {"2100-02-28", "Incorrect year"},
        {"1900-01-01", "Incorrect year"},
        {"2023-04-31", "Incorrect day in 30 day month"},
        {"2023-13-01", "Incorrect month"},
        {"2023-01-32", "Incorrect day"},
        {"not a date", "Incorrect day"},
        {"", "Incorrect day"},
    };
    for (const auto& [text, outcome] : cases) {
        EXPECT_EQ(validationError(text), outcome) << text;
    }
    const Date date = Date::parse("2023/5/17");
    EXPECT_EQ(date, (Date{17, 5, 2023}));
    EXPECT_NE(date, (Date{17, 5, 2024}));
}

TEST(CalendarDate, DayNumbersCountDaysAcrossMonthsAndYears) {
    EXPECT_EQ(Date::parse("2024-03-01").dayNumber() - Date::parse("2024-02-28").dayNumber(), 2);
    EXPECT_EQ(Date::parse("2024-01-01").dayNumber() - Date::parse("2023-12-31").dayNumber(), 1);
    EXPECT_EQ(Date::parse("2023-03-01").dayNumber() - Date::parse("2023-02-28").dayNumber(), 1);
    // 2024 has a 29 February, so the two New Year's Days are 366 apart.
    EXPECT_EQ(Date::parse("2025-01-01").dayNumber() - Date::parse("2024-01-01").dayNumber(), 366);
}

TEST(CalendarDate, TodayAndFileDates) {
    // 2023-07-28 10:57:46 UTC is that day in any zone within ±10 hours.
    const auto noon = std::chrono::system_clock::from_time_t(1690541866);
    EXPECT_EQ(Date::today(noon), (Date{28, 7, 2023}));

    testsupport::TemporaryFolder folder;
    const std::string path = (folder / "error.log").string();
    std::ofstream(path) << "x";
    const auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // UTC is used because the file's date is in UTC; local time could give a neighbouring day.
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    EXPECT_EQ(Date::fileCreationDate(path),
              (Date{utc.tm_mday, utc.tm_mon + 1, utc.tm_year + 1900}));

    try {
        Date::fileCreationDate((folder / "missing").string());
        // Reached only if no exception was thrown for the missing file.
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Error getting file creation date");
    }
}

}  // namespace

}  // namespace calendar_date_test
