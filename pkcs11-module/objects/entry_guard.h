#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <new>
#include <type_traits>

#include "pkcs11-module/core/status_table.h"

// No exception crosses an entry point of the module: what the standard
// library throws (out of memory above all) becomes a CKR value here.
namespace kamvo {

// The entry points running now, C_Initialize and C_Finalize aside.
// C_Finalize waits for them to leave before it frees what they may be
// using; a call counts itself before it looks at the module's state.
std::atomic<int>& callsInFlight();

// Whether C_Initialize succeeded and C_Finalize has not begun.
bool moduleRunning();

// The CKR value of a call's status. A call that ends while C_Finalize is
// under way answers as one made after it when the finalisation's cancel of
// PC/SC waits cut it short.
CK_RV answerOfCallInFlight(Status status);

// A call that finds the module stopped stops counting at once, so that
// callers that keep calling cannot hold C_Finalize back, and then runs
// nothing: a C_Initialize that completes meanwhile would let it into state
// that the next C_Finalize, not waiting for an uncounted call, frees under
// it.
class CallInFlight {
public:
    CallInFlight() {
        callsInFlight().fetch_add(1);
        if (!moduleRunning()) {
            callsInFlight().fetch_sub(1);
            counted_ = false;
        }
    }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;
    ~CallInFlight() {
        if (counted_) {
            callsInFlight().fetch_sub(1);
        }
    }

    // Whether the module was running when the call began: only then may it
    // touch the module's state.
    bool counted() const { return counted_; }

private:
    bool counted_ = true;
};

// C_Initialize and C_Finalize: what they throw becomes a CKR value as for
// every entry point, but they are not calls in flight, which C_Finalize
// waits for.
template <typename Body>
CK_RV guardLifecycle(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// The body's status becomes the call's CKR value here, once; a body of the
// frame itself may answer its CKR value directly.
template <typename Body>
CK_RV guardEntry(Body&& body) noexcept {
    const CallInFlight call;
    if (!call.counted()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    return guardLifecycle([&]() -> CK_RV {
        if constexpr (std::is_same_v<std::invoke_result_t<Body>, Status>) {
            return answerOfCallInFlight(body());
        } else {
            return body();
        }
    });
}

}  // namespace kamvo
