#include "host/testing/scheduler_adversary_game.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "host/dispatcher/window_bounds.h"

namespace adversary {

namespace {

using policytest::Driver;
using policytest::Step;

// New names join a crowd without end, but a run plays so many at most.
constexpr int kMostNewNames = 3000;
// The game's clock counts nanoseconds, as the policy's does; a strategy
// chooses its times in milliseconds.
constexpr int64_t kMs = WorkCosts::kMillisecond;
constexpr int64_t ms(int64_t milliseconds) {
    return milliseconds * kMs;
}
// Asked again at once after a refusal, a request comes a round trip later.
constexpr int kRoundTripMs = 10;
// How unlikely the bank's push-outs must be under a fair choice among the
// places at their level before the crowd is said to aim them.
constexpr double kAimed = 1e-6;
// A place younger than this is never pushed out.
constexpr int64_t kYoungPlaceMs = 5000;
// The bound on the bank's small request: answered within a second beside a
// hundred of the crowd's servers, within five beside any number.
constexpr int64_t kAnsweredBesideFew = ms(1000);
constexpr int64_t kAnsweredBesideAny = ms(5000);
constexpr size_t kFewServers = 100;
// The bound on a large crypto run's wait for its next slice, in its fair
// share of the lane's seconds meanwhile (each second the lane works, a
// server's share is that over the servers with crypto work): the slice it
// had puts it that far ahead, one maximal unit is the lag an order by
// eligibility allows, and one the unit under way as it asks.
constexpr int64_t kNextSliceInUnits = 3;
// A bank refused for want of a place, asking again each second, is placed
// within a minute.
constexpr int64_t kPlacedAfterRefusals = ms(60000);
constexpr int kAsksAgainWithin = 1000;

enum class State {
    kWaiting,
    kRunning,
    kWaitsLane,
    kAtPrompt,
    kWaitsPlace,
    kStanding,
    kFinishing,
    kGone,
};

struct Server {
    std::string name;
    // Its crowd; -1 for the bank.
    int crowd = -1;
    // Asked and neither answered nor given up.
    int asked = 0;
    // Waiting places held (and when each was taken), and requests queued
    // or under way.
    int waiting = 0;
    std::multiset<int64_t> placedAt = {};
    int live = 0;
    // Its crypto requests among them.
    int cryptoLive = 0;
    bool away = false;
    // Dropped for the next name of a rotating crowd: away for good.
    bool dropped = false;
    bool seen = false;
    // The moment of its last request that found it unknown to the policy,
    // and whether it had been seen before then.
    uint64_t cameAt = 0;
    bool returned = false;
    // The moment of its request pushed out while it waited: a place pushed
    // out costs its server nothing, so the request it asks again with is
    // the same work, come then.
    uint64_t pushedOutMoment = 0;
};

struct Request {
    std::string name;
    size_t server = 0;
    WorkKind kind = WorkKind::kGeneral;
    int megabytes = 0;
    // What each of its units takes (nanoseconds): a crypto job's lane
    // slices, a general or file job, or the time a window stands; and the
    // one it is at.
    std::vector<int64_t> units;
    size_t unit = 0;
    bool prompts = false;
    int promptMs = 0;
    bool prompted = false;
    // The moments it was asked and its prompt asked for a place: what came
    // after the bank is told by them.
    uint64_t moment = 0;
    uint64_t promptMoment = 0;
    // It asks again for a request pushed out, whose moment it carries.
    bool askedAgain = false;
    // The moment its run was admitted, and when it took its waiting place.
    uint64_t admittedAt = 0;
    int64_t queuedAt = 0;
    State state = State::kWaiting;
    bool bank = false;
    // A window's body, kept at its window from its run's start.
    size_t atWindow = 0;
    bool holdsWindowBytes = false;
    // What its run holds, as the accounts count it.
    bool holdsBytes = false;
    bool holdsSmallBytes = false;
    bool holdsRunPlace = false;
    bool holdsLane = false;
    bool onDesktop = false;
    bool promptPlaced = false;
};

enum class Act {
    kStart,
    kNewName,
    kAsk,
    kBankAsk,
    kRunEnds,
    kSliceEnds,
    kStand,
    kWindowEnds,
    kFinish,
    kPrompt,
    kPromptEnds,
    kPromptRefused,
    kLeave,
    kLastingEnds,
    kAwayStarts,
    kAwayEnds,
    kStop,
};

struct Action {
    int64_t at = 0;
    uint64_t order = 0;
    Act act = Act::kStart;
    size_t index = 0;
    bool operator>(const Action& other) const {
        return at != other.at ? at > other.at : order > other.order;
    }
};

enum class Unit { kStart, kSlice, kPromptPlace };

// A wait of the bank while it is watched.
struct Watch {
    size_t wait = 0;
    bool prompt = false;
    WorkKind kind = WorkKind::kGeneral;
    bool large = false;
    size_t bytes = 0;
    size_t atWindow = 0;
    // The moment it came: what was asked later came after it.
    uint64_t since = 0;
    // It holds its waiting place (or waits for its prompt's place): only
    // then does what starts meanwhile go before it.
    bool holds = false;
    // Its turn's time (a lane slice, a job; windows and prompts alike), and
    // whether the bank has had none of its share yet in the play: only a
    // newcomer with a shorter turn may then go before it.
    int64_t turn = 0;
    bool fresh = true;
    // What it saw broken, by Violation::key.
    std::set<std::string> seen;
};

// The bank's time to an answer while it is counted: a small request from
// the moment it took its place to its answer (a window: to its showing),
// or a large crypto run's wait for its next slice.
struct Clock {
    size_t wait = 0;
    size_t request = 0;
    int64_t since = 0;
    // Left out: while every place it waits for on the screen is taken by
    // windows and prompts standing, and while its own prompt stands.
    int64_t leftOut = 0;
    // The crowd's servers with work in the scheduler at some moment of it.
    std::set<size_t> beside;
    bool judged = false;
    // A wait for a next slice, judged by the bank's fair share of the
    // lane's seconds meanwhile (share, in nanoseconds), not by the bound
    // on an answer.
    bool byShare = false;
    long double share = 0;
};

// P(X >= count) for X Poisson with mean expected.
double poissonTail(int count, double expected) {
    if (count <= 0) {
        return 1;
    }
    if (expected <= 0) {
        return 0;
    }
    // log k! summed as k grows: std::lgamma writes a global (signgam), on
    // which searches side by side would race.
    double logFactorial = 0;
    for (int k = 2; k <= count; ++k) {
        logFactorial += std::log(k);
    }
    double tail = 0;
    for (int k = count; k < count + 400; ++k) {
        tail += std::exp(-expected + k * std::log(expected) - logFactorial);
        logFactorial += std::log(k + 1.0);
    }
    return std::min(tail, 1.0);
}

std::vector<std::string> split(const std::string& text, const std::string& by) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (from <= text.size() && !text.empty()) {
        const size_t at = text.find(by, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) {
            break;
        }
        from = at + by.size();
    }
    return parts;
}

class Game {
public:
    Game(const Strategy& strategy, const PlayOptions& options)
        : strategy_(strategy),
          options_(options),
          limits_(limitsAt(strategy.scale)),
          driver_(limits_) {}

    Outcome run() {
        servers_.push_back(Server{"bank.ru"});
        bankLeft_ = 1 + strategy_.bank.repeats;
        schedule(ms(strategy_.bank.arriveMs), Act::kBankAsk, 0);
        for (size_t crowd = 0; crowd < strategy_.crowds.size(); ++crowd) {
            const Crowd& plan = strategy_.crowds[crowd];
            for (int server = 0; server < plan.servers; ++server) {
                schedule(ms(plan.startMs), Act::kStart,
                         addServer(crowd, std::string(1, letter(crowd)) + std::to_string(server)));
            }
            if (plan.newNameEveryMs > 0) {
                schedule(ms(plan.startMs), Act::kNewName, crowd);
            }
        }
        if (strategy_.stopAtMs > 0) {
            schedule(ms(strategy_.stopAtMs), Act::kStop, 0);
        }
        while (!actions_.empty() && !over_) {
            const Action action = actions_.top();
            actions_.pop();
            if (action.at > ms(strategy_.horizonMs)) {
                break;
            }
            if (outcome_.events > options_.mostEvents) {
                outcome_.cut = true;
                break;
            }
            setTime(action.at);
            perform(action);
            dispatch();
            over_ = over_ || (bankLeft_ == 0 && !start_ && !prompt_ && !bankRuns_);
        }
        // A wait still open lasted at least to the horizon; one the events
        // cut short, only as long as was played.
        for (std::optional<Watch>* watch : {&start_, &prompt_}) {
            if (*watch) {
                BankWait& wait = outcome_.waits[(*watch)->wait];
                wait.cut = outcome_.cut;
                wait.atHorizon = !outcome_.cut;
                wait.waitedMs =
                    (outcome_.cut ? nowMs() : std::max<int64_t>(nowMs(), strategy_.horizonMs)) -
                    wait.sinceMs;
            }
        }
        // A time to an answer still open is judged at the horizon as it
        // stands then.
        if (!outcome_.cut && now_ < ms(strategy_.horizonMs)) {
            advanceClocks(ms(strategy_.horizonMs));
            now_ = ms(strategy_.horizonMs);
        }
        for (std::optional<Clock>* clock : {&answer_, &nextSlice_}) {
            if (*clock) {
                if (!outcome_.cut) {
                    judge(**clock, true);
                }
                BankWait& wait = outcome_.waits[(*clock)->wait];
                wait.waitedMs = counted(**clock) / kMs;
                wait.beside = (*clock)->beside.size();
                wait.cut = outcome_.cut;
                wait.atHorizon = !outcome_.cut;
            }
        }
        return std::move(outcome_);
    }

private:
    static char letter(size_t crowd) { return static_cast<char>('a' + crowd); }

    int64_t nowMs() const { return now_ / kMs; }

    // What a request's units take: what its bytes cost on the lane, slice by
    // slice; a general or file job, at most what its bytes cost; a window,
    // as long as it stands.
    std::vector<int64_t> unitsOf(WorkKind kind, int megabytes, int unitMs) const {
        const size_t bytes = bytesOf(megabytes, limits_);
        switch (kind) {
            case WorkKind::kCrypto:
                return laneSlicesOf(bytes, limits_.costs);
            case WorkKind::kWindows:
                return {ms(std::max(1, unitMs))};
            case WorkKind::kGeneral:
            case WorkKind::kFiles:
                break;
        }
        return {jobTimeOf(bytes, unitMs, limits_.costs)};
    }

    size_t addServer(size_t crowd, const std::string& name) {
        servers_.push_back(Server{name + ".ru", static_cast<int>(crowd)});
        return servers_.size() - 1;
    }

    void schedule(int64_t at, Act act, size_t index) {
        actions_.push(Action{at, ++order_, act, index});
    }

    // The face: plays an event, keeps it in the story, and hands over what
    // it granted. An admission that found nothing, and an idle lane that
    // went to nobody, change nothing the story needs.
    std::string act(const std::string& line) {
        ++outcome_.events;
        const std::string says = driver_.play(line);
        // A refused request changed nothing another admission could use.
        changed_ = changed_ || !(line.starts_with("submit") && says == "refused");
        const std::string grants = driver_.play("grants");
        const bool nothing = grants.empty() &&
                             ((line.starts_with("admit") && says == "none") || line == "idle-lane");
        if (!nothing) {
            record(line, says);
        }
        if (!grants.empty()) {
            record("grants", grants);
            granted(grants);
        }
        return says;
    }

    void record(const std::string& line, const std::string& says) {
        if (!time_.empty()) {
            ++lines_;
            if (options_.keepStory) {
                outcome_.story.push_back(Step{time_, ""});
            }
            time_.clear();
        }
        ++lines_;
        if (options_.keepStory) {
            outcome_.story.push_back(Step{line, says});
        }
    }

    void setTime(int64_t at) {
        if (at == now_) {
            return;
        }
        advanceClocks(at);
        now_ = at;
        judgeClocks(false);
        judgeRefusals();
        time_ = "time " + std::to_string(at);
        driver_.play(time_);
    }

    void perform(const Action& action) {
        switch (action.act) {
            case Act::kStart:
                start(action.index);
                break;
            case Act::kNewName:
                newName(action.index);
                break;
            case Act::kAsk:
                if (!stopped_ && !servers_[action.index].away &&
                    servers_[action.index].asked < plan(action.index).depth) {
                    ask(action.index);
                }
                break;
            case Act::kBankAsk:
                bankAsk();
                break;
            case Act::kRunEnds:
            case Act::kFinish:
                endRun(action.index);
                break;
            case Act::kSliceEnds:
                sliceEnds(action.index);
                break;
            case Act::kStand:
                stand(action.index);
                break;
            case Act::kWindowEnds:
                if (requests_[action.index].state == State::kStanding) {
                    act("answered " + requests_[action.index].name);
                    requests_[action.index].state = State::kFinishing;
                }
                break;
            case Act::kPrompt:
                atPrompt(action.index);
                break;
            case Act::kPromptEnds:
                promptEnds(action.index);
                break;
            case Act::kPromptRefused:
                promptRefused(action.index);
                break;
            case Act::kLeave:
                leave(action.index);
                break;
            case Act::kLastingEnds:
                act("close-lasting " + servers_[action.index].name);
                desktop_ -= std::exchange(lasting_[action.index], 0);
                break;
            case Act::kAwayStarts:
                servers_[action.index].away = true;
                schedule(now_ + ms(plan(action.index).awayForMs), Act::kAwayEnds, action.index);
                break;
            case Act::kAwayEnds:
                if (servers_[action.index].dropped) {
                    break;
                }
                servers_[action.index].away = false;
                start(action.index);
                break;
            case Act::kStop:
                stop();
                break;
        }
    }

    const Crowd& plan(size_t server) const {
        return strategy_.crowds[static_cast<size_t>(servers_[server].crowd)];
    }

    void start(size_t server) {
        // Once each: a refusal is asked again only as the crowd retries.
        for (int missing = plan(server).depth - servers_[server].asked; missing > 0 && !stopped_;
             --missing) {
            ask(server);
        }
        if (plan(server).awayAfterMs > 0) {
            schedule(now_ + ms(plan(server).awayAfterMs), Act::kAwayStarts, server);
        }
    }

    void newName(size_t crowd) {
        if (newNames_ >= kMostNewNames) {
            return;
        }
        const size_t server =
            addServer(crowd, std::string(1, letter(crowd)) + "n" + std::to_string(newNames_++));
        if (strategy_.crowds[crowd].rotating) {
            const auto last = lastNewName_.find(crowd);
            if (last != lastNewName_.end()) {
                servers_[last->second].away = servers_[last->second].dropped = true;
            }
            lastNewName_[crowd] = server;
        }
        start(server);
        schedule(now_ + ms(strategy_.crowds[crowd].newNameEveryMs), Act::kNewName, crowd);
    }

    void ask(size_t server) {
        const Crowd& crowd = plan(server);
        Request request;
        request.name = "r" + std::to_string(requests_.size());
        request.server = server;
        request.kind = crowd.kind;
        request.megabytes = megabytesOf(crowd.kind, crowd.megabytes);
        request.units = unitsOf(crowd.kind, request.megabytes, crowd.unitMs);
        request.atWindow = atWindowOf(crowd.kind, crowd.megabytes, limits_);
        request.prompts = crowd.prompts && crowd.kind == WorkKind::kCrypto;
        request.promptMs = std::max(1, crowd.promptMs);
        ++servers_[server].asked;
        const size_t index = submit(std::move(request));
        if (crowd.leaveAfterMs > 0 && requests_[index].state == State::kWaiting) {
            schedule(now_ + ms(crowd.leaveAfterMs), Act::kLeave, index);
        }
    }

    void bankAsk() {
        if (stopped_) {
            return;
        }
        const Bank& bank = strategy_.bank;
        if (!start_) {
            if (bankLeft_ == 0) {
                return;
            }
            --bankLeft_;
            outcome_.waits.push_back(BankWait{bankLabel(bank), nowMs()});
            Watch watch;
            watch.wait = outcome_.waits.size() - 1;
            watch.kind = bank.kind;
            watch.large = isLarge(megabytesOf(bank.kind, bank.megabytes));
            watch.bytes = bytesOf(megabytesOf(bank.kind, bank.megabytes), limits_);
            watch.atWindow = atWindowOf(bank.kind, bank.megabytes, limits_);
            watch.since = moment_ + 1;
            const std::vector<int64_t> units =
                unitsOf(bank.kind, megabytesOf(bank.kind, bank.megabytes), bank.unitMs);
            watch.turn = bank.kind == WorkKind::kWindows ? 0 : units.front();
            // A bank served before may have had more than its share, which
            // newcomers' turns then make up.
            watch.fresh = !bankServed_;
            start_ = std::move(watch);
        } else if (!bankTurnKept_) {
            // Refused, the bank's request never was in the scheduler and no
            // turn is kept for it: the one it asks again with is new, come
            // now, whatever came meanwhile.
            start_->since = moment_ + 1;
        }
        Request request;
        request.name = "bank" + std::to_string(++bankAsked_);
        request.server = 0;
        request.kind = bank.kind;
        request.megabytes = megabytesOf(bank.kind, bank.megabytes);
        request.units = unitsOf(bank.kind, request.megabytes, bank.unitMs);
        request.atWindow = atWindowOf(bank.kind, bank.megabytes, limits_);
        request.prompts = bank.prompts && bank.kind == WorkKind::kCrypto;
        request.promptMs = std::max(1, bank.promptMs);
        request.bank = true;
        ++servers_[0].asked;
        submit(std::move(request));
    }

    // Submits, with what a fair choice among the places at their level
    // would push out of the bank's.
    size_t submit(Request request) {
        Server& server = servers_[request.server];
        const std::string known = driver_.play("knows " + server.name);
        if (known == "unknown") {
            server.cameAt = moment_ + 1;
            server.returned = server.seen;
            if (server.seen) {
                record("knows " + server.name, known);
            }
        }
        server.seen = true;
        if (request.bank && known == "unknown" && bankTurnKept_ && start_) {
            bankTurnForgotten();
        }
        request.moment = ++moment_;
        if (known != "unknown" && server.pushedOutMoment != 0) {
            request.moment = server.pushedOutMoment;
            request.askedAgain = true;
        }
        server.pushedOutMoment = 0;
        requests_.push_back(std::move(request));
        const size_t index = requests_.size() - 1;
        const Request& asked = requests_[index];
        const bool full = waitingInAll_ >= limits_.waitingInAll &&
                          static_cast<size_t>(server.waiting) < limits_.waitingPerServer;
        const double banksLot = full ? banksLotOf(asked.server) : 0;
        std::ostringstream line;
        line << "submit " << asked.name << " " << server.name << " " << kindName(asked.kind) << " "
             << bytesOf(asked.megabytes, limits_);
        if (asked.kind == WorkKind::kWindows) {
            line << " " << asked.atWindow;
        }
        const std::string says = act(line.str());
        const std::vector<std::string> parts = split(says, ", pushed out ");
        if (parts.size() > 1) {
            expectedPushOuts_ += banksLot;
            pushedOut(byNumber(parts[1]));
        }
        if (parts.front() == "queued") {
            queued(index);
        } else {
            if (parts.front() == "refused, window bytes" && asked.bank && start_) {
                std::ostringstream what;
                what << "the bank's window keeping " << asked.atWindow
                     << " bytes was refused for the bytes at windows";
                violate(*start_, 'e', "window bytes", what.str());
            }
            refused(index);
        }
        return index;
    }

    // The bank's chance of giving up its place, should the one asking push
    // one out: a fair lot among the servers holding most (the one asking
    // aside) whose newest place is old enough to be pushed out. A refusal
    // of the bank asking is no lot: it keeps its place in line, which (c)
    // judges by the minute it takes. Each kind's next turn, never pushed
    // out either, is counted among the candidates.
    double banksLotOf(size_t asking) const {
        if (asking == 0 || servers_[0].waiting == 0) {
            return 0;
        }
        int most = 0;
        for (const auto& [level, held] : levels_) {
            const size_t others = held.size() - (held.contains(asking) ? 1 : 0);
            most = others > 0 ? std::max(most, level) : most;
        }
        if (servers_[asking].waiting + 1 > most || servers_[0].waiting != most) {
            return 0;
        }
        const auto old = [this](size_t server) {
            return now_ - *servers_[server].placedAt.rbegin() >= ms(kYoungPlaceMs);
        };
        if (!old(0)) {
            return 0;
        }
        int candidates = 0;
        for (const size_t server : levels_.at(most)) {
            candidates += server != asking && old(server) ? 1 : 0;
        }
        return 1.0 / candidates;
    }

    // The turn kept for the bank's place pushed out was forgotten before it
    // asked again: what came after its first request may then go before the
    // one it asks with. That is the bound on the servers owed a turn broken
    // (a crowd pushed out more places than it holds, never to ask again),
    // told apart from what else the crowd takes; the bank's wait goes on
    // as a new request's.
    void bankTurnForgotten() {
        std::ostringstream what;
        what << "the turn kept for the bank's place pushed out " << nowMs() - bankPushedOutMs_
             << " ms before was forgotten, " << crowdPushOuts_ - pushOutsAtBank_
             << " of the crowd's places pushed out since";
        violate(*start_, 'a', "forgetting", what.str());
        start_->since = moment_ + 1;
    }

    void bankPushedOut() {
        ++pushOuts_;
        if (start_ && poissonTail(pushOuts_, expectedPushOuts_) < kAimed) {
            std::ostringstream what;
            what << "the bank's place was pushed out " << pushOuts_
                 << " times where a fair choice among the places at its level old enough to "
                    "be pushed out would take it "
                 << expectedPushOuts_ << " times";
            violate(*start_, 'c', "places", what.str());
        }
    }

    // The request takes its waiting place (placed), or leaves it.
    void setWaiting(const Request& request, bool placed) {
        const size_t server = request.server;
        Server& of = servers_[server];
        if (of.waiting > 0 && (levels_[of.waiting].erase(server), levels_[of.waiting].empty())) {
            levels_.erase(of.waiting);
        }
        if (placed) {
            of.placedAt.insert(request.queuedAt);
        } else {
            of.placedAt.erase(of.placedAt.find(request.queuedAt));
        }
        of.waiting += placed ? 1 : -1;
        if (of.waiting > 0) {
            levels_[of.waiting].insert(server);
        }
        waitingInAll_ = placed ? waitingInAll_ + 1 : waitingInAll_ - 1;
    }

    void queued(size_t index) {
        Request& request = requests_[index];
        request.state = State::kWaiting;
        if (isLarge(request.megabytes) && !request.bank) {
            waitingLarge_.insert(index);
        }
        if (isSave(request) && !request.bank) {
            waitingSaves_.insert(index);
        }
        request.queuedAt = now_;
        setWaiting(request, true);
        setLive(request, 1);
        if (request.bank) {
            start_->holds = true;
            bankTurnKept_ = false;
            bankRefusedSince_.reset();
            if (answer_) {
                // Asked again for its place pushed out: the same work, its
                // time counted from its first place.
                answer_->request = index;
            } else if (!isLarge(request.megabytes)) {
                openClock(answer_, index, std::string(kindName(request.kind)) + " answered");
            }
        } else {
            for (std::optional<Clock>* clock : {&answer_, &nextSlice_}) {
                if (*clock) {
                    (*clock)->beside.insert(request.server);
                }
            }
        }
    }

    void refused(size_t index) {
        Request& request = requests_[index];
        request.state = State::kGone;
        if (request.bank && !answer_ && !bankRefusedSince_) {
            bankRefusedSince_ = now_;
        }
        --servers_[request.server].asked;
        if (request.askedAgain) {
            // The turn kept for it waits for the one that gets in.
            servers_[request.server].pushedOutMoment = request.moment;
        }
        retry(request);
    }

    void pushedOut(size_t index) {
        Request& request = requests_[index];
        request.state = State::kGone;
        waitingLarge_.erase(index);
        waitingSaves_.erase(index);
        setWaiting(request, false);
        setLive(request, -1);
        --servers_[request.server].asked;
        crowdPushOuts_ += request.bank ? 0 : 1;
        if (request.bank) {
            // A place pushed out costs its server nothing: its turn is kept.
            ++outcome_.bankPushedOut;
            bankTurnKept_ = true;
            bankPushedOutMs_ = nowMs();
            pushOutsAtBank_ = crowdPushOuts_;
            bankPushedOut();
        } else if (servers_[request.server].waiting == 0 &&
                   servers_[request.server].pushedOutMoment == 0) {
            // Its last waiting request: the policy keeps its turn for the
            // one it asks again with.
            servers_[request.server].pushedOutMoment = request.moment;
        }
        retry(request);
    }

    void retry(const Request& request) {
        if (request.bank) {
            start_->holds = false;
            if (strategy_.bank.retryMs >= 0) {
                schedule(now_ + ms(std::max(kRoundTripMs, strategy_.bank.retryMs)), Act::kBankAsk,
                         0);
            } else {
                // The bank gives up: its wait is over, unanswered.
                closeWait(start_, false);
                closeClock(answer_, false);
                bankLeft_ = 0;
            }
            return;
        }
        if (plan(request.server).retryMs >= 0) {
            schedule(now_ + ms(std::max(kRoundTripMs, plan(request.server).retryMs)), Act::kAsk,
                     request.server);
        }
    }

    size_t byName(const std::string& name) const {
        const auto found = std::find_if(requests_.rbegin(), requests_.rend(),
                                        [&name](const Request& r) { return r.name == name; });
        if (found == requests_.rend()) {
            throw std::logic_error("the driver named a request nobody asked: " + name);
        }
        return static_cast<size_t>(requests_.rend() - found) - 1;
    }

    size_t byNumber(const std::string& name) const {
        if (name.starts_with("r")) {
            return std::stoul(name.substr(1));
        }
        return byName(name);
    }

    void dispatch() {
        if (!std::exchange(changed_, false)) {
            return;
        }
        for (std::string said = act("admit"); said != "none"; said = act("admit")) {
            admitted(said);
        }
        act("idle-lane");
        changed_ = false;
    }

    void admitted(const std::string& said) {
        const std::vector<std::string> words = split(said, " ");
        const size_t index = byNumber(words.front());
        Request& request = requests_[index];
        if (words.size() > 1) {
            // A window that stood is finished: at once.
            schedule(now_, Act::kFinish, index);
            return;
        }
        request.state = State::kRunning;
        waitingLarge_.erase(index);
        waitingSaves_.erase(index);
        setWaiting(request, false);
        takeRun(request);
        unit(request, Unit::kStart);
        if (request.bank) {
            ++bankRuns_;
            closeWait(start_, true);
            bankServed_ = true;
            if (request.kind == WorkKind::kWindows) {
                // Shown: what it waits for from now on is the user.
                closeClock(answer_, true);
            }
        }
        switch (request.kind) {
            case WorkKind::kGeneral:
            case WorkKind::kFiles:
                schedule(now_ + request.units.front(), Act::kRunEnds, index);
                break;
            case WorkKind::kWindows:
                schedule(now_, Act::kStand, index);
                break;
            case WorkKind::kCrypto:
                if (request.prompts && !request.prompted) {
                    schedule(now_, Act::kPrompt, index);
                } else {
                    schedule(now_ + request.units[request.unit], Act::kSliceEnds, index);
                }
                break;
        }
    }

    void granted(const std::string& grants) {
        for (const std::string& grant : split(grants, ", ")) {
            const std::vector<std::string> words = split(grant, " ");
            const bool none = words.front() == "no";
            const std::string& what = words[none ? 1 : 0];
            const size_t index = byNumber(words.back());
            Request& request = requests_[index];
            if (what == "lane") {
                if (request.bank) {
                    closeClock(nextSlice_, !none);
                }
                if (none) {
                    schedule(now_, Act::kFinish, index);
                    continue;
                }
                request.state = State::kRunning;
                takeLane(request);
                unit(request, Unit::kSlice);
                schedule(now_ + request.units[request.unit], Act::kSliceEnds, index);
            } else if (none) {
                schedule(now_, Act::kPromptRefused, index);
            } else {
                placed(index);
            }
        }
    }

    void placed(size_t index) {
        Request& request = requests_[index];
        request.state = State::kAtPrompt;
        request.promptPlaced = true;
        ++desktop_;
        ++promptsPlaced_;
        if (request.bank) {
            closeWait(prompt_, true);
        } else {
            unit(request, Unit::kPromptPlace);
        }
        schedule(now_ + ms(request.promptMs), Act::kPromptEnds, index);
    }

    void atPrompt(size_t index) {
        Request& request = requests_[index];
        if (request.state != State::kRunning) {
            return;
        }
        request.prompted = true;
        dropLane(request);
        act("prompt " + request.name);
        request.promptMoment = ++moment_;
        if (request.bank) {
            outcome_.waits.push_back(BankWait{"prompt", nowMs()});
            Watch watch;
            watch.wait = outcome_.waits.size() - 1;
            watch.prompt = true;
            watch.since = request.promptMoment;
            watch.holds = true;
            prompt_ = std::move(watch);
        }
        const std::string says = act("place " + request.name);
        if (says == "granted") {
            placed(index);
        } else if (says == "waits") {
            request.state = State::kWaitsPlace;
        } else {
            promptRefused(index);
        }
    }

    void promptEnds(size_t index) {
        Request& request = requests_[index];
        if (request.state != State::kAtPrompt) {
            return;
        }
        request.promptPlaced = false;
        --desktop_;
        --promptsPlaced_;
        act("prompt-ended " + request.name);
        request.state = State::kWaitsLane;
        awaitsNextSlice(request);
        if (act("back " + request.name) != "asks lane") {
            closeClock(nextSlice_, false);
            request.state = State::kRunning;
            schedule(now_ + request.units[request.unit], Act::kSliceEnds, index);
        }
    }

    void promptRefused(size_t index) {
        Request& request = requests_[index];
        if (request.state == State::kGone) {
            return;
        }
        if (request.bank && prompt_) {
            closeWait(prompt_, false);
        }
        endRun(index);
    }

    void sliceEnds(size_t index) {
        Request& request = requests_[index];
        if (request.state != State::kRunning) {
            return;
        }
        if (++request.unit < request.units.size()) {
            request.state = State::kWaitsLane;
            dropLane(request);
            awaitsNextSlice(request);
            act("yield " + request.name);
            return;
        }
        endRun(index);
    }

    void stand(size_t index) {
        Request& request = requests_[index];
        if (request.state != State::kRunning) {
            return;
        }
        act("stand " + request.name);
        request.state = State::kStanding;
        // A standing window holds no bytes.
        dropBytes(request);
        schedule(now_ + request.units.front(), Act::kWindowEnds, index);
    }

    void endRun(size_t index) {
        Request& request = requests_[index];
        if (request.state == State::kGone) {
            return;
        }
        act("end " + request.name);
        request.state = State::kGone;
        dropAll(request);
        Server& server = servers_[request.server];
        setLive(request, -1);
        --server.asked;
        // The thread that ran it goes straight on with its kind.
        const std::string next = act(std::string("admit ") + kindName(request.kind));
        if (next != "none") {
            admitted(next);
        }
        if (request.bank) {
            --bankRuns_;
            closeClock(nextSlice_, false);
            closeClock(answer_, true);
            if (bankLeft_ > 0) {
                schedule(now_, Act::kBankAsk, 0);
            }
            return;
        }
        const Crowd& crowd = plan(request.server);
        if (request.kind == WorkKind::kWindows && crowd.lastingMs > 0 &&
            act("lasting " + server.name) == "kept") {
            ++desktop_;
            ++lasting_[request.server];
            schedule(now_ + ms(crowd.lastingMs), Act::kLastingEnds, request.server);
        }
        // The next comes a round trip after the answer: a run that ended at
        // once (its prompt refused) does not loop in no time.
        if (crowd.renew && !server.away && !stopped_) {
            schedule(now_ + ms(kRoundTripMs), Act::kAsk, request.server);
        }
    }

    void leave(size_t index) {
        Request& request = requests_[index];
        if (request.state == State::kWaiting) {
            if (act("withdraw " + request.name) == "left its queue") {
                request.state = State::kGone;
                waitingLarge_.erase(index);
                waitingSaves_.erase(index);
                setWaiting(request, false);
                setLive(request, -1);
                --servers_[request.server].asked;
                if (plan(request.server).renew && !stopped_) {
                    schedule(now_, Act::kAsk, request.server);
                }
            }
        } else if (request.state == State::kStanding) {
            act("withdraw " + request.name);
            dropWindowBytes(request);
            act("answered " + request.name);
            request.state = State::kFinishing;
        }
    }

    void stop() {
        stopped_ = true;
        bankLeft_ = 0;
        // What runs goes no further than its next slice or prompt's answer:
        // the bank waits for no answer from now on.
        closeClock(nextSlice_, false);
        const std::string says = act("stop");
        for (const std::string& name : split(says, ", ")) {
            Request& request = requests_[byNumber(name)];
            request.state = State::kGone;
            waitingLarge_.erase(byNumber(name));
            waitingSaves_.erase(byNumber(name));
            setWaiting(request, false);
            setLive(request, -1);
            if (request.bank && start_) {
                // Refused as the host stops: no wait of the policy's (its
                // time to an answer began after its wait to start).
                for (const size_t wait :
                     {answer_ ? answer_->wait : outcome_.waits.size(), start_->wait}) {
                    if (wait < outcome_.waits.size()) {
                        outcome_.waits.erase(outcome_.waits.begin() +
                                             static_cast<std::ptrdiff_t>(wait));
                    }
                }
                answer_.reset();
                start_.reset();
            }
        }
        closeClock(answer_, false);
    }

    // What a run holds, taken and given back as its accounts take and give.
    void takeRun(Request& request) {
        request.admittedAt = moment_;
        if (isLarge(request.megabytes)) {
            request.holdsBytes = true;
            largeHeld_ += bytesOf(request.megabytes, limits_);
            holding_.insert(static_cast<size_t>(&request - requests_.data()));
        } else {
            request.holdsSmallBytes = true;
            smallHeld_ += bytesOf(request.megabytes, limits_);
        }
        switch (request.kind) {
            case WorkKind::kGeneral:
            case WorkKind::kFiles:
                request.holdsRunPlace = true;
                ++running_[kindIndex(request.kind)];
                break;
            case WorkKind::kCrypto:
                takeLane(request);
                break;
            case WorkKind::kWindows:
                request.onDesktop = true;
                ++desktop_;
                request.holdsWindowBytes = true;
                savesHeld_ += isSave(request) ? request.atWindow : 0;
                break;
        }
    }
    void dropWindowBytes(Request& request) {
        if (std::exchange(request.holdsWindowBytes, false)) {
            savesHeld_ -= isSave(request) ? request.atWindow : 0;
        }
    }
    // A window that keeps more than a chooser's body: it takes what saves
    // share, never the choosers' reserve.
    static bool isSave(const Request& request) { return request.atWindow > kWindowParamsBytes; }
    size_t savesShare() const {
        return limits_.windowBytes -
               std::min(limits_.windowBytes, limits_.onDesktop * size_t{kWindowParamsBytes});
    }
    // Whether the bank's save waits for bytes the windows on the screen
    // hold: its own, or those of a save asked before it that does not fit
    // either (it waits its turn behind them).
    bool savesHeldFrom(const Request& bank) const {
        if (!isSave(bank)) {
            return false;
        }
        if (savesHeld_ + bank.atWindow > savesShare()) {
            return true;
        }
        return std::any_of(waitingSaves_.begin(), waitingSaves_.end(), [&](size_t index) {
            const Request& ahead = requests_[index];
            return ahead.moment < bank.moment && savesHeld_ + ahead.atWindow > savesShare();
        });
    }

    // A request enters (1) or leaves (-1) the scheduler: its server's work
    // there, and the servers with crypto work that share the lane.
    void setLive(const Request& request, int delta) {
        Server& server = servers_[request.server];
        server.live += delta;
        if (request.kind == WorkKind::kCrypto) {
            const bool had = server.cryptoLive > 0;
            server.cryptoLive += delta;
            cryptoServers_ += static_cast<int>(server.cryptoLive > 0) - static_cast<int>(had);
        }
    }

    void takeLane(Request& request) {
        laneHolders_ += request.holdsLane ? 0 : 1;
        request.holdsLane = true;
    }
    void dropLane(Request& request) {
        laneHolders_ -= request.holdsLane ? 1 : 0;
        request.holdsLane = false;
    }
    void dropBytes(Request& request) {
        if (std::exchange(request.holdsSmallBytes, false)) {
            smallHeld_ -= bytesOf(request.megabytes, limits_);
        }
        if (std::exchange(request.holdsBytes, false)) {
            largeHeld_ -= bytesOf(request.megabytes, limits_);
            holding_.erase(static_cast<size_t>(&request - requests_.data()));
        }
    }
    void dropAll(Request& request) {
        dropBytes(request);
        dropWindowBytes(request);
        dropLane(request);
        if (std::exchange(request.holdsRunPlace, false)) {
            --running_[kindIndex(request.kind)];
        }
        desktop_ -= std::exchange(request.onDesktop, false) ? 1 : 0;
        if (std::exchange(request.promptPlaced, false)) {
            --desktop_;
            --promptsPlaced_;
        }
    }

    // The small requests' eighth: the bank's small request waits for it
    // as a large one waits for the rest.
    bool fitsSmall(size_t bytes) const { return smallHeld_ + bytes <= limits_.bytesInFlight / 8; }

    bool fits(size_t bytes, size_t largeHeld) const {
        // One large request alone runs whatever it holds.
        const size_t share = limits_.bytesInFlight - limits_.bytesInFlight / 8;
        return largeHeld == 0 || largeHeld + bytes <= share;
    }

    bool kindMayStart(WorkKind kind) const {
        switch (kind) {
            case WorkKind::kGeneral:
                return static_cast<size_t>(running_[kindIndex(kind)]) < limits_.generalAtOnce;
            case WorkKind::kFiles:
                return static_cast<size_t>(running_[kindIndex(kind)]) < limits_.filesAtOnce;
            case WorkKind::kCrypto:
                return laneHolders_ == 0;
            case WorkKind::kWindows:
                return static_cast<size_t>(desktop_) < limits_.onDesktop;
        }
        return false;
    }

    // What a unit of the request takes in the order's terms: a lane slice or
    // a job its time; windows and prompts' places all alike.
    static int64_t turnOf(const Request& request, Unit unit) {
        if (unit == Unit::kPromptPlace || request.kind == WorkKind::kWindows) {
            return 0;
        }
        return request.units[std::min(request.unit, request.units.size() - 1)];
    }

    // A unit of another server's work (a run admitted, a slice on the lane,
    // a prompt's place): it goes before the bank when it takes what the
    // bank waits for. A crypto run that holds the memory a large request of
    // the bank waits for is one unit, its job: the bank waits for its
    // slices only while the lane, not the memory, holds it back. What came
    // after the bank goes before it only with a shorter turn, and only if
    // the bank had a turn before (its share may be spent): a newcomer joins
    // the order where the bank's own turn would have ended no earlier.
    void unit(const Request& request, Unit unit) {
        if (request.bank) {
            return;
        }
        for (std::optional<Watch>* open : {&start_, &prompt_}) {
            const char* via = *open && (*open)->holds ? competes(**open, request, unit) : nullptr;
            if (via == nullptr) {
                continue;
            }
            Watch& watch = **open;
            ++outcome_.passed;
            const Server& server = servers_[request.server];
            const int64_t turn = turnOf(request, unit);
            if (server.cameAt <= watch.since || !watch.fresh || turn < watch.turn) {
                continue;
            }
            const char* started = unit == Unit::kStart   ? "started"
                                  : unit == Unit::kSlice ? "took the lane"
                                                         : "took a prompt's place";
            std::ostringstream what;
            what << request.name << " of " << server.name << " " << started << " while the bank's "
                 << outcome_.waits[watch.wait].label << " request waited "
                 << nowMs() - outcome_.waits[watch.wait].sinceMs << " ms: "
                 << (server.returned ? "its server came back from the forgotten idle"
                                     : "its server is a new name")
                 << " that came after the bank, its turn " << turn / 1000 << " us against the "
                 << "bank's " << watch.turn / 1000 << " us";
            violate(watch, server.returned ? 'd' : 'a', via, what.str());
        }
    }

    // Whether bytes fit once any one large run under way (but besides) has
    // ended: the policy lets a large request take the room the first in
    // the memory's order could not use before then, so such a start takes
    // nothing the bank waits for.
    bool fitsOnceOneEnds(size_t bytes, const Request& besides) const {
        const size_t share = limits_.bytesInFlight - limits_.bytesInFlight / 8;
        std::optional<size_t> smallest;
        for (const size_t index : holding_) {
            if (&requests_[index] != &besides) {
                const size_t held = bytesOf(requests_[index].megabytes, limits_);
                smallest = std::min(smallest.value_or(held), held);
            }
        }
        return smallest && largeHeld_ + bytes <= share + *smallest;
    }

    // Whether the bank's large request waits for the room kept for a large
    // request asked before it: the policy keeps the first in the memory's
    // order its room, and lets another in beside it only where both fit, or
    // where it takes room the first could not use before a run under way
    // ends. Any such request asked before the bank may be that first. A
    // file or general request that fits now but waits for a run place keeps
    // the room it has, as it would have once a place came free.
    bool waitsForRoomKept(const Watch& watch) const {
        const size_t share = limits_.bytesInFlight - limits_.bytesInFlight / 8;
        std::optional<size_t> smallest;
        for (const size_t index : holding_) {
            const size_t held = bytesOf(requests_[index].megabytes, limits_);
            smallest = std::min(smallest.value_or(held), held);
        }
        for (const size_t index : waitingLarge_) {
            const Request& ahead = requests_[index];
            const size_t bytes = bytesOf(ahead.megabytes, limits_);
            const bool aheadFits = fits(bytes, largeHeld_);
            const bool waitsForAPlace =
                ahead.kind != WorkKind::kCrypto && !kindMayStart(ahead.kind);
            if (ahead.moment >= watch.since || (aheadFits && !waitsForAPlace) ||
                largeHeld_ + bytes + watch.bytes <= share ||
                (!aheadFits && smallest && fits(watch.bytes, largeHeld_) &&
                 largeHeld_ + bytes + watch.bytes <= share + *smallest)) {
                continue;
            }
            return true;
        }
        return false;
    }

    // The large bytes held by runs let in since the bank came.
    size_t heldSince(uint64_t since) const {
        size_t held = 0;
        for (const size_t index : holding_) {
            const Request& run = requests_[index];
            held += run.admittedAt >= since ? bytesOf(run.megabytes, limits_) : 0;
        }
        return held;
    }

    // What of the bank's the unit takes: "lane", "runs", "desktop",
    // "memory" or "prompts"; nothing when it takes nothing the bank waits for.
    const char* competes(const Watch& watch, const Request& request, Unit unit) const {
        if (watch.prompt || unit == Unit::kPromptPlace) {
            return watch.prompt && unit == Unit::kPromptPlace ? "prompts" : nullptr;
        }
        const bool large = isLarge(request.megabytes);
        const size_t bytes = bytesOf(request.megabytes, limits_);
        const size_t held = largeHeld_;
        // The bank waits for the memory of the runs under way when it came,
        // however the turns go: what takes memory from it is what was let in
        // since, or what took the room it had.
        const bool memoryTaken = watch.large && large &&
                                 !fits(watch.bytes, heldSince(watch.since)) &&
                                 !fitsOnceOneEnds(watch.bytes, request);
        // While the bank's request cannot start for memory (the runs under
        // way hold it, or the room kept for a request asked before it), the
        // lane is not what it waits for: the policy lets in what takes only
        // room the bank could not use (a crowd's request passes a bank's
        // that waits so, as a bank's mebibyte passes a crowd's large jobs),
        // and a job that holds memory holds it whole, its slices the one
        // unit counted as it was let in.
        const bool memoryBound = watch.large ? !fits(watch.bytes, held) || waitsForRoomKept(watch)
                                             : !fitsSmall(watch.bytes);
        if (unit == Unit::kSlice) {
            return watch.kind == WorkKind::kCrypto && !memoryBound ? "lane" : nullptr;
        }
        const size_t before = held - (request.holdsBytes ? bytes : 0);
        const bool roomTaken = watch.large && large && fits(watch.bytes, before) &&
                               !fits(watch.bytes, held) && kindMayStart(watch.kind);
        const char* memory = memoryTaken || roomTaken ? "memory" : nullptr;
        if (request.kind != watch.kind) {
            // Large requests of every kind share the memory.
            return memory;
        }
        // The lane; or the last place the kind had (a run's, the desktop's);
        // or the memory.
        switch (watch.kind) {
            case WorkKind::kCrypto:
                return memory != nullptr ? memory : memoryBound ? nullptr : "lane";
            case WorkKind::kWindows:
                // A save of another server let in where the bank's, waiting
                // for its bytes, would then not fit.
                if (kindMayStart(watch.kind) && watch.atWindow > kWindowParamsBytes &&
                    isSave(request) && savesHeld_ + watch.atWindow > savesShare()) {
                    return "window bytes";
                }
                return !kindMayStart(watch.kind) ? "desktop" : memory;
            case WorkKind::kGeneral:
            case WorkKind::kFiles:
                break;
        }
        return !kindMayStart(watch.kind) ? "runs" : memory;
    }

    void violate(Watch& watch, char property, const char* via, const std::string& what) {
        Violation violation{property, outcome_.waits[watch.wait].label, via, what, lines_, nowMs()};
        if (!watch.seen.insert(violation.key()).second) {
            return;
        }
        found(violation);
    }

    void found(const Violation& violation) {
        if (outcome_.find(violation.key()) == nullptr) {
            outcome_.violations.push_back(violation);
        }
        over_ = over_ || options_.until == violation.key();
    }

    // The bank's time to an answer, counted from now: beside the crowd's
    // servers with work in the scheduler now, and those that come.
    void openClock(std::optional<Clock>& clock, size_t request, const std::string& label) {
        outcome_.waits.push_back(BankWait{label, nowMs()});
        clock.emplace();
        clock->wait = outcome_.waits.size() - 1;
        clock->request = request;
        clock->since = now_;
        for (size_t server = 1; server < servers_.size(); ++server) {
            if (servers_[server].live > 0) {
                clock->beside.insert(server);
            }
        }
    }

    // A large crypto run of the bank waits for its next slice (its small
    // request's time to its answer counts that too).
    void awaitsNextSlice(const Request& request) {
        if (request.bank && !answer_ && !stopped_ && isLarge(request.megabytes)) {
            openClock(nextSlice_, static_cast<size_t>(&request - requests_.data()),
                      "crypto large next slice");
            nextSlice_->byShare = true;
        }
    }

    // The clocks' time until at, less what is left out: while the bank's own
    // prompt stands, and while every place it waits for on the screen (the
    // desktop's for a window, the prompts' and the desktop's for a prompt)
    // is taken by windows and prompts standing, it holding its place. They
    // name their sites, and the user is what they wait for: a request behind
    // them keeps its place and turn, and counts again as soon as one place
    // comes free, or its own is pushed out.
    void advanceClocks(int64_t at) {
        for (std::optional<Clock>* clock : {&answer_, &nextSlice_}) {
            if (*clock && leftOut(requests_[(*clock)->request])) {
                (*clock)->leftOut += at - now_;
            }
        }
        if (nextSlice_ && laneHolders_ > 0) {
            nextSlice_->share += static_cast<long double>(at - now_) /
                                 static_cast<long double>(std::max(cryptoServers_, 1));
        }
    }

    bool leftOut(const Request& request) const {
        const bool desktopFull = static_cast<size_t>(desktop_) >= limits_.onDesktop;
        switch (request.state) {
            case State::kAtPrompt:
                return true;
            case State::kWaitsPlace:
                return desktopFull || promptsPlaced_ >= limits_.promptsAtOnce;
            case State::kWaiting:
                // Out of its place (pushed out, asking again), it is behind
                // nothing on the screen: that time counts. A save waits for
                // the bytes of the saves on the screen as for their places.
                return request.kind == WorkKind::kWindows &&
                       (desktopFull || savesHeldFrom(request));
            default:
                return false;
        }
    }

    int64_t counted(const Clock& clock) const { return now_ - clock.since - clock.leftOut; }

    // Past five seconds the bound is broken whatever comes; past one, only
    // if no more than a hundred of the crowd's servers were beside it by its
    // answer (or the horizon).
    void judgeClocks(bool answered) {
        for (std::optional<Clock>* clock : {&answer_, &nextSlice_}) {
            if (*clock) {
                judge(**clock, answered);
            }
        }
    }

    // A bank refused for want of a place that asks again within a second
    // keeps its place in line for the next: it has one within a minute.
    void judgeRefusals() {
        const int retryMs = strategy_.bank.retryMs;
        if (!bankRefusedSince_ || !start_ || retryMs < 0 || retryMs > kAsksAgainWithin ||
            now_ - *bankRefusedSince_ <= kPlacedAfterRefusals) {
            return;
        }
        std::ostringstream what;
        what << "the bank, refused for want of a place " << (now_ - *bankRefusedSince_) / kMs
             << " ms before and asking again every " << std::max(kRoundTripMs, retryMs)
             << " ms, has none yet";
        violate(*start_, 'c', "refusals", what.str());
    }

    void judge(Clock& clock, bool final) {
        if (clock.byShare) {
            judgeShare(clock);
            return;
        }
        const int64_t time = counted(clock);
        const bool beyondAny = time > kAnsweredBesideAny;
        const bool beyondFew =
            final && time > kAnsweredBesideFew && clock.beside.size() <= kFewServers;
        if (clock.judged || !(beyondAny || beyondFew)) {
            return;
        }
        clock.judged = true;
        const BankWait& wait = outcome_.waits[clock.wait];
        std::ostringstream what;
        what << "the bank's " << wait.label << " took " << time / kMs << " ms counted ("
             << (now_ - clock.since) / kMs << " ms, " << clock.leftOut / kMs
             << " ms of it with the screen's places taken or its own prompt standing) beside "
             << clock.beside.size() << " of the crowd's servers";
        found(Violation{'b', wait.label, beyondAny ? "5 s" : "1 s", what.str(), lines_, nowMs()});
    }

    // A server that used the lane has its next slice within its fair share
    // of the lane's seconds: however many servers share the lane, and
    // however long their units are, what it waits is what its share is
    // worth, never a crowd's units one after another.
    void judgeShare(Clock& clock) {
        const long double most =
            static_cast<long double>(kNextSliceInUnits * limits_.costs.sliceTime);
        if (clock.judged || clock.share <= most) {
            return;
        }
        clock.judged = true;
        const BankWait& wait = outcome_.waits[clock.wait];
        std::ostringstream what;
        what << "the bank's " << wait.label << " took " << counted(clock) / kMs
             << " ms, its fair share of the lane's seconds meanwhile "
             << static_cast<int64_t>(clock.share) / kMs << " ms (at most "
             << static_cast<int64_t>(most) / kMs << "), beside " << clock.beside.size()
             << " of the crowd's servers";
        found(Violation{'b', wait.label, "share", what.str(), lines_, nowMs()});
    }

    void closeClock(std::optional<Clock>& clock, bool answered) {
        if (!clock) {
            return;
        }
        if (answered) {
            judge(*clock, true);
        }
        BankWait& wait = outcome_.waits[clock->wait];
        wait.waitedMs = counted(*clock) / kMs;
        wait.started = answered;
        wait.beside = clock->beside.size();
        clock.reset();
    }

    void closeWait(std::optional<Watch>& watch, bool started) {
        if (!watch) {
            return;
        }
        BankWait& wait = outcome_.waits[watch->wait];
        wait.waitedMs = nowMs() - wait.sinceMs;
        wait.started = started;
        watch.reset();
    }

    const Strategy& strategy_;
    const PlayOptions options_;
    const SchedulerLimits limits_;
    Driver driver_;
    Outcome outcome_;
    std::priority_queue<Action, std::vector<Action>, std::greater<>> actions_;
    uint64_t order_ = 0;
    uint64_t moment_ = 0;
    int64_t now_ = 0;
    std::string time_;
    size_t lines_ = 0;
    bool over_ = false;
    bool changed_ = false;
    bool stopped_ = false;
    std::vector<Server> servers_;
    std::vector<Request> requests_;
    int newNames_ = 0;
    // A rotating crowd's newest name, by crowd.
    std::map<size_t, size_t> lastNewName_;
    // Servers by the waiting places they hold, and the places in all.
    std::map<int, std::set<size_t>> levels_;
    size_t waitingInAll_ = 0;
    int bankLeft_ = 0;
    int bankAsked_ = 0;
    int bankRuns_ = 0;
    bool bankServed_ = false;
    bool bankTurnKept_ = false;
    // What the runs hold: large requests' bytes, general and file runs'
    // places, the lane, the desktop (and each server's lasting windows).
    size_t largeHeld_ = 0;
    size_t smallHeld_ = 0;
    std::set<size_t> holding_;
    // Large requests of the crowd that wait, and its saves that wait.
    std::set<size_t> waitingLarge_;
    std::set<size_t> waitingSaves_;
    // The bodies of the saves let in, kept at their windows.
    size_t savesHeld_ = 0;
    int running_[kWorkKinds] = {};
    int laneHolders_ = 0;
    int desktop_ = 0;
    std::map<size_t, int> lasting_;
    std::optional<Watch> start_;
    std::optional<Watch> prompt_;
    std::optional<Clock> answer_;
    std::optional<Clock> nextSlice_;
    // The servers with crypto work in the scheduler: the lane's share is
    // its seconds over them.
    int cryptoServers_ = 0;
    // The bank's first refusal for want of a place since it last had one.
    std::optional<int64_t> bankRefusedSince_;
    size_t promptsPlaced_ = 0;
    int pushOuts_ = 0;
    // The crowd's places pushed out, and when the bank's last was and how
    // many of the crowd's were pushed out before it.
    size_t crowdPushOuts_ = 0;
    int64_t bankPushedOutMs_ = 0;
    size_t pushOutsAtBank_ = 0;
    double expectedPushOuts_ = 0;
};

}  // namespace

int64_t Outcome::worstMs() const {
    int64_t worst = 0;
    for (const BankWait& wait : waits) {
        worst = std::max(worst, wait.waitedMs);
    }
    return worst;
}

std::string Violation::key() const {
    return std::string(1, property) + " " + wait + " " + via;
}

const Violation* Outcome::find(const std::string& key) const {
    for (const Violation& violation : violations) {
        if (violation.key() == key) {
            return &violation;
        }
    }
    return nullptr;
}

Outcome play(const Strategy& strategy, const PlayOptions& options) {
    return Game(strategy, options).run();
}

std::string printStory(const std::string& name, const std::vector<policytest::Step>& story,
                       size_t lines, const SchedulerLimits& limits) {
    std::ostringstream text;
    text << "{\"" << name << "\",\n {";
    const size_t shown = std::min(lines, story.size());
    for (size_t line = 0; line < shown; ++line) {
        text << (line == 0 ? "{" : "  {") << "\"" << story[line].event << "\", \""
             << story[line].says << "\"}" << (line + 1 < shown ? ",\n" : "");
    }
    text << "}";
    const SchedulerLimits full;
    std::vector<std::string> fields;
    const auto field = [&fields](const char* field, size_t value, size_t usual) {
        if (value != usual) {
            fields.push_back(std::string(".") + field + " = " + std::to_string(value));
        }
    };
    field("generalAtOnce", limits.generalAtOnce, full.generalAtOnce);
    field("filesAtOnce", limits.filesAtOnce, full.filesAtOnce);
    field("waitingPerServer", limits.waitingPerServer, full.waitingPerServer);
    field("waitingInAll", limits.waitingInAll, full.waitingInAll);
    field("bytesInFlight", limits.bytesInFlight, full.bytesInFlight);
    field("onDesktop", limits.onDesktop, full.onDesktop);
    field("promptsAtOnce", limits.promptsAtOnce, full.promptsAtOnce);
    field("promptsWaiting", limits.promptsWaiting, full.promptsWaiting);
    if (!fields.empty()) {
        text << ",\n SchedulerPolicy::Limits{";
        for (size_t index = 0; index < fields.size(); ++index) {
            text << (index == 0 ? "" : ", ") << fields[index];
        }
        text << "}";
    }
    text << "},\n";
    return text.str();
}

}  // namespace adversary
