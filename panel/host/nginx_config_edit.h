#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/tcp_connections.h"

// The control panel's edits of the host's "conf/nginx.conf": the error-log
// level and the listen port. Everything else in the file stays byte for byte
// as shipped, or the host refuses to start.

// The host folder's configuration file as one read of it.
class NginxConfig {
public:
    // Reads "conf/nginx.conf" under the host folder, trying four times 500 ms
    // apart (the host may be rewriting it); each failure is logged.
    NginxConfig();
    // The same for a given file, with a given pause between tries (tests).
    NginxConfig(std::string path, std::chrono::milliseconds retryPause);

    // The level of the first "error_log <file> <level>;"; none when the file
    // could not be read or holds no such directive.
    const std::optional<std::string>& logLevel() const { return level_; }

    enum Result : uint8_t { kWritten = 0, kUnchanged = 1, kRefused = 2 };
    // Writes the level of the selected index ("error", "info", "debug") in
    // place of the current one. Refused for an index above 2, a file without
    // a level, or a failed write (logged).
    Result setLogLevel(uint8_t index) const;

private:
    void load(int retries, std::chrono::milliseconds pause);
    void split();

    std::string path_;
    std::string text_;
    std::string head_;
    std::string tail_;
    std::optional<std::string> level_;
};

// The log level the user picked in the panel (0 "error", 1 "info",
// 2 "debug"); 0 until set.
void setSelectedLogLevel(uint8_t index);
uint8_t selectedLogLevel();

// The panel keeps the host's port within these, as four-digit texts.
inline constexpr int kFirstListenPort = 1111;
inline constexpr int kLastListenPort = 1211;

// The first port of 1111–1211, counted from `from` and on from 1111 after
// 1211, that no socket of the snapshot uses; a port whose every socket is in
// TIME-WAIT or FIN-WAIT-2 (closing, no listener) is free as well. A `from`
// outside the range counts from 1111. std::runtime_error with the text of
// QS-010013 when none is free.
std::string findFreePort(const std::vector<detector::TcpConnection>& connections,
                         int from = kFirstListenPort);

// Writes port (1111–1211) into the "listen 127.0.0.1:" line of the file:
// std::invalid_argument "invalid stoi argument" or std::out_of_range
// "stoi argument out of range" for a text that is no number,
// std::out_of_range "Port out of range" outside the range, std::runtime_error
// QS-010002 for a file without the listen line, the file errors otherwise.
void saveListenPort(const std::string& port, const std::string& configPath);

// Picks a free port before the host's first start in this panel process,
// keeping the host folder's own port while it is free (whoever chose it, a
// start script included) and moving on from it otherwise:
// skipped for good while an update hands over ("nginx.pid.oldbin"), skipped
// for now when autoselection is off; a failure is logged and the next start
// tries again.
class PortAutoselection {
public:
    using Snapshot = std::function<std::vector<detector::TcpConnection>()>;
    explicit PortAutoselection(Snapshot snapshot = detector::tcpConnections);

    void runOnce();
    bool done() const { return done_.load(); }

private:
    // The port the host folder's configuration names; 1111 when it names
    // none.
    static int folderPort();

    Snapshot snapshot_;
    std::mutex mutex_;
    std::atomic<bool> done_{false};
};
