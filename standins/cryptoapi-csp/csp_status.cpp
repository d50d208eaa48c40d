#include "standins/cryptoapi-csp/csp_status.h"

#include <algorithm>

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

BOOL answer(const Bytes& value, BYTE* data, DWORD* length) {
    if (length == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const DWORD room = *length;
    *length = static_cast<DWORD>(value.size());
    if (data == nullptr) {
        return succeed();
    }
    if (room < value.size()) {
        return fail(ERROR_MORE_DATA);
    }
    std::copy(value.begin(), value.end(), data);
    return succeed();
}

}  // namespace capi_csp
