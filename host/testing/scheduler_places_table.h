/*
 * Turns one-line text events into calls on a WaitingAccount and each outcome into a short string,
 * so that a test is a table of events and the answers expected. The steps of a table share one
 * account and are played in order, so each sees what the earlier ones left. A "putback" needs an
 * earlier "admit" of the same request.
 */
#pragma once

// The waiting places' account played by tables of events: the waiting
// account's own tests play it, and the plants' tests play the tables that
// catch a rule put back.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/dispatcher/scheduler_waiting_account.h"
#include "host/testing/named_requests.h"

namespace schedulertest {

// Any word but "crypto" gives kGeneral, an empty or misspelt one included.
inline WorkKind kindNamed(const std::string& name) {
    return name == "crypto" ? WorkKind::kCrypto : WorkKind::kGeneral;
}

// Plays events on the account; requests are named, each an address handed
// out here that the account only compares.
class Places {
public:
    explicit Places(const SchedulerLimits& limits) : account_(limits, users_) {}

    std::string play(const std::string& line) {
        std::istringstream words(line);
        std::string event;
        std::string name;
        std::string server;
        std::string kind;
        // Words left out stay empty, and what the second means depends on the event: a request for
        // "submit", a kind for "admit", a number for "time".
        words >> event >> name >> server >> kind;
        if (event == "submit") {
            const auto submitted = account_.submit(request(name), server, kindNamed(kind), 0);
            std::string said = submitted.queued ? "queued" : "refused";
            return submitted.pushedOut ? said + ", pushed out " + nameOf(submitted.pushedOut)
                                       : said;
        }
        if (event == "admit") {
            // The first server in the kind's turns.
            if (account_.turns(kindNamed(name)).empty()) {
                return "none";
            }
            WaitingAccount::Admitted admitted = account_.admitFirst(kindNamed(name), 0);
            const std::string run = nameOf(admitted.job.request);
            // Kept under the request's name so that "putback" can return it with its arrival and
            // begun turn; at() throws there for a name never admitted.
            admitted_[run] =
                HoldFor{0, admitted.job.server, admitted.job.kind, 0, admitted.job.arrival,
                        0, admitted.begun};
            return run + " at " + std::to_string(admitted.begun);
        }
        if (event == "putback") {
            account_.putBack(request(name), admitted_.at(name));
            return "";
        }
        if (event == "withdraw") {
            return account_.withdraw(request(name)) ? "left its queue" : "not here";
        }
        if (event == "time") {
            // In nanoseconds: "time 5000000000" is 5 s. A word that is no number makes stoll
            // throw.
            account_.advance(std::stoll(name));
            return "";
        }
        if (event == "acted") {
            users_.add(name);
            return "";
        }
        if (event == "turn") {
            // Here the server is the second word and the kind the third, as in "turn y.ru
            // general".
            return std::to_string(account_.order(kindNamed(server)).begunOf(name));
        }
        if (event == "stop") {
            std::string said;
            for (ScheduledRequest* refused : account_.stop()) {
                said += (said.empty() ? "" : ", ") + nameOf(refused);
            }
            return said;
        }
        if (event == "waiting") {
            std::string said = std::to_string(account_.waiting());
            for (const std::string& turn : account_.turns(kindNamed(name))) {
                said += " " + turn;
            }
            // Idleness is told for this one server name, so a table that checks it must use
            // "a.ru".
            return said + (account_.idle("a.ru") ? ", a.ru idle" : "");
        }
        // Returned as an answer, so a misspelt event fails its step's comparison.
        return "unknown event " + event;
    }

private:
    ScheduledRequest* request(const std::string& name) { return named_.request(name); }
    std::string nameOf(const ScheduledRequest* request) const { return named_.nameOf(request); }

    // Declared before account_, which is constructed with it: members are built in declaration
    // order.
    UserServers users_;
    WaitingAccount account_;
    NamedRequests named_;
    std::map<std::string, HoldFor> admitted_;
};

struct Case {
    std::string name;
    SchedulerLimits limits;
    std::vector<std::pair<std::string, std::string>> steps;
};

struct PlacesCase {
    std::string name;
    SchedulerLimits limits;
    std::vector<std::pair<std::string, std::string>> steps;
};

// The other limits keep their defaults; places(8, 3) allows 8 waiting per server and 3 in all.
inline SchedulerLimits places(size_t perServer, size_t inAll) {
    SchedulerLimits limits;
    limits.waitingPerServer = perServer;
    limits.waitingInAll = inAll;
    return limits;
}

inline void playPlaces(const PlacesCase& test) {
    SCOPED_TRACE(test.name);
    Places account(test.limits);
    for (const auto& [event, says] : test.steps) {
        // A mismatch doesn't stop the table, so later failures may only follow from the first.
        EXPECT_EQ(account.play(event), says) << event;
    }
}

}  // namespace schedulertest
