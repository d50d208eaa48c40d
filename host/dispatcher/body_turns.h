#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The reading of request bodies on the event loop, shared by server
// (serverOf). nginx's one event loop reads every body and looks at what it
// read (the document stream's decode, the body's file); left to itself it
// reads each connection as far as its client has sent, so a crowd of servers
// sending large bodies makes every other request wait a whole pass over all
// of them, its handshake and headers included.
//
// Here a large body is read in chunks, each what the loop reads and looks at
// in a bounded time, and a round (one pass of the loop) hands out at most a
// bounded number of chunks: a pass costs the loop at most that many chunks'
// time, however many servers send. Who reads next goes by server, in the
// order of earliest eligible virtual deadline by bytes: a server's body is
// eligible while its server has read no more than its fair share of the
// bytes read (its lag, its share less what it read, is not negative), and of
// those eligible the one whose next chunk would end its share first goes
// first (its deadline: what it has read, and the chunk it needs). A server
// that comes joins at the average of those reading, with no lag, so it waits
// for about one chunk of each server ahead of it, never their whole bodies,
// and however many servers come after it, none goes before its deadline.
// What a server's lag was is kept while it is briefly idle (a crowd's body
// sent right after its last one starts with the debt it left), and decays as
// the loop reads others' bodies. A small body is read as it comes, never
// behind a large one.
//
// One thread only (the event loop); no locks.
class BodyTurns {
public:
    using ReaderId = uint64_t;
    // Wakes the owner of a reader whose chunk came: its connection reads on.
    using Wake = std::function<void(void* owner)>;

    // The bodies read as they come.
    static constexpr size_t kSmallBody = 64 * 1024;

    // chunk: the bytes of one turn; atOnce: the turns a round hands out.
    BodyTurns(size_t chunk, size_t atOnce, size_t smallBody = kSmallBody);

    // A body begins to be read: of length bytes (nothing when it comes in
    // chunks of unknown size), for server, woken through owner. A small body
    // needs no turns: 0.
    ReaderId open(std::string server, std::optional<uint64_t> length, void* owner);

    // The bytes the reader may read now: 0 until its chunk comes, and again
    // from the next round on (what its client had not sent by then waits
    // for another turn), so that what a pass of the loop reads is bounded
    // by the chunks of two rounds, however slowly some clients send.
    size_t allowance(ReaderId reader) const;
    // It read bytes of its allowance; they count against its server's share.
    void took(ReaderId reader, size_t bytes);
    // It has used its allowance and its client has sent more: it waits for
    // its next chunk. Said again while it waits, nothing changes.
    void wait(ReaderId reader);

    // One round: up to atOnce waiting bodies, in the order above, each get
    // one chunk, and their owners are woken. True when bodies still wait,
    // for the next round.
    bool nextRound(const Wake& wake);
    bool anyWaiting() const { return waiting_ > 0; }

    // The body is read, or its request ended: the reader goes.
    void close(ReaderId reader);

    // A server's lag, for tests: its fair share less what it read (negative
    // when it read beyond), as kept while it is idle; 0 for one never seen
    // or whose lag has lapsed.
    double lagOf(const std::string& server) const;

    // How far a lag goes either way, in chunks, and the bytes the loop reads
    // in all over which a kept lag halves, in chunks.
    static constexpr double kMostLagChunks = 1;
    static constexpr double kLagHalfLifeChunks = 64;
    static constexpr double kLapseHalfLives = 16;
    // Idle servers whose lag is kept, at most (the oldest lapse first).
    static constexpr size_t kMostKept = 4096;

private:
    struct Reader {
        std::string server;
        void* owner = nullptr;
        // What is left of its body to read, when its length is known.
        std::optional<uint64_t> left;
        size_t allowance = 0;
        bool waiting = false;
    };
    // A server with bodies open: the bytes it has read on the virtual
    // clock, and its bodies waiting in the order they came to wait.
    struct Server {
        double read = 0;
        size_t open = 0;
        // When it joined: of two with one deadline, the earlier goes first.
        uint64_t joined = 0;
        std::deque<ReaderId> waiting;
    };
    // What a server that went idle had read beyond its share, and the bytes
    // the loop had read in all as it left.
    struct Kept {
        double lag = 0;
        double readInAllThen = 0;
    };

    // The average of the servers reading: the fair share of each.
    double average() const;
    // The server's lag as kept, decayed by what the loop read since.
    double keptLag(const std::string& server) const;
    void keep(const std::string& server, double lag);
    // The bytes of the next chunk the reader needs.
    size_t chunkOf(const Reader& reader) const;

    const size_t chunk_;
    const size_t atOnce_;
    const size_t smallBody_;
    ReaderId nextId_ = 1;
    std::unordered_map<ReaderId, Reader> readers_;
    std::unordered_map<std::string, Server> servers_;
    double readSum_ = 0;
    size_t waiting_ = 0;
    // The readers the last round gave a chunk.
    std::vector<ReaderId> granted_;
    // Every byte the readers took: the clock the kept lags decay by.
    double readInAll_ = 0;
    uint64_t joins_ = 0;
    std::unordered_map<std::string, Kept> kept_;
    // The servers kept, in the order they went idle, with the clock then, to
    // forget the oldest.
    std::deque<std::pair<std::string, double>> keptOrder_;
};
