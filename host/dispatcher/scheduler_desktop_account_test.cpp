// The desktop's account by tables of events: windows and lasting windows on
// the desktop, prompts granted, waiting and refused, and their order.

#include "host/dispatcher/scheduler_desktop_account.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What the prompts' runs held before they asked: nothing this account keeps.
class RunsElsewhere final : public HoldAccount {
public:
    // Does nothing on purpose: the kServer part each prompt's run starts with is counted nowhere,
    // so its return must leave the desktop's counts alone.
    void giveBack(HoldPart, const HoldFor&) noexcept override {}
};

// Replays one case against a real DesktopAccount, keeping under a short name the hold each window
// or prompt got, as a caller would. Events change the account only through those holds and its own
// calls, and the answer comes back as text to compare.
class Desktop {
public:
    explicit Desktop(const SchedulerLimits& limits) : desktop_(limits, users_) {}

    // Splits a line into event, name and server; words that are missing stay empty, so "counts"
    // stands alone and "acted u.ru" has its server in name. The answer is what the event itself
    // said, followed by what the waiting prompts were told because of it.
    std::string play(const std::string& line) {
        std::istringstream words(line);
        std::string event;
        std::string name;
        std::string server;
        words >> event >> name >> server;
        std::string said = apply(event, name, server);
        // As the policy settles after each event: the places that came free.
        desktop_.placePromptWaiters(grants_);
        // The grants are taken out first, so that none is told again at the next event. A grant
        // knows only its run's number, hence the search through the holds for the name to print.
        // The text is chosen before the join, which empties the grant's hold; a refusal carries an
        // empty one, and joining it adds nothing.
        for (HoldGrant& grant : std::exchange(grants_, {})) {
            for (auto& [run, hold] : holds_) {
                if (hold.holder().run == grant.run) {
                    said += std::string(said.empty() ? "" : ", ") +
                            (grant.hold ? "place " : "no place ") + run;
                    hold.join(std::move(grant.hold));
                }
            }
        }
        return said;
    }

private:
    std::string apply(const std::string& event, const std::string& name,
                      const std::string& server) {
        if (event == "window") {
            // takeWindow counts without checking any bound, so the room has to be asked for first.
            if (!desktop_.mayShowWindow()) {
                return "full";
            }
            holds_[name] = desktop_.takeWindow(forRun(server));
            return "shown";
        }
        if (event == "lasting") {
            // Starts empty: leaveLasting joins the part it has counted to it, and keepLasting
            // splits that same part off again, so the window is counted once.
            Hold lasting;
            if (desktop_.leaveLasting(server, lasting) != LastingRoom::kFree) {
                return "full";
            }
            holds_[name] = desktop_.keepLasting(server, lasting);
            return "kept";
        }
        if (event == "close") {
            // Destroying the hold is what gives the window back; the account has no call for it.
            holds_.erase(name);
            return "";
        }
        if (event == "prompt" || event == "lane-prompt") {
            // The run must hold something before it asks, because askPromptPlace reads the server
            // and the run's number from its hold. This part also stays while the prompt waits and
            // after it ends, so later events still find the run by its name.
            holds_[name] = Hold(elsewhere_, forRun(server), holdBit(HoldPart::kServer));
            switch (desktop_.askPromptPlace(holds_[name], event == "lane-prompt", grants_)) {
                case DesktopAccount::PromptPlace::kGranted:
                    return "granted";
                case DesktopAccount::PromptPlace::kWaits:
                    return "waits";
                case DesktopAccount::PromptPlace::kRefused:
                    return "refused";
            }
        }
        if (event == "prompt-ended") {
            desktop_.promptEnded(holds_.at(name));
            return "";
        }
        if (event == "leave") {
            desktop_.leavePromptWait(holds_.at(name).holder().run);
            return "";
        }
        if (event == "acted") {
            // Has to come before the server's prompt: whether a server is the user's is noted when
            // the prompt asks, not when places are given out.
            users_.add(name);
            return "";
        }
        if (event == "stop") {
            desktop_.stop(grants_);
            return "";
        }
        if (event == "counts") {
            std::ostringstream said;
            // A prompt still waiting for its own server's window is in neither number after
            // "prompts": it takes a place to wait only once that window has ended.
            said << "windows " << desktop_.windowsAtUser() << ", lasting " << desktop_.lasting()
                 << ", prompts " << desktop_.prompts() << "+" << desktop_.promptsWaiting()
                 << ", lane prompt " << desktop_.lanePrompts();
            return said.str();
        }
        return "unknown event " + event;
    }

    HoldFor forRun(const std::string& server) {
        // Numbers start at 1, so no grant matches a lasting window's hold, whose run is 0.
        return HoldFor{++numbered_, server, WorkKind::kCrypto};
    }

    // The order of these members matters: desktop_ keeps a reference to users_, and holds_ comes
    // after both accounts so that it is destroyed first, while they can still take its parts back.
    UserServers users_;
    HoldGrants grants_;
    RunsElsewhere elsewhere_;
    DesktopAccount desktop_;
    std::map<std::string, Hold> holds_;
    uint64_t numbered_ = 0;
};

// Each step pairs an event line with the exact text play must answer; an empty text means that
// nothing was said and no waiting prompt was told anything.
struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> steps;
};

// Closes every case: a part that was not given back, or was given back twice, shows up here as a
// wrong count.
constexpr const char* kEmpty = "windows 0, lasting 0, prompts 0+0, lane prompt 0";

TEST(DesktopAccount, TakesAndGivesBackItsPlacesByItsRules) {
    // Four on the desktop, two prompts at once and one waiting.
    SchedulerLimits limits;
    // Half of four leaves room for two lasting windows. So a.ru's second is turned down by its
    // server's own bound, with one counted, and c.ru's first by the desktop's share, with two
    // counted.
    limits.onDesktop = 4;
    limits.promptsAtOnce = 2;
    // With one place to wait, the next prompt forces a choice. When w1 closes, p3 of u.ru needs
    // the place p4 of z.ru has; each server counts one prompt, so the tie goes to the user's
    // server and p4 is refused. Between p3 and p4 of two ordinary servers, the earlier one stays.
    limits.promptsWaiting = 1;
    const std::vector<Case> cases = {
        {"windows, lasting windows and prompts share the desktop",
         {{"window w1 a.ru", "shown"},
          {"lasting l1 b.ru", "kept"},
          {"prompt p1 c.ru", "granted"},
          {"window w2 d.ru", "shown"},
          {"window w3 e.ru", "full"},
          {"counts", "windows 2, lasting 1, prompts 1+0, lane prompt 0"},
          {"close w1", ""},
          {"window w3 e.ru", "shown"},
          {"close w2", ""},
          {"close w3", ""},
          {"close l1", ""},
          {"prompt-ended p1", ""},
          {"counts", kEmpty}}},
        {"lasting windows take half the desktop, one per server",
         {{"lasting l1 a.ru", "kept"},
          {"lasting l2 a.ru", "full"},
          {"lasting l3 b.ru", "kept"},
          {"lasting l4 c.ru", "full"},
          {"close l1", ""},
          {"lasting l4 c.ru", "kept"},
          {"close l3", ""},
          {"close l4", ""},
          {"counts", kEmpty}}},
        {"prompts beyond their bound wait, then the last in line is refused",
         {{"prompt p1 a.ru", "granted"},
          {"prompt p2 b.ru", "granted"},
          {"prompt p3 c.ru", "waits"},
          {"prompt p4 d.ru", "refused"},
          {"counts", "windows 0, lasting 0, prompts 2+1, lane prompt 0"},
          {"prompt-ended p1", "place p3"},
          {"prompt-ended p2", ""},
          {"prompt-ended p3", ""},
          {"counts", kEmpty}}},
        {"a prompt waits for its server's window to end",
         {{"window w1 a.ru", "shown"},
          {"prompt p1 a.ru", "waits"},
          {"prompt p2 x.ru", "granted"},
          {"prompt p3 y.ru", "granted"},
          {"close w1", ""},
          {"counts", "windows 0, lasting 0, prompts 2+1, lane prompt 0"},
          {"prompt-ended p2", "place p1"},
          {"prompt-ended p3", ""},
          {"prompt-ended p1", ""},
          {"counts", kEmpty}}},
        {"a prompt of the user's server takes another's place to wait",
         {{"prompt p1 x.ru", "granted"},
          {"prompt p2 y.ru", "granted"},
          {"window w1 u.ru", "shown"},
          {"acted u.ru", ""},
          {"prompt p3 u.ru", "waits"},
          {"prompt p4 z.ru", "waits"},
          {"close w1", "no place p4"},
          {"prompt-ended p1", "place p3"},
          {"prompt-ended p2", ""},
          {"prompt-ended p3", ""},
          {"counts", kEmpty}}},
        {"the run that keeps the lane has a place of its own, one at a time",
         {{"prompt p1 a.ru", "granted"},
          {"prompt p2 b.ru", "granted"},
          {"lane-prompt q1 c.ru", "granted"},
          {"lane-prompt q2 d.ru", "waits"},
          {"counts", "windows 0, lasting 0, prompts 2+1, lane prompt 1"},
          {"leave q2", ""},
          {"prompt-ended q1", ""},
          {"prompt-ended p1", ""},
          {"prompt-ended p2", ""},
          {"counts", kEmpty}}},
        {"a stop refuses the prompts that wait and places none",
         {{"prompt p1 a.ru", "granted"},
          {"prompt p2 b.ru", "granted"},
          {"prompt p3 c.ru", "waits"},
          {"stop", "no place p3"},
          {"prompt-ended p1", ""},
          {"prompt-ended p2", ""},
          {"counts", kEmpty}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A new desktop for each case, as its steps build on one another and on the order of
        // asking.
        Desktop desktop(limits);
        for (const auto& [event, says] : test.steps) {
            // A mismatch does not end the case, so the answers that follow from it are reported
            // too.
            EXPECT_EQ(desktop.play(event), says) << event;
        }
    }
}

}  // namespace
