#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

// The reading of request bodies on the event loop, shared by server
// (serverOf). nginx's one event loop reads every body; left to itself it
// reads each connection as far as its client has sent, so a crowd of servers
// sending large bodies makes every other request wait a whole pass over all
// of them, its handshake and headers included. Here a large body is read in
// shares: each round, every server with a body waiting gets one share for
// the next of its bodies, so a server's bodies go at its share of the loop
// while others wait, and a round costs the loop one share per server. A
// small body is read as it comes, never behind a large one of another
// server.
//
// One thread only (the event loop); no locks.
class BodyTurns {
public:
    using ReaderId = uint64_t;
    // Wakes the owner of a reader whose share came: its connection reads on.
    using Wake = std::function<void(void* owner)>;

    // A round's share of a body, and the bodies read as they come.
    static constexpr size_t kShare = 256 * 1024;
    static constexpr size_t kSmallBody = 64 * 1024;

    explicit BodyTurns(size_t share = kShare, size_t smallBody = kSmallBody)
        : share_(share), smallBody_(smallBody) {}

    // A body begins to be read: of length bytes (nothing when it comes in
    // chunks of unknown size), for server, woken through owner. A small body
    // needs no turns: 0.
    ReaderId open(std::string server, std::optional<uint64_t> length, void* owner);

    // The bytes the reader may read now: 0 until its share comes.
    size_t allowance(ReaderId reader) const;
    // It read bytes of its allowance.
    void took(ReaderId reader, size_t bytes);
    // It has used its allowance and its client has sent more: it waits for
    // its server's next share. Said again while it waits, nothing changes.
    void wait(ReaderId reader);

    // One round: every server with a body waiting gives its longest-waiting
    // body one share, and that body's owner is woken. True when bodies
    // still wait (of a server with several waiting), for the next round.
    bool nextRound(const Wake& wake);
    bool anyWaiting() const { return !order_.empty(); }

    // The body is read, or its request ended: the reader goes.
    void close(ReaderId reader);

private:
    struct Reader {
        std::string server;
        void* owner = nullptr;
        size_t allowance = 0;
        bool waiting = false;
    };

    const size_t share_;
    const size_t smallBody_;
    ReaderId nextId_ = 1;
    std::unordered_map<ReaderId, Reader> readers_;
    // The waiting bodies of each server, in the order they came to wait,
    // and the servers with any, in the order of their next share.
    std::map<std::string, std::deque<ReaderId>> waitingOf_;
    std::deque<std::string> order_;
};
