#include "signer/csp/mespro_loaded_key.h"

#include <atomic>

namespace mespro {

LoadedKey& LoadedKey::instance() {
    static LoadedKey* const record = new LoadedKey();  // lives as long as the process
    return *record;
}

uint64_t LoadedKey::newContainerId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

void LoadedKey::forget() {
    std::lock_guard lock(mutex_);
    holder_.reset();
    authorities_ = false;
}

bool LoadedKey::heldBy(uint64_t container) const {
    std::lock_guard lock(mutex_);
    return holder_ && holder_->container == container;
}

bool LoadedKey::release(uint64_t container) {
    if (!heldBy(container)) {
        return false;
    }
    forget();
    return true;
}

void LoadedKey::forgetUnlessHeldBy(uint64_t container) {
    if (!heldBy(container)) {
        forget();
    }
}

void LoadedKey::hold(const Holder& holder) {
    std::lock_guard lock(mutex_);
    holder_ = holder;
    authorities_ = false;
}

void LoadedKey::holdAuthorities(uint64_t container) {
    std::lock_guard lock(mutex_);
    if (holder_ && holder_->container == container) {
        authorities_ = true;
    }
}

bool LoadedKey::holds(const Holder& holder, bool withAuthorities) const {
    std::lock_guard lock(mutex_);
    return holder_ && *holder_ == holder && (authorities_ || !withAuthorities);
}

}  // namespace mespro
