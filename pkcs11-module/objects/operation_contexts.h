#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "pkcs11-module/core/service_handles.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/objects/session.h"
#include "pkcs11-module/objects/slot.h"

// How a session's operations are set up: the resolution of a secret-key
// object into a key of the core, the keying and start of cipher, digest and
// MAC records, and the session's random generators seeded from the card.
namespace kamvo {

// Past this many bytes since seeding a session generator is seeded again
// from the card.
inline constexpr uint32_t kReseedAfter = 0xA00000;
inline constexpr uint32_t kSeedLength = 48;
// The seed from which the MAC key of an encrypt-then-MAC mechanism is
// derived from its cipher key; encryption and decryption must agree on it.
inline constexpr uint8_t kMacKeySeed[8] = {0x4B, 0x61, 0x6D, 0x76, 0x6F, 0x4D, 0x41, 0x43};

// A secret key as its object describes it: its value, or the handle of a
// key held by the crypto core.
struct ResolvedKey {
    CK_KEY_TYPE keyType = 0;
    bool fromValue = false;
    std::vector<uint8_t> value;
    CryptoHandle coreHandle = 0;
    CK_ULONG keyBits = 0;
    std::vector<uint8_t> paramOid;
    bool counterOff = false;
    ResolvedKey() = default;
    ResolvedKey(const ResolvedKey&) = delete;
    ResolvedKey& operator=(const ResolvedKey&) = delete;
    ~ResolvedKey();
};

enum class KeyUse { Encrypt, Decrypt, Mac };

// Checks the object against the mechanism and the use and reads its key:
// kCkr<CKR_MECHANISM_INVALID>, kCkr<CKR_KEY_TYPE_INCONSISTENT>, kCkr<CKR_KEY_SIZE_RANGE> or
// the object store's answer.
Status resolveSecretKey(Session* session, Slot* slot, CK_OBJECT_HANDLE handle,
                        CK_MECHANISM_TYPE mechanism, KeyUse use, ResolvedKey* key);

std::unique_ptr<CipherOperation> cipherOperationNew(bool withMac);
// Fills the KeySetup from a resolved key: imports a value (owned), or takes
// the core's handle as it is; derives the MAC key when withMac.
Status operationKeyFromResolved(KeySetup* setup, CK_MECHANISM_TYPE mechanism,
                                const ResolvedKey& key, bool withMac);
// What an operation's key serves: the mechanism, the parameter set it
// names, whether a MAC key is derived beside it and whether its data limit
// is off.
struct OperationKeyUse {
    CK_MECHANISM_TYPE mechanism = 0;
    const uint8_t* paramOid = nullptr;
    CK_ULONG paramOidLength = 0;
    bool withMac = false;
    bool counterOff = false;
};
Status operationKeyFromValue(KeySetup* setup, const OperationKeyUse& use, const uint8_t* keyBytes,
                             CK_ULONG keyLength);
Status operationKeyFromHandle(KeySetup* setup, const OperationKeyUse& use, CK_ULONG keyBits,
                              CryptoHandle coreHandle);
// Binds the cipher (and MAC) to the key with a copy of the IV.
Status cipherOperationStart(CipherOperation* operation, const uint8_t* iv, CK_ULONG ivLength);

std::unique_ptr<DigestOperation> digestOperationNew();
// parameter: an optional start value of up to 32 bytes.
Status digestOperationInit(DigestOperation* operation, CK_MECHANISM_TYPE mechanism,
                           const void* parameter, CK_ULONG parameterLength);

std::unique_ptr<MacOperation> macOperationNew();
Status macOperationKeyFromResolved(MacOperation* operation, CK_MECHANISM_TYPE mechanism,
                                   const ResolvedKey& key);
Status macOperationStart(MacOperation* operation);
// The MAC branch of C_SignInit and C_VerifyInit: the key resolved, a
// MacOperation keyed and bound, started in the Sign or Verify direction.
Status startMacOperation(Session* session, Slot* slot, CK_MECHANISM_TYPE mechanism,
                         CK_OBJECT_HANDLE hKey, Direction direction);

// The module random: bytes from the session's generator of that kind,
// (re)seeded with 48 bytes of the card's GET CHALLENGE when it is new,
// failed or has given kReseedAfter bytes.
Status generateRandomFromCard(Session* session, Generator which, Token* token, CK_ULONG length,
                              uint8_t* output);

}  // namespace kamvo
