#pragma once

#include <p11-kit/pkcs11.h>

#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/sessions/sessions.h"
#include "pkcs11-module/sessions/slots.h"

// The object calls of a session: creating, copying and destroying objects,
// their attributes and sizes, and searches; and the domain-parameter
// objects every new session holds.
namespace kamvo {

// The 21 parameter-set objects every new session holds.
Status createDomainParameterObjects(Session* session, Slot* slot);

// The object calls of one session, made with its slot entered.
class SessionObjects {
public:
    SessionObjects(Session& session, Slot& slot);

    Status create(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject);
    Status copy(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                CK_OBJECT_HANDLE_PTR phNewObject);
    Status destroy(CK_OBJECT_HANDLE hObject);
    Status size(CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize);
    // Every entry is answered; when several fail, the most telling code
    // wins, in the order other modules use.
    Status getAttributes(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    Status setAttributes(CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    // A search walks the token's objects, then the session's, as they were
    // when it started.
    Status startSearch(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    Status search(CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                  CK_ULONG_PTR pulObjectCount);
    Status endSearch();

private:
    // Removes the object, from the card too when it is a token object.
    Status remove(CK_OBJECT_HANDLE handle);

    Session* session_;
    Slot* slot_;
};

}  // namespace kamvo
