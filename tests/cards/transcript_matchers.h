#pragma once

// Checks of a simulated card's transcript (commands as upper-case
// hexadecimal texts).

#include <algorithm>
#include <string>
#include <vector>

namespace cards {

// The first expected command prefix that the transcript lacks, taken in
// order; empty when every one is there.
inline std::string missingInOrder(const std::vector<std::string>& sent,
                                  const std::vector<std::string>& expected) {
    auto at = sent.begin();
    for (const auto& command : expected) {
        at = std::find_if(at, sent.end(),
                          [&](const std::string& s) { return s.rfind(command, 0) == 0; });
        if (at == sent.end()) {
            return command;
        }
        ++at;
    }
    return {};
}

// How many commands start with prefix.
inline size_t countStarting(const std::vector<std::string>& sent, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(
        sent.begin(), sent.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

}  // namespace cards
