#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

// What a unit of work costs in time on the running machine. The bounds the
// scheduler promises are in the seconds a user waits, and a crowd chooses
// how large its units are: so every unit is cut by time (a lane slice, a
// body's chunk on the event loop), and the order weighs each turn by what it
// costs in time. The host measures the figures as it starts; the
// adversary's plays use the same figures, so what it counts is seconds.
struct WorkCosts {
    // Nanoseconds, as the scheduler's clock counts.
    using Time = int64_t;
    static constexpr Time kMillisecond = 1000 * 1000;

    // How fast the crypto lane hashes a document (bytes a second).
    double laneBytesPerSecond = 64.0 * 1024 * 1024;
    // How fast the event loop reads a body and looks at it (bytes a second).
    double loopBytesPerSecond = 256.0 * 1024 * 1024;
    // The most one lane slice holds the lane, and one body chunk the loop.
    Time sliceTime = 25 * kMillisecond;
    Time chunkTime = 2 * kMillisecond;
    // The body chunks one pass of the event loop reads at most, whatever
    // number of servers send: what a pass costs the loop in bodies is
    // roundTime().
    size_t chunksAtOnce = 4;
    // What a request costs on the lane beside its bytes (its parse, a
    // signature's arithmetic): its least turn.
    Time requestTime = 2 * kMillisecond;

    // The bytes a lane slice hashes, and a body chunk the loop reads: what
    // their time allows at the measured speed, never less than a page.
    size_t sliceBytes() const { return bytesIn(sliceTime, laneBytesPerSecond); }
    size_t chunkBytes() const { return bytesIn(chunkTime, loopBytesPerSecond); }
    // What a crypto run reads of its own body on the lane (the scan of its
    // JSON, the decode of its text) in one slice's time, at the loop's
    // speed: a read's turn.
    size_t readSliceBytes() const { return bytesIn(sliceTime, loopBytesPerSecond); }
    // What is left of a slice's hashing in a turn whose first read bytes
    // were spent reading: none once less than a sixteenth of a slice is
    // left, where the turn ends with the read.
    size_t sliceBytesAfterRead(size_t read) const {
        const size_t slice = sliceBytes();
        const double spent = static_cast<double>(read) / static_cast<double>(readSliceBytes());
        const auto left =
            static_cast<size_t>(static_cast<double>(slice) * std::max(0.0, 1 - spent));
        return left < slice / 16 ? 0 : left;
    }
    // The lane time of a request of bytes, cut at one slice: what one turn
    // of it holds the lane.
    Time laneTurnOf(size_t bytes) const {
        return std::min(sliceTime, requestTime + timeOf(bytes, laneBytesPerSecond));
    }
    // The whole lane time of a job of bytes, all its slices.
    Time laneTimeOf(size_t bytes) const { return requestTime + timeOf(bytes, laneBytesPerSecond); }
    // The event loop's time to read a body of bytes and look at it.
    Time loopTimeOf(size_t bytes) const { return timeOf(bytes, loopBytesPerSecond); }
    // The most one pass of the event loop spends reading bodies.
    Time roundTime() const { return static_cast<Time>(chunksAtOnce) * chunkTime; }

private:
    static size_t bytesIn(Time time, double perSecond) {
        constexpr size_t kPage = 4096;
        const double bytes = perSecond * static_cast<double>(time) / 1e9;
        return std::max(kPage, static_cast<size_t>(bytes) / kPage * kPage);
    }
    static Time timeOf(size_t bytes, double perSecond) {
        return static_cast<Time>(static_cast<double>(bytes) * 1e9 / perSecond);
    }
};
