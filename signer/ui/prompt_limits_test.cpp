#include "signer/ui/prompt_limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/message_catalog.h"
#include "signer/records/provider_errors.h"

namespace prompt_limits_test {

namespace {

using namespace std::chrono_literals;
using Clock = PromptCancels::Clock;

constexpr auto kPause = 15s;

// What checkNotPaused says at a moment: nothing, or the pause's text.
std::optional<std::string> refusal(PromptCancels& cancels, const std::string& server,
                                   Clock::time_point at) {
    try {
        cancels.checkNotPaused(server, kPause, at);
    } catch (const FunctionCanceled& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// Cancels of one server at the given seconds, then whether it is paused at
// a later second and for how many seconds more.
TEST(PromptCancels, OnlyAServerThatIsTurnedDownAgainAndAgainIsPaused) {
    struct Case {
        const char* name;
        std::vector<int> cancelsAt;
        int checkedAt;
        std::optional<int> secondsLeft;
    };
    const Case cases[] = {
        {"one cancel", {0}, 0, std::nullopt},
        {"two cancels", {0, 1}, 1, std::nullopt},
        {"three within a minute", {0, 20, 40}, 40, 15},
        {"three within a minute, a part of the pause gone", {0, 20, 40}, 50, 5},
        {"three within a minute, the pause over", {0, 20, 40}, 55, std::nullopt},
        {"three spread over more than a minute", {0, 40, 60}, 60, std::nullopt},
        {"after a pause the count starts again", {0, 1, 2, 20}, 20, std::nullopt},
    };
    const Clock::time_point start = Clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PromptCancels cancels;
        for (int second : c.cancelsAt) {
            cancels.checkNotPaused("bank.ru", kPause, start + std::chrono::seconds(second));
            cancels.canceled("bank.ru", start + std::chrono::seconds(second));
        }
        const auto said = refusal(cancels, "bank.ru", start + std::chrono::seconds(c.checkedAt));
        if (c.secondsLeft) {
            EXPECT_EQ(said,
                      libraryMessages.formatText("QS-007007", std::to_string(*c.secondsLeft)));
        } else {
            EXPECT_EQ(said, std::nullopt);
        }
        // Another server is never paused by these cancels.
        EXPECT_EQ(refusal(cancels, "shop.ru", start + std::chrono::seconds(c.checkedAt)),
                  std::nullopt);
    }
}

// A prompt of the server the user answered starts its count again: cancels
// before it never add up with those after it.
TEST(PromptCancels, AnAnsweredPromptStartsTheCountAgain) {
    struct Case {
        const char* name;
        // c: a cancel, a: an answered prompt, one a second.
        std::string_view events;
        bool paused;
    };
    const Case cases[] = {
        {"cancel, answer, cancel, cancel", "cacc", false},
        {"cancel, cancel, answer, cancel", "ccac", false},
        {"answer, then three cancels", "accc", true},
    };
    const Clock::time_point start = Clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PromptCancels cancels;
        int second = 0;
        for (char event : c.events) {
            const auto at = start + std::chrono::seconds(second++);
            if (event == 'c') {
                cancels.canceled("bank.ru", at);
            } else {
                cancels.answered("bank.ru");
            }
        }
        EXPECT_EQ(refusal(cancels, "bank.ru", start + std::chrono::seconds(second)).has_value(),
                  c.paused);
    }
}

}  // namespace

}  // namespace prompt_limits_test
