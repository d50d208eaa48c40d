#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// A calendar date without time or zone, for comparing the dates of log files
// and counting the days to a certificate's end.
struct Date {
    int32_t day = 0;
    int32_t month = 0;
    int32_t year = 0;

    // Year, one separator character, month, one separator, day ("2023-05-17",
    // "2023/5/17"); validated. A text without three numbers fails validation.
    static Date parse(std::string_view text);
    // The local date of a point in time (now by default); validated.
    static Date today(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    // The UTC date the file was made: its birth time where the file system
    // records one, else its last modification. Not validated.
    // std::runtime_error "Error getting file creation date" when the file
    // cannot be examined.
    static Date fileCreationDate(const std::string& path);

    // std::runtime_error "Incorrect day", "Incorrect month", "Incorrect year"
    // (years 1901 to 2099 pass), "Incorrect february day in leap year" or
    // "Incorrect day in 30 day month".
    void validate() const;

    // Consecutive dates give consecutive numbers (1901 to 2099).
    int64_t dayNumber() const;

    bool operator==(const Date& other) const = default;
};
