/*
 * Keeps one last error per thread: fail() stores a code and returns 0, succeed() resets it and
 * returns 1.
 */
#include "platform/capi/csp_status.h"

namespace capi_csp {

namespace {
thread_local DWORD lastErrorValue = ERROR_SUCCESS;
}  // namespace

BOOL fail(DWORD code) {
    lastErrorValue = code;
    return 0;
}

BOOL succeed() {
    lastErrorValue = ERROR_SUCCESS;
    return 1;
}

DWORD lastError() {
    return lastErrorValue;
}

}  // namespace capi_csp
