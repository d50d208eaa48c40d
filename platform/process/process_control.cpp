#include "platform/process/process_control.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/process/process_list.h"

namespace detector {
namespace {

// The fields behind the command name of /proc/<pid>/stat, which may itself
// hold blanks and parentheses; empty when the process is gone.
std::string statFields(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) {
        return {};
    }
    return line.substr(close + 2);
}

}  // namespace

uint32_t childProcessId(uint32_t pid) {
    if (pid == 0) {
        return 0;
    }
    for (const ProcessEntry& process : processList()) {
        if (process.parentPid == pid) {
            return process.pid;
        }
    }
    return 0;
}

bool isProcessAlive(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) {
        return false;
    }
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
        return false;
    }
    const std::string fields = statFields(pid);
    return !fields.empty() && fields[0] != 'Z' && fields[0] != 'X';
}

void killProcess(uint32_t pid) {
    if (pid < 2 || pid > static_cast<uint32_t>(INT32_MAX)) {
        return;
    }
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

uint64_t processStartTicks(uint32_t pid) {
    if (!isProcessAlive(pid)) {
        return 0;
    }
    // state is field 3; the start time in clock ticks after boot is field 22.
    std::istringstream fields(statFields(pid));
    std::string skipped;
    for (int field = 3; field < 22; ++field) {
        if (!(fields >> skipped)) {
            return 0;
        }
    }
    unsigned long long startTicks = 0;
    return fields >> startTicks ? startTicks : 0;
}

uint64_t processUptime(uint32_t pid) {
    const uint64_t startTicks = processStartTicks(pid);
    std::ifstream uptimeFile("/proc/uptime");
    double secondsSinceBoot = 0;
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (startTicks == 0 || !(uptimeFile >> secondsSinceBoot) || ticksPerSecond <= 0) {
        return 0;
    }
    const double started = static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond);
    return secondsSinceBoot > started ? static_cast<uint64_t>(secondsSinceBoot - started) : 0;
}

}  // namespace detector
