#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>
#include <string>

// The crash handler of the host and the panel: when a process dies of a
// fault (bad memory access, stack overflow, division by zero, a trap, an
// abort), it writes a time-stamped crash log with the fault's name and the
// frames of the stack, and a dump of the registers and the memory map beside
// it, into the host's "logs" folder (never through a link at the folder's
// name or at a log's), and then lets the process die as it would have. The handler runs on an
// alternate stack, so a stack overflow is caught too, and uses only calls that are safe inside a
// signal handler.

using CrashCallback = void (*)();

// The log's last section: one line per frame, "0x<offset> <module path>",
// for symbolizeCrashLogs.
inline constexpr const char* kFramesHeading = "Frames:";

// Makes the handler the process's handler of the fatal signals, with the
// log template (empty: "crash.log") and a callback run after the files are
// written. Gives the calling thread its alternate stack. A later call
// replaces the template and the callback.
void installCrashHandler(const std::string& logTemplate, CrashCallback callback = nullptr);

// installCrashHandler with the host folder's "logs/crash_host.log".
void installHostCrashHandler(const std::string& hostFolder);

// Gives the calling thread an alternate signal stack of its own, once, until
// the thread ends; every thread that may crash needs one for the handler to
// survive a stack overflow there.
void prepareThreadForCrashes();

// The system's name of a fault code; "Unrecognized Exception" for others.
const char* exceptionCodeName(uint32_t code);

// The fault code of a signal: SIGSEGV is an access violation, or a stack
// overflow when the fault lies beside the stack pointer; an integer SIGFPE a
// division by zero or an overflow; SIGILL, SIGTRAP and SIGBUS their rows. 0
// (unrecognised) for any other signal.
uint32_t exceptionCodeOf(int signal, int signalCode, uintptr_t faultAddress,
                         uintptr_t stackPointer);

// The template with "%Y-%m-%d_%H%M%S_" of the local time inserted behind
// its last "/" (at the start without one).
std::string crashLogPath(const std::string& logTemplate, std::time_t localSeconds);

// The log's path with everything from its last "." replaced by ".dmp";
// "crash.dmp" when nothing would be left in front.
std::string minidumpPath(const std::string& logPath);

// The text behind the last "/" or "\".
std::string fileNamePart(const std::string& path);
