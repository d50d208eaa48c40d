#include "platform/process/process_list.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

namespace detector {
namespace {

// The kernel keeps 15 bytes of a program's file name as its command name.
constexpr size_t kCommandNameLength = 15;

std::optional<uint32_t> pidOf(const char* name) {
    uint32_t pid = 0;
    const char* end = name;
    while (*end != '\0') {
        ++end;
    }
    const auto [last, error] = std::from_chars(name, end, pid);
    if (error != std::errc() || last != end || pid == 0) {
        return std::nullopt;
    }
    return pid;
}

// The state letter and parent id from /proc/<pid>/stat. The name between
// the parentheses may itself hold blanks and parentheses, so the fields are
// read behind the last ")".
bool readStat(const std::string& folder, char& state, uint32_t& parentPid) {
    std::ifstream in(folder + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return false;
    }
    const size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(line.substr(close + 1));
    return static_cast<bool>(fields >> state >> parentPid);
}

std::optional<uid_t> realUserOf(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            uid_t real = 0;
            if (fields >> real) {
                return real;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<ProcessEntry> processList() {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) {
        throw InternalError();
    }
    std::vector<ProcessEntry> list;
    while (const dirent* entry = ::readdir(proc.get())) {
        const auto pid = pidOf(entry->d_name);
        if (!pid) {
            continue;
        }
        const std::string folder = std::string("/proc/") + entry->d_name;
        ProcessEntry process;
        process.pid = *pid;
        char state = 0;
        // A process that ends while it is being read is simply not listed.
        if (!readStat(folder, state, process.parentPid) || state == 'Z' || state == 'X') {
            continue;
        }
        std::ifstream comm(folder + "/comm");
        if (!std::getline(comm, process.name)) {
            continue;
        }
        list.push_back(std::move(process));
    }
    return list;
}

std::string processName(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::string processCommandLine(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

std::string processWorkingFolder(uint32_t pid) {
    std::error_code error;
    const auto folder =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error);
    return error ? std::string() : folder.string();
}

std::string processExecutable(uint32_t pid) {
    constexpr std::string_view kReplaced = " (deleted)";
    std::error_code error;
    std::string file =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    if (error) {
        return {};
    }
    if (file.size() > kReplaced.size() &&
        file.compare(file.size() - kReplaced.size(), kReplaced.size(), kReplaced) == 0) {
        file.resize(file.size() - kReplaced.size());
    }
    return file;
}

namespace {

bool isFile(const std::string& candidate, const std::filesystem::path& wanted) {
    if (candidate.empty()) {
        return false;
    }
    std::error_code error;
    const auto canonical = std::filesystem::weakly_canonical(candidate, error);
    return !error && canonical == wanted;
}

// The program file itself, or the script an interpreter runs (its first
// argument after the interpreter's own name).
bool runsFile(uint32_t pid, const std::filesystem::path& wanted) {
    if (isFile(processExecutable(pid), wanted)) {
        return true;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string interpreter;
    std::string script;
    return std::getline(in, interpreter, '\0') && std::getline(in, script, '\0') &&
           isFile(script, wanted);
}

}  // namespace

std::vector<uint32_t> processesRunning(const std::string& path) {
    std::error_code error;
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(path, error);
    if (error) {
        return {};
    }
    const std::string name = wanted.filename().string().substr(0, kCommandNameLength);
    const auto self = static_cast<uint32_t>(::getpid());
    std::vector<uint32_t> found;
    for (const ProcessEntry& process : processList()) {
        // The name weeds out the many other processes before their links are
        // read.
        if (process.pid == self || process.name != name || !isProcessOfCurrentUser(process.pid)) {
            continue;
        }
        if (runsFile(process.pid, wanted)) {
            found.push_back(process.pid);
        }
    }
    return found;
}

bool isProcessOfCurrentUser(uint32_t pid) {
    const auto owner = realUserOf(pid);
    return owner && *owner == ::getuid();
}

bool isProcessRunning(const std::string& name, bool currentUserOnly, uint32_t pid) {
    for (const ProcessEntry& process : processList()) {
        if (process.name != name || (pid != 0 && process.pid != pid)) {
            continue;
        }
        if (!currentUserOnly || isProcessOfCurrentUser(process.pid)) {
            return true;
        }
    }
    return false;
}

void killProcesses(const std::string& name, const ProcessChoice& chosen) {
    try {
        const pid_t self = ::getpid();
        for (const ProcessEntry& process : processList()) {
            if (process.name == name && static_cast<pid_t>(process.pid) != self &&
                isProcessOfCurrentUser(process.pid) && (!chosen || chosen(process))) {
                ::kill(static_cast<pid_t>(process.pid), SIGKILL);
            }
        }
    } catch (const std::exception&) {
        // Nothing can be ended without the list; the caller's wait tells.
    }
}

}  // namespace detector
