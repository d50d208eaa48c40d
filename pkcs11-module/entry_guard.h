#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <new>

// No exception crosses an entry point of the module: what the standard
// library throws (out of memory above all) becomes a CKR value here.
namespace kamvo {

// The entry points running now. C_Finalize waits for the others to leave
// before it frees what they may be using; a call counts itself before it
// looks at the module's state.
std::atomic<int>& callsInFlight();

class CallInFlight {
public:
    CallInFlight() { callsInFlight().fetch_add(1); }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;
    ~CallInFlight() { callsInFlight().fetch_sub(1); }
};

template <typename Body>
CK_RV guardEntry(Body&& body) noexcept {
    const CallInFlight call;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

}  // namespace kamvo
