#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Short runs of the desktop's and the system's own tools (xdg-utils,
// addr2line), found through PATH, with their output read back.
namespace detector {

// Starts argv with standard input from /dev/null and standard output into
// stdoutFd (/dev/null when it is -1); the child's pid, or -1 when it cannot
// be started.
pid_t spawnTool(const std::vector<std::string>& argv, int stdoutFd);

// Waits for the child; true when it exits with 0.
bool exitedWithSuccess(pid_t pid);

// The program's standard output; empty when it cannot run or fails.
std::string programOutput(const std::vector<std::string>& argv);

}  // namespace detector
