#pragma once

#include <chrono>
#include <string>

#include "panel/host/calendar_date.h"

// The rotation of the host's "logs" folder at each panel start: the current
// logs of an earlier day are renamed, rotated logs go after 10 days, crash
// logs and dumps after 30, anything else at once.

// Rotates every file of the host folder's "logs"; a link in place of "logs"
// is left as it is, and so is what it leads to. Never throws: failures are
// written to the error log.
void rotateLogs(const Date& today = Date::today(),
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One file of the folder; throws what its steps throw.
void rotateLogFile(const Date& today, const std::string& folder, const std::string& name,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "error.log" → "error.2023-07-28_105746.log" with now's local time.
std::string rotatedLogName(const std::string& name, std::chrono::system_clock::time_point now =
                                                        std::chrono::system_clock::now());
