#include "pkcs11-module/objects/module_state.h"

#include <pthread.h>

#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "pkcs11-module/card/pcsc_api.h"
#include "pkcs11-module/core/owned_record.h"
#include "pkcs11-module/objects/entry_guard.h"

namespace kamvo {

CK_RV osCreateMutex(void** mutex) {
    if (mutex == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    // Handed to the caller as the opaque mutex of the locking routines;
    // osDestroyMutex takes it back.
    std::unique_ptr<pthread_mutex_t> created = makeNothrow<pthread_mutex_t>();
    if (created == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int failed = pthread_mutex_init(created.get(), &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (failed != 0) {
        return CKR_GENERAL_ERROR;
    }
    *mutex = created.release();
    return CKR_OK;
}

CK_RV osDestroyMutex(void* mutex) {
    std::unique_ptr<pthread_mutex_t> owned(static_cast<pthread_mutex_t*>(mutex));
    if (owned == nullptr || pthread_mutex_destroy(owned.get()) != 0) {
        // Still in use (or not ours): the caller keeps it.
        static_cast<void>(owned.release());
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_RV osLockMutex(void* mutex) {
    if (mutex == nullptr || pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex)) != 0) {
        return CKR_MUTEX_BAD;
    }
    return CKR_OK;
}

CK_RV osUnlockMutex(void* mutex) {
    if (mutex == nullptr || pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)) != 0) {
        return CKR_MUTEX_BAD;
    }
    return CKR_OK;
}

CK_RV createLock(void** mutex) {
    *mutex = nullptr;
    return hasMutexCallbacks() ? moduleState().locking.create(mutex) : CKR_OK;
}

CK_RV destroyLock(void* mutex) {
    return hasMutexCallbacks() && mutex != nullptr ? moduleState().locking.destroy(mutex) : CKR_OK;
}

std::atomic<int>& callsInFlight() {
    static std::atomic<int> calls{0};
    return calls;
}

bool moduleRunning() {
    return moduleState().running.load();
}

CK_RV answerOfCallInFlight(Status status) {
    if (status == statusOf(static_cast<uint32_t>(SCARD_E_CANCELLED)) &&
        !moduleState().running.load()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    return toCkr(status);
}

Status checkModuleInitialized() {
    // Once C_Finalize has begun, the module is as good as finalised.
    const ModuleState& state = moduleState();
    return state.initialised.load() && state.running.load() ? kStatusOk
                                                            : kCkr<CKR_CRYPTOKI_NOT_INITIALIZED>;
}

LONG establishReaderContext() {
    ModuleState& state = moduleState();
    SCARDCONTEXT context = 0;
    const LONG rv = pcsc().establishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    state.pcscContext = rv == SCARD_S_SUCCESS ? context : 0;
    state.contextHeld.store(rv == SCARD_S_SUCCESS);
    return rv;
}

void releaseReaderContext() {
    ModuleState& state = moduleState();
    const SCARDCONTEXT context = state.pcscContext.exchange(0);
    if (state.contextHeld.exchange(false)) {
        pcsc().cancel(context);
        pcsc().releaseContext(context);
    }
}

void cancelReaderWaits() {
    const ModuleState& state = moduleState();
    if (state.contextHeld.load()) {
        pcsc().cancel(state.pcscContext.load());
    }
}

bool serviceWentAway(LONG rv) {
    return rv == static_cast<LONG>(SCARD_E_NO_SERVICE) ||
           rv == static_cast<LONG>(SCARD_E_SERVICE_STOPPED);
}

LONG reattachReaderContext() {
    // A restarting service (an upgrade, a crash and its restart) takes a
    // moment before it answers again; a request that arrives meanwhile must
    // not fail for it.
    constexpr auto kStep = std::chrono::milliseconds(100);
    constexpr int kSteps = 30;
    releaseReaderContext();
    LONG rv = establishReaderContext();
    for (int step = 1; step < kSteps && serviceWentAway(rv); ++step) {
        std::this_thread::sleep_for(kStep);
        rv = establishReaderContext();
    }
    return rv;
}

}  // namespace kamvo
