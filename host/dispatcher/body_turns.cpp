#include "host/dispatcher/body_turns.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/site.h"
#include "host/dispatcher/quolt_dispatch.h"

BodyTurns::ReaderId BodyTurns::open(std::string server, std::optional<uint64_t> length,
                                    void* owner) {
    if (length && *length <= smallBody_) {
        return 0;
    }
    const ReaderId id = nextId_++;
    readers_.emplace(id, Reader{std::move(server), owner, 0, false});
    return id;
}

size_t BodyTurns::allowance(ReaderId reader) const {
    const auto found = readers_.find(reader);
    return found == readers_.end() ? 0 : found->second.allowance;
}

void BodyTurns::took(ReaderId reader, size_t bytes) {
    const auto found = readers_.find(reader);
    if (found != readers_.end()) {
        found->second.allowance -= std::min(bytes, found->second.allowance);
    }
}

void BodyTurns::wait(ReaderId reader) {
    const auto found = readers_.find(reader);
    if (found == readers_.end() || found->second.waiting) {
        return;
    }
    found->second.waiting = true;
    auto& waiting = waitingOf_[found->second.server];
    if (waiting.empty()) {
        // A server that had nothing waiting joins behind those that do: it
        // starts at the next round, never ahead of a round under way.
        order_.push_back(found->second.server);
    }
    waiting.push_back(reader);
}

bool BodyTurns::nextRound(const Wake& wake) {
    std::vector<void*> woken;
    for (size_t turns = order_.size(); turns > 0; --turns) {
        std::string server = std::move(order_.front());
        order_.pop_front();
        auto waiting = waitingOf_.find(server);
        Reader& reader = readers_.at(waiting->second.front());
        waiting->second.pop_front();
        reader.waiting = false;
        reader.allowance += share_;
        woken.push_back(reader.owner);
        if (waiting->second.empty()) {
            waitingOf_.erase(waiting);
        } else {
            order_.push_back(std::move(server));
        }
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
    if (found->second.waiting) {
        const std::string& server = found->second.server;
        auto waiting = waitingOf_.find(server);
        std::erase(waiting->second, reader);
        if (waiting->second.empty()) {
            waitingOf_.erase(waiting);
            std::erase(order_, server);
        }
    }
    readers_.erase(found);
}

namespace {

BodyTurns& hostBodyTurns() {
    static BodyTurns turns;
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
    hostBodyTurns().close(reader);
}
}
