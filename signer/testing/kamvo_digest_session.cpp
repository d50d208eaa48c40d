/*
 * Reads and replaces the one session handle held by sharedKamvoDigestSession(), through its load
 * and store calls.
 */
#include "signer/testing/kamvo_digest_session.h"

#include "signer/pkcs11/digest_pkcs11.h"

namespace detail {

CK_SESSION_HANDLE kamvoDigestSession() noexcept {
    return sharedKamvoDigestSession().load();
}

void setKamvoDigestSession(CK_SESSION_HANDLE session) noexcept {
    sharedKamvoDigestSession().store(session);
}

}  // namespace detail
