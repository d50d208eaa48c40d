#pragma once

// For tests: the clock and the provider access of a session manager (the
// process's, above all) replaced by a test's own.

#include <memory>
#include <mutex>
#include <utility>

#include "signer/commands/session_manager.h"

namespace testsupport {

class SessionManagerSeam {
public:
    // The clock of the sessions opened from now on.
    static void setClock(SessionManager& manager, std::shared_ptr<const Clock> clock) {
        std::lock_guard<std::mutex> guard(manager.mutex_);
        manager.clock_ = std::move(clock);
    }
    // The provider access used from now on.
    static void setProviderAccess(SessionManager& manager,
                                  std::shared_ptr<CryptoProviderAccess> providers) {
        std::lock_guard<std::mutex> guard(manager.mutex_);
        manager.providers_ = std::move(providers);
    }
};

}  // namespace testsupport
