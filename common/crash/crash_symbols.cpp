#include "common/crash/crash_symbols.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "common/crash/crash_handler.h"
#include "platform/files/own_folder.h"
#include "platform/files/unique_fd.h"
#include "platform/process/program_output.h"

namespace {

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Appends in one write, to the log itself and never through a link at its
// name or at its folder's.
void appendText(const std::filesystem::path& path, const std::string& text) {
    UniqueFd log(platform::openInOwnFolder(path.c_str(), O_WRONLY | O_APPEND, 0));
    if (log.valid()) {
        [[maybe_unused]] const ssize_t written = ::write(log.get(), text.data(), text.size());
    }
}

// The frame lines of one module in log order, resolved together (one
// addr2line run per module); a frame the resolver gave no line reads "??".
std::vector<std::string> resolveFrames(const std::vector<CrashFrame>& frames,
                                       const FrameResolver& resolve) {
    std::vector<std::string> lines(frames.size(), "??");
    std::vector<bool> done(frames.size(), false);
    for (size_t first = 0; first < frames.size(); ++first) {
        if (done[first]) {
            continue;
        }
        std::vector<size_t> same;
        std::vector<std::string> offsets;
        for (size_t i = first; i < frames.size(); ++i) {
            if (!done[i] && frames[i].module == frames[first].module) {
                same.push_back(i);
                offsets.push_back(frames[i].offset);
                done[i] = true;
            }
        }
        const std::vector<std::string> resolved = resolve(frames[first].module, offsets);
        for (size_t k = 0; k < same.size() && k < resolved.size(); ++k) {
            lines[same[k]] = resolved[k];
        }
    }
    return lines;
}

}  // namespace

std::vector<CrashFrame> crashFramesOf(const std::string& logText) {
    std::vector<CrashFrame> frames;
    std::istringstream lines(logText);
    bool inFrames = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == kFramesHeading) {
            inFrames = true;
            continue;
        }
        if (!inFrames) {
            continue;
        }
        const size_t blank = line.find(' ');
        if (line.rfind("0x", 0) != 0 || blank == std::string::npos || blank + 1 >= line.size()) {
            break;
        }
        frames.push_back({line.substr(blank + 1), line.substr(0, blank)});
    }
    return frames;
}

std::vector<std::string> resolveWithAddr2line(const std::string& module,
                                              const std::vector<std::string>& offsets) {
    // -f the function, -C demangled, -p one line per address.
    std::vector<std::string> argv{"addr2line", "-f", "-C", "-p", "-e", module};
    argv.insert(argv.end(), offsets.begin(), offsets.end());
    std::istringstream output(detector::programOutput(argv));
    std::vector<std::string> lines;
    for (std::string line; std::getline(output, line);) {
        lines.push_back(line);
    }
    return lines;
}

void symbolizeCrashLogs(const std::string& logsFolder, const FrameResolver& resolve) {
    // The logs of a folder linked in place of ours are someone else's.
    if (!UniqueFd(platform::openOwnFolder(logsFolder.c_str())).valid()) {
        return;
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(logsFolder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.find("crash") == std::string::npos || entry.path().extension() != ".log") {
            continue;
        }
        try {
            const std::string text = readText(entry.path());
            const std::vector<CrashFrame> frames = crashFramesOf(text);
            if (frames.empty() || text.find(kSourceLinesHeading) != std::string::npos) {
                continue;
            }
            std::string section = std::string(kSourceLinesHeading) + "\n";
            for (const std::string& line : resolveFrames(frames, resolve)) {
                section += line + "\n";
            }
            appendText(entry.path(), section);
        } catch (const std::exception&) {
            // The next start tries again.
        }
    }
}

void symbolizeCrashLogsInBackground(const std::string& logsFolder) {
    std::thread([logsFolder] { symbolizeCrashLogs(logsFolder); }).detach();
}
