#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pkcs11-module/objects/object_handles.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/session_operations.h"

// The record of a session, which the objects and the operations refer to;
// the session table that owns them is in sessions/sessions.h.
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

struct SessionRecord {
    CK_SESSION_HANDLE handle = 0;
    bool readWrite = false;
    uint32_t loginState = 0;  // always the login state of its token
    ObjectHandles objects;    // session objects
    SessionOperations operations;
    CK_SLOT_ID slotId = 0;
    std::unique_ptr<FindState> find;  // the active search, or null
};

}  // namespace kamvo
