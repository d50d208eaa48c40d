#include "common/error_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/code_pages.h"
#include "common/host_settings.h"
#include "common/request_limits.h"
#include "common/text_utils.h"
#include "platform/files/own_folder.h"
#include "platform/files/unique_fd.h"

std::string errorLogLine(const std::string& timeStamp, std::string_view text) {
    // Texts may carry what a page sent: one bounded line, nothing a
    // terminal would act on.
    return timeStamp + " [notice]: " + utils::printableText(text, limits::kMaxLogTextBytes) + '\n';
}

void writeErrorLog(std::string_view text) noexcept {
    try {
        const std::string path = getHostFolder() + "/logs/error.log";
        // A link in place of "logs" or of the log is no way for our lines
        // into a file elsewhere.
        UniqueFd fd(platform::openInOwnFolder(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600));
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
