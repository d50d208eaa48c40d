#pragma once

#include <string>

// An account that keeps entries per server: the server book asks each
// whether a server is idle, and has all of them forget it at once.
class ServerEntries {
public:
    virtual bool idle(const std::string& server) const = 0;
    // Idle, but owed something it would lose were it forgotten (a turn it
    // keeps): kept while the servers known stay few enough.
    virtual bool owed(const std::string& /*server*/) const { return false; }
    virtual void forget(const std::string& server) = 0;

protected:
    ~ServerEntries() = default;
};
