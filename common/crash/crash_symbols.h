#pragma once

#include <functional>
#include <string>
#include <vector>

// Crash logs name the functions of their frames by the exported symbols the
// handler can read inside a signal handler. Once the process has gone, a
// later start adds what the build's line tables say: each frame's function
// and source line, as addr2line reads them from the module.

inline constexpr const char* kSourceLinesHeading = "Source lines:";

// One frame of a log's "Frames:" section.
struct CrashFrame {
    std::string module;
    std::string offset;  // "0x…", within the module
};

// The frames a log's text lists; none for a log without the section.
std::vector<CrashFrame> crashFramesOf(const std::string& logText);

// The module's functions and source lines at the offsets, one line each.
using FrameResolver = std::function<std::vector<std::string>(
    const std::string& module, const std::vector<std::string>& offsets)>;
// addr2line of binutils; empty when it cannot be run.
std::vector<std::string> resolveWithAddr2line(const std::string& module,
                                              const std::vector<std::string>& offsets);

// Appends "Source lines:" to each crash log ("*crash*.log") of the folder
// that lists frames and has none yet. Never throws: a log that cannot be
// read or written stays as it is.
void symbolizeCrashLogs(const std::string& logsFolder,
                        const FrameResolver& resolve = resolveWithAddr2line);

// symbolizeCrashLogs on a detached thread, so that a start does not wait.
void symbolizeCrashLogsInBackground(const std::string& logsFolder);
