#pragma once

#include <p11-kit/pkcs11.h>

#include "pkcs11-module/objects/entry_guard.h"
#include "pkcs11-module/objects/module_state.h"
#include "pkcs11-module/sessions/sessions.h"

// The frame that the session-bound entry points share: the module must be
// initialised and the session known before the body checks its arguments;
// inSlot then runs the part that needs the session's slot entered, and the
// slot is left on every way out.
namespace kamvo {

template <typename Body>
CK_RV withSession(CK_SESSION_HANDLE hSession, Body&& body) {
    return guardEntry([&]() -> CK_RV {
        if (checkModuleInitialized() != CKR_OK) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        if (findSession(hSession) == nullptr) {
            return CKR_SESSION_HANDLE_INVALID;
        }
        return body();
    });
}

template <typename Body>
CK_RV inSlot(CK_SESSION_HANDLE hSession, Body&& body) {
    SessionGuard guard(hSession);
    if (guard.status() != CKR_OK) {
        return guard.status();
    }
    const CK_RV rv = body(guard.session(), guard.slot());
    const CK_RV left = guard.leave();
    return rv != CKR_OK ? rv : left;
}

}  // namespace kamvo
