/*
 * Turns text, points in time and file times into calendar dates, checks them and numbers the days.
 * Parsing and today's date go through the same validation, while a file's date is returned
 * unchecked. Today is taken in local time, a file's date in UTC.
 */
#include "panel/host/calendar_date.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <sstream>
#include <stdexcept>

namespace {

bool isLeapYear(int32_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// tm counts months from 0 and years from 1900, so month 6 and year 123 become July 2023.
Date dateOf(const std::tm& time) {
    return Date{time.tm_mday, time.tm_mon + 1, time.tm_year + 1900};
}

}  // namespace

Date Date::parse(std::string_view text) {
    std::istringstream in{std::string(text)};
    Date date;
    char separator = 0;
    in >> date.year >> separator >> date.month >> separator >> date.day;
    if (in.fail()) {
        // Whatever was read is kept; the fields left at 0 fail validation.
    }
    date.validate();
    return date;
}

Date Date::today(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const Date date = dateOf(local);
    date.validate();
    return date;
}

Date Date::fileCreationDate(const std::string& path) {
    struct statx details {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &details) != 0) {
        throw std::runtime_error("Error getting file creation date");
    }
    // Not every file system records a birth time; the returned mask tells whether that field was
    // filled in.
    const std::time_t seconds = (details.stx_mask & STATX_BTIME) != 0
                                    ? static_cast<std::time_t>(details.stx_btime.tv_sec)
                                    : static_cast<std::time_t>(details.stx_mtime.tv_sec);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return dateOf(utc);
}

// The day is checked first, so a date left at zeros by a failed parse reports "Incorrect day".
void Date::validate() const {
    if (day <= 0 || day >= 32) {
        throw std::runtime_error("Incorrect day");
    }
    if (month <= 0 || month > 12) {
        throw std::runtime_error("Incorrect month");
    }
    if (year <= 1900 || year >= 2100) {
        throw std::runtime_error("Incorrect year");
    }
    if (month == 2 && day >= 29 && !(day == 29 && isLeapYear(year))) {
        throw std::runtime_error("Incorrect february day in leap year");
    }
    if ((month == 4 || month == 6 || month == 9 || month == 11) && day == 31) {
        throw std::runtime_error("Incorrect day in 30 day month");
    }
}

int64_t Date::dayNumber() const {
    const int64_t y = year;
    const int64_t m = month;
    // The divisions must stay integer divisions, as their rounding makes up the month lengths and
    // leap days. For 2024-02-28 the sum is 742808 + 61 + 28 - 3542 = 739355; for 2024-03-01 it is
    // 742808 + 91 + 1 - 3543 = 739357, two days later.
    return 367 * y + 275 * m / 9 + day - 7 * (y + (m + 9) / 12) / 4;
}
