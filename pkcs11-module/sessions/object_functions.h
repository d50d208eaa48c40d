#pragma once

#include <p11-kit/pkcs11.h>

#include "pkcs11-module/sessions/sessions.h"
#include "pkcs11-module/sessions/slots.h"

// What the object entry points share with session handling: the
// domain-parameter objects of a new session.
namespace kamvo {

// The 21 parameter-set objects every new session holds.
CK_RV createDomainParameterObjects(Session* session, Slot* slot);

}  // namespace kamvo
