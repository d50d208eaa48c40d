#pragma once

// Where the vendor PKCS#11 modules of the tokens are found, and the slots
// the digest engines hash on.

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <memory>
#include <string>

#include "common/vendor-api/rutoken_pkcs11.h"

class Pkcs11;

namespace pkcs11 {
class Helper;
}

// Process-wide folders of the second-generation JaCarta module and of the
// Kamvo module. Every new session sets them, possibly from several threads
// at once; a null pointer or length 0 is the empty folder.
void setJacarta2Path(const char* folder, size_t length);
void setMsKeyKamvoPkcs11Path(const char* folder, size_t length);

namespace pkcs11 {

// Module names, with their folder and "/" in front when one is set.
std::string ruTokenEcpModulePath();
std::string jacarta2ModulePath();
std::string kamvoModulePath();

// A session without login on the Kamvo module's software slot (0), where
// signatures are checked with session keys and certificate chains with
// session certificates. Pkcs11LoadError when the module cannot be loaded.
std::shared_ptr<Helper> kamvoSoftwareSession();

// The vendor's extended information of the slot's token; a failing call is
// the module's error.
rutoken::TokenInfoExtended extendedTokenInfo(rutoken::GetTokenInfoExtendedFunction getInfo,
                                             CK_SLOT_ID slot);

// The first slot with a token whose extended token information names the
// token type 1 (an ECP token); DeviceNotFound when none does.
CK_SLOT_ID findEcpSlot(const Pkcs11& module);

// The first slot whose token model is "JaCarta GOST 2.0"; DeviceNotFound
// when none is.
CK_SLOT_ID findGostSlot(const Pkcs11& module);

}  // namespace pkcs11
