#pragma once

// The calling thread's last error and the success and failure answers of
// every exported call.

#include <new>

#include "common/bytes.h"
#include "common/vendor-api/cryptoapi.h"

namespace capi_csp {

BOOL fail(DWORD code);
BOOL succeed();
DWORD lastError();

// The two-call answer: the size alone without a buffer, ERROR_MORE_DATA when
// the buffer is too small.
BOOL answer(const Bytes& value, BYTE* data, DWORD* length);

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
