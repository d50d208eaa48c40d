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

// The long run's plays go on further by default.
constexpr size_t kLongEvents = adversary::PlayOptions{}.mostEvents;

struct Summary : adversary::SearchSummary {
    int print(std::chrono::steady_clock::duration took) {
        std::cout << "\n== " << plays << " strategies in "
                  << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s; " << cut
                  << " ran out of events with the bank's work not done\n";
        std::cout << "== " << adversary::describeCosts(adversary::limitsAt(0).costs) << "\n";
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
    std::mutex said;
    Summary summary;
    adversary::boundedSearch(summary, [&](uint64_t seed, const std::string& text) {
        std::lock_guard<std::mutex> lock(said);
        std::cout << "seed " << seed << ": " << text.substr(0, text.find('\n')) << " ("
                  << std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now() - began)
                         .count()
                  << " s)" << std::endl;
    });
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
