#include "common/error_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/host_settings.h"
#include "common/text_utils.h"
#include "common/unique_fd.h"

std::string errorLogLine(const std::string& timeStamp, std::string_view text) {
    std::string line = timeStamp + " [notice]: ";
    line.reserve(line.size() + text.size() + 1);
    for (const char c : text) {
        if (c == '\r') {
            line += "\\r";
        } else if (c == '\n') {
            line += "\\n";
        } else {
            line += c;
        }
    }
    line += '\n';
    return line;
}

void writeErrorLog(std::string_view text) noexcept {
    try {
        const std::string path = getHostFolder() + "/logs/error.log";
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
        if (!fd.valid()) {
            return;
        }
        const std::string line = errorLogLine(utils::currentTimeString("%Y/%m/%d %T"), text);
        // One write: with O_APPEND the line lands whole at the end of the file.
        ssize_t ignored = ::write(fd.get(), line.data(), line.size());
        (void)ignored;
    } catch (...) {
        // Nothing to report to, and the caller is already handling an error.
    }
}

void writeErrorLog(const char* text, size_t length) noexcept {
    writeErrorLog(text != nullptr ? std::string_view(text, length) : std::string_view());
}
