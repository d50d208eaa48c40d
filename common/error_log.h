#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Appends one line to "logs/error.log" under the host folder, the file the
// host's web server logs its own errors to:
//
//   2024/03/05 17:04:09 [notice]: text
//
// The text is UTF-8; it is written as utils::printableText makes it (CR and
// LF as "\r" and "\n", other control bytes and broken UTF-8 as "\xNN") and
// cut after limits::kMaxLogTextBytes, so that one entry stays one short line
// whatever a page put into it. The line goes out in one append, so lines of
// several threads and processes do not mix. The "logs" folder is not
// created, and neither it nor the log is written through a link at its
// name. Every failure is swallowed: logging never breaks the caller.
void writeErrorLog(std::string_view text) noexcept;
void writeErrorLog(const char* text, size_t length) noexcept;

// The line writeErrorLog appends for text at the given time stamp.
std::string errorLogLine(const std::string& timeStamp, std::string_view text);
