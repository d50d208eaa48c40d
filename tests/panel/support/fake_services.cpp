/*
 * Answers come from fields the test sets, and calls are counted; starts are counted under a mutex
 * so that a test can wait for one made on another thread.
 */
#include "tests/panel/support/fake_services.h"

#include <chrono>

HostStatus FakeHostController::status() {
    ++statusCalls;
    if (!running) {
        return HostStatus{};
    }
    return HostStatus{true, uptime, port, "127.0.0.1"};
}

bool FakeHostController::pollRestart() {
    ++pollCalls;
    return restartAllowed;
}

// Counts the start and wakes waiters before throwing, so waitForStarts(1) returns true for a
// failing start as well.
void FakeHostController::start(bool) {
    {
        std::lock_guard lock(mutex_);
        ++starts_;
    }
    started_.notify_all();
    if (startThrows) {
        throw std::runtime_error("host start failed");
    }
}

bool FakeHostController::waitForStarts(int count) {
    std::unique_lock lock(mutex_);
    return started_.wait_for(lock, std::chrono::seconds(10), [&] { return starts_ >= count; });
}

bool FakeHostController::isHostRunning() {
    ++runningQuestions;
    return running;
}

// The command keeps a plain pointer to this controller, which must outlive it.
std::shared_ptr<Command> FakeHostController::createCommand(int32_t id) {
    return std::make_shared<Command>(id, [this, id] { executedCommands.push_back(id); });
}

std::string FakeDiagnostics::buildReport(bool) {
    if (reportFails) {
        throw std::runtime_error("archive failed");
    }
    return "/tmp/info.zip";
}

std::string FakeDiagnostics::informationText() {
    if (informationFails) {
        throw std::runtime_error("information failed");
    }
    return body;
}
