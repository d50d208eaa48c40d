// The wait of a prompt: what the thread holds is let go while the prompt
// waits, and whoever runs the request hears of the wait only when it was.

#include "signer/ui/prompt_wait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/transmit_types.h"
#include "signer/records/provider_errors.h"
#include "signer/records/request_site.h"
#include "signer/testing/scripted_prompt_host.h"
#include "signer/ui/prompt_flows.h"

namespace prompt_wait_test {

namespace {

// One log shared by the hold and the observer, so a test can check the order of events between the
// two and not just within each.
class Events {
public:
    void add(std::string event) { events_.push_back(std::move(event)); }
    // Moving the vector out leaves the log empty, so each round of a test's loop compares only its
    // own events.
    std::vector<std::string> take() { return std::move(events_); }

private:
    std::vector<std::string> events_;
};

// Stands in for what a thread holds; keeps picks the answer letGo gives, and so which branch of
// PromptWaiting::unanswered runs.
class RecordingHold : public PromptWaitHold {
public:
    RecordingHold(Events& events, bool keeps) : events_(events), keeps_(keeps) {}
    bool letGo() override {
        events_.add(keeps_ ? "kept" : "let go");
        // False means the hold is kept, and PromptWaiting then leaves the observer untold.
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
    bool awaitPromptPlace() noexcept override {
        events_.add("asks a place");
        return true;
    }
    bool awaitPromptPlaceKeepingLane() noexcept override {
        events_.add("asks the lane's place");
        return true;
    }
    void userActed() noexcept override { events_.add("user acted"); }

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
        // Must stand before the PromptWaiting below, which picks up the thread's hold once, in its
        // constructor.
        const PromptWaitScope scope(hold);
        {
            // The inner block ends the wait before the log is read: the destructor adds the last
            // events.
            PromptWaiting waiting;
            // A refused answer: the prompt stands on.
            waiting.answered();
            waiting.unanswered();
        }
        // With keeps false, the constructor logs "let go", "told waiting"; answered logs "told
        // working", "taken back"; unanswered and the destructor repeat both pairs, eight entries
        // in all. With keeps true the observer's four drop out, yet takeBack still follows each
        // letGo.
        const std::vector<std::string> expected =
            keeps
                ? std::vector<std::string>{"kept", "taken back", "kept", "taken back"}
                : std::vector<std::string>{"let go", "told waiting", "told working", "taken back",
                                           "let go", "told waiting", "told working", "taken back"};
        EXPECT_EQ(events.take(), expected);
    }
}

// A prompt whose hold is kept asks for the place of the one that keeps the
// lane; the caller hears of the user's act only when the user answered.
TEST(PromptWaiting, APromptSaysWhetherItKeepsTheLaneAndTheUserActsAreTold) {
    Events events;
    RecordingObserver observer(events);
    const RequestSiteScope request("bank.test", "https://bank.test", &observer);
    auto host = std::make_shared<ScriptedPromptHost>();
    installPromptDialogHost(host);
    for (const bool keeps : {false, true}) {
        SCOPED_TRACE(keeps);
        RecordingHold hold(events, keeps);
        const PromptWaitScope scope(hold);
        // The press is scripted before the prompt is raised, because promptPin comes back only
        // with the outcome.
        host->pressOk(u"1234");
        promptPin({"token"}, [](const std::u16string&) {});
        host->pressCancel();
        EXPECT_THROW(promptPin({"token"}, [](const std::u16string&) {}), FunctionCanceled);
        const std::vector<std::string> answered =
            keeps ? std::vector<std::string>{"kept", "asks the lane's place", "taken back",
                                             "user acted"}
                  : std::vector<std::string>{"let go",       "told waiting", "asks a place",
                                             "told working", "taken back",   "user acted"};
        std::vector<std::string> expected = answered;
        // The cancelled prompt goes through the same steps except the closing "user acted", which
        // end() - 1 cuts off: 4 + 3 entries when the hold is kept, 6 + 5 when it is let go.
        expected.insert(expected.end(), answered.begin(), answered.end() - 1);
        EXPECT_EQ(events.take(), expected);
    }
    // Takes the scripted host out again so that it does not stay installed after this test.
    installPromptDialogHost(nullptr);
}

}  // namespace

}  // namespace prompt_wait_test
