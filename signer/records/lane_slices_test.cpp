// Breaks between slices of long work: only where the work allows them, and
// around each the command's hold of the library's lane is let go.

#include "signer/records/lane_slices.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/transmit_types.h"
#include "signer/records/request_site.h"

namespace {

// Shared log of both fakes; the order of its entries is what the test compares, so each case
// starts by clearing it.
std::vector<std::string> events;

class RecordingHold : public LaneHold {
public:
    explicit RecordingHold(bool keeps) : keeps_(keeps) {}
    bool letGo() override {
        events.push_back(keeps_ ? "kept" : "let go");
        return !keeps_;
    }
    void takeBack() override { events.push_back("taken back"); }

private:
    bool keeps_;
};

// Given to RequestSiteScope as the request's observer, so that a yield which reaches the request
// leaves a mark in events.
class YieldingObserver : public UserWaitObserver {
public:
    void waitingForUser(bool) noexcept override {}
    void yieldLane() noexcept override { events.push_back("yielded"); }
};

TEST(LaneSlices, ABreakYieldsOnlyWhereAllowedAndLetsTheHoldGoAroundIt) {
    YieldingObserver observer;
    const RequestSiteScope request("bank.test", "https://bank.test", &observer);
    RecordingHold letsGo(false);
    RecordingHold keeps(true);
    // In the last row letGo answers false, so betweenSlices returns before yieldCryptoLane and
    // only "kept" is logged.
    const struct {
        const char* name;
        bool allowed;
        LaneHold* hold;
        std::vector<std::string> expected;
    } cases[] = {
        {"not allowed", false, &letsGo, {}},
        {"no hold", true, nullptr, {"yielded"}},
        {"a hold let go", true, &letsGo, {"let go", "yielded", "taken back"}},
        {"a hold kept", true, &keeps, {"kept"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // Optional, so each case sets up only the scopes it asks for; both end with the loop body,
        // which restores the thread's settings before the next case.
        std::optional<LaneHoldScope> held;
        if (c.hold != nullptr) {
            held.emplace(*c.hold);
        }
        std::optional<SliceBreaks> breaks;
        if (c.allowed) {
            breaks.emplace();
        }
        betweenSlices();
        EXPECT_EQ(events, c.expected);
    }
    // The scopes end with their work.
    events.clear();
    // The request is still current here, but breaksAllowed is false again, so the call returns at
    // its first check.
    betweenSlices();
    EXPECT_TRUE(events.empty());
}

}  // namespace
