// The adversary against the scheduler's policy: searches crowd strategies
// for the bank's worst wait and for a broken property, and prints what it
// found as table stories.
//
//   scheduler_adversary --bounded
//       a fixed list of seeds and plays, for a test run: fails on a finding.
//   scheduler_adversary --seconds N [--jobs J] [--seed S] [--shrink P] [--events E]
//       searches for N seconds on J threads, each restarting with fresh
//       seeds from S, each strategy played for E events at most; prints
//       each finding as it comes, then a summary.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/testing/scheduler_adversary_search.h"

namespace {

using adversary::Finding;
using adversary::Search;
using adversary::SearchOptions;
using adversary::Worst;

// The bounded run: two threads, each with seeds of its own, a fixed number
// of strategies each and a short shrink: about half a minute on two cores.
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
// The long run's plays go on further by default.
constexpr size_t kLongEvents = adversary::PlayOptions{}.mostEvents;

struct Summary {
    std::mutex mutex;
    std::map<std::string, Finding> findings;
    std::map<std::string, Worst> worst;
    size_t plays = 0;
    size_t cut = 0;

    void add(const Search& search) {
        std::lock_guard<std::mutex> lock(mutex);
        plays += search.plays();
        cut += search.cut();
        for (const auto& [key, finding] : search.findings()) {
            const auto known = findings.find(key);
            // The shortest story; of those alike, one chosen by no timing.
            const auto order = [](const Finding& one) {
                return std::make_tuple(one.violation.lines, adversary::describe(one.shrunk));
            };
            if (known == findings.end() || order(finding) < order(known->second)) {
                findings[key] = finding;
            }
        }
        for (const auto& [label, worst] : search.worst()) {
            Worst& kept = this->worst[label];
            const size_t cutSoFar = kept.cut + worst.cut;
            if (std::make_tuple(worst.ms, adversary::describe(worst.strategy)) >
                std::make_tuple(kept.ms, adversary::describe(kept.strategy))) {
                kept = worst;
            }
            kept.cut = cutSoFar;
        }
    }

    int print(std::chrono::steady_clock::duration took) {
        std::cout << "\n== " << plays << " strategies in "
                  << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s; " << cut
                  << " ran out of events with the bank's work not done\n";
        // A wait cut short by the events says nothing of its length: only
        // those played whole are figures.
        std::cout << "== the bank's worst wait by kind played whole (full limits), and the plays "
                     "cut short while it waited:\n";
        for (const auto& [label, worst] : worst) {
            std::cout << "  " << label << ": ";
            if (worst.ms < 0) {
                std::cout << "none played whole";
            } else {
                std::cout << worst.ms << " ms"
                          << (worst.started     ? ""
                              : worst.atHorizon ? " (still waiting at the horizon)"
                                                : " (given up unstarted)");
            }
            std::cout << "; " << worst.cut << " cut short\n";
            if (worst.ms >= 0) {
                std::istringstream lines(adversary::describe(worst.strategy));
                for (std::string line; std::getline(lines, line);) {
                    std::cout << "    " << line << "\n";
                }
            }
        }
        std::cout << "== properties broken: " << findings.size() << "\n";
        for (const auto& [key, finding] : findings) {
            std::cout << "\n-- (" << key << ")\n" << adversary::printFinding(finding);
        }
        return findings.empty() ? 0 : 1;
    }
};

int bounded() {
    const auto began = std::chrono::steady_clock::now();
    Summary summary;
    std::mutex said;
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
                options.say = [&](const std::string& text) {
                    std::lock_guard<std::mutex> lock(said);
                    std::cout << "seed " << seed << ": " << text.substr(0, text.find('\n')) << " ("
                              << std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now() - began)
                                     .count()
                              << " s)" << std::endl;
                };
                Search search(options);
                search.run();
                summary.add(search);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return summary.print(std::chrono::steady_clock::now() - began);
}

int searchFor(int seconds, int jobs, uint64_t seed, size_t shrinkPlays, size_t mostEvents) {
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + std::chrono::seconds(seconds);
    Summary summary;
    std::mutex said;
    std::set<std::string> claimed;
    std::vector<std::thread> threads;
    for (int job = 0; job < jobs; ++job) {
        threads.emplace_back([&, job] {
            // Fresh seeds now and then: a search that found its worst
            // strategies long ago only polishes them.
            for (uint64_t round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
                SearchOptions options;
                options.seed =
                    seed + static_cast<uint64_t>(job) + round * static_cast<uint64_t>(jobs);
                options.plays = 3000;
                options.deadline = deadline;
                options.shrinkPlays = shrinkPlays;
                options.mostEvents = mostEvents;
                options.say = [&said](const std::string& text) {
                    std::lock_guard<std::mutex> lock(said);
                    std::cout << text << std::endl;
                };
                options.claim = [&said, &claimed](const std::string& key) {
                    std::lock_guard<std::mutex> lock(said);
                    return claimed.insert(key).second;
                };
                Search search(options);
                search.run();
                summary.add(search);
                std::lock_guard<std::mutex> lock(said);
                std::cout << "seed " << options.seed << ": " << search.plays() << " strategies"
                          << std::endl;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return summary.print(std::chrono::steady_clock::now() - began);
}

int usage() {
    std::cerr << "usage: scheduler_adversary --bounded\n"
                 "       scheduler_adversary --seconds N [--jobs J] [--seed S] [--shrink P] "
                 "[--events E]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--bounded") {
        return bounded();
    }
    int seconds = 0;
    int jobs = 1;
    uint64_t seed = 1;
    size_t shrinkPlays = 1000;
    size_t mostEvents = kLongEvents;
    for (size_t arg = 0; arg + 1 < args.size(); arg += 2) {
        const std::string& value = args[arg + 1];
        if (args[arg] == "--seconds") {
            seconds = std::atoi(value.c_str());
        } else if (args[arg] == "--jobs") {
            jobs = std::max(1, std::atoi(value.c_str()));
        } else if (args[arg] == "--seed") {
            seed = std::strtoull(value.c_str(), nullptr, 10);
        } else if (args[arg] == "--shrink") {
            shrinkPlays = std::strtoull(value.c_str(), nullptr, 10);
        } else if (args[arg] == "--events") {
            mostEvents = std::strtoull(value.c_str(), nullptr, 10);
        } else {
            return usage();
        }
    }
    if (seconds <= 0 || args.size() % 2 != 0) {
        return usage();
    }
    return searchFor(seconds, jobs, seed, shrinkPlays, mostEvents);
}
