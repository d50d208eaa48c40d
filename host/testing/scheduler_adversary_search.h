#pragma once

// The adversary's search: it keeps, for each kind of the bank's request, the
// crowd strategies that made the bank wait longest, and mutates and crosses
// them; a strategy that breaks a property is shrunk, as property-based
// testing shrinks a counter-example, to the plainest strategy (the shortest
// story) that still breaks it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/testing/scheduler_adversary_game.h"
#include "host/testing/scheduler_adversary_strategy.h"

namespace adversary {

// A property broken, and the plainest strategy found to break it.
struct Finding {
    Violation violation;
    Strategy found;
    Strategy shrunk;
    // The shrunk strategy's story, up to the violation.
    std::vector<policytest::Step> story;
    size_t shrinkPlays = 0;
};

// The bank's longest wait of a kind that a play measured whole (it started,
// the bank gave it up, or it lasted to the horizon), and the strategy that
// gave it; and how many plays ran out of events while such a wait was open,
// which tell nothing of its length.
struct Worst {
    int64_t ms = -1;
    bool started = false;
    bool atHorizon = false;
    Strategy strategy;
    size_t cut = 0;
};

struct SearchOptions {
    uint64_t seed = 1;
    // Strategies played at most, or until the deadline.
    size_t plays = 0;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    size_t shrinkPlays = 300;
    // Events each strategy plays at most.
    size_t mostEvents = PlayOptions{}.mostEvents;
    // Told of each finding as it comes.
    std::function<void(const std::string&)> say;
    // Whether a finding ("b general large memory") is still to be shrunk:
    // searches side by side shrink each once.
    std::function<bool(const std::string&)> claim;
    // Whether to stop now (a search beside it found what was looked for).
    std::function<bool()> stop;
};

class Search {
public:
    explicit Search(SearchOptions options);

    void run();

    // By Violation::key: "b general large memory".
    const std::map<std::string, Finding>& findings() const { return findings_; }
    // By the bank's wait, at the full limits only.
    const std::map<std::string, Worst>& worst() const { return worst_; }
    size_t plays() const { return plays_; }
    // Plays whose events ran out before the horizon, the bank's work not
    // done.
    size_t cut() const { return cut_; }

private:
    struct Kept {
        Strategy strategy;
        int64_t ms = 0;
    };

    Strategy next();
    void keep(const Strategy& strategy, const Outcome& outcome);
    Finding shrink(const Strategy& strategy, const Violation& violation);
    bool over() const;

    SearchOptions options_;
    Random random_;
    // The best strategies by the bank's kind, longest wait first.
    std::map<std::string, std::vector<Kept>> kept_;
    std::map<std::string, Finding> findings_;
    std::map<std::string, Worst> worst_;
    size_t plays_ = 0;
    size_t cut_ = 0;
};

// A finding as the report and the tests read it: the strategies and the
// story in the scheduler tests' table form.
std::string printFinding(const Finding& finding);

// What searches side by side found together: of each finding the shortest
// story, of each wait the worst.
struct SearchSummary {
    std::mutex mutex;
    std::map<std::string, Finding> findings;
    std::map<std::string, Worst> worst;
    size_t plays = 0;
    size_t cut = 0;

    void add(const Search& search);
};

// The bounded run, as the tests run it: two threads, each with seeds of its
// own, a fixed number of strategies each and a short shrink: about half a
// minute on two cores. Each finding is told as it comes, with its seed, and
// added to summary; untilFound ends the run at the first finding shrunk.
void boundedSearch(SearchSummary& summary,
                   const std::function<void(uint64_t, const std::string&)>& say,
                   bool untilFound = false);

}  // namespace adversary
