#pragma once

// What an upper layer lends a lower one is registered once, at the library's
// start-up (registerDeviceFamilies), and then read by factory calls on the
// signing path from every thread. An entry, once published, never changes, so
// a reader takes no lock and copies nothing: the writers alone are serialised.

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <stdexcept>
#include <utility>

template <typename Entry, std::size_t Capacity>
class StartupRegistrations {
public:
    // std::logic_error once Capacity entries are in: a family registers a
    // fixed few, so more is a fault of the build, not of the input.
    void add(Entry entry) {
        const std::lock_guard lock(addMutex_);
        const std::size_t count = count_.load(std::memory_order_relaxed);
        if (count == Capacity) {
            throw std::logic_error("startup registrations full");
        }
        entries_[count] = std::move(entry);
        count_.store(count + 1, std::memory_order_release);
    }

    // The entries published so far, oldest first.
    std::span<const Entry> entries() const {
        return {entries_.data(), count_.load(std::memory_order_acquire)};
    }

    // The entry registered last, which replaces those before it; null when
    // there is none.
    const Entry* latest() const {
        const auto published = entries();
        return published.empty() ? nullptr : &published.back();
    }

private:
    std::mutex addMutex_;
    std::array<Entry, Capacity> entries_{};
    std::atomic<std::size_t> count_{0};
};
