// The account of servers known, by a table: idle servers are kept up to a
// bound, then forgotten in every account at once; a server with a run under
// way, or still busy in an account, is kept.

#include "host/dispatcher/scheduler_server_account.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// An account whose busy servers are named; it notes what it forgot.
class Entries final : public ServerEntries {
public:
    explicit Entries(std::set<std::string> busy) : busy_(std::move(busy)) {}
    bool idle(const std::string& server) const override { return !busy_.contains(server); }
    void forget(const std::string& server) override { forgotten.push_back(server); }
    std::vector<std::string> forgotten;

private:
    const std::set<std::string> busy_;
};

TEST(ServerAccount, ForgetsIdleServersBeyondItsBoundInEveryAccount) {
    struct Case {
        std::string name;
        // Servers known besides the bank, whose run ends; one busy in an
        // account, one with a run under way.
        size_t others = 0;
        std::optional<std::string> busy;
        std::optional<std::string> running;
        size_t knownAfter = 0;
    };
    const std::vector<Case> cases = {
        {"up to 256 known, none is forgotten", 255, std::nullopt, std::nullopt, 256},
        {"beyond 256, every idle server is forgotten", 256, std::nullopt, std::nullopt, 0},
        {"a server busy in an account is kept", 256, "s7.ru", std::nullopt, 1},
        {"a server with a run under way is kept", 256, std::nullopt, "s9.ru", 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::set<std::string> busy;
        if (test.busy) {
            busy.insert(*test.busy);
        }
        Entries first(busy);
        Entries second(busy);
        ServerAccount servers({&first, &second});
        for (size_t other = 0; other < test.others; ++other) {
            servers.know("s" + std::to_string(other) + ".ru");
        }
        Hold running;
        if (test.running) {
            running = servers.take(HoldFor{servers.numberRun(), *test.running});
        }
        servers.know("bank.ru");
        servers.take(HoldFor{servers.numberRun(), "bank.ru"}).reset();
        EXPECT_EQ(servers.known(), test.knownAfter);
        EXPECT_EQ(first.forgotten.size(), test.others + 1 - test.knownAfter);
        EXPECT_EQ(first.forgotten, second.forgotten);
    }
}

}  // namespace
