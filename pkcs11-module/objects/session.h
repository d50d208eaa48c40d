#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/objects/object_handles.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/session_operations.h"
#include "pkcs11-module/objects/slot.h"

// A session, which the objects and the operations refer to; the session
// table that owns them is in sessions/sessions.h.
namespace kamvo {

// A search: the handles of the token table, then those of the session's
// table, in table order, taken when the search starts and matched as
// C_FindObjects walks them.
struct FindState {
    std::vector<CK_OBJECT_HANDLE> handles;
    size_t next = 0;
    ObjectPtr templ;
    bool emptyTemplate = false;
};

class Session {
public:
    // A session of the slot, in the login state its token has now; the
    // session table numbers it when it takes it in.
    Session(CK_SLOT_ID slotId, bool readWrite, uint32_t loginState)
        : readWrite_(readWrite), loginState_(loginState), slotId_(slotId) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { release(); }

    CK_SESSION_HANDLE handle() const { return handle_; }
    void setHandle(CK_SESSION_HANDLE handle) { handle_ = handle; }
    bool readWrite() const { return readWrite_; }
    CK_SLOT_ID slotId() const { return slotId_; }
    // Always the login state of its token: the session table changes both
    // together.
    uint32_t loginState() const { return loginState_; }
    void enterLoginState(uint32_t state) { loginState_ = state; }
    // The session objects.
    ObjectHandles& objects() { return objects_; }
    const ObjectHandles& objects() const { return objects_; }
    SessionOperations& operations() { return operations_; }

    // The object the session sees under the handle: the token's, else its
    // own; null when neither table holds it.
    Object* findObject(const Slot* slot, CK_OBJECT_HANDLE handle) const;
    // Token objects go into the slot's token table under *handle; session
    // objects get a fresh handle. Takes the object over, also when a token
    // handle is already taken (the table keeps the earlier object).
    Status insertObject(Slot* slot, ObjectPtr object, CK_OBJECT_HANDLE* handle, bool token);
    // Only the security officer marks an object trusted: a wrapping key that
    // any caller could mark would wrap the keys kept for trusted wrapping
    // keys alone. kCkr<CKR_ATTRIBUTE_READ_ONLY> for a template that sets
    // CKA_TRUSTED to true in a session of another login.
    Status checkTrustGrant(const CK_ATTRIBUTE* templ, CK_ULONG count) const;
    // kCkr<CKR_GENERAL_ERROR> for a security-officer login in a read-only session,
    // which no call makes.
    Status info(CK_SESSION_INFO* out) const;

    bool searching() const { return find_ != nullptr; }
    void startSearch(std::unique_ptr<FindState> search) { find_ = std::move(search); }
    // Writes up to max handles of the active search that still name a
    // matching object into out and answers how many; the search goes on
    // from there on the next call.
    CK_ULONG continueSearch(const Slot* slot, CK_OBJECT_HANDLE* out, CK_ULONG max);
    void endSearch() { find_.reset(); }

    // Ends the operations, then the search, then frees the session's
    // objects: the operations hold core handles of the objects' keys.
    void release();

private:
    CK_SESSION_HANDLE handle_ = 0;
    bool readWrite_ = false;
    uint32_t loginState_ = kLoginPublic;
    ObjectHandles objects_;
    SessionOperations operations_;
    CK_SLOT_ID slotId_ = 0;
    std::unique_ptr<FindState> find_;  // the active search, or null
};

}  // namespace kamvo
