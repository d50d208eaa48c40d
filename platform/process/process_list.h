#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/tcp/tcp_socket_owner.h"  // detector::InternalError, shared by the queries

// The machine's processes, read from /proc. A process's name is its command
// name (/proc/<pid>/comm): the executable's file name, cut to 15 bytes by
// the kernel.
namespace detector {

struct ProcessEntry {
    std::string name;
    uint32_t pid = 0;
    uint32_t parentPid = 0;
};

// Every live process (zombies, which have ended and only wait to be reaped,
// are left out), in the order /proc lists them. InternalError when /proc
// cannot be read.
std::vector<ProcessEntry> processList();

// The process's name (its /proc/<pid>/comm); empty when it is gone.
std::string processName(uint32_t pid);

// The process's command line with its arguments joined by blanks (what a
// program set as its title, for nginx); empty when it is gone.
std::string processCommandLine(uint32_t pid);

// The process's current folder; empty when it is gone or cannot be looked
// into (another user's process).
std::string processWorkingFolder(uint32_t pid);

// The program file the process runs (/proc/<pid>/exe), without the
// " (deleted)" the kernel adds once an update has replaced that file; empty
// when the process is gone or cannot be looked into (another user's).
std::string processExecutable(uint32_t pid);

// The current user's processes (not the caller) that run the program file at
// path, compared by canonical path: one installation's programs, not those of
// the same name in another folder. A script counts by the path its
// interpreter was given. InternalError when the list cannot be read.
std::vector<uint32_t> processesRunning(const std::string& path);

// True when the process runs as the user that runs the caller (its real
// user id equals ours). A process that has gone or cannot be read counts as
// another user's.
bool isProcessOfCurrentUser(uint32_t pid);

// True when a process of processList has exactly that name, runs as the
// current user when currentUserOnly is set, and has the id when it is not
// 0. InternalError when the list cannot be read.
bool isProcessRunning(const std::string& name, bool currentUserOnly, uint32_t pid = 0);

// Ends every process of exactly that name that runs as the current user
// (SIGKILL, like a forced termination), the caller aside; with chosen, only
// those of them it accepts (one installation's, of several of the user's).
// Every failure is ignored.
using ProcessChoice = std::function<bool(const ProcessEntry&)>;
void killProcesses(const std::string& name, const ProcessChoice& chosen = {});

}  // namespace detector
