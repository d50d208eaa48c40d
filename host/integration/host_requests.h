#pragma once

// Requests to a running host through curl, as the host tests send them.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/integration/running_host.h"
#include "platform/testing/null_standard_streams.h"

namespace hosttest {

inline constexpr const char* kPageOrigin = "https://bank.example";

struct HttpReply {
    int status = 0;
    std::string contentType;
    std::string body;
};

// How long curl waits for an answer: a request the host answers by itself.
inline constexpr std::chrono::seconds kRequestTimeLimit{20};
// A request that stands until the test answers a window (a chooser, a
// question): the test's own event ends it, and this limit only keeps a test
// from hanging, far above any load of the machine.
inline constexpr std::chrono::seconds kWindowRequestTimeLimit{900};

// One curl request. extra: more curl arguments, already quoted for the shell;
// prefix: what runs curl (another user, for instance). The body comes on
// standard output, followed by the status and the content type.
inline HttpReply curl(const RunningHost& host, const std::string& extra, const std::string& path,
                      const std::string& prefix = "",
                      std::chrono::seconds timeLimit = kRequestTimeLimit) {
    const std::string command = prefix + "curl -sSk --max-time " +
                                std::to_string(timeLimit.count()) +
                                " -w '\\n%{http_code}\\n%{content_type}' " + extra + " " +
                                shellQuoted(host.url(path)) + " 2>&1";
    const auto result = testsupport::runCommand(command);
    HttpReply reply;
    const size_t typeStart = result.output.rfind('\n');
    const size_t statusStart = typeStart == std::string::npos || typeStart == 0
                                   ? std::string::npos
                                   : result.output.rfind('\n', typeStart - 1);
    if (statusStart == std::string::npos) {
        ADD_FAILURE() << "curl: " << result.output;
        return reply;
    }
    reply.body = result.output.substr(0, statusStart);
    reply.status =
        std::atoi(result.output.substr(statusStart + 1, typeStart - statusStart - 1).c_str());
    reply.contentType = result.output.substr(typeStart + 1);
    if (reply.status == 0) {
        ADD_FAILURE() << "curl: " << result.output;
    }
    return reply;
}

// A POST of a JSON body, from a web page's origin unless other headers are
// given.
inline HttpReply post(const RunningHost& host, const std::string& path, const std::string& body,
                      const std::string& headers = std::string("-H 'Origin: ") + kPageOrigin + "'",
                      std::chrono::seconds timeLimit = kRequestTimeLimit) {
    // A file of its own per request: tests post from several threads at once,
    // and curl must never read a body another thread is still writing.
    static std::atomic<unsigned> requests{0};
    const auto bodyFile = host.root() / ("request-" + std::to_string(++requests) + ".body");
    testsupport::writeFile(bodyFile, testsupport::bytesOf(body));
    HttpReply reply = curl(
        host,
        headers + " -H 'Content-Type: application/json' --data-binary @" + shellQuoted(bodyFile),
        path, "", timeLimit);
    std::filesystem::remove(bodyFile);
    return reply;
}

// A session of origin's page: its id, or empty (with a failure) when none.
inline std::string openSession(const RunningHost& host, const std::string& origin) {
    const nlohmann::json opened = nlohmann::json::parse(
        post(host, "/v1/session/open", R"({"params":{}})", "-H " + shellQuoted("Origin: " + origin))
            .body,
        nullptr, false);
    EXPECT_TRUE(opened.contains("result")) << opened.dump();
    return opened.value("result", "");
}

// The largest value of a "/proc/<pid>/status" field ("VmHWM:", "Threads:")
// over the host's worker processes.
inline long workerStatus(const RunningHost& host, const std::string& field) {
    std::ifstream pidFile(host.hostFolder() / "nginx.pid");
    std::string master;
    pidFile >> master;
    std::ifstream children("/proc/" + master + "/task/" + master + "/children");
    long largest = 0;
    std::string worker;
    while (children >> worker) {
        std::ifstream status("/proc/" + worker + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with(field)) {
                largest = std::max(largest, std::stol(line.substr(field.size())));
            }
        }
    }
    return largest;
}

// Peak resident memory of the host's worker processes, in kilobytes.
// Under AddressSanitizer freed memory waits in its quarantine, so the
// worker's peak no longer tells what the host keeps.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kWorkerPeakTellsWhatIsKept = false;
#else
inline constexpr bool kWorkerPeakTellsWhatIsKept = true;
#endif

inline long workerPeakKilobytes(const RunningHost& host) {
    return workerStatus(host, "VmHWM:");
}

// The threads of the host's worker.
inline long workerThreads(const RunningHost& host) {
    return workerStatus(host, "Threads:");
}

// A page's request whose tab can be closed: curl in a process of its own,
// its reply in a file.
class LeavingClient {
public:
    LeavingClient(const std::string& curlArguments, std::filesystem::path reply)
        : reply_(std::move(reply)) {
        const std::string command = "exec curl -sSk --max-time " +
                                    std::to_string(kWindowRequestTimeLimit.count()) + " -o " +
                                    testsupport::shellQuoted(reply_) + " " + curlArguments;
        const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
        const testsupport::NullStandardStreams streams;
        if (::posix_spawnp(&pid_, "sh", streams.get(), nullptr, const_cast<char* const*>(argv),
                           environ) != 0) {
            pid_ = -1;
        }
    }
    LeavingClient(const LeavingClient&) = delete;
    LeavingClient& operator=(const LeavingClient&) = delete;
    ~LeavingClient() { leave(); }

    // The tab closes: the connection goes with the process.
    void leave() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // Waits for the reply of a client that stays.
    std::string reply() {
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        const Bytes body = testsupport::readFile(reply_);
        return std::string(body.begin(), body.end());
    }

private:
    std::filesystem::path reply_;
    pid_t pid_ = -1;
};

// A page that posts the same request again as soon as each is answered:
// curl in a shell loop of its own process group, the body read from the
// files given (one after the other, so that a large part is shared), one
// line with the HTTP status per answer in a file of its own.
class LoopingClient {
public:
    LoopingClient(const std::string& curlArguments, const std::vector<std::filesystem::path>& body,
                  std::filesystem::path answers)
        : answers_(std::move(answers)) {
        std::string files;
        for (const auto& part : body) {
            files += " " + testsupport::shellQuoted(part);
        }
        // The loop ends with the test's process, even one killed at its
        // time limit, rather than go on posting to a host nobody stops.
        const std::string command =
            "while kill -0 $PPID 2>/dev/null; do cat" + files + " | curl -sSk --max-time " +
            std::to_string(kWindowRequestTimeLimit.count()) +
            " -o /dev/null -w '%{http_code}\\n' --data-binary @- " + curlArguments + " >>" +
            testsupport::shellQuoted(answers_) + "; done";
        const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        const testsupport::NullStandardStreams streams;
        if (::posix_spawnp(&pid_, "sh", streams.get(), &attributes, const_cast<char* const*>(argv),
                           environ) != 0) {
            pid_ = -1;
        }
        ::posix_spawnattr_destroy(&attributes);
    }
    LoopingClient(const LoopingClient&) = delete;
    LoopingClient& operator=(const LoopingClient&) = delete;
    ~LoopingClient() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The answers so far with HTTP status 200.
    size_t answered() const {
        std::ifstream lines(answers_);
        size_t count = 0;
        for (std::string line; std::getline(lines, line);) {
            count += line == "200" ? 1 : 0;
        }
        return count;
    }

private:
    std::filesystem::path answers_;
    pid_t pid_ = -1;
};

// A request sent on a thread of its own, most often one a window holds. A
// test that stops early, on a failed assertion, leaves nobody to close that
// window: the request stands until its own time limit, and a future's end
// waits for it. So an unanswered request ends its host as it goes, and the
// test ends now.
template <typename Reply>
class RequestInFlight {
public:
    RequestInFlight(RunningHost& host, std::function<Reply()> send)
        : host_(&host), reply_(std::async(std::launch::async, std::move(send))) {}
    RequestInFlight(RequestInFlight&&) noexcept = default;
    RequestInFlight& operator=(RequestInFlight&&) noexcept = default;
    RequestInFlight(const RequestInFlight&) = delete;
    RequestInFlight& operator=(const RequestInFlight&) = delete;
    ~RequestInFlight() {
        if (reply_.valid() && !answered()) {
            host_->stop();
        }
    }

    // False once its reply was taken.
    bool valid() const { return reply_.valid(); }
    bool answered() const { return wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    template <typename Rep, typename Period>
    std::future_status wait_for(std::chrono::duration<Rep, Period> time) const {
        return reply_.wait_for(time);
    }
    void wait() const { reply_.wait(); }
    Reply get() { return reply_.get(); }

private:
    RunningHost* host_;
    std::future<Reply> reply_;
};

template <typename Send>
RequestInFlight<std::invoke_result_t<Send>> sendLater(RunningHost& host, Send send) {
    return {host, std::move(send)};
}

// The connections the host's worker holds: open, or closed by their client
// and not yet by the worker.
inline size_t heldConnections(const RunningHost& host) {
    const auto listed = testsupport::runCommand(
        "ss -Htn state established state close-wait '( sport = :" + std::to_string(host.port()) +
        " )' | wc -l");
    return static_cast<size_t>(std::stoul(listed.output));
}

// Waits until the worker holds count connections; false when it never did
// within safetyNet.
inline bool waitHeldConnections(const RunningHost& host, size_t count,
                                std::chrono::seconds safetyNet) {
    const auto until = std::chrono::steady_clock::now() + safetyNet;
    while (heldConnections(host) != count) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Waits until connections connections to the host have each delivered at
// least bytes to the worker (TLS included); false when they did not within
// safetyNet.
inline bool waitReceivedBytes(const RunningHost& host, uint64_t bytes,
                              std::chrono::seconds safetyNet, size_t connections = 1) {
    const auto until = std::chrono::steady_clock::now() + safetyNet;
    while (std::chrono::steady_clock::now() < until) {
        const auto listed = testsupport::runCommand(
            "ss -Htni state established '( sport = :" + std::to_string(host.port()) +
            " )' | grep -o 'bytes_received:[0-9]*' | cut -d: -f2");
        std::istringstream counts(listed.output);
        size_t whole = 0;
        for (uint64_t received = 0; counts >> received;) {
            whole += received >= bytes ? 1 : 0;
        }
        if (whole >= connections) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace hosttest
