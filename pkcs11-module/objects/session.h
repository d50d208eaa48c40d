#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pkcs11-module/card/module_status.h"
#include "pkcs11-module/objects/object_handles.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/session_operations.h"

// A session, which the objects and the operations refer to; the session
// table that owns them is in sessions/sessions.h.
namespace kamvo {

class Slot;

// What the module answers for a handle that names no object the session
// sees, where the call has no code of its own for it.
inline constexpr Status kUnknownObject = kArgumentsBad;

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
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { release(); }

    // The object the session sees under the handle: the token's, else its
    // own; null when neither table holds it.
    Object* findObject(const Slot* slot, CK_OBJECT_HANDLE handle) const;
    // Token objects go into the slot's token table under *handle; session
    // objects get a fresh handle. Takes the object over, also when a token
    // handle is already taken (the table keeps the earlier object).
    Status insertObject(Slot* slot, ObjectPtr object, CK_OBJECT_HANDLE* handle, bool token);
    // Only the security officer marks an object trusted: a wrapping key that
    // any caller could mark would wrap the keys kept for trusted wrapping
    // keys alone. kAttributeReadOnly for a template that sets
    // CKA_TRUSTED to true in a session of another login.
    Status checkTrustGrant(const CK_ATTRIBUTE* templ, CK_ULONG count) const;
    // kGeneralError for a security-officer login in a read-only session,
    // which no call makes.
    Status info(CK_SESSION_INFO* out) const;
    void endSearch() { find.reset(); }
    // Ends the operations, then the search, then frees the session's
    // objects: the operations hold core handles of the objects' keys.
    void release();

    CK_SESSION_HANDLE handle = 0;
    bool readWrite = false;
    uint32_t loginState = 0;  // always the login state of its token
    ObjectHandles objects;    // session objects
    SessionOperations operations;
    CK_SLOT_ID slotId = 0;
    std::unique_ptr<FindState> find;  // the active search, or null
};

}  // namespace kamvo
