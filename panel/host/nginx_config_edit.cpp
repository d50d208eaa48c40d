/*
 * Reads and rewrites two values of the host's configuration file, the error-log level and the
 * listen port, and picks a free port for a start. A NginxConfig object splits one read of the file
 * around the level, and setLogLevel joins the pieces again with another word between them.
 * PortAutoselection::runOnce chains folderPort, findFreePort and saveListenPort under its mutex.
 * Both edits hand over the whole new text with the same mode instead of patching bytes in place.
 */
#include "panel/host/nginx_config_edit.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

#include "common/error_log.h"
#include "common/filesys.h"
#include "common/listen_port.h"
#include "common/message_catalog.h"
#include "common/runtime_errors.h"
#include "panel/host/host_files.h"
#include "panel/net/host_switches.h"
#include "panel/widgets/panel_constants.h"

namespace {

// Tries after the first one: with the 500 ms pause, an unreadable file holds the calling thread
// for about 1.5 s.
constexpr int kConfigRetries = 3;
constexpr std::chrono::milliseconds kConfigRetryPause{500};
// The configuration names the TLS key: its user's alone. It is written as a
// new file in the host's own "conf", never through a link there.
constexpr uint32_t kConfigMode = 0600;

std::atomic<uint8_t> selectedLevel{0};

std::string configPath() {
    return hostPath(std::string(panel::kConfigFolderName) + "/" +
                    std::string(panel::kConfigFileName));
}

}  // namespace

NginxConfig::NginxConfig() : NginxConfig(configPath(), kConfigRetryPause) {}

NginxConfig::NginxConfig(std::string path, std::chrono::milliseconds retryPause)
    : path_(std::move(path)) {
    load(kConfigRetries, retryPause);
}

// A file that can be read but holds no level is a result, not a failure, and is not tried again.
void NginxConfig::load(int retries, std::chrono::milliseconds pause) {
    try {
        const Bytes data = filesys::readFile(path_);
        text_.assign(data.begin(), data.end());
        split();
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
        if (retries > 0) {
            std::this_thread::sleep_for(pause);
            load(retries - 1, pause);
        } else {
            level_.reset();
        }
    }
}

// Cuts the text at two blanks and a semicolon. In "error_log logs/error.log notice;" the directive
// starts at 0, the blanks are at 9 and 24 and the semicolon at 31, so the level is the 31 - 24 - 1
// = 6 characters from 25. An early return leaves level_ empty, which setLogLevel refuses.
void NginxConfig::split() {
    level_.reset();
    const size_t directive = text_.find("error_log");
    if (directive == std::string::npos) {
        return;
    }
    const size_t firstBlank = text_.find(' ', directive + 9);
    if (firstBlank == std::string::npos) {
        return;
    }
    const size_t secondBlank = text_.find(' ', firstBlank + 1);
    if (secondBlank == std::string::npos) {
        return;
    }
    const size_t end = text_.find(';', secondBlank + 1);
    if (end == std::string::npos) {
        return;
    }
    // head_ + *level_ + tail_ gives text_ again, so putting in another level changes no other
    // byte.
    head_ = text_.substr(0, secondBlank + 1);
    tail_ = text_.substr(end);
    level_ = text_.substr(secondBlank + 1, end - secondBlank - 1);
}

// Works on the text read at construction and leaves the object as it was: logLevel() still gives
// the old level after a write, so a later change needs a new object.
NginxConfig::Result NginxConfig::setLogLevel(uint8_t index) const {
    if (index >= panel::logLevelNames.size() || !level_) {
        return kRefused;
    }
    const std::string_view wanted = panel::logLevelNames[index];
    if (*level_ == wanted) {
        return kUnchanged;
    }
    const std::string text = head_ + std::string(wanted) + tail_;
    try {
        filesys::replaceInOwnFolder(
            path_, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
            kConfigMode);
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
        return kRefused;
    }
    return kWritten;
}

void setSelectedLogLevel(uint8_t index) {
    selectedLevel.store(index);
}

uint8_t selectedLogLevel() {
    return selectedLevel.load();
}

std::string findFreePort(const std::vector<detector::TcpConnection>& connections, int from) {
    constexpr int kPorts = kLastListenPort - kFirstListenPort + 1;
    if (from < kFirstListenPort || from > kLastListenPort) {
        from = kFirstListenPort;
    }
    for (int step = 0; step < kPorts; ++step) {
        // With 101 ports, from = 1211 gives 1111 + 100 % 101 = 1211 at step 0 and 1111 + 101 % 101
        // = 1111 at step 1: the search wraps round and looks at a port once.
        const int port = kFirstListenPort + (from - kFirstListenPort + step) % kPorts;
        bool inUse = false;
        for (const detector::TcpConnection& row : connections) {
            // A closing socket leaves the port to a new listener; any other
            // row on it, in whatever order the table lists it, holds the port.
            if (row.localPort == static_cast<uint32_t>(port) && row.stateName != "TIME-WAIT" &&
                row.stateName != "FIN-WAIT-2") {
                inUse = true;
                break;
            }
        }
        if (!inUse) {
            return std::to_string(port);
        }
    }
    throw std::runtime_error(libraryMessages.formatText("QS-010013",
                                                        std::to_string(kFirstListenPort).c_str(),
                                                        std::to_string(kLastListenPort).c_str()));
}

void saveListenPort(const std::string& port, const std::string& configPath) {
    const int value = rt::stoi(port);
    // Checked before the file is read, so a refused port leaves the file untouched.
    if (value < kFirstListenPort || value > kLastListenPort) {
        throw std::out_of_range("Port out of range");
    }
    const Bytes config = filesys::readFile(configPath);
    const Bytes changed = writeListenPort(config, std::to_string(value));
    filesys::replaceInOwnFolder(configPath, changed, kConfigMode);
}

PortAutoselection::PortAutoselection(Snapshot snapshot) : snapshot_(std::move(snapshot)) {}

// May return a port outside the panel's range, such as 5043; findFreePort then counts from 1111.
int PortAutoselection::folderPort() {
    try {
        const Bytes config = filesys::readFile(configPath());
        return rt::stoi(readListenPort(
            std::string_view(reinterpret_cast<const char*>(config.data()), config.size())));
    } catch (const std::exception&) {
        return kFirstListenPort;
    }
}

void PortAutoselection::runOnce() {
    // Held to the end, so a second caller waits and then finds done_ set or makes its own try.
    std::lock_guard<std::mutex> guard(mutex_);
    if (done_.load()) {
        return;
    }
    try {
        // Being readable is what counts; the content is dropped.
        filesys::readFile(hostPath(std::string(panel::kOldPidFileName)));
        done_.store(true);
        return;
    } catch (const std::exception&) {
        // No update hands over: the port may be chosen.
    }
    if (!isPortAutoselectEnabled()) {
        writeErrorLog("port not set");
        return;
    }
    try {
        const std::string port = findFreePort(snapshot_(), folderPort());
        saveListenPort(port, configPath());
        done_.store(true);
        writeErrorLog("auto selected port: " + port);
    } catch (const std::exception& error) {
        // The failure stays here: the start that called goes on with the port the file already
        // has.
        writeErrorLog(error.what());
    } catch (...) {
        writeErrorLog("auto select port failed");
    }
}
