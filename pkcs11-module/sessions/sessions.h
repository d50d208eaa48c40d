#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "pkcs11-module/core/owned_record.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/objects/module_state.h"
#include "pkcs11-module/objects/session.h"
#include "pkcs11-module/sessions/slots.h"

// The module's sessions: owned by the session table, by handle, under the
// session-list lock; opening and closing (the last session of a token
// closes its card connection and, when logged in, logs the card out);
// login, logout and the PINs. Lock order: a slot's lock before the
// session-list lock.
namespace kamvo {

class SessionManager {
public:
    // Looked up under the session-list lock; the session may only be used
    // once its slot is entered and it has been found again (SessionGuard).
    Session* find(CK_SESSION_HANDLE handle);
    // The slot of a session, copied under the session-list lock.
    bool slotIdOf(CK_SESSION_HANDLE handle, CK_SLOT_ID* slotId);
    // The sessions of one slot; the caller holds that slot's lock.
    std::vector<Session*> onSlot(CK_SLOT_ID slotId);

    // The calls below run with the slot entered.
    Status open(Slot& slot, CK_FLAGS flags, CK_SESSION_HANDLE* handle);
    Status close(Session& session, Slot* slot);
    Status closeAllOn(Slot& slot);
    Status login(Session& session, Slot& slot, CK_USER_TYPE userType, const CK_UTF8CHAR* pin,
                 CK_ULONG length);
    Status logout(Session& session, Slot& slot);
    Status initPin(Session& session, Slot& slot, const CK_UTF8CHAR* pin, CK_ULONG length);
    Status setPin(Session& session, Slot& slot, const CK_UTF8CHAR* oldPin, CK_ULONG oldLength,
                  const CK_UTF8CHAR* newPin, CK_ULONG newLength);

    // What the slot table asks when tokens go; they run while no call is
    // inside a slot. Every session (C_Finalize): one whose card refused the
    // logout goes all the same, with the table's memory.
    void closeEvery();
    // Those whose slot is gone or holds no token any more.
    void closeWithoutToken();
    // The session-list lock, made by C_Initialize and destroyed by
    // C_Finalize.
    ModuleMutex& listLock() { return mutex_; }

private:
    using Table = std::unordered_map<
        CK_SESSION_HANDLE, std::unique_ptr<Session>, std::hash<CK_SESSION_HANDLE>,
        std::equal_to<CK_SESSION_HANDLE>,
        NothrowAllocator<std::pair<const CK_SESSION_HANDLE, std::unique_ptr<Session>>>>;

    // The caller holds the slot lock and the session-list lock.
    Status closeLocked(Session& session, Slot* slot);
    // Sets the login state of the token and of every session on its slot;
    // the caller holds the session-list lock.
    void setLoginState(Token& token, uint32_t state);
    void closeWalk(bool all);

    ModuleMutex mutex_;
    Table table_;
};

// The one session table. Like the rest of the module's state it lives
// until C_Finalize closes the sessions, never torn down with the statics.
SessionManager& sessions();

// Finds the session, enters its slot and finds the session again under the
// slot lock, so that a concurrent close cannot free it in between. Leaves
// the slot when it goes out of scope.
class SessionGuard {
public:
    explicit SessionGuard(CK_SESSION_HANDLE handle);
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;
    ~SessionGuard();
    // kCkr<CKR_SESSION_HANDLE_INVALID>, a slot error, or kStatusOk.
    Status status() const { return rv_; }
    Session* session() const { return session_; }
    Slot* slot() const { return slot_; }
    Status leave();

private:
    Session* session_ = nullptr;
    Slot* slot_ = nullptr;
    CK_SLOT_ID slotId_ = 0;
    Status rv_ = kCkr<CKR_SESSION_HANDLE_INVALID>;
    bool entered_ = false;
};

}  // namespace kamvo
