#pragma once

#include <p11-kit/pkcs11.h>

#include <vector>

#include "pkcs11-module/objects/session_records.h"
#include "pkcs11-module/sessions/session_closing.h"
#include "pkcs11-module/sessions/slots.h"

// The module's sessions: records owned by the session table, by handle,
// under the session-list lock; opening and
// closing (the last session of a token closes its card connection and, when
// logged in, logs the card out); login, logout and the PIN entry points.
namespace kamvo {

CK_RV lockSessionList();
CK_RV unlockSessionList();
// Looked up under the session-list lock; the record may only be used once
// its slot is entered and it has been found again (enterSession).
SessionRecord* findSession(CK_SESSION_HANDLE handle);
// The slot of a session, copied under the session-list lock.
bool findSessionSlot(CK_SESSION_HANDLE handle, CK_SLOT_ID* slotId);

// Finds the session, enters its slot and finds the session again under the
// slot lock, so that a concurrent close cannot free it in between. Leaves
// the slot when it goes out of scope.
class SessionGuard {
public:
    explicit SessionGuard(CK_SESSION_HANDLE handle);
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;
    ~SessionGuard();
    // CKR_SESSION_HANDLE_INVALID, a slot error, or CKR_OK.
    CK_RV status() const { return rv_; }
    SessionRecord* session() const { return session_; }
    SlotRecord* slot() const { return slot_; }
    CK_RV leave();

private:
    SessionRecord* session_ = nullptr;
    SlotRecord* slot_ = nullptr;
    CK_SLOT_ID slotId_ = 0;
    CK_RV rv_ = CKR_SESSION_HANDLE_INVALID;
    bool entered_ = false;
};

// Closes one session of the slot (null when the slot is gone); the caller
// holds the slot lock and the session-list lock.
CK_RV closeSessionRecord(SessionRecord* session, SlotRecord* slot);
// The sessions of one slot; the caller holds that slot's lock.
std::vector<SessionRecord*> sessionsOfSlot(CK_SLOT_ID slotId);

}  // namespace kamvo
