// A crypto command waiting at a PIN or password prompt keeps only its own
// provider: other sites' commands run while the prompt stands, with real
// key-store files; a cancelled prompt pauses the site's next one.

#include "signer/commands/provider_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/message_catalog.h"
#include "signer/records/request_site.h"
#include "signer/testing/crypto_command_test_support.h"
#include "signer/testing/host_folder_fixture.h"
#include "signer/testing/standing_dialogs.h"
#include "signer/ui/prompt_limits.h"
#include "signer/ui/window_turn.h"
#include "tests/support/fixture_key_store.h"

namespace provider_turn_test {

namespace {

using nlohmann::json;
using testsupport::FixtureKeyStore;

constexpr const char* kPromptingSite = "https://a.test";
constexpr const char* kCancelingSite = "https://c.test";
constexpr const char* kOtherSite = "https://b.test";
constexpr int kCanceled = 325;

constexpr uint32_t kKeyStoreList = 111;
constexpr uint32_t kKeyList = 120;
constexpr uint32_t kSign = 143;
constexpr uint32_t kDigest = 148;
constexpr uint32_t kRandom = 150;

std::u16string wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// Many threads after one provider's turn, as a page's parallel requests
// are: one holder at a time, every one served, whether the holds are short
// or long.
TEST(ProviderTurnTest, OneHolderAtATimeAndEveryRequestServed) {
    constexpr int kThreads = 12;
    constexpr int kTurnsEach = 300;
    const int provider = 0;
    std::atomic<int> holders{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTurnsEach; ++i) {
                const ProviderTurn turn(&provider);
                const int now = holders.fetch_add(1) + 1;
                int most = mostAtOnce.load();
                while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
                }
                if ((i + t) % 50 == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                holders.fetch_sub(1);
                served.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mostAtOnce.load(), 1);
    EXPECT_EQ(served.load(), kThreads * kTurnsEach);
}

// A waiter gets the turn once the holder is done, whether the holder works or
// waits for the user meanwhile, and nothing of the provider stays behind.
TEST(ProviderTurnTest, AWaiterGetsTheTurnWhenTheHolderIsDone) {
    const int provider = 0;
    std::promise<void> holding;
    std::promise<void> done;
    std::thread holder([&] {
        const ProviderTurn turn(&provider);
        holding.set_value();
        done.get_future().wait();
    });
    holding.get_future().wait();
    std::atomic<bool> holderDone{false};
    auto waiter = std::async(std::launch::async, [&] {
        const ProviderTurn turn(&provider);
        return holderDone.load();
    });
    holderDone = true;
    done.set_value();
    holder.join();
    EXPECT_TRUE(waiter.get());
    const ProviderTurn again(&provider);
}

class PromptingCommandTest : public HostFolderTest {
protected:
    void SetUp() override {
        HostFolderTest::SetUp();
        setCancelPause("3600");
    }
    void TearDown() override {
        installPromptDialogHost(nullptr);
        HostFolderTest::TearDown();
    }

    // The pause a cancel starts lasts beyond the test: each test has a
    // prompting site of its own.
    void standPromptsOf(const char* origin) {
        prompts_ = std::make_shared<StandingPromptHost>(origin, wide(FixtureKeyStore::kPassword));
        installPromptDialogHost(prompts_);
    }

    static void setCancelPause(const char* seconds) {
        platform::registry::writeString(kHostSettingsKey, kPromptCancelPauseValue, seconds);
    }

    // A session's provider on a copy of the fixture store of its own, with
    // the key selected and its password not given.
    std::shared_ptr<ICryptoProvider> providerWithKey(const std::string& folder) {
        const FixtureKeyStore& store = stores_.emplace_back(home_.home() + "/" + folder);
        auto provider = createCryptoProvider();
        provider->selectKeyStore(1, store.storePath().string(), false);
        provider->setKey(FixtureKeyStore::kAlias);
        return provider;
    }

    static CryptoCommandOutcome runAs(const char* origin, uint32_t id, const json& params,
                                      const std::shared_ptr<ICryptoProvider>& provider) {
        const RequestSiteScope scope(origin, origin);
        return runCryptoCommand(id, params, provider);
    }

    inline static const json kSignParams = {{"dataForSign", "616263"}};

    std::shared_ptr<StandingPromptHost> prompts_;
    std::deque<FixtureKeyStore> stores_;
};

TEST_F(PromptingCommandTest, OtherSitesAreAnsweredWhileAPromptStands) {
    standPromptsOf(kPromptingSite);
    const auto prompting = providerWithKey("a");
    const auto other = providerWithKey("b");
    auto waitingSign = std::async(
        std::launch::async, [&] { return runAs(kPromptingSite, kSign, kSignParams, prompting); });
    ASSERT_TRUE(prompts_->waitStanding());

    struct Request {
        const char* what;
        const char* origin;
        uint32_t id;
        json params;
        std::shared_ptr<ICryptoProvider> provider;
        int expected;
    };
    const std::vector<Request> requests = {
        {"digest",
         kOtherSite,
         kDigest,
         {{"algorithmOid", "1.2.643.2.2.9"}, {"data", "616263"}},
         other,
         0},
        {"key-store list", kOtherSite, kKeyStoreList, {{"type", 0}}, other, 0},
        {"random bytes", kOtherSite, kRandom, {{"countBytes", 16}}, other, 0},
        {"signature with another file, after its own prompt", kOtherSite, kSign, kSignParams, other,
         0},
    };
    // The prompting session's provider is the prompt's until it ends: the
    // session's next request waits behind it and is answered after it.
    auto behindThePrompt = std::async(std::launch::async, [&] {
        return runAs(kPromptingSite, kKeyList, json::object(), prompting);
    });
    // On a thread of their own: should they wait for the prompt, the test
    // fails instead of hanging.
    auto answered = std::async(std::launch::async, [&] {
        std::vector<CryptoCommandOutcome> outcomes;
        for (const Request& request : requests) {
            outcomes.push_back(runAs(request.origin, request.id, request.params, request.provider));
        }
        return outcomes;
    });
    const bool whileStanding =
        answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(whileStanding) << "the requests waited for the other site's prompt";
    prompts_->answer(false);
    EXPECT_EQ(waitingSign.get().code(), kCanceled);
    EXPECT_EQ(behindThePrompt.get().code(), 0);

    const std::vector<CryptoCommandOutcome> outcomes = answered.get();
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].what);
        EXPECT_EQ(outcomes[i].code(), requests[i].expected) << outcomes[i].error.message();
    }
    EXPECT_FALSE(outcomes[3].result.get<std::string>().empty());
    EXPECT_EQ(prompts_->shown(kOtherSite), 1);
}

TEST_F(PromptingCommandTest, OnlyAPageThatIsTurnedDownAgainAndAgainIsPaused) {
    standPromptsOf(kCancelingSite);
    const auto prompting = providerWithKey("a");
    // Each request after a Cancel shows its prompt again, and the user's
    // cancel says so.
    for (int cancel = 1; cancel <= PromptCancels::kCancelsBeforePause; ++cancel) {
        SCOPED_TRACE(cancel);
        auto waitingSign = std::async(std::launch::async, [&] {
            return runAs(kCancelingSite, kSign, kSignParams, prompting);
        });
        ASSERT_TRUE(prompts_->waitStanding());
        prompts_->answer(false);
        const CryptoCommandOutcome canceled = waitingSign.get();
        EXPECT_EQ(canceled.code(), kCanceled);
        EXPECT_EQ(canceled.error.message(), libraryMessages.textString("QS-007002"));
        EXPECT_EQ(prompts_->shown(kCancelingSite), cancel);
    }

    // The third within a minute pauses the page's server: answered with the
    // cancel's status, a text of its own, and no prompt.
    const CryptoCommandOutcome again = runAs(kCancelingSite, kSign, kSignParams, prompting);
    EXPECT_EQ(again.code(), kCanceled);
    EXPECT_EQ(again.error.message(), libraryMessages.formatText("QS-007007", "3600"));
    EXPECT_EQ(prompts_->shown(kCancelingSite), PromptCancels::kCancelsBeforePause);
    // The control panel is never paused, nor is another server.
    prompts_->answerAll();
    EXPECT_EQ(runAs("", kSign, kSignParams, providerWithKey("panel")).code(), 0);
    EXPECT_EQ(runAs(kOtherSite, kSign, kSignParams, providerWithKey("b")).code(), 0);

    // Once the pause is over the page is asked again.
    setCancelPause("0");
    EXPECT_EQ(runAs(kCancelingSite, kSign, kSignParams, prompting).code(), 0);
    EXPECT_EQ(prompts_->shown(kCancelingSite), PromptCancels::kCancelsBeforePause + 1);
}

}  // namespace

}  // namespace provider_turn_test
