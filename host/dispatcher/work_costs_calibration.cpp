#include "host/dispatcher/work_costs_calibration.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/error_log.h"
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

// A file nobody can open, for the writes nginx makes of a body to its
// temporary file; none (the writes left out) when the system has no room.
UniqueFd unnamedFile() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) {
        return UniqueFd();
    }
    return UniqueFd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

// As nginx reads a body: a piece of its read buffer at a time, copied out of
// the socket's buffer, looked at (decoded as a document's hex, the costliest
// look) and written to the body's file.
double loopSpeed() {
    constexpr size_t kPiece = 16 * 1024;
    const size_t text = WorkCostsCalibration::kRunBytes;
    std::vector<char> sent(text);
    for (size_t at = 0; at < text; ++at) {
        sent[at] = "0123456789abcdef"[at % 16];
    }
    std::vector<char> piece(kPiece);
    const UniqueFd file = unnamedFile();
    return medianSpeed(text, [&] {
        HexDigitAppender decoded(text / 2);
        for (size_t at = 0; at < text; at += kPiece) {
            const size_t size = std::min(kPiece, text - at);
            std::memcpy(piece.data(), sent.data() + at, size);
            (void)decoded.append(piece.data(), piece.data() + size);
            if (file.valid()) {
                const ssize_t written = ::pwrite(file.get(), piece.data(), size, at);
                (void)written;
            }
        }
    });
}

}  // namespace

WorkCosts WorkCostsCalibration::measure(const WorkCosts& bounds) {
    WorkCosts costs = bounds;
    costs.laneBytesPerSecond = laneSpeed();
    costs.loopBytesPerSecond = loopSpeed();
    return costs;
}

const WorkCosts& WorkCostsCalibration::host() {
    static const WorkCosts measured = [] {
        const WorkCosts costs = measure();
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
