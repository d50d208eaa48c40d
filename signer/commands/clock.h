#pragma once

#include <atomic>
#include <cstdint>

// Seconds since 1970-01-01 UTC, behind an interface so that tests can move
// time on instead of waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t now() const = 0;
};

class SystemClock : public Clock {
public:
    int64_t now() const override;
};

// A clock that only moves when told; safe to read from any thread.
class ManualClock : public Clock {
public:
    explicit ManualClock(int64_t start = 1'700'000'000) : now_(start) {}
    int64_t now() const override { return now_.load(); }
    void advance(int64_t seconds) { now_ += seconds; }

private:
    std::atomic<int64_t> now_;
};
