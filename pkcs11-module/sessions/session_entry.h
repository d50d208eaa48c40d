#pragma once

#include <p11-kit/pkcs11.h>

#include "pkcs11-module/card/module_status.h"
#include "pkcs11-module/objects/entry_guard.h"
#include "pkcs11-module/objects/module_state.h"
#include "pkcs11-module/sessions/sessions.h"

// The frame that the entry points share: the module must be initialised and
// the session known before the body checks its arguments; inSlot then runs
// the part that needs the session's slot entered, inSlotOf the part that
// needs a slot entered by its id. The slot is left on every way out, and
// the call's answer is the body's, else the leaving's.
namespace kamvo {

// What a call that makes an object is given: the caller's template and
// where the new object's handle goes.
struct ObjectRequest {
    CK_ATTRIBUTE_PTR templ = nullptr;
    CK_ULONG count = 0;
    CK_OBJECT_HANDLE_PTR handle = nullptr;
};

// Where a call's output goes: the caller's buffer (null: a length query)
// and its length, which the call sets.
struct OutputBuffer {
    CK_BYTE_PTR data = nullptr;
    CK_ULONG_PTR length = nullptr;
};

template <typename Body>
CK_RV withSession(CK_SESSION_HANDLE hSession, Body&& body) {
    return guardEntry([&]() -> CK_RV {
        if (checkModuleInitialized() != CKR_OK) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        if (sessions().find(hSession) == nullptr) {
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

template <typename Body>
CK_RV inSlotOf(CK_SLOT_ID id, Body&& body) {
    if (slots().find(id) == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    SlotGuard guard(id);
    if (guard.status() != CKR_OK) {
        return toCkr(statusOf(guard.status()));
    }
    const CK_RV rv = body(*guard.slot());
    const CK_RV left = guard.leave();
    return rv != CKR_OK ? rv : left;
}

}  // namespace kamvo
