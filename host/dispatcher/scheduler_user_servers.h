#pragma once

#include <set>
#include <string>

// The servers the user dealt with in this run of the host (answered a window
// or prompt, or whose key signed): their windows and prompts go first. Kept
// while idle servers are forgotten: only the user's own acts add to them.
class UserServers {
public:
    void add(const std::string& server) { servers_.insert(server); }
    bool contains(const std::string& server) const { return servers_.contains(server); }

private:
    std::set<std::string> servers_;
};
