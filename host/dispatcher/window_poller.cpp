#include "host/dispatcher/window_poller.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error_log.h"

WindowPoller::WindowPoller(std::shared_ptr<ThreadStarter> starter, Ends& ends)
    : starter_(std::move(starter)), ends_(ends), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_.valid()) {
        throw std::system_error(errno, std::generic_category(), "scheduler wake-up descriptor");
    }
}

WindowPoller::~WindowPoller() {
    stop();
}

void WindowPoller::watchEnding(int descriptor) {
    std::lock_guard<std::mutex> lock(mutex_);
    endingNotice_ = descriptor;
}

bool WindowPoller::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) {
        return true;
    }
    if (stopping_) {
        return false;
    }
    try {
        thread_ = starter_->start([this] { loop(); });
        return true;
    } catch (const std::exception&) {
        writeErrorLog("window poller could not be started");
        return false;
    }
}

void WindowPoller::watchStanding(uint64_t number, int descriptor,
                                 std::chrono::steady_clock::time_point deadline, bool callerGone) {
    std::lock_guard<std::mutex> lock(mutex_);
    standing_.emplace(number, Standing{descriptor, deadline, callerGone});
    wake();
}

void WindowPoller::callerGone(uint64_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = standing_.find(number);
    if (found != standing_.end()) {
        found->second.callerGone = true;
        wake();
    }
}

void WindowPoller::watchLasting(uint64_t number, UniqueFd descriptor) {
    std::lock_guard<std::mutex> lock(mutex_);
    lasting_.emplace(number, std::move(descriptor));
    wake();
}

void WindowPoller::stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake();
        thread = std::move(thread_);
    }
    if (thread.joinable()) {
        thread.join();
    }
}

void WindowPoller::wake() {
    const uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

void WindowPoller::loop() {
    std::vector<pollfd> entries;
    std::vector<uint64_t> standing;
    std::vector<uint64_t> lasting;
    std::vector<uint64_t> ended;
    std::vector<uint64_t> closed;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // Once the process ends, its notice stays readable: it is not
        // watched again, and what stands then ends at once.
        entries.assign(
            {pollfd{wake_.get(), POLLIN, 0}, pollfd{ending_ ? -1 : endingNotice_, POLLIN, 0}});
        standing.clear();
        lasting.clear();
        auto nearest = std::chrono::steady_clock::time_point::max();
        for (const auto& [number, entry] : standing_) {
            entries.push_back(pollfd{entry.descriptor, POLLIN, 0});
            standing.push_back(number);
            nearest = std::min(nearest, entry.callerGone || ending_
                                            ? std::chrono::steady_clock::time_point()
                                            : entry.deadline);
        }
        for (const auto& [number, descriptor] : lasting_) {
            entries.push_back(pollfd{descriptor.get(), POLLIN | POLLRDHUP, 0});
            lasting.push_back(number);
        }
        int timeout = -1;
        if (nearest != std::chrono::steady_clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                nearest - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
                left.count(), 0, std::numeric_limits<int>::max()));
        }
        lock.unlock();
        int ready = 0;
        do {
            ready = ::poll(entries.data(), entries.size(), timeout);
        } while (ready < 0 && errno == EINTR);
        lock.lock();
        if ((entries[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            (void)::read(wake_.get(), &count, sizeof(count));
        }
        ending_ = ending_ || (entries[1].revents & POLLIN) != 0;
        const auto now = std::chrono::steady_clock::now();
        ended.clear();
        for (size_t i = 0; i < standing.size(); ++i) {
            const auto entry = standing_.find(standing[i]);
            if (entry != standing_.end() &&
                (ending_ || entries[2 + i].revents != 0 || entry->second.callerGone ||
                 now >= entry->second.deadline)) {
                ended.push_back(standing[i]);
                standing_.erase(entry);
            }
        }
        closed.clear();
        for (size_t i = 0; i < lasting.size(); ++i) {
            const short events = entries[2 + standing.size() + i].revents;
            const auto entry = lasting_.find(lasting[i]);
            if (events == 0 || entry == lasting_.end()) {
                continue;
            }
            char drop[256];
            if ((events & (POLLHUP | POLLRDHUP | POLLERR)) == 0 &&
                ::recv(entry->second.get(), drop, sizeof(drop), MSG_DONTWAIT) > 0) {
                continue;  // the window said something; it still stands
            }
            closed.push_back(lasting[i]);
            lasting_.erase(entry);
        }
        if (ended.empty() && closed.empty()) {
            continue;
        }
        lock.unlock();
        for (const uint64_t number : ended) {
            ends_.standingEnded(number);
        }
        for (const uint64_t number : closed) {
            ends_.lastingClosed(number);
        }
        lock.lock();
    }
}
