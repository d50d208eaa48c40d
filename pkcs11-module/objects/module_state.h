#pragma once

#include <PCSC/winscard.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstdint>

#include "pkcs11-module/core/status_table.h"

// The module-wide state: one instance, reset by C_Finalize. Lock order in
// the module: the slot gate (entered by SlotManager::enter and left by
// SlotManager::leave) → slot lock → session-list lock, with the slot-table
// lock taken and released on the way wherever the table is read; the sign
// lock is taken inside a held slot lock.
namespace kamvo {

struct LockingRoutines {
    CK_CREATEMUTEX create = nullptr;
    CK_DESTROYMUTEX destroy = nullptr;
    CK_LOCKMUTEX lock = nullptr;
    CK_UNLOCKMUTEX unlock = nullptr;
};

// The module's own operating-system mutexes: recursive pthread mutexes, so
// that the slot lookup may take the slot-table lock again while
// SlotManager::enter holds it.
CK_RV osCreateMutex(void** mutex);
CK_RV osDestroyMutex(void* mutex);
CK_RV osLockMutex(void* mutex);
CK_RV osUnlockMutex(void* mutex);

// True only when all four locking routines are installed; every lock and
// unlock of the module is skipped otherwise. Inline (below): every entry
// point locks and unlocks several times.
inline bool hasMutexCallbacks();
CK_RV createLock(void** mutex);
CK_RV destroyLock(void* mutex);
inline CK_RV lockModuleMutex(void* mutex);
inline CK_RV unlockModuleMutex(void* mutex);

// A mutex of the module's locking, destroyed with its owner.
class ModuleMutex {
public:
    ModuleMutex() = default;
    ModuleMutex(const ModuleMutex&) = delete;
    ModuleMutex& operator=(const ModuleMutex&) = delete;
    ~ModuleMutex() { destroy(); }
    // The application's routines answer CKR values; they enter the module's
    // statuses here.
    Status create() { return statusOf(createLock(&handle_)); }
    void destroy() {
        if (handle_ != nullptr) {
            destroyLock(handle_);
            handle_ = nullptr;
        }
    }
    Status lock() const { return statusOf(lockModuleMutex(handle_)); }
    Status unlock() const { return statusOf(unlockModuleMutex(handle_)); }
    // Made by the application's routines (null without them).
    bool made() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
};

// Holds a module mutex from its construction until release() or its end;
// a lock that failed is never unlocked.
class ModuleMutexLock {
public:
    explicit ModuleMutexLock(const ModuleMutex& mutex) : mutex_(mutex), rv_(mutex.lock()) {}
    ModuleMutexLock(const ModuleMutexLock&) = delete;
    ModuleMutexLock& operator=(const ModuleMutexLock&) = delete;
    ~ModuleMutexLock() { release(); }
    Status status() const { return rv_; }
    Status release() {
        if (rv_ != kStatusOk || released_) {
            return kStatusOk;
        }
        released_ = true;
        return mutex_.unlock();
    }

private:
    const ModuleMutex& mutex_;
    Status rv_;
    bool released_ = false;
};

struct ModuleState {
    std::atomic<bool> initialised{false};
    // Cleared first by C_Finalize so that a waiting C_WaitForSlotEvent stops.
    std::atomic<bool> running{false};
    LockingRoutines locking;
    // Serialises the card signatures' parsing and hashing.
    ModuleMutex signLock;
    std::atomic<SCARDCONTEXT> pcscContext{0};
    std::atomic<bool> contextHeld{false};
};

// Initialised before any code runs (no guard to test on each of the many
// calls an entry point makes) and torn down after every other static.
inline constinit ModuleState gModuleState;

inline ModuleState& moduleState() {
    return gModuleState;
}

inline bool hasMutexCallbacks() {
    const LockingRoutines& l = moduleState().locking;
    return l.create != nullptr && l.destroy != nullptr && l.lock != nullptr && l.unlock != nullptr;
}

inline CK_RV lockModuleMutex(void* mutex) {
    return hasMutexCallbacks() ? moduleState().locking.lock(mutex) : CKR_OK;
}

inline CK_RV unlockModuleMutex(void* mutex) {
    return hasMutexCallbacks() ? moduleState().locking.unlock(mutex) : CKR_OK;
}

// kCkr<CKR_CRYPTOKI_NOT_INITIALIZED> until C_Initialize succeeded, else kStatusOk.
Status checkModuleInitialized();

// The module's PC/SC context.
LONG establishReaderContext();
void releaseReaderContext();
// Wakes whatever waits on the module's context, which stays held.
void cancelReaderWaits();
// True for the answers of a context whose service went away (stopped,
// restarted, upgraded): a new context reaches the new service.
bool serviceWentAway(LONG rv);
// Drops the context and establishes a new one, waiting a short while for a
// service that is still starting again.
LONG reattachReaderContext();

}  // namespace kamvo
