// The account of servers known, by a table: idle servers are kept up to a
// bound, then forgotten in every account at once; a server with a run under
// way, or still busy in an account, is kept.

#include "host/dispatcher/scheduler_server_account.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/testing/scheduler_plant_catches.h"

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
        servers.tidy();
        EXPECT_EQ(servers.known(), test.knownAfter);
        EXPECT_EQ(first.forgotten.size(), test.others + 1 - test.knownAfter);
        EXPECT_EQ(first.forgotten, second.forgotten);
    }
}

TEST(ServerAccount, ForgetsServersOwedATurnLongestOwedFirst) {
    schedulertest::playServersOwedBeyondTheBound();
}

// The servers are looked at as a run ends only once those known grew by
// half since the last look: so a crowd kept owed costs no look at each run,
// and the idle servers kept meanwhile stay within half of those known.
TEST(ServerAccount, LooksForIdleServersAgainOnceTheKnownGrewByHalf) {
    schedulertest::OwedServers owed;
    ServerAccount servers({&owed});
    for (size_t other = 0; other < 300; ++other) {
        const std::string server = "w" + std::to_string(other) + ".ru";
        servers.know(server);
        owed.busy.insert(server);
    }
    servers.know("bank.ru");
    servers.take(HoldFor{servers.numberRun(), "bank.ru"}).reset();
    servers.tidy();
    EXPECT_EQ(servers.known(), 300u);
    owed.busy.clear();
    for (size_t other = 0; other < 150; ++other) {
        servers.know("n" + std::to_string(other) + ".ru");
    }
    servers.take(HoldFor{servers.numberRun(), "n0.ru"}).reset();
    servers.tidy();
    EXPECT_EQ(servers.known(), 450u);
    servers.know("bank.ru");
    servers.take(HoldFor{servers.numberRun(), "bank.ru"}).reset();
    servers.tidy();
    EXPECT_EQ(servers.known(), 0u);
}

}  // namespace
