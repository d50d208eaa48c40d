#pragma once

// The extended token information of the Rutoken vendor module: part of the
// vendor's PKCS#11 extensions, which the signing library's token layer calls
// and the module (here the stand-in of standins/token-modules) implements.
// The vendor gives it as 39 32-bit words; here every word is a CK_ULONG, in
// the same order, so both sides agree on one layout. The caller zeroes the
// block and writes its size into the first word.

#include <p11-kit/pkcs11.h>

namespace rutoken {

struct TokenInfoExtended {
    CK_ULONG sizeOfThisStructure;  // word 0
    CK_ULONG reserved1[4];
    CK_ULONG flags;  // word 5
    CK_ULONG reserved2[9];
    // Word 15: the token's 32-bit serial number, most significant byte
    // first, in the word's first four bytes.
    CK_BYTE serialNumber[sizeof(CK_ULONG)];
    CK_ULONG reserved3[19];
    CK_ULONG tokenClass;  // word 35
    CK_ULONG reserved4[3];
};

static_assert(sizeof(TokenInfoExtended) == 39 * sizeof(CK_ULONG));

// Flag bit set once the user PIN has been changed from the issued one.
inline constexpr CK_ULONG kUserPinChangedFlag = 0x8;
// The token class of the ECP tokens.
inline constexpr CK_ULONG kEcpTokenClass = 1;

// The module's export, which callers find by name: the declaration holds a
// module built here to the signature they call.
extern "C" CK_RV C_EX_GetTokenInfoExtended(CK_SLOT_ID slot, TokenInfoExtended* info);
using GetTokenInfoExtendedFunction = decltype(&C_EX_GetTokenInfoExtended);
inline constexpr const char* kGetTokenInfoExtendedName = "C_EX_GetTokenInfoExtended";

}  // namespace rutoken
