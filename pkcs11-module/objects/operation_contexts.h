#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "pkcs11-module/core/service_handles.h"
#include "pkcs11-module/objects/session_records.h"
#include "pkcs11-module/objects/slot_records.h"

// The state of the cryptographic operations of a session: one record per
// kind of operation in the session's operation slots, each owning the
// crypto-core handles it made; the resolution of a secret-key object into a
// key of the core; and the session's random generators seeded from the card.
namespace kamvo {

enum OperationSlot : uint32_t {
    kEncryptSlot = 0,
    kDecryptSlot = 1,
    kDigestSlot = 2,
    kSignMacSlot = 3,
    kVerifyMacSlot = 4,
    kCardSignSlot = 5,
    kVerifySlot = 6,
    kKeyGeneratorSlot = 7,
    kIvGeneratorSlot = 8,
};
static_assert(kIvGeneratorSlot + 1 == kOperationSlotCount);

// Past this many bytes since seeding a session generator is seeded again
// from the card.
inline constexpr uint32_t kReseedAfter = 0xA00000;
inline constexpr uint32_t kSeedLength = 48;
// The seed from which the MAC key of an encrypt-then-MAC mechanism is
// derived from its cipher key; encryption and decryption must agree on it.
inline constexpr uint8_t kMacKeySeed[8] = {0x4B, 0x61, 0x6D, 0x76, 0x6F, 0x4D, 0x41, 0x43};

// The crypto core's view of a cipher key.
struct KeySetup {
    uint32_t algorithm = 0;
    uint32_t mode = 0;
    uint32_t paramSet = 0;
    int coreKeyType = -1;
    CryptoHandle keyHandle = 0;
    bool owned = false;  // imported by the operation, destroyed with it
    uint32_t macKeyTarget = 0;
    CryptoHandle macKeyHandle = 0;
    bool withMac = false;
};

struct CipherOperation {
    CryptoHandle* cipher = nullptr;
    CryptoHandle* mac = nullptr;  // encrypt-then-MAC mechanisms only
    KeySetup key;
    std::vector<uint8_t> iv;
    bool hasIv = false;
    uint32_t macLength = 0;
    CipherOperation() = default;
    CipherOperation(const CipherOperation&) = delete;
    CipherOperation& operator=(const CipherOperation&) = delete;
    ~CipherOperation();
};

struct DigestOperation {
    CryptoHandle* digest = nullptr;
    uint32_t digestLength = 0;
    DigestOperation() = default;
    DigestOperation(const DigestOperation&) = delete;
    DigestOperation& operator=(const DigestOperation&) = delete;
    ~DigestOperation();
};

struct MacOperation {
    CK_MECHANISM_TYPE mechanism = 0;
    CryptoHandle* mac = nullptr;
    uint32_t algorithm = 0;
    uint32_t paramSet = 0;
    int coreKeyType = -1;
    bool owned = false;
    CryptoHandle keyHandle = 0;
    uint32_t macLength = 0;
    MacOperation() = default;
    MacOperation(const MacOperation&) = delete;
    MacOperation& operator=(const MacOperation&) = delete;
    ~MacOperation();
};

struct SignOperation {
    CK_MECHANISM_TYPE mechanism = 0;  // the effective mechanism
    uint32_t keyNumber = 0;
    std::unique_ptr<DigestOperation> digest;
    std::vector<uint8_t> data;  // what the checked mechanisms collect
    uint32_t signatureLength = 0;
    ~SignOperation();
};

inline constexpr uint32_t kVerifyKeyCapacity = 512;

struct VerifyOperation {
    CK_MECHANISM_TYPE mechanism = 0;  // the effective mechanism
    uint32_t keyNumber = 0;
    uint8_t key[kVerifyKeyCapacity] = {};
    uint32_t keyLength = 0;
    std::unique_ptr<DigestOperation> digest;
    CryptoHandle* publicKey = nullptr;
    uint32_t expectedSignatureLength = 0;  // 0: any
    VerifyOperation() = default;
    VerifyOperation(const VerifyOperation&) = delete;
    VerifyOperation& operator=(const VerifyOperation&) = delete;
    ~VerifyOperation();
};

struct GeneratorHolder {
    CryptoHandle* prng = nullptr;
    uint32_t drawn = 0;  // bytes since the last seeding
    GeneratorHolder() = default;
    GeneratorHolder(const GeneratorHolder&) = delete;
    GeneratorHolder& operator=(const GeneratorHolder&) = delete;
    ~GeneratorHolder();
};

// The record type each slot holds.
template <OperationSlot S>
struct SlotRecordType;
template <>
struct SlotRecordType<kEncryptSlot> {
    using type = CipherOperation;
};
template <>
struct SlotRecordType<kDecryptSlot> {
    using type = CipherOperation;
};
template <>
struct SlotRecordType<kDigestSlot> {
    using type = DigestOperation;
};
template <>
struct SlotRecordType<kSignMacSlot> {
    using type = MacOperation;
};
template <>
struct SlotRecordType<kVerifyMacSlot> {
    using type = MacOperation;
};
template <>
struct SlotRecordType<kCardSignSlot> {
    using type = SignOperation;
};
template <>
struct SlotRecordType<kVerifySlot> {
    using type = VerifyOperation;
};
template <>
struct SlotRecordType<kKeyGeneratorSlot> {
    using type = GeneratorHolder;
};
template <>
struct SlotRecordType<kIvGeneratorSlot> {
    using type = GeneratorHolder;
};

// The record in a slot, or null when it is empty.
template <OperationSlot S>
typename SlotRecordType<S>::type* operationIn(SessionRecord* session) {
    return static_cast<typename SlotRecordType<S>::type*>(session->operations[S].get());
}

// Frees what the slot holds (a no-op when it is empty) and empties it.
void freeOperation(SessionRecord* session, OperationSlot slot);

// Puts the record into the (empty) slot; the session then owns it.
template <OperationSlot S>
typename SlotRecordType<S>::type* installOperation(
    SessionRecord* session, std::unique_ptr<typename SlotRecordType<S>::type> record) {
    freeOperation(session, S);
    session->operations[S] = ownRecord(std::move(record));
    return operationIn<S>(session);
}

// Frees all nine slots; session close calls it before the session's
// objects go.
void sessionFreeOperations(SessionRecord* session);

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
// CKR_MECHANISM_INVALID, CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_SIZE_RANGE or
// the object store's answer.
CK_RV resolveSecretKey(SessionRecord* session, SlotRecord* slot, CK_OBJECT_HANDLE handle,
                       CK_MECHANISM_TYPE mechanism, KeyUse use, ResolvedKey* key);

std::unique_ptr<CipherOperation> cipherOperationNew(bool withMac);
// Fills the KeySetup from a resolved key: imports a value (owned), or takes
// the core's handle as it is; derives the MAC key when withMac.
CK_RV operationKeyFromResolved(KeySetup* setup, CK_MECHANISM_TYPE mechanism, const ResolvedKey& key,
                               bool withMac);
CK_RV operationKeyFromValue(KeySetup* setup, CK_MECHANISM_TYPE mechanism, const uint8_t* paramOid,
                            CK_ULONG paramOidLength, const uint8_t* keyBytes, CK_ULONG keyLength,
                            bool withMac, bool counterOff);
CK_RV operationKeyFromHandle(KeySetup* setup, CK_MECHANISM_TYPE mechanism, const uint8_t* paramOid,
                             CK_ULONG paramOidLength, CK_ULONG keyBits, CryptoHandle coreHandle,
                             bool withMac, bool counterOff);
// Binds the cipher (and MAC) to the key with a copy of the IV.
CK_RV cipherOperationStart(CipherOperation* operation, const uint8_t* iv, CK_ULONG ivLength);

std::unique_ptr<DigestOperation> digestOperationNew();
// parameter: an optional start value of up to 32 bytes.
CK_RV digestOperationInit(DigestOperation* operation, CK_MECHANISM_TYPE mechanism,
                          const void* parameter, CK_ULONG parameterLength);

std::unique_ptr<MacOperation> macOperationNew();
CK_RV macOperationKeyFromResolved(MacOperation* operation, CK_MECHANISM_TYPE mechanism,
                                  const ResolvedKey& key);
CK_RV macOperationStart(MacOperation* operation);
// The MAC branch of C_SignInit and C_VerifyInit: the key resolved, a
// MacOperation keyed and bound, put into the sign or verify MAC slot.
CK_RV startMacOperation(SessionRecord* session, SlotRecord* slot, CK_MECHANISM_TYPE mechanism,
                        CK_OBJECT_HANDLE hKey, OperationSlot target);

// The module random: bytes from the session's generator in the holder
// slot, (re)seeded with 48 bytes of the card's GET CHALLENGE when it is new,
// failed or has given kReseedAfter bytes.
CK_RV generateRandomFromCard(SessionRecord* session, OperationSlot holderSlot, TokenRecord* token,
                             CK_ULONG length, uint8_t* output);

}  // namespace kamvo
