#pragma once

#include <p11-kit/pkcs11.h>

#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/mechanisms/mechanism_handling.h"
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
    return guardEntry([&]() -> Status {
        if (checkModuleInitialized() != kStatusOk) {
            return kCkr<CKR_CRYPTOKI_NOT_INITIALIZED>;
        }
        if (sessions().find(hSession) == nullptr) {
            return kCkr<CKR_SESSION_HANDLE_INVALID>;
        }
        return body();
    });
}

template <typename Body>
Status inSlot(CK_SESSION_HANDLE hSession, Body&& body) {
    SessionGuard guard(hSession);
    if (guard.status() != kStatusOk) {
        return guard.status();
    }
    const Status rv = body(guard.session(), guard.slot());
    const Status left = guard.leave();
    return rv != kStatusOk ? rv : left;
}

// The checks of the calls that make a key on the token, in their order:
// the session's slot, the arguments, the mechanism for the operation, a
// token in the slot; then the body in the entered slot, which still holds
// its token.
template <typename Body>
Status inTokenSlotFor(CK_SESSION_HANDLE hSession, bool argumentsGiven, CK_MECHANISM_PTR mechanism,
                      CK_FLAGS operation, Body&& body) {
    CK_SLOT_ID slotId = 0;
    if (!sessions().slotIdOf(hSession, &slotId) || !slots().contains(slotId)) {
        return kCkr<CKR_SLOT_ID_INVALID>;
    }
    if (mechanism == nullptr || !argumentsGiven) {
        return kCkr<CKR_ARGUMENTS_BAD>;
    }
    if (mechanismSupports(mechanism->mechanism, operation) != kStatusOk) {
        return kCkr<CKR_MECHANISM_INVALID>;
    }
    if (!slots().hasToken(slotId)) {
        return kCkr<CKR_TOKEN_NOT_PRESENT>;
    }
    return inSlot(hSession, [&](Session* session, Slot* slot) -> Status {
        return slot->token() == nullptr ? kCkr<CKR_TOKEN_NOT_PRESENT> : body(session, slot);
    });
}

template <typename Body>
Status inSlotOf(CK_SLOT_ID id, Body&& body) {
    if (!slots().contains(id)) {
        return kCkr<CKR_SLOT_ID_INVALID>;
    }
    SlotGuard guard(id);
    if (guard.status() != kStatusOk) {
        return guard.status();
    }
    const Status rv = body(*guard.slot());
    const Status left = guard.leave();
    return rv != kStatusOk ? rv : left;
}

}  // namespace kamvo
