#include "host/dispatcher/work_costs_calibration.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/error_log.h"
#include "common/host_settings.h"
#include "host/dispatcher/document_text.h"
#include "pki/crypto/gost3411.h"
#include "platform/files/unique_fd.h"

namespace {

// The bytes a second of work over bytes, the median of the runs.
double medianSpeed(size_t bytes, const std::function<void()>& work) {
    std::array<double, WorkCostsCalibration::kRuns> speeds{};
    for (double& speed : speeds) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        speed = took.count() > 0 ? static_cast<double>(bytes) / took.count()
                                 : WorkCostsCalibration::kFastest;
    }
    std::sort(speeds.begin(), speeds.end());
    return std::clamp(speeds[speeds.size() / 2], WorkCostsCalibration::kSlowest,
                      WorkCostsCalibration::kFastest);
}

double laneSpeed() {
    const Bytes document(WorkCostsCalibration::kRunBytes, 0x5a);
    const icrypto::Gost28147 cipher(icrypto::kGost3411CryptoProSboxSet);
    return medianSpeed(document.size(), [&] {
        icrypto::Gost3411 hash(cipher, Bytes(icrypto::kGost3411DigestSize, 0));
        hash.update(document.data(), document.size());
        (void)hash.final(false);
    });
}

// A file nobody can open in folder, for the writes nginx makes of a body to
// its temporary file; none (the writes left out) when there is no room.
UniqueFd unnamedFile(const std::string& folder) {
    std::error_code error;
    const std::filesystem::path place = folder.empty() ? std::filesystem::temp_directory_path(error)
                                                       : std::filesystem::path(folder);
    if (error) {
        return UniqueFd();
    }
    return UniqueFd(::open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

// Both ends of a loopback TCP connection, as a page's body comes to the
// host; none when the system gives none.
struct Loopback {
    UniqueFd sender;
    UniqueFd receiver;
};
std::optional<Loopback> loopback() {
    const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* const named = reinterpret_cast<sockaddr*>(&address);
    if (!listener.valid() || ::bind(listener.get(), named, sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 || ::getsockname(listener.get(), named, &length) != 0) {
        return std::nullopt;
    }
    Loopback ends{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), UniqueFd()};
    if (!ends.sender.valid() || ::connect(ends.sender.get(), named, sizeof address) != 0) {
        return std::nullopt;
    }
    ends.receiver = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!ends.receiver.valid()) {
        return std::nullopt;
    }
    return ends;
}

// Reads size bytes of the connection into piece-sized reads; false when it
// ended first.
bool receive(int descriptor, char* into, size_t size) {
    for (size_t got = 0; got < size;) {
        const ssize_t n = ::read(descriptor, into + got, size - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// As nginx reads a body: a piece of its read buffer at a time, received
// from a loopback connection (copied out of the socket's buffer), looked at
// (decoded as a document's hex, the costliest look), written to fresh pages
// of the body's file, and the file's pages given back as it closes.
double loopSpeed(const std::string& folder) {
    constexpr size_t kPiece = 16 * 1024;
    const size_t text = WorkCostsCalibration::kRunBytes;
    std::vector<char> sent(text);
    for (size_t at = 0; at < text; ++at) {
        sent[at] = "0123456789abcdef"[at % 16];
    }
    std::vector<char> piece(kPiece);
    const UniqueFd file = unnamedFile(folder);
    std::optional<Loopback> ends = loopback();
    std::jthread sender;
    if (ends) {
        sender = std::jthread([&sent, descriptor = ends->sender.get()] {
            for (int run = 0; run < WorkCostsCalibration::kRuns; ++run) {
                for (size_t at = 0; at < sent.size();) {
                    const ssize_t n =
                        ::send(descriptor, sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
                    if (n <= 0) {
                        return;
                    }
                    at += static_cast<size_t>(n);
                }
            }
        });
    }
    bool received = ends.has_value();
    const double speed = medianSpeed(text, [&] {
        HexDigitAppender decoded(text / 2);
        for (size_t at = 0; at < text; at += kPiece) {
            const size_t size = std::min(kPiece, text - at);
            if (received) {
                received = receive(ends->receiver.get(), piece.data(), size);
            }
            if (!received) {
                std::memcpy(piece.data(), sent.data() + at, size);
            }
            (void)decoded.append(piece.data(), piece.data() + size);
            if (file.valid()) {
                const ssize_t written =
                    ::pwrite(file.get(), piece.data(), size, static_cast<off_t>(at));
                (void)written;
            }
        }
        if (file.valid()) {
            (void)::ftruncate(file.get(), 0);
        }
    });
    if (ends) {
        // The sender has ended once its last run was read; one a failed
        // read left sending is reset by the close, with data unread.
        (void)ends->receiver.close();
    }
    return speed;
}

}  // namespace

WorkCosts WorkCostsCalibration::measure(const WorkCosts& bounds, const std::string& bodyFolder) {
    WorkCosts costs = bounds;
    costs.laneBytesPerSecond = laneSpeed();
    costs.loopBytesPerSecond = loopSpeed(bodyFolder);
    return costs;
}

const WorkCosts& WorkCostsCalibration::host() {
    static const WorkCosts measured = [] {
        // Where nginx writes the bodies it keeps on disk.
        const WorkCosts costs = measure(WorkCosts{}, getHostFolder() + "/tmp");
        writeErrorLog(describe(costs));
        return costs;
    }();
    return measured;
}

std::string WorkCostsCalibration::describe(const WorkCosts& costs) {
    constexpr double kMiB = 1024.0 * 1024;
    constexpr double kMs = WorkCosts::kMillisecond;
    std::array<char, 320> line{};
    (void)std::snprintf(line.data(), line.size(),
                        "work costs: the lane hashes %.1f MiB/s, a slice of %.2f MiB in %.1f ms; "
                        "the event loop reads %.1f MiB/s, a body's chunk of %.2f MiB in %.1f ms, "
                        "%zu chunks a pass",
                        costs.laneBytesPerSecond / kMiB,
                        static_cast<double>(costs.sliceBytes()) / kMiB,
                        static_cast<double>(costs.sliceTime) / kMs, costs.loopBytesPerSecond / kMiB,
                        static_cast<double>(costs.chunkBytes()) / kMiB,
                        static_cast<double>(costs.chunkTime) / kMs, costs.chunksAtOnce);
    return line.data();
}
