#pragma once

#include <cstddef>
#include <functional>
#include <utility>

// A run's own reading of its body (the scan of its JSON, the decode of a
// large text, the copy of one) cut into pieces of bounded time, as its
// hashing is cut into slices: a crypto run reads on the lane, and a body of
// many megabytes read at once would hold the lane for as long as it took,
// whatever the slice. The reader tells how many bytes it passed; every
// sliceBytes (what reading costs in a slice's time) it pauses, and the
// caller lets others' turns go first there. What was read since the last
// pause is told to ended once the read is over: the work that follows (the
// first slice of hashing) has the rest of that turn.
class ReadBreaks {
public:
    ReadBreaks(std::size_t sliceBytes, std::function<void()> pause,
               std::function<void(std::size_t readInTurn)> ended = {})
        : sliceBytes_(sliceBytes > 0 ? sliceBytes : 1),
          pause_(std::move(pause)),
          ended_(std::move(ended)) {}

    // count more bytes were read; pauses once a slice's worth has been.
    // Throws what the pause throws (the run is to go no further).
    void passed(std::size_t count) {
        sinceBreak_ += count;
        if (sinceBreak_ >= sliceBytes_) {
            pauseNow();
        }
    }

    // The read is over: what it read since the last pause goes to ended.
    void end() {
        if (ended_) {
            ended_(sinceBreak_);
        }
    }

    // The most the reader passes between two looks (passed calls).
    std::size_t sliceBytes() const { return sliceBytes_; }
    // How many pauses there were (for the tests).
    std::size_t pauses() const { return pauses_; }

private:
    void pauseNow() {
        sinceBreak_ = 0;
        ++pauses_;
        pause_();
    }

    const std::size_t sliceBytes_;
    const std::function<void()> pause_;
    const std::function<void(std::size_t)> ended_;
    std::size_t sinceBreak_ = 0;
    std::size_t pauses_ = 0;
};
