#pragma once

// Makes sure a PC/SC daemon with the vpcd reader driver is running for the
// card tests of this process.
//
// pcscd 1.9.9 always listens on /run/pcscd/pcscd.comm and refuses to start
// while that file exists, and vpcd always listens on the same ports, so all
// card tests share one daemon and run one at a time: CTest RESOURCE_LOCK pcscd
// within one ctest run, and a machine-wide file lock held for the life of the
// service (and of the daemon it starts) across runs and build trees. When no daemon answers, the
// service removes a stale socket file, writes a reader configuration of its own (one vpcd reader
// per friendly name, two slots each, each with its own copy of the driver), starts `pcscd
// --foreground --config <that folder>` and waits until the readers are listed. It stops only a
// daemon it started itself: at process exit, or when the process dies (the daemon gets SIGTERM with
// its parent).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/file_lock.h"

namespace cards {

inline constexpr const char* kDefaultReaderName = "Virtual PCD";

// One vpcd reader: its PC/SC name starts with the friendly name; its first
// slot listens on port, the second on port + 1.
struct VirtualReader {
    std::string friendlyName;
    uint16_t port;
};

class PcscdService {
public:
    // The daemon of this process, started on first use. The readers are
    // those of the first call (default: "Virtual PCD").
    static PcscdService& instance(const std::vector<std::string>& friendlyNames = {
                                      kDefaultReaderName});

    PcscdService(const PcscdService&) = delete;
    PcscdService& operator=(const PcscdService&) = delete;
    ~PcscdService();

    // The PC/SC name of the vpcd slot that listens on port. Throws
    // std::runtime_error when the daemon lists no such reader.
    std::string readerName(uint16_t port) const;
    const std::vector<VirtualReader>& readers() const { return readers_; }
    // The port of the first reader's first slot.
    uint16_t firstPort() const { return readers_.front().port; }
    bool startedHere() const { return pid_ > 0; }
    // Stops the daemon started here and starts a fresh one with the same
    // readers, as an upgrade or a crash and its restart would; whileStopped
    // runs in between. False when the daemon was not started here.
    bool restart(const std::function<void()>& whileStopped = {});
    // Where the daemon started here writes its log (empty otherwise).
    std::string logPath() const;

    // Waits until the reader shows a card (present) or none. False on
    // timeout.
    static bool waitForCard(const std::string& reader, bool present,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The reader names the daemon lists now (empty when it does not answer).
    static std::vector<std::string> listReaders();
    static bool daemonAnswers();

private:
    explicit PcscdService(const std::vector<std::string>& friendlyNames);
    void start();
    void stop();
    void waitForReaders(std::chrono::milliseconds timeout) const;
    std::string findReader(const VirtualReader& reader, int slot) const;

    // Taken first and given up last: the daemon, its socket and the vpcd
    // ports belong to this process in between.
    ::ExclusiveFileLock machineLock_;
    std::vector<VirtualReader> readers_;
    std::string folder_;  // configuration and log of a daemon started here
    pid_t pid_ = -1;
};

}  // namespace cards
