/*
 * Plays crowd strategies one after another, keeps those that hold the bank up longest as parents
 * for the next ones, and shrinks a newly broken property to a plainer strategy. A round of run()
 * draws a strategy, plays it, ranks it and then looks at its violations, so one play's ranking
 * steers the next draw. A Search has no lock and belongs to the thread that runs it; threads meet
 * in SearchSummary::add, which locks, and in the claim, say and stop callbacks. The end condition
 * is tested between strategies, so a shrink under way runs on past the deadline.
 */
#include "host/testing/scheduler_adversary_search.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

namespace adversary {

namespace {

// Strategies kept per kind of the bank's request.
constexpr size_t kKeptPerKind = 4;
// What a turn another server took before the bank weighs, against the
// bank's wait in milliseconds.
constexpr int64_t kTurnMs = 50;

// The options of a shrinking play: it looks for one broken property, named by its key, and keeps
// no story, since only the last play of shrink() needs one.
PlayOptions until(const Violation& violation, size_t mostEvents) {
    PlayOptions options;
    options.until = violation.key();
    options.keepStory = false;
    options.mostEvents = mostEvents;
    return options;
}

}  // namespace

// The seed is read from options_, which the class declares before random_ and so initializes
// first.
Search::Search(SearchOptions options) : options_(std::move(options)), random_(options_.seed) {}

// Zero plays means no limit by count, and an empty stop is skipped.
bool Search::over() const {
    return (options_.plays != 0 && plays_ >= options_.plays) ||
           std::chrono::steady_clock::now() >= options_.deadline ||
           (options_.stop && options_.stop());
}

void Search::run() {
    while (!over()) {
        const Strategy strategy = next();
        PlayOptions figures;
        figures.keepStory = false;
        figures.mostEvents = options_.mostEvents;
        const Outcome outcome = play(strategy, figures);
        ++plays_;
        keep(strategy, outcome);
        for (const Violation& violation : outcome.violations) {
            const std::string key = violation.key();
            // The search's own findings are asked first, because claim may record the key as taken
            // when it answers yes.
            if (findings_.contains(key) || (options_.claim && !options_.claim(key))) {
                continue;
            }
            findings_[key] = shrink(strategy, violation);
            if (options_.say) {
                options_.say("found (" + key + ") after " + std::to_string(plays_) +
                             " strategies:\n" + printFinding(findings_[key]));
            }
        }
    }
}

Strategy Search::next() {
    std::uniform_real_distribution<double> draw(0, 1);
    const double what = draw(random_);
    // Fifteen in a hundred draws start afresh, ten cross two kept strategies and the rest mutate
    // one. With nothing kept there is no parent for pick to choose.
    if (kept_.empty() || what < 0.15) {
        return randomStrategy(random_);
    }
    // The kind is drawn before the strategy, so each kind has the same chance however few
    // strategies it has kept. With four kept, the best comes up 0.5 + 0.5 / 4 = 62.5 % of the
    // time.
    const auto pick = [this]() -> const Strategy& {
        auto kind = kept_.begin();
        std::advance(kind, std::uniform_int_distribution<size_t>(0, kept_.size() - 1)(random_));
        const std::vector<Kept>& best = kind->second;
        // The best most often: its neighbours are where a longer wait is.
        const size_t index =
            std::bernoulli_distribution(0.5)(random_)
                ? 0
                : std::uniform_int_distribution<size_t>(0, best.size() - 1)(random_);
        return best[index].strategy;
    };
    if (what < 0.25) {
        // Naming the first parent fixes the order of the two draws; as two arguments of one call
        // their order would be unspecified, and a seed might not repeat its search.
        const Strategy& crowds = pick();
        return cross(crowds, pick(), random_);
    }
    return mutate(pick(), random_);
}

void Search::keep(const Strategy& strategy, const Outcome& outcome) {
    std::vector<Kept>& best = kept_[bankLabel(strategy.bank)];
    // The bank's wait in time, and in the turns others took before it:
    // among crowds that keep it waiting alike, the one that passes it
    // more often is nearer to breaking a bound.
    const int64_t ms = outcome.worstMs() + kTurnMs * static_cast<int64_t>(outcome.passed);
    // A strategy drawn again is not entered twice, or copies of one could fill all the places of
    // its kind.
    if (std::none_of(best.begin(), best.end(),
                     [&strategy](const Kept& kept) { return kept.strategy == strategy; })) {
        best.push_back(Kept{strategy, ms});
        // A wait of 1200 ms with 10 turns passed scores 1200 + 50 * 10 = 1700 and goes ahead of a
        // plain 1600 ms. The sort is stable, so on a tie the newcomer stands last and drops off
        // first.
        std::stable_sort(best.begin(), best.end(),
                         [](const Kept& one, const Kept& other) { return one.ms > other.ms; });
        best.resize(std::min(best.size(), kKeptPerKind));
    }
    cut_ += outcome.cut ? 1 : 0;
    // Strategies at reduced limits still serve as parents and count in cut_, but their waits stay
    // out of worst_.
    if (strategy.scale != 0) {
        return;
    }
    for (const BankWait& wait : outcome.waits) {
        Worst& worst = worst_[wait.label];
        if (wait.cut) {
            ++worst.cut;
        } else if (wait.waitedMs > worst.ms) {
            // The cut count belongs to the label and not to the strategy, so it is carried over.
            // As ms starts at -1, a wait of 0 ms is recorded too.
            worst = Worst{wait.waitedMs, wait.started, wait.atHorizon, strategy, worst.cut};
        }
    }
}

// Greedy descent: it plays the plainer neighbours of current in turn, moves to the first that
// breaks the same property with a lower order, and ends when a whole pass brings nothing or the
// plays are spent.
Finding Search::shrink(const Strategy& strategy, const Violation& violation) {
    Finding finding;
    finding.violation = violation;
    finding.found = strategy;
    Strategy current = strategy;
    // The story ends where the property broke: nothing after it is needed.
    current.horizonMs = static_cast<int>(std::min<int64_t>(current.horizonMs, violation.atMs + 1));
    size_t lines = violation.lines;
    size_t position = 0;
    bool shorter = false;
    while (finding.shrinkPlays < options_.shrinkPlays) {
        const std::vector<Strategy> candidates = plainer(current);
        // At the end of the list, a pass that helped is followed by another, since cuts refused
        // earlier may work on the changed strategy.
        if (position >= candidates.size()) {
            if (!shorter) {
                break;
            }
            position = 0;
            shorter = false;
            continue;
        }
        const Strategy& candidate = candidates[position];
        const Outcome outcome = play(candidate, until(violation, options_.mostEvents));
        ++finding.shrinkPlays;
        const Violation* still = outcome.find(violation.key());
        // Compared left to right: a story of 12 lines beats one of 13 whatever their complexity,
        // and roundness settles only ties of the first two. The order must fall strictly, or the
        // loop could go back and forth between equals.
        const auto order = [](size_t lines, const Strategy& strategy) {
            return std::make_tuple(lines, complexity(strategy), roundness(strategy));
        };
        if (still != nullptr && order(still->lines, candidate) < order(lines, current)) {
            current = candidate;
            current.horizonMs =
                static_cast<int>(std::min<int64_t>(current.horizonMs, still->atMs + 1));
            lines = still->lines;
            // position stays where it is: the list is rebuilt from the new current, and the same
            // place may offer the same cut again, such as halving the servers once more.
            shorter = true;
            continue;
        }
        ++position;
    }
    // One more play, outside the budget and not counted in shrinkPlays, records the story; the
    // violation is then taken from it too, so that its lines and time match.
    PlayOptions story = until(violation, options_.mostEvents);
    story.keepStory = true;
    Outcome outcome = play(current, story);
    if (const Violation* still = outcome.find(violation.key())) {
        finding.violation = *still;
    }
    finding.shrunk = current;
    finding.story = std::move(outcome.story);
    return finding;
}

std::string printFinding(const Finding& finding) {
    std::ostringstream text;
    const Violation& violation = finding.violation;
    // Property b is worded as a time past a bound, the others as something the crowd takes while
    // the bank waits.
    const bool seconds = violation.property == 'b';
    text << "// (" << violation.property << ") in the bank's " << violation.wait
         << (seconds ? " time, past " : " wait, by the ") << violation.via << ", at "
         << violation.atMs << " ms: " << violation.what << "\n";
    std::istringstream shrunk(describe(finding.shrunk));
    for (std::string line; std::getline(shrunk, line);) {
        text << "//   " << line << "\n";
    }
    text << "// (shrunk in " << finding.shrinkPlays << " plays from:)\n";
    std::istringstream found(describe(finding.found));
    for (std::string line; std::getline(found, line);) {
        text << "//   " << line << "\n";
    }
    std::string name = "(";
    name += violation.property;
    name += seconds ? ") the bank's " + violation.wait + " request: past " + violation.via
                    : ") the bank's " + violation.wait + " request waits: the crowd takes the " +
                          violation.via;
    text << "// " << describeCosts(limitsAt(finding.shrunk.scale).costs) << "\n";
    text << printStory(name, finding.story, violation.lines, limitsAt(finding.shrunk.scale));
    return text.str();
}

// The search must have ended: the lock guards the summary, not the search being read.
void SearchSummary::add(const Search& search) {
    std::lock_guard<std::mutex> lock(mutex);
    plays += search.plays();
    cut += search.cut();
    for (const auto& [key, finding] : search.findings()) {
        const auto known = findings.find(key);
        // The shortest story; of those alike, one chosen by no timing.
        const auto order = [](const Finding& one) {
            return std::make_tuple(one.violation.lines, describe(one.shrunk));
        };
        if (known == findings.end() || order(finding) < order(known->second)) {
            findings[key] = finding;
        }
    }
    for (const auto& [label, worst] : search.worst()) {
        Worst& kept = this->worst[label];
        // Summed before the assignment below overwrites kept.cut. Equal waits are settled by the
        // strategy's text, so the order in which threads finish does not matter.
        const size_t cutSoFar = kept.cut + worst.cut;
        if (std::make_tuple(worst.ms, describe(worst.strategy)) >
            std::make_tuple(kept.ms, describe(kept.strategy))) {
            kept = worst;
        }
        kept.cut = cutSoFar;
    }
}

namespace {

// One row for each thread, whose seeds run one after the other: 2 * 2 * 150 = 600 strategies at
// most in the usual build.
constexpr uint64_t kBoundedSeeds[2][2] = {{1, 2}, {3, 7}};
#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer a play takes some twenty times as long: what the
// threads share shows in a few plays as in many.
constexpr size_t kBoundedPlays = 20;
#else
constexpr size_t kBoundedPlays = 150;
#endif
constexpr size_t kBoundedShrinkPlays = 25;
// Strategies that would take longer are cut short: a bound is broken, if
// at all, mostly soon after the bank comes.
constexpr size_t kBoundedEvents = 12000;

}  // namespace

// Both threads may call say at the same time, so it has to do its own locking.
void boundedSearch(SearchSummary& summary,
                   const std::function<void(uint64_t, const std::string&)>& say, bool untilFound) {
    std::atomic<bool> found{false};
    std::vector<std::thread> threads;
    for (const auto& seeds : kBoundedSeeds) {
        threads.emplace_back([&, seeds] {
            // Each thread shrinks what it finds first itself: the same
            // findings whichever thread runs faster.
            std::set<std::string> claimed;
            for (const uint64_t seed : seeds) {
                SearchOptions options;
                options.seed = seed;
                options.plays = kBoundedPlays;
                options.shrinkPlays = kBoundedShrinkPlays;
                options.mostEvents = kBoundedEvents;
                options.claim = [&claimed](const std::string& key) {
                    return claimed.insert(key).second;
                };
                options.say = [&say, &found, seed](const std::string& text) {
                    found = true;
                    say(seed, text);
                };
                // The other thread notices found before its next strategy; a seed not yet begun
                // then ends with no plays and still adds its empty result.
                if (untilFound) {
                    options.stop = [&found] { return found.load(); };
                }
                Search search(options);
                search.run();
                summary.add(search);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace adversary
