#pragma once

// The calling thread's last error and the success and failure answers of
// every exported call.

#include <new>

#include "platform/capi/capi_api.h"

namespace capi_csp {

BOOL fail(DWORD code);
BOOL succeed();
DWORD lastError();

// Runs body; an exception from the layers below becomes an error value.
template <typename Body>
BOOL guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(NTE_NO_MEMORY);
    } catch (...) {
        return fail(NTE_FAIL);
    }
}

}  // namespace capi_csp
