#include "pkcs11-module/sessions/sessions.h"

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "pkcs11-module/card/card_applet.h"
#include "pkcs11-module/card/module_status.h"
#include "pkcs11-module/core/never_destroyed.h"
#include "pkcs11-module/objects/entry_guard.h"
#include "pkcs11-module/objects/module_state.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/operation_contexts.h"
#include "pkcs11-module/sessions/object_functions.h"

namespace kamvo {
namespace {

constexpr CK_SESSION_HANDLE kFirstSessionHandle = 2;

using SessionTable = std::unordered_map<
    CK_SESSION_HANDLE, std::unique_ptr<SessionRecord>, std::hash<CK_SESSION_HANDLE>,
    std::equal_to<CK_SESSION_HANDLE>,
    NothrowAllocator<std::pair<const CK_SESSION_HANDLE, std::unique_ptr<SessionRecord>>>>;

// Every open session by handle; guarded by the session-list lock. Like the
// rest of the module's state it lives until C_Finalize closes the sessions,
// never torn down with the statics.
SessionTable& sessionTable() {
    return moduleWide<SessionTable>();
}

// Holds the session-list lock while it lives.
class SessionListLock {
public:
    SessionListLock() : rv_(lockSessionList()) {}
    SessionListLock(const SessionListLock&) = delete;
    SessionListLock& operator=(const SessionListLock&) = delete;
    ~SessionListLock() { release(); }
    CK_RV status() const { return rv_; }
    CK_RV release() {
        if (rv_ != CKR_OK || released_) {
            return CKR_OK;
        }
        released_ = true;
        return unlockSessionList();
    }

private:
    CK_RV rv_;
    bool released_ = false;
};

// Operations hold core handles of the session's keys: they go before the
// objects.
void freeSessionRecord(std::unique_ptr<SessionRecord> session) {
    session->operations.endAll();
    endSearch(session.get());
    session->objects.clear();
}

bool tokenPresent(const SlotRecord* slot) {
    return slot != nullptr && slot->token != nullptr && (slot->info.flags & CKF_TOKEN_PRESENT) != 0;
}

// Sets the login state of the token and of every session on its slot; the
// caller holds the session-list lock.
void setLoginState(TokenRecord* token, uint32_t state) {
    token->loginState = state;
    for (const auto& [handle, session] : sessionTable()) {
        if (session->slotId == token->slotId) {
            session->loginState = state;
        }
    }
}

// Closes every session, or those whose slot is gone or has no token. Runs
// while no operation is inside a slot (the slot refresh holds the slot-table
// lock; C_Finalize ends the module): the sessions are picked under the
// session-list lock, then each is closed under its slot lock and the
// session-list lock, in the order every entry point takes them. Failures are
// ignored.
void closeWalk(bool all) {
    std::vector<std::pair<CK_SESSION_HANDLE, CK_SLOT_ID>> picked;
    {
        SessionListLock listLock;
        for (const auto& [handle, session] : sessionTable()) {
            picked.emplace_back(handle, session->slotId);
        }
    }
    for (const auto& [handle, slotId] : picked) {
        SlotRecord* slot = findSlot(slotId);
        if (!all && tokenPresent(slot)) {
            continue;
        }
        void* lock = slot != nullptr ? slot->lock : nullptr;
        if (lock != nullptr) {
            lockModuleMutex(lock);
        }
        {
            SessionListLock listLock;
            if (const auto found = sessionTable().find(handle); found != sessionTable().end()) {
                closeSessionRecord(found->second.get(), slot);
            }
        }
        if (lock != nullptr) {
            unlockModuleMutex(lock);
        }
    }
}

}  // namespace

CK_RV lockSessionList() {
    return lockModuleMutex(moduleState().sessionListLock);
}

CK_RV unlockSessionList() {
    return unlockModuleMutex(moduleState().sessionListLock);
}

SessionRecord* findSession(CK_SESSION_HANDLE handle) {
    SessionListLock lock;
    const auto found = sessionTable().find(handle);
    return found != sessionTable().end() ? found->second.get() : nullptr;
}

bool findSessionSlot(CK_SESSION_HANDLE handle, CK_SLOT_ID* slotId) {
    SessionListLock lock;
    const auto found = sessionTable().find(handle);
    if (found == sessionTable().end()) {
        return false;
    }
    *slotId = found->second->slotId;
    return true;
}

SessionGuard::SessionGuard(CK_SESSION_HANDLE handle) {
    if (!findSessionSlot(handle, &slotId_)) {
        return;
    }
    rv_ = slotEnter(slotId_, &slot_);
    if (rv_ != CKR_OK) {
        rv_ = toCkr(statusOf(rv_));
        return;
    }
    entered_ = true;
    // Found again under the slot lock: a close that ran in between has
    // freed the first record.
    session_ = findSession(handle);
    if (session_ == nullptr || session_->slotId != slotId_) {
        session_ = nullptr;
        rv_ = CKR_SESSION_HANDLE_INVALID;
        return;
    }
    rv_ = CKR_OK;
}

SessionGuard::~SessionGuard() {
    leave();
}

CK_RV SessionGuard::leave() {
    if (!entered_) {
        return CKR_OK;
    }
    entered_ = false;
    return slotLeave(slot_);
}

CK_RV closeSessionRecord(SessionRecord* session, SlotRecord* slot) {
    // Operations hold core handles of the session's keys: they go first.
    session->operations.endAll();
    endSearch(session);
    session->objects.clear();
    TokenRecord* token = slot != nullptr ? slot->token.get() : nullptr;
    if (token != nullptr && token->info.ulSessionCount == 1) {
        if (session->loginState != kLoginPublic) {
            const Status status = cardLogout(&token->channel);
            if (status != kStatusOk) {
                return toCkr(status);
            }
            replaceTokenObjects(token);
            setLoginState(token, kLoginPublic);
        }
        if (token->channelOpen) {
            cardDisconnect(&token->channel);
            token->channelOpen = false;
        }
    }
    const auto found = sessionTable().find(session->handle);
    if (found == sessionTable().end() || found->second.get() != session) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    std::unique_ptr<SessionRecord> closed = std::move(found->second);
    sessionTable().erase(found);
    if (token != nullptr && token->info.ulSessionCount > 0) {
        --token->info.ulSessionCount;
        if (closed->readWrite && token->info.ulRwSessionCount > 0) {
            --token->info.ulRwSessionCount;
        }
    }
    freeSessionRecord(std::move(closed));
    return CKR_OK;
}

std::vector<SessionRecord*> sessionsOfSlot(CK_SLOT_ID slotId) {
    SessionListLock lock;
    std::vector<SessionRecord*> found;
    for (const auto& [handle, session] : sessionTable()) {
        if (session->slotId == slotId) {
            found.push_back(session.get());
        }
    }
    return found;
}

void closeAllSessionRecords() {
    closeWalk(true);
    // A session whose card refused the logout is still listed: it goes with
    // the rest, and the table gives back its own memory (clear keeps the
    // buckets), since nothing tears the table down with the statics.
    SessionTable left;
    {
        SessionListLock listLock;
        left.swap(sessionTable());
    }
    for (auto& [handle, session] : left) {
        freeSessionRecord(std::move(session));
    }
}

void closeSessionsWithoutToken() {
    closeWalk(false);
}

}  // namespace kamvo

using namespace kamvo;

namespace {

// What C_InitPIN and C_SetPIN check before the login state: the session, the
// new PIN, a token, and a read-write session (PKCS#11 v2.40 refuses PIN
// changes in read-only sessions).
CK_RV checkPinChange(const SessionGuard& guard, CK_UTF8CHAR_PTR pin, CK_ULONG length,
                     TokenRecord** token) {
    if (guard.status() != CKR_OK) {
        return guard.status();
    }
    if (pin == nullptr || length == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    *token = guard.slot()->token.get();
    if (*token == nullptr) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    return guard.session()->readWrite ? CKR_OK : CKR_SESSION_READ_ONLY;
}

}  // namespace

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                    CK_SESSION_HANDLE_PTR phSession) {
    return guardEntry([&]() -> CK_RV {
        if (checkModuleInitialized() != CKR_OK) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        if (findSlot(slotID) == nullptr) {
            return CKR_SLOT_ID_INVALID;
        }
        if (phSession == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        if ((flags & CKF_SERIAL_SESSION) == 0) {
            return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        }
        SlotGuard guard(slotID);
        if (guard.status() != CKR_OK) {
            return toCkr(statusOf(guard.status()));
        }
        SlotRecord* slot = guard.slot();
        TokenRecord* token = tokenPresent(slot) ? slot->token.get() : nullptr;
        bool openedChannel = false;
        if (token != nullptr) {
            if (token->info.ulSessionCount >= token->info.ulMaxSessionCount) {
                return CKR_SESSION_COUNT;
            }
            if (!token->applet.layoutChecked) {
                return CKR_TOKEN_NOT_RECOGNIZED;
            }
            if (token->info.ulSessionCount == 0 && !token->channelOpen) {
                const Status status = cardConnect(token->readerName.c_str(), "T0", &token->channel);
                if (status != kStatusOk) {
                    cardDisconnect(&token->channel);
                    return toCkr(status);
                }
                token->channelOpen = true;
                openedChannel = true;
            }
        }
        const auto undoChannel = [&] {
            if (openedChannel) {
                cardDisconnect(&token->channel);
                token->channelOpen = false;
            }
        };
        std::unique_ptr<SessionRecord> record = makeNothrow<SessionRecord>();
        if (record == nullptr) {
            undoChannel();
            return CKR_HOST_MEMORY;
        }
        record->readWrite = (flags & CKF_RW_SESSION) != 0;
        record->loginState = token != nullptr ? token->loginState : kLoginPublic;
        record->slotId = slotID;
        SessionListLock listLock;
        SessionTable& sessions = sessionTable();
        if (!record->readWrite) {
            for (const auto& [handle, other] : sessions) {
                if (other->loginState == kLoginSecurityOfficer) {
                    listLock.release();
                    undoChannel();
                    return CKR_SESSION_READ_WRITE_SO_EXISTS;
                }
            }
        }
        CK_SESSION_HANDLE handle = kFirstSessionHandle;
        for (const auto& [taken, other] : sessions) {
            handle = std::max(handle, taken + 1);
        }
        record->handle = handle;
        SessionRecord* session = record.get();
        try {
            sessions.emplace(handle, std::move(record));
        } catch (const std::bad_alloc&) {
            listLock.release();
            undoChannel();
            return CKR_HOST_MEMORY;
        }
        if (token != nullptr) {
            ++token->info.ulSessionCount;
            if (session->readWrite) {
                ++token->info.ulRwSessionCount;
            }
        }
        listLock.release();
        // The parameter sets an application may name, as objects of the
        // session. A session that cannot be set up, for want of memory too,
        // is closed again: the caller gets no handle to close it with.
        CK_RV made = CKR_HOST_MEMORY;
        try {
            made = createDomainParameterObjects(session, slot);
        } catch (const std::bad_alloc&) {
        }
        if (made != CKR_OK) {
            SessionListLock closeLock;
            closeSessionRecord(session, slot);
            return made;
        }
        *phSession = handle;
        return guard.leave();
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return guardEntry([&]() -> CK_RV {
        if (checkModuleInitialized() != CKR_OK) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        SessionGuard guard(hSession);
        if (guard.status() != CKR_OK) {
            return guard.status();
        }
        SessionListLock listLock;
        const CK_RV closed = closeSessionRecord(guard.session(), guard.slot());
        const CK_RV unlocked = listLock.release();
        const CK_RV left = guard.leave();
        return unlocked != CKR_OK ? unlocked : left != CKR_OK ? left : closed;
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    return guardEntry([&]() -> CK_RV {
        if (checkModuleInitialized() != CKR_OK) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        if (findSlot(slotID) == nullptr) {
            return CKR_SLOT_ID_INVALID;
        }
        SlotGuard guard(slotID);
        if (guard.status() != CKR_OK) {
            return toCkr(statusOf(guard.status()));
        }
        SessionListLock listLock;
        std::vector<SessionRecord*> onSlot;
        for (const auto& [handle, session] : sessionTable()) {
            if (session->slotId == slotID) {
                onSlot.push_back(session.get());
            }
        }
        for (SessionRecord* session : onSlot) {
            const CK_RV closed = closeSessionRecord(session, guard.slot());
            if (closed != CKR_OK) {
                return toCkr(statusOf(closed));
            }
        }
        listLock.release();
        return guard.leave();
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return guardEntry([&]() -> CK_RV {
        if (checkModuleInitialized() != CKR_OK) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        SessionGuard guard(hSession);
        if (guard.status() != CKR_OK) {
            return guard.status();
        }
        if (pInfo == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        const SessionRecord* session = guard.session();
        CK_STATE state = 0;
        switch (session->loginState) {
            case kLoginUser:
                state = session->readWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
                break;
            case kLoginSecurityOfficer:
                if (!session->readWrite) {
                    return CKR_GENERAL_ERROR;
                }
                state = CKS_RW_SO_FUNCTIONS;
                break;
            default:
                state = session->readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
                break;
        }
        pInfo->slotID = session->slotId;
        pInfo->state = state;
        pInfo->flags = CKF_SERIAL_SESSION | (session->readWrite ? CKF_RW_SESSION : 0);
        pInfo->ulDeviceError = 0;
        return guard.leave();
    });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen) {
    return guardEntry([&]() -> CK_RV {
        if (checkModuleInitialized() != CKR_OK) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        if (findSession(hSession) == nullptr) {
            return CKR_SESSION_HANDLE_INVALID;
        }
        if (pPin == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        SessionGuard guard(hSession);
        if (guard.status() != CKR_OK) {
            return guard.status();
        }
        TokenRecord* token = guard.slot()->token.get();
        if (token == nullptr) {
            return CKR_TOKEN_NOT_PRESENT;
        }
        if (userType == CKU_USER && (token->info.flags & CKF_USER_PIN_INITIALIZED) == 0) {
            return CKR_USER_PIN_NOT_INITIALIZED;
        }
        {
            SessionListLock listLock;
            for (const auto& [handle, record] : sessionTable()) {
                const SessionRecord* other = record.get();
                if (other->slotId != token->slotId) {
                    continue;
                }
                if (other->loginState == kLoginUser || other->loginState == kLoginSecurityOfficer) {
                    const bool same =
                        (other->loginState == kLoginUser && userType == CKU_USER) ||
                        (other->loginState == kLoginSecurityOfficer && userType == CKU_SO);
                    return same ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
                }
                if (userType != CKU_SO && userType != CKU_USER) {
                    return CKR_USER_TYPE_INVALID;
                }
                if (userType == CKU_SO && !other->readWrite) {
                    return CKR_SESSION_READ_ONLY_EXISTS;
                }
            }
        }
        const Status status = tokenLogin(&token->channel, &token->applet, userType == CKU_SO, pPin,
                                         static_cast<uint32_t>(ulPinLen));
        if (status != kStatusOk) {
            return toCkr(status, CKR_PIN_INCORRECT);
        }
        {
            SessionListLock listLock;
            setLoginState(token, userType == CKU_SO ? kLoginSecurityOfficer : kLoginUser);
        }
        return guard.leave();
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    return guardEntry([&]() -> CK_RV {
        if (checkModuleInitialized() != CKR_OK) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        SessionGuard guard(hSession);
        if (guard.status() != CKR_OK) {
            return guard.status();
        }
        if (guard.session()->loginState == kLoginPublic) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        TokenRecord* token = guard.slot()->token.get();
        if (token == nullptr) {
            return CKR_TOKEN_NOT_PRESENT;
        }
        const Status status = cardLogout(&token->channel);
        if (status != kStatusOk) {
            return toCkr(status);
        }
        replaceTokenObjects(token);
        {
            SessionListLock listLock;
            setLoginState(token, kLoginPublic);
        }
        return guard.leave();
    });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    return guardEntry([&]() -> CK_RV {
        if (checkModuleInitialized() != CKR_OK) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        SessionGuard guard(hSession);
        TokenRecord* token = nullptr;
        if (const CK_RV refused = checkPinChange(guard, pPin, ulPinLen, &token);
            refused != CKR_OK) {
            return refused;
        }
        if (guard.session()->loginState != kLoginSecurityOfficer) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        const Status status = tokenSetUserPin(&token->channel, &token->applet, true, nullptr, 0,
                                              pPin, static_cast<uint32_t>(ulPinLen));
        if (status != kStatusOk) {
            return toCkr(status);
        }
        return guard.leave();
    });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    return guardEntry([&]() -> CK_RV {
        if (checkModuleInitialized() != CKR_OK) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        SessionGuard guard(hSession);
        TokenRecord* token = nullptr;
        if (const CK_RV refused = checkPinChange(guard, pNewPin, ulNewLen, &token);
            refused != CKR_OK) {
            return refused;
        }
        // A PKCS#11 caller passes no old PIN only for a protected
        // authentication path (a PIN pad), which this token has not: in any
        // login state the old PIN must prove the change.
        if (pOldPin == nullptr || ulOldLen == 0) {
            return CKR_ARGUMENTS_BAD;
        }
        const auto oldLength = static_cast<uint32_t>(ulOldLen);
        const auto newLength = static_cast<uint32_t>(ulNewLen);
        Status status = kStatusOk;
        switch (guard.session()->loginState) {
            case kLoginUser:
                status = tokenSetUserPin(&token->channel, &token->applet, false, pOldPin, oldLength,
                                         pNewPin, newLength);
                break;
            case kLoginSecurityOfficer:
                status = tokenSetSoPin(&token->channel, &token->applet, pOldPin, oldLength, pNewPin,
                                       newLength);
                break;
            default:
                status = tokenSetUserPin(&token->channel, &token->applet, false, pOldPin, oldLength,
                                         pNewPin, newLength);
                if (status == kStatusOk) {
                    const Status reset = cardResetUserPinState(&token->channel);
                    if (reset != kStatusOk) {
                        return toCkr(reset);
                    }
                }
                break;
        }
        if (status != kStatusOk) {
            return toCkr(status, CKR_PIN_INCORRECT);
        }
        return guard.leave();
    });
}

}  // extern "C"
