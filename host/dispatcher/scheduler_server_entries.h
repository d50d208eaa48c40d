#pragma once

#include <cstdint>
#include <string>

// An account that keeps entries per server: the server book asks each
// whether a server is idle, and has all of them forget it at once.
class ServerEntries {
public:
    virtual bool idle(const std::string& server) const = 0;
    // Idle, but owed something it would lose were it forgotten (a turn kept
    // for it): since when, counted with every turn begun (0: owed nothing).
    // Kept while the servers known stay few enough, those owed longest
    // forgotten first.
    virtual uint64_t owedSince(const std::string& /*server*/) const { return 0; }
    virtual void forget(const std::string& server) = 0;

protected:
    ~ServerEntries() = default;
};
