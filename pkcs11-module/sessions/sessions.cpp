/*
 * Implements the PKCS#11 session calls, from opening and closing to login, logout and PIN changes,
 * on top of one table of session records. An exported C function checks that the module is
 * initialised, enters the slot and hands over to the SessionManager, which talks to the card
 * through the slot's token and then updates the table. Login state is kept twice, in the token and
 * in its sessions, and the token's session count decides when the card connection is opened and
 * closed. The code therefore changes card, token and table in a fixed order, so that a refused
 * step leaves the records matching the card.
 */
#include "pkcs11-module/sessions/sessions.h"

#include <algorithm>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "pkcs11-module/card/kamvo_applet.h"
#include "pkcs11-module/core/never_destroyed.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/objects/entry_guard.h"
#include "pkcs11-module/objects/module_state.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/sessions/object_functions.h"
#include "pkcs11-module/sessions/session_entry.h"

namespace kamvo {
namespace {

// Lowest handle that open gives out. The search there starts from it, so 0, which PKCS#11 reserves
// as CK_INVALID_HANDLE, never names a session.
constexpr CK_SESSION_HANDLE kFirstSessionHandle = 2;

// Holds the session-list lock while it lives.
class SessionListLock : public ModuleMutexLock {
public:
    SessionListLock() : ModuleMutexLock(sessions().listLock()) {}
};

// What C_InitPIN and C_SetPIN check before the login state: a token, and a
// read-write session (PKCS#11 v2.40 refuses PIN changes in read-only
// sessions).
Status checkPinChange(const Session& session, const Slot& slot) {
    // Tested first, and relied on afterwards: initPin and setPin dereference slot.token() without
    // a test of their own once this check has passed.
    if (slot.token() == nullptr) {
        return kCkr<CKR_TOKEN_NOT_PRESENT>;
    }
    return session.readWrite() ? kStatusOk : kCkr<CKR_SESSION_READ_ONLY>;
}

// A PIN the caller gave, or none when its pointer is null.
std::span<const uint8_t> pinBytes(const CK_UTF8CHAR* pin, CK_ULONG length) {
    return pin != nullptr ? std::span<const uint8_t>(pin, length) : std::span<const uint8_t>();
}

}  // namespace

SessionManager& sessions() {
    return moduleWide<SessionManager>();
}

// The record sits behind a unique_ptr, so the returned pointer outlasts a rehash of the table, but
// not the closing of the session. The lock is already released when the caller gets it.
Session* SessionManager::find(CK_SESSION_HANDLE handle) {
    SessionListLock lock;
    const auto found = table_.find(handle);
    return found != table_.end() ? found->second.get() : nullptr;
}

// An unknown handle gives false and leaves *slotId untouched.
bool SessionManager::slotIdOf(CK_SESSION_HANDLE handle, CK_SLOT_ID* slotId) {
    SessionListLock lock;
    const auto found = table_.find(handle);
    if (found == table_.end()) {
        return false;
    }
    *slotId = found->second->slotId();
    return true;
}

std::vector<Session*> SessionManager::onSlot(CK_SLOT_ID slotId) {
    SessionListLock lock;
    std::vector<Session*> found;
    for (const auto& [handle, session] : table_) {
        if (session->slotId() == slotId) {
            found.push_back(session.get());
        }
    }
    return found;
}

// PKCS#11 shares one login state among all of an application's sessions with a token, so both
// copies change together: open gives the token's copy to new sessions, while login, logout and
// closeLocked test the sessions' copies.
void SessionManager::setLoginState(Token& token, uint32_t state) {
    token.enterLoginState(state);
    for (const auto& [handle, session] : table_) {
        if (session->slotId() == token.slotId()) {
            session->enterLoginState(state);
        }
    }
}

// Works in stages: check the token, open the card channel if needed, build the record, insert it
// under the list lock, then create its objects. Each failure takes back what the earlier stages
// did, and *opened is written only on success.
Status SessionManager::open(Slot& slot, CK_FLAGS flags, CK_SESSION_HANDLE* opened) {
    Token* token = slot.presentToken();
    bool openedChannel = false;
    if (token != nullptr) {
        if (token->sessionsFull()) {
            return kCkr<CKR_SESSION_COUNT>;
        }
        if (!token->recognised()) {
            return kCkr<CKR_TOKEN_NOT_RECOGNIZED>;
        }
        // Only the first session opens the channel. openedChannel remembers that this call did it,
        // so that undoChannel does not close a channel that was open before.
        if (token->sessionCount() == 0 && !token->channelOpen()) {
            if (const Status status = token->openChannel(); status != kStatusOk) {
                return status;
            }
            openedChannel = true;
        }
    }
    const auto undoChannel = [&] {
        if (openedChannel) {
            token->closeChannel();
        }
    };
    // The new session starts in the token's present login state: one opened after C_Login is
    // logged in from the start. An allocation failure shows as a null record here, not as an
    // exception.
    std::unique_ptr<Session> record =
        makeNothrow<Session>(slot.id(), (flags & CKF_RW_SESSION) != 0,
                             token != nullptr ? token->loginState() : kLoginPublic);
    if (record == nullptr) {
        undoChannel();
        return kCkr<CKR_HOST_MEMORY>;
    }
    SessionListLock listLock;
    if (!record->readWrite()) {
        for (const auto& [handle, other] : table_) {
            if (other->loginState() == kLoginSecurityOfficer) {
                listLock.release();
                undoChannel();
                return kCkr<CKR_SESSION_READ_WRITE_SO_EXISTS>;
            }
        }
    }
    // One more than the highest handle in use: an empty table gives 2, and handles 2 and 5 give 6,
    // not 3. A number can come back: when 5 is closed, the next session after 2 gets 3.
    CK_SESSION_HANDLE handle = kFirstSessionHandle;
    for (const auto& [taken, other] : table_) {
        handle = std::max(handle, taken + 1);
    }
    // Must match the table key, because closeLocked looks the record up by session.handle().
    record->setHandle(handle);
    Session* session = record.get();
    try {
        table_.emplace(handle, std::move(record));
    } catch (const std::bad_alloc&) {
        listLock.release();
        undoChannel();
        return kCkr<CKR_HOST_MEMORY>;
    }
    // Counted only once the record is in the table, so the failures above need not correct the
    // count. closeLocked takes it off again.
    if (token != nullptr) {
        token->countOpenedSession(session->readWrite());
    }
    listLock.release();
    // The parameter sets an application may name, as objects of the
    // session. A session that cannot be set up, for want of memory too, is
    // closed again: the caller gets no handle to close it with.
    Status made = kCkr<CKR_HOST_MEMORY>;
    try {
        made = createDomainParameterObjects(session, &slot);
    } catch (const std::bad_alloc&) {
    }
    // The record is listed and counted by now, so undoing takes a full close, which also shuts the
    // channel if this is the only session. The caller gets the set-up's error, whatever the close
    // answers.
    if (made != kStatusOk) {
        SessionListLock closeLock;
        closeLocked(*session, &slot);
        return made;
    }
    *opened = handle;
    return kStatusOk;
}

// After a successful close the record is freed and the reference must not be used again. A failure
// to unlock outranks the result of the close.
Status SessionManager::close(Session& session, Slot* slot) {
    SessionListLock listLock;
    const Status closed = closeLocked(session, slot);
    const Status unlocked = listLock.release();
    return unlocked != kStatusOk ? unlocked : closed;
}

Status SessionManager::closeLocked(Session& session, Slot* slot) {
    // Operations hold core handles of the session's keys: they go first.
    session.release();
    Token* token = slot != nullptr ? slot->token() : nullptr;
    // The count still includes this session, so 1 means that it is the last one. A refused logout
    // returns before the channel, the table and the count are touched: the session stays listed
    // and can be closed again, though its operations have already been released.
    if (token != nullptr && token->sessionCount() == 1) {
        if (session.loginState() != kLoginPublic) {
            const Status status = token->applet().logout();
            if (status != kStatusOk) {
                return status;
            }
            token->forgetObjects();
            setLoginState(*token, kLoginPublic);
        }
        token->closeChannel();
    }
    const auto found = table_.find(session.handle());
    // Comparing the address as well as the handle makes sure that the entry is this very record,
    // since handle numbers are reused.
    if (found == table_.end() || found->second.get() != &session) {
        return kCkr<CKR_SESSION_HANDLE_INVALID>;
    }
    // Moved out of the table so that the record outlives the erase and can still tell which count
    // to lower. It is freed on return.
    const std::unique_ptr<Session> closed = std::move(found->second);
    table_.erase(found);
    if (token != nullptr) {
        token->countClosedSession(closed->readWrite());
    }
    return kStatusOk;
}

// The sessions are collected first because closeLocked erases from table_, which would invalidate
// the iterator of a loop over it. onSlot() is no substitute, as it takes the list lock already
// held here. The first failure ends the walk: of three sessions on a logged-in token, only the
// third close asks the card to log out, so a refusal leaves that one open and the other two gone.
Status SessionManager::closeAllOn(Slot& slot) {
    SessionListLock listLock;
    std::vector<Session*> onSlot;
    for (const auto& [handle, session] : table_) {
        if (session->slotId() == slot.id()) {
            onSlot.push_back(session.get());
        }
    }
    for (Session* session : onSlot) {
        const Status closed = closeLocked(*session, &slot);
        if (closed != kStatusOk) {
            return closed;
        }
    }
    return kStatusOk;
}

Status SessionManager::login(Session&, Slot& slot, CK_USER_TYPE userType, const CK_UTF8CHAR* pin,
                             CK_ULONG length) {
    Token* token = slot.token();
    if (token == nullptr) {
        return kCkr<CKR_TOKEN_NOT_PRESENT>;
    }
    if (userType == CKU_USER && (token->info().flags & CKF_USER_PIN_INITIALIZED) == 0) {
        return kCkr<CKR_USER_PIN_NOT_INITIALIZED>;
    }
    {
        // The list lock covers only the checks and is given back before the card is asked. The
        // slot lock, held by the caller throughout, keeps other logins on this slot out until the
        // state is set.
        SessionListLock listLock;
        for (const auto& [handle, record] : table_) {
            const Session* other = record.get();
            if (other->slotId() != token->slotId()) {
                continue;
            }
            if (other->loginState() == kLoginUser || other->loginState() == kLoginSecurityOfficer) {
                // With the user logged in, a second CKU_USER login gets
                // CKR_USER_ALREADY_LOGGED_IN, and a CKU_SO login gets
                // CKR_USER_ANOTHER_ALREADY_LOGGED_IN.
                const bool same =
                    (other->loginState() == kLoginUser && userType == CKU_USER) ||
                    (other->loginState() == kLoginSecurityOfficer && userType == CKU_SO);
                return same ? kCkr<CKR_USER_ALREADY_LOGGED_IN>
                            : kCkr<CKR_USER_ANOTHER_ALREADY_LOGGED_IN>;
            }
            if (userType != CKU_SO && userType != CKU_USER) {
                return kCkr<CKR_USER_TYPE_INVALID>;
            }
            // One read-only session on the slot is enough to refuse the security officer, since
            // PKCS#11 has no read-only state for that role.
            if (userType == CKU_SO && !other->readWrite()) {
                return kCkr<CKR_SESSION_READ_ONLY_EXISTS>;
            }
        }
    }
    const Status status = token->applet().login(userType == CKU_SO, pinBytes(pin, length));
    if (status != kStatusOk) {
        return withFallback(status, kCkr<CKR_PIN_INCORRECT>);
    }
    // Reached only when the card has accepted the PIN, so a wrong one leaves every session's state
    // as it was.
    SessionListLock listLock;
    setLoginState(*token, userType == CKU_SO ? kLoginSecurityOfficer : kLoginUser);
    return kStatusOk;
}

Status SessionManager::logout(Session& session, Slot& slot) {
    if (session.loginState() == kLoginPublic) {
        return kCkr<CKR_USER_NOT_LOGGED_IN>;
    }
    Token* token = slot.token();
    if (token == nullptr) {
        return kCkr<CKR_TOKEN_NOT_PRESENT>;
    }
    // The card goes first: if it refuses, the objects and the login state stay as they are.
    // Otherwise the objects are forgotten before the sessions turn public, as in closeLocked.
    const Status status = token->applet().logout();
    if (status != kStatusOk) {
        return status;
    }
    token->forgetObjects();
    SessionListLock listLock;
    setLoginState(*token, kLoginPublic);
    return kStatusOk;
}

Status SessionManager::initPin(Session& session, Slot& slot, const CK_UTF8CHAR* pin,
                               CK_ULONG length) {
    if (const Status refused = checkPinChange(session, slot); refused != kStatusOk) {
        return refused;
    }
    if (session.loginState() != kLoginSecurityOfficer) {
        return kCkr<CKR_USER_NOT_LOGGED_IN>;
    }
    Token& token = *slot.token();
    // The old PIN is left empty because the security officer sets the user PIN without knowing the
    // former one. setPin passes false and both PINs instead.
    const Status status = token.applet().setUserPin(true, {{}, pinBytes(pin, length)});
    return status != kStatusOk ? status : kStatusOk;
}

Status SessionManager::setPin(Session& session, Slot& slot, const CK_UTF8CHAR* oldPin,
                              CK_ULONG oldLength, const CK_UTF8CHAR* newPin, CK_ULONG newLength) {
    if (const Status refused = checkPinChange(session, slot); refused != kStatusOk) {
        return refused;
    }
    // A PKCS#11 caller passes no old PIN only for a protected authentication
    // path (a PIN pad), which this token has not: in any login state the old
    // PIN must prove the change.
    if (oldPin == nullptr || oldLength == 0) {
        return kCkr<CKR_ARGUMENTS_BAD>;
    }
    Token& token = *slot.token();
    const PinChange change{pinBytes(oldPin, oldLength), pinBytes(newPin, newLength)};
    Status status = kStatusOk;
    // The login state decides whose PIN changes: the security officer's in that state, the user's
    // when the user is logged in or nobody is.
    switch (session.loginState()) {
        case kLoginSecurityOfficer:
            status = token.applet().setSoPin(change);
            break;
        case kLoginUser:
            status = token.applet().setUserPin(false, change);
            break;
        default:
            status = token.applet().setUserPin(false, change);
            if (status == kStatusOk) {
                // Nobody was logged in before the change, and the sessions stay public after it,
                // so the card's user PIN state is reset as well. If the reset fails, its error is
                // returned although the new PIN is already in force.
                const Status reset = token.applet().resetUserPinState();
                if (reset != kStatusOk) {
                    return reset;
                }
            }
            break;
    }
    return status != kStatusOk ? withFallback(status, kCkr<CKR_PIN_INCORRECT>) : kStatusOk;
}

// Closes every session, or those whose slot is gone or has no token. Runs
// while no operation is inside a slot (the slot refresh keeps the slot gate
// closed; C_Finalize ends the module): the sessions are picked under the
// session-list lock, then each is closed under its slot lock and the
// session-list lock, in the order every entry point takes them. Failures are
// ignored.
void SessionManager::closeWalk(bool all) {
    // Handles are kept rather than pointers: each one is looked up again under the locks below,
    // and one that has gone by then is skipped.
    std::vector<std::pair<CK_SESSION_HANDLE, CK_SLOT_ID>> picked;
    {
        SessionListLock listLock;
        for (const auto& [handle, session] : table_) {
            picked.emplace_back(handle, session->slotId());
        }
    }
    for (const auto& [handle, slotId] : picked) {
        Slot* slot = slots().find(slotId);
        if (!all && slot != nullptr && slot->presentToken() != nullptr) {
            continue;
        }
        // A slot that is gone, or whose mutex was not made, has nothing to lock; the session is
        // closed under the list lock alone.
        const bool locked = slot != nullptr && slot->mutex().made();
        if (locked) {
            slot->mutex().lock();
        }
        {
            SessionListLock listLock;
            if (const auto found = table_.find(handle); found != table_.end()) {
                // With a null slot there is no token either, so closeLocked skips logout, channel
                // and count and just removes the record. A refused logout leaves the session in
                // the table, where closeEvery picks it up.
                closeLocked(*found->second, slot);
            }
        }
        if (locked) {
            slot->mutex().unlock();
        }
    }
}

void SessionManager::closeEvery() {
    closeWalk(true);
    // A session whose card refused the logout is still listed: it goes with
    // the rest, and the table gives back its own memory (clear keeps the
    // buckets), since nothing tears the table down with the statics.
    Table left;
    {
        SessionListLock listLock;
        // Only the swap needs the lock. The records left over are destroyed after it is released.
        left.swap(table_);
    }
    left.clear();
}

void SessionManager::closeWithoutToken() {
    closeWalk(false);
}

SessionGuard::SessionGuard(CK_SESSION_HANDLE handle) {
    // An unknown handle leaves rv_ at its initial CKR_SESSION_HANDLE_INVALID, with no slot
    // entered.
    if (!sessions().slotIdOf(handle, &slotId_)) {
        return;
    }
    rv_ = slots().enter(slotId_, &slot_);
    if (rv_ != kStatusOk) {
        return;
    }
    // Set before the second lookup, so that the destructor leaves the slot even when that lookup
    // fails.
    entered_ = true;
    // Found again under the slot lock: a close that ran in between has
    // freed the first record.
    session_ = sessions().find(handle);
    // The slot is compared because the handle may have been reused: if session 3 on slot 0 closes
    // and a new session 3 opens on slot 1 before slot 0 is entered, the record found belongs to a
    // slot whose lock is not held here.
    if (session_ == nullptr || session_->slotId() != slotId_) {
        session_ = nullptr;
        rv_ = kCkr<CKR_SESSION_HANDLE_INVALID>;
        return;
    }
    rv_ = kStatusOk;
}

SessionGuard::~SessionGuard() {
    leave();
}

// inSlot calls this to learn the result of leaving, and the destructor calls it again. Clearing
// entered_ first makes the second call do nothing, so the slot is left once.
Status SessionGuard::leave() {
    if (!entered_) {
        return kStatusOk;
    }
    entered_ = false;
    return slots().leave(slot_);
}

}  // namespace kamvo

using namespace kamvo;

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                    CK_SESSION_HANDLE_PTR phSession) {
    return guardEntry([&]() -> Status {
        if (checkModuleInitialized() != kStatusOk) {
            return kCkr<CKR_CRYPTOKI_NOT_INITIALIZED>;
        }
        // inSlotOf makes this check too, but doing it here lets an unknown slot outrank a null
        // phSession or a missing flag.
        if (!slots().contains(slotID)) {
            return kCkr<CKR_SLOT_ID_INVALID>;
        }
        if (phSession == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        // PKCS#11 requires CKF_SERIAL_SESSION on every open, as parallel sessions are a legacy
        // notion; without it the call is refused before the slot is entered.
        if ((flags & CKF_SERIAL_SESSION) == 0) {
            return kCkr<CKR_SESSION_PARALLEL_NOT_SUPPORTED>;
        }
        return inSlotOf(slotID,
                        [&](Slot& slot) { return sessions().open(slot, flags, phSession); });
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return withSession(hSession, [&]() -> Status {
        // The record is freed inside this body. Afterwards inSlot uses only the slot, to leave it.
        return inSlot(hSession, [&](Session* session, Slot* slot) {
            return sessions().close(*session, slot);
        });
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    return guardEntry([&]() -> Status {
        if (checkModuleInitialized() != kStatusOk) {
            return kCkr<CKR_CRYPTOKI_NOT_INITIALIZED>;
        }
        return inSlotOf(slotID, [&](Slot& slot) { return sessions().closeAllOn(slot); });
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return withSession(hSession, [&]() -> Status {
        return inSlot(hSession, [&](const Session* session, Slot*) -> Status {
            if (pInfo == nullptr) {
                return kCkr<CKR_ARGUMENTS_BAD>;
            }
            return session->info(pInfo);
        });
    });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen) {
    return withSession(hSession, [&]() -> Status {
        // A null PIN is refused before the slot is entered, while a length of 0 is passed on to
        // the card.
        if (pPin == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        return inSlot(hSession, [&](Session* session, Slot* slot) {
            return sessions().login(*session, *slot, userType, pPin, ulPinLen);
        });
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    return withSession(hSession, [&]() -> Status {
        return inSlot(hSession, [&](Session* session, Slot* slot) {
            return sessions().logout(*session, *slot);
        });
    });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    return withSession(hSession, [&]() -> Status {
        return inSlot(hSession, [&](Session* session, Slot* slot) -> Status {
            if (pPin == nullptr || ulPinLen == 0) {
                return kCkr<CKR_ARGUMENTS_BAD>;
            }
            return sessions().initPin(*session, *slot, pPin, ulPinLen);
        });
    });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    return withSession(hSession, [&]() -> Status {
        return inSlot(hSession, [&](Session* session, Slot* slot) -> Status {
            // Only the new PIN is tested here; setPin tests the old one after the token and
            // session checks. In a read-only session a null new PIN thus gives CKR_ARGUMENTS_BAD,
            // but a null old PIN gives CKR_SESSION_READ_ONLY.
            if (pNewPin == nullptr || ulNewLen == 0) {
                return kCkr<CKR_ARGUMENTS_BAD>;
            }
            return sessions().setPin(*session, *slot, pOldPin, ulOldLen, pNewPin, ulNewLen);
        });
    });
}

}  // extern "C"
