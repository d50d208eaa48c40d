// The wait of a prompt: what the thread holds is let go while the prompt
// waits, and whoever runs the request hears of the wait only when it was.

#include "signer/ui/prompt_wait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/transmit_types.h"
#include "signer/records/request_site.h"

namespace {

class Events {
public:
    void add(std::string event) { events_.push_back(std::move(event)); }
    std::vector<std::string> take() { return std::move(events_); }

private:
    std::vector<std::string> events_;
};

class RecordingHold : public PromptWaitHold {
public:
    RecordingHold(Events& events, bool keeps) : events_(events), keeps_(keeps) {}
    bool letGo() override {
        events_.add(keeps_ ? "kept" : "let go");
        return !keeps_;
    }
    void takeBack() override { events_.add("taken back"); }

private:
    Events& events_;
    bool keeps_;
};

class RecordingObserver : public UserWaitObserver {
public:
    explicit RecordingObserver(Events& events) : events_(events) {}
    void waitingForUser(bool waiting) noexcept override {
        events_.add(waiting ? "told waiting" : "told working");
    }

private:
    Events& events_;
};

TEST(PromptWaiting, TheCallerHearsOfTheWaitOnlyWhenTheHoldWasLetGo) {
    Events events;
    RecordingObserver observer(events);
    const RequestSiteScope request("bank.test", "https://bank.test", &observer);
    for (const bool keeps : {false, true}) {
        SCOPED_TRACE(keeps);
        RecordingHold hold(events, keeps);
        const PromptWaitScope scope(hold);
        {
            PromptWaiting waiting;
            // A refused answer: the prompt stands on.
            waiting.answered();
            waiting.unanswered();
        }
        const std::vector<std::string> expected =
            keeps
                ? std::vector<std::string>{"kept", "taken back", "kept", "taken back"}
                : std::vector<std::string>{"let go", "told waiting", "told working", "taken back",
                                           "let go", "told waiting", "told working", "taken back"};
        EXPECT_EQ(events.take(), expected);
    }
}

}  // namespace
