#include "host/dispatcher/body_turns.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/site.h"
#include "host/dispatcher/quolt_dispatch.h"
#include "host/dispatcher/work_costs_calibration.h"

BodyTurns::BodyTurns(size_t chunk, size_t atOnce, size_t smallBody)
    : chunk_(std::max<size_t>(chunk, 1)),
      atOnce_(std::max<size_t>(atOnce, 1)),
      smallBody_(smallBody) {}

double BodyTurns::average() const {
    return servers_.empty() ? 0 : readSum_ / static_cast<double>(servers_.size());
}

double BodyTurns::keptLag(const std::string& server) const {
    const auto found = kept_.find(server);
    if (found == kept_.end()) {
        return 0;
    }
    const double since = readInAll_ - found->second.readInAllThen;
    const double halfLife = kLagHalfLifeChunks * static_cast<double>(chunk_);
    // Lapsed: what is left of a lag after many half-lives is nothing.
    return since > kLapseHalfLives * halfLife ? 0
                                              : found->second.lag * std::exp2(-since / halfLife);
}

void BodyTurns::keep(const std::string& server, double lag) {
    const double then = readInAll_;
    const double lapse = kLapseHalfLives * kLagHalfLifeChunks * static_cast<double>(chunk_);
    while (!keptOrder_.empty() &&
           (keptOrder_.size() >= kMostKept || then - keptOrder_.front().second > lapse)) {
        const auto found = kept_.find(keptOrder_.front().first);
        if (found != kept_.end() && found->second.readInAllThen == keptOrder_.front().second) {
            kept_.erase(found);
        }
        keptOrder_.pop_front();
    }
    if (lag == 0) {
        kept_.erase(server);
        return;
    }
    kept_[server] = Kept{lag, then};
    keptOrder_.emplace_back(server, then);
}

double BodyTurns::lagOf(const std::string& server) const {
    const auto found = servers_.find(server);
    return found != servers_.end() ? average() - found->second.read : keptLag(server);
}

size_t BodyTurns::chunkOf(const Reader& reader) const {
    if (reader.left && *reader.left < chunk_) {
        return std::max<size_t>(static_cast<size_t>(*reader.left), 1);
    }
    return chunk_;
}

BodyTurns::ReaderId BodyTurns::open(std::string server, std::optional<uint64_t> length,
                                    void* owner) {
    if (length && *length <= smallBody_) {
        return 0;
    }
    const ReaderId id = nextId_++;
    const auto reader = readers_.emplace(id, Reader{server, owner, length, 0, false}).first;
    try {
        auto found = servers_.find(server);
        if (found == servers_.end()) {
            // It joins at the average of those reading, less the lag it left
            // with (kept, and decayed since), weighed so that the average it
            // moves leaves it that lag.
            const double mostLag = kMostLagChunks * static_cast<double>(chunk_);
            const auto others = static_cast<double>(servers_.size());
            const double lag = others == 0 ? 0 : std::clamp(keptLag(server), -mostLag, mostLag);
            const double read = average() - (others == 0 ? 0 : lag * (others + 1) / others);
            found = servers_.emplace(server, Server{read, 0, joins_++, {}}).first;
            readSum_ += read;
            kept_.erase(server);
        }
        ++found->second.open;
    } catch (...) {
        readers_.erase(reader);
        throw;
    }
    return id;
}

size_t BodyTurns::allowance(ReaderId reader) const {
    const auto found = readers_.find(reader);
    return found == readers_.end() ? 0 : found->second.allowance;
}

void BodyTurns::took(ReaderId reader, size_t bytes) {
    const auto found = readers_.find(reader);
    if (found == readers_.end()) {
        return;
    }
    Reader& taker = found->second;
    taker.allowance -= std::min(bytes, taker.allowance);
    if (taker.left) {
        *taker.left -= std::min<uint64_t>(bytes, *taker.left);
    }
    const auto read = static_cast<double>(bytes);
    servers_.at(taker.server).read += read;
    readSum_ += read;
    readInAll_ += read;
}

void BodyTurns::wait(ReaderId reader) {
    const auto found = readers_.find(reader);
    if (found == readers_.end() || found->second.waiting) {
        return;
    }
    servers_.at(found->second.server).waiting.push_back(reader);
    found->second.waiting = true;
    ++waiting_;
}

bool BodyTurns::nextRound(const Wake& wake) {
    for (const ReaderId id : granted_) {
        const auto found = readers_.find(id);
        if (found != readers_.end()) {
            found->second.allowance = 0;
        }
    }
    granted_.clear();
    // A server whose client sent slowly is owed at most its most lag: a
    // sender may not bank the loop's time it did not use.
    // Raising one raises the average too: a few passes come close enough.
    const double mostLag = kMostLagChunks * static_cast<double>(chunk_);
    for (int pass = 0; pass < 16; ++pass) {
        const double floor = average() - mostLag;
        bool raised = false;
        for (auto& [name, server] : servers_) {
            if (server.read < floor - 1) {
                readSum_ += floor - server.read;
                server.read = floor;
                raised = true;
            }
        }
        if (!raised) {
            break;
        }
    }
    const double fair = average();
    // Room for the whole round first: once one is given its chunk, nothing
    // may fail before its owner is woken.
    std::vector<Server*> served;
    std::vector<void*> woken;
    served.reserve(atOnce_);
    woken.reserve(atOnce_);
    granted_.reserve(atOnce_);
    while (woken.size() < atOnce_) {
        // Of the servers with a body waiting and none served this round: the
        // eligible one with the earliest deadline, or, when none is eligible
        // (those behind their share still read what they were given), the
        // one with the earliest deadline, so the loop never idles while
        // bodies wait.
        Server* next = nullptr;
        bool nextEligible = false;
        double nextDeadline = 0;
        for (auto& [name, server] : servers_) {
            if (server.waiting.empty() || std::ranges::find(served, &server) != served.end()) {
                continue;
            }
            const bool eligible = server.read <= fair;
            const double deadline =
                server.read + static_cast<double>(chunkOf(readers_.at(server.waiting.front())));
            const bool before = next == nullptr || (eligible && !nextEligible) ||
                                (eligible == nextEligible &&
                                 (deadline < nextDeadline ||
                                  (deadline == nextDeadline && server.joined < next->joined)));
            if (before) {
                next = &server;
                nextEligible = eligible;
                nextDeadline = deadline;
            }
        }
        if (next == nullptr) {
            break;
        }
        served.push_back(next);
        const ReaderId id = next->waiting.front();
        Reader& reader = readers_.at(id);
        next->waiting.pop_front();
        --waiting_;
        reader.waiting = false;
        reader.allowance = chunkOf(reader);
        granted_.push_back(id);
        woken.push_back(reader.owner);
    }
    // Woken once the round's accounts are settled: a wake may read at once.
    for (void* owner : woken) {
        wake(owner);
    }
    return anyWaiting();
}

void BodyTurns::close(ReaderId reader) {
    const auto found = readers_.find(reader);
    if (found == readers_.end()) {
        return;
    }
    // Moved, not copied: nothing may fail before the reader is gone, or a
    // later round could wake a connection that has ended.
    const std::string server = std::move(found->second.server);
    auto& entry = servers_.at(server);
    if (found->second.waiting) {
        std::erase(entry.waiting, reader);
        --waiting_;
    }
    readers_.erase(found);
    if (--entry.open > 0) {
        return;
    }
    // Its last body: its lag is kept while it is idle, so that a body sent
    // right after starts where this one left.
    const double mostLag = kMostLagChunks * static_cast<double>(chunk_);
    const double lag = std::clamp(average() - entry.read, -mostLag, mostLag);
    readSum_ -= entry.read;
    servers_.erase(server);
    if (servers_.empty()) {
        readSum_ = 0;
    }
    keep(server, lag);
}

namespace {

// Chunks of what the loop reads in a chunk's time on this machine.
BodyTurns& hostBodyTurns() {
    static BodyTurns turns(WorkCostsCalibration::host().chunkBytes(),
                           WorkCostsCalibration::host().chunksAtOnce);
    return turns;
}

}  // namespace

extern "C" {

uint64_t quolt_body_reader_open(quolt_text_t origin, int64_t content_length, void* owner) {
    try {
        const std::optional<uint64_t> length =
            content_length < 0 ? std::nullopt
                               : std::optional<uint64_t>(static_cast<uint64_t>(content_length));
        return hostBodyTurns().open(
            serverOf(std::string_view(origin.data, origin.data != nullptr ? origin.len : 0)),
            length, owner);
    } catch (...) {
        // Out of memory: the body is read as it comes, as before turns.
        return 0;
    }
}

size_t quolt_body_reader_allowance(uint64_t reader) {
    return hostBodyTurns().allowance(reader);
}

void quolt_body_reader_took(uint64_t reader, size_t bytes) {
    hostBodyTurns().took(reader, bytes);
}

void quolt_body_reader_wait(uint64_t reader) {
    try {
        hostBodyTurns().wait(reader);
    } catch (...) {
        // Without memory for its place it is never woken, and its request
        // ends as a body the client stopped sending.
    }
}

int quolt_body_turns_next(void (*wake)(void* owner)) {
    try {
        return hostBodyTurns().nextRound([wake](void* owner) { wake(owner); }) ? 1 : 0;
    } catch (...) {
        return 1;
    }
}

void quolt_body_reader_close(uint64_t reader) {
    try {
        hostBodyTurns().close(reader);
    } catch (...) {
        // Without memory to keep its server's lag: the body is gone all the
        // same, and its server comes back with none.
    }
}
}
