#pragma once

// For tests: the Kamvo session the digest engines share.

#include <p11-kit/pkcs11.h>

namespace detail {

// 0 when none is open.
CK_SESSION_HANDLE kamvoDigestSession() noexcept;
void setKamvoDigestSession(CK_SESSION_HANDLE session) noexcept;

}  // namespace detail
