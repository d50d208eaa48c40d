/*
 * Turns a secret-key object into a keyed cipher or MAC record, starts digest records, and draws
 * random bytes from session generators seeded by the card. The order is resolve, key, start:
 * resolveSecretKey reads either the key value or the core's handle, the keying functions import
 * the value or borrow the handle, and the start functions bind the contexts to the handles.
 * Ownership noted while keying tells the destructors which keys to remove from the registry, and
 * they do so after dropping the contexts that refer to them. The random generators keep a byte
 * count in the session and are replaced when it runs out.
 */
#include "pkcs11-module/objects/operation_contexts.h"

#include <cstring>
#include <new>

#include "pkcs11-module/card/kamvo_applet.h"
#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/hmac_kdf.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/mac_service.h"
#include "pkcs11-module/core/pkey_service.h"
#include "pkcs11-module/core/random_generator.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/mechanisms/mechanism_handling.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/secret_key_material.h"

namespace kamvo {
namespace {

constexpr CK_ULONG kMaxKeyValue = 512;
// Limit in bytes on the parameter OID of a key used for a MAC. A longer one is refused as an
// inconsistent key type.
constexpr CK_ULONG kMaxMacParamOid = 128;
// Mode 4 of the core's key derivation: KDF_TREE with a one-byte counter.
constexpr uint32_t kMacKeyDerivation = 4;

// Handle 0 means that there is no key, so a record whose keying failed before a key existed can
// still be destroyed in the usual way.
void destroyKey(CryptoHandle handle) {
    if (handle != 0) {
        keyRegistry().remove(handle);
    }
}

// Meant for attribute types that the attribute table holds. The answer of attributeIndex is not
// looked at, so an unknown type would go unnoticed.
uint32_t attributeIndexOf(CK_ATTRIBUTE_TYPE type) {
    uint32_t index = 0;
    attributeIndex(type, &index);
    return index;
}

// The key fields that the KeySetup and the MacOperation share.
struct CoreKeyIds {
    uint32_t algorithm;
    uint32_t paramSet;
    int coreKeyType;
};

// Never fails by itself: an algorithm of 0 means that the mechanism is unknown, and callers have
// to check for it before they use the key. The key length is in bytes.
CoreKeyIds coreKeyIds(CK_MECHANISM_TYPE mechanism, const uint8_t* paramOid, CK_ULONG paramOidLength,
                      CK_ULONG keyLength) {
    return {mechanismToAlgorithm(mechanism, keyLength),
            mechanismParamSet(mechanism, paramOid, paramOidLength),
            mechanismToCoreKeyType(mechanism, keyLength)};
}

// Leaves in *handle either a registered key with its counter set as asked, or 0 together with an
// error.
Status importKey(const CoreKeyIds& ids, const uint8_t* keyBytes, CK_ULONG keyLength,
                 bool counterOff, CryptoHandle* handle) {
    const Result<CryptoHandle> imported =
        keyRegistry().add({static_cast<uint8_t>(ids.coreKeyType), std::span(keyBytes, keyLength),
                           static_cast<uint8_t>(ids.paramSet)});
    *handle = imported.ok() ? imported.value() : 0;
    Status status = imported.status();
    if (status == kStatusOk && counterOff) {
        status = keyRegistry().disableCounter(*handle);
    }
    if (status != kStatusOk) {
        // The key may already be registered when switching its counter off fails. Removing it here
        // spares callers the cleanup, as they get no handle to do it with.
        destroyKey(*handle);
        *handle = 0;
        return status;
    }
    return kStatusOk;
}

// Derives from setup->keyHandle, so the cipher key has to be in place first. The MAC key gets the
// same counter setting as the caller asked for the cipher key.
Status deriveMacKey(KeySetup* setup, bool counterOff) {
    setup->macKeyTarget = setup->coreKeyType == kKeyMagma ? 2 : 3;
    const Result<CryptoHandle> derived =
        cryptoKeyDerive(setup->keyHandle, {.mode = kMacKeyDerivation,
                                           .sboxSet = 0,
                                           .ukm = kMacKeySeed,
                                           .target = setup->macKeyTarget});
    // The handle is stored before the counter step. If that step fails, the key is already in the
    // setup and ~CipherOperation removes it, provided withMac was set beforehand, as both callers
    // do.
    if (derived.ok()) {
        setup->macKeyHandle = derived.value();
    }
    Status status = derived.status();
    if (status == kStatusOk && counterOff) {
        status = keyRegistry().disableCounter(setup->macKeyHandle);
    }
    return status == kStatusOk ? kStatusOk : status;
}

// The operation's key from the resolved key, or the core's handle as it is.
Status keyFromResolved(const CoreKeyIds& ids, const ResolvedKey& key, CryptoHandle* handle,
                       bool* owned) {
    // A key the core already holds belongs to the object it came from, so the operation borrows it
    // and must not remove it.
    if (!key.fromValue) {
        *handle = key.coreHandle;
        *owned = false;
        return kStatusOk;
    }
    *owned = true;
    // *owned is already true at this point. A failed import leaves the handle at 0, which
    // destroyKey skips.
    return importKey(ids, key.value.data(), key.value.size(), key.counterOff, handle);
}

}  // namespace

CipherOperation::~CipherOperation() {
    fillBuffer(iv.data(), 0, iv.size());
    cipher.reset();
    mac.reset();
    // The contexts held references on the keys, so the keys go last.
    if (key.owned) {
        destroyKey(key.keyHandle);
    }
    // Independent of key.owned: the MAC key was derived for this record alone, even when the
    // cipher key is only borrowed from the core.
    if (key.withMac) {
        destroyKey(key.macKeyHandle);
    }
}

MacOperation::~MacOperation() {
    // The MAC holds a reference on the key, so the key goes last.
    mac.reset();
    // False for a key that stays with its object. Removing such a key would break the object's
    // next operation.
    if (owned) {
        destroyKey(keyHandle);
    }
}

SignOperation::~SignOperation() {
    fillBuffer(data.data(), 0, data.size());
}

// Overwrites the copied key bytes when the caller's ResolvedKey goes out of scope, which covers
// the early error returns as well.
ResolvedKey::~ResolvedKey() {
    fillBuffer(value.data(), 0, value.size());
}

// The order of the checks decides which status the caller sees. For example, a generic secret of
// 31 bytes offered to CKM_KAMVO_GOST28147_CNT fails on its length before its type is compared, so
// the answer is CKR_KEY_SIZE_RANGE and not CKR_KEY_TYPE_INCONSISTENT. After a failure *key may be
// partly filled and is not to be used.
Status resolveSecretKey(Session* session, Slot* slot, CK_OBJECT_HANDLE handle,
                        CK_MECHANISM_TYPE mechanism, KeyUse use, ResolvedKey* key) {
    Object* object = session->findObject(slot, handle);
    if (object == nullptr) {
        return kCkr<CKR_KEY_HANDLE_INVALID>;
    }
    // Asks only whether the mechanism is known. The key length has not been read yet, so 0 stands
    // in its place, and the keying functions look the algorithm up again with the real length.
    if (mechanismToAlgorithm(mechanism, 0) == 0) {
        return kCkr<CKR_MECHANISM_INVALID>;
    }
    CK_ULONG objectClass = 0;
    // Only Decrypt asks for the decryption right. A MAC key is checked for the encryption right,
    // just like a key for encryption.
    const uint32_t usage = use == KeyUse::Decrypt ? kIndexDecrypt : kIndexEncrypt;
    if (object->readUlong(kIndexClass, &objectClass) != kStatusOk ||
        objectClass != CKO_SECRET_KEY || !object->flag(usage, false)) {
        return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
    }
    if (object->readUlong(kIndexKeyType, &key->keyType) != kStatusOk) {
        return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
    }
    // A value in the object takes precedence; the core handle is looked at only when there is
    // none.
    if (const AttributeValue* value = object->attribute(kIndexValue)) {
        // The key registry holds at most 256 bytes: an HMAC key above that
        // cannot be imported and is refused as a size, not a core fault.
        if (value->bytes.size() > kMaxKeyValue ||
            !mechanismKeyLengthOk(mechanism, value->bytes.size()) ||
            value->bytes.size() > kKeyCapacity) {
            return kCkr<CKR_KEY_SIZE_RANGE>;
        }
        key->fromValue = true;
        key->value = value->bytes;
    } else {
        // Without a value the length cannot be measured, so the object has to state its bits as
        // well as hold a core key.
        if (!coreHandleOf(object, &key->coreHandle) ||
            object->attribute(kIndexValueBits) == nullptr) {
            return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
        }
        if (object->readUlong(kIndexValueBits, &key->keyBits) != kStatusOk) {
            return kModuleMissing;
        }
    }
    if (!mechanismMatchesKeyType(mechanism, key->keyType)) {
        return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
    }
    const AttributeValue* cipherParams = object->attribute(attributeIndexOf(CKA_GOST28147_PARAMS));
    if (use == KeyUse::Mac) {
        const AttributeValue* hashParams =
            object->attribute(attributeIndexOf(CKA_GOSTR3411_PARAMS));
        // Either attribute can name the parameter set of a MAC key, but with both present the
        // choice would be ambiguous, so the key is refused.
        if (cipherParams != nullptr && hashParams != nullptr) {
            return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
        }
        if (cipherParams == nullptr) {
            cipherParams = hashParams;
        }
        if (cipherParams != nullptr && cipherParams->bytes.size() > kMaxMacParamOid) {
            return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
        }
    }
    if (cipherParams != nullptr) {
        key->paramOid = cipherParams->bytes;
    }
    // The flag reaches keys that are imported or derived here. A cipher key borrowed from the core
    // keeps the counter setting it already has.
    key->counterOff = object->flag(attributeIndexOf(CKA_HAS_RESET), false);
    return kStatusOk;
}

std::unique_ptr<CipherOperation> cipherOperationNew(bool withMac) {
    auto operation = std::make_unique<CipherOperation>();
    operation->cipher = makeCipher();
    if (withMac) {
        operation->mac = makeMac();
    }
    return operation;
}

Status operationKeyFromValue(KeySetup* setup, const OperationKeyUse& use, const uint8_t* keyBytes,
                             CK_ULONG keyLength) {
    const CoreKeyIds ids = coreKeyIds(use.mechanism, use.paramOid, use.paramOidLength, keyLength);
    setup->algorithm = ids.algorithm;
    setup->mode = mechanismToMode(use.mechanism);
    setup->paramSet = ids.paramSet;
    setup->coreKeyType = ids.coreKeyType;
    setup->withMac = use.withMac;
    if (ids.algorithm == 0) {
        return kCkr<CKR_MECHANISM_INVALID>;
    }
    const Status imported = importKey(ids, keyBytes, keyLength, use.counterOff, &setup->keyHandle);
    if (imported != kStatusOk) {
        return imported;
    }
    // Set before the MAC key is derived, so that the imported key is still removed with the record
    // if the derivation fails.
    setup->owned = true;
    return use.withMac ? deriveMacKey(setup, use.counterOff) : kStatusOk;
}

Status operationKeyFromHandle(KeySetup* setup, const OperationKeyUse& use, CK_ULONG keyBits,
                              CryptoHandle coreHandle) {
    // The lookup takes bytes while the object states bits: 256 bits become 32 bytes.
    const CoreKeyIds ids = coreKeyIds(use.mechanism, use.paramOid, use.paramOidLength, keyBits / 8);
    setup->algorithm = ids.algorithm;
    setup->mode = mechanismToMode(use.mechanism);
    setup->paramSet = ids.paramSet;
    setup->coreKeyType = ids.coreKeyType;
    setup->withMac = use.withMac;
    if (ids.algorithm == 0) {
        return kCkr<CKR_MECHANISM_INVALID>;
    }
    setup->keyHandle = coreHandle;
    // Covers the cipher key only. A MAC key derived below still belongs to the record and goes
    // through withMac.
    setup->owned = false;
    return use.withMac ? deriveMacKey(setup, use.counterOff) : kStatusOk;
}

Status operationKeyFromResolved(KeySetup* setup, CK_MECHANISM_TYPE mechanism,
                                const ResolvedKey& key, bool withMac) {
    const OperationKeyUse use{mechanism, key.paramOid.data(), key.paramOid.size(), withMac,
                              key.counterOff};
    if (key.fromValue) {
        return operationKeyFromValue(setup, use, key.value.data(), key.value.size());
    }
    return operationKeyFromHandle(setup, use, key.keyBits, key.coreHandle);
}

Status cipherOperationStart(CipherOperation* operation, const uint8_t* iv, CK_ULONG ivLength) {
    // A restart drops the previous IV first, so a call without one cannot run on the old value.
    operation->iv.clear();
    operation->hasIv = false;
    if (iv != nullptr) {
        operation->iv.assign(iv, iv + ivLength);
        operation->hasIv = true;
    }
    if (operation->cipher == nullptr) {
        return kModuleMissing;
    }
    const KeySetup& key = operation->key;
    // The core is given a view of the record's own copy of the IV, so the caller's buffer is not
    // referred to afterwards. A missing IV is passed as a null span and left to the mode to accept
    // or refuse.
    Status status = operation->cipher->init(
        {key.algorithm,
         key.paramSet,
         key.mode,
         key.keyHandle,
         std::span(operation->hasIv ? operation->iv.data() : nullptr, operation->iv.size()),
         0,
         {}});
    // The IV is what the caller gave the core here: one it refuses (none,
    // or one of a length the mode cannot take) is the mechanism's
    // parameter.
    if (status == kCoreBadArgument) {
        return kCkr<CKR_MECHANISM_PARAM_INVALID>;
    }
    if (status == kStatusOk && operation->mac != nullptr) {
        status = operation->mac->init(key.algorithm, key.paramSet, key.macKeyHandle);
    }
    // 0 without a MAC, 4 bytes for algorithm 2 and 8 bytes for the others.
    operation->macLength = operation->mac == nullptr ? 0 : key.algorithm == 2 ? 4 : 8;
    return status;
}

std::unique_ptr<DigestOperation> digestOperationNew() {
    auto operation = std::make_unique<DigestOperation>();
    operation->digest = makeDigest();
    return operation;
}

Status digestOperationInit(DigestOperation* operation, CK_MECHANISM_TYPE mechanism,
                           const void* parameter, CK_ULONG parameterLength) {
    // Filled in before the mechanism is checked, so it is set even when the call is refused.
    operation->digestLength = digestLengthForMechanism(mechanism);
    const uint32_t hashId = mechanismToAlgorithm(mechanism, 0);
    if (hashId == 0) {
        return kCkr<CKR_MECHANISM_INVALID>;
    }
    uint32_t sizeCode = mechanismParamSet(mechanism, nullptr, 0);
    uint8_t start[32] = {};
    // GOST R 34.11-94 takes a 32-byte start value, or the DER OID of its
    // parameter set as standard callers give it (which chooses the S-boxes
    // and starts from zero).
    const uint32_t namedSet =
        mechanism == CKM_GOSTR3411 ? gost3411_94ParamSet(parameter, parameterLength) : 0;
    // The OID has to be tried first. It is itself short enough to fit the start buffer and would
    // otherwise be copied as a start value. A start value below 32 bytes keeps zeros behind it: 8
    // bytes given leave the last 24 at zero.
    if (namedSet != 0) {
        sizeCode = namedSet;
    } else if (parameter != nullptr && parameterLength <= sizeof start) {
        std::memcpy(start, parameter, parameterLength);
    }
    if (operation->digest == nullptr) {
        return kModuleMissing;
    }
    return operation->digest->init(hashId, sizeCode, start, sizeof start);
}

std::unique_ptr<MacOperation> macOperationNew() {
    auto operation = std::make_unique<MacOperation>();
    operation->mac = makeMac();
    return operation;
}

Status macOperationKeyFromResolved(MacOperation* operation, CK_MECHANISM_TYPE mechanism,
                                   const ResolvedKey& key) {
    // In bytes from either source, so that both kinds of key lead to the same lookups.
    const CK_ULONG keyLength = key.fromValue ? key.value.size() : key.keyBits / 8;
    const CoreKeyIds ids =
        coreKeyIds(mechanism, key.paramOid.data(), key.paramOid.size(), keyLength);
    operation->mechanism = mechanism;
    operation->algorithm = ids.algorithm;
    operation->paramSet = ids.paramSet;
    operation->coreKeyType = ids.coreKeyType;
    operation->macLength = macLengthForMechanism(mechanism);
    if (ids.algorithm == 0) {
        return kCkr<CKR_MECHANISM_INVALID>;
    }
    return keyFromResolved(ids, key, &operation->keyHandle, &operation->owned);
}

Status startMacOperation(Session* session, Slot* slot, CK_MECHANISM_TYPE mechanism,
                         CK_OBJECT_HANDLE hKey, Direction direction) {
    ResolvedKey key;
    Status rv = resolveSecretKey(session, slot, hKey, mechanism, KeyUse::Mac, &key);
    if (rv != kStatusOk) {
        return rv;
    }
    auto operation = macOperationNew();
    rv = macOperationKeyFromResolved(operation.get(), mechanism, key);
    if (rv == kStatusOk) {
        rv = macOperationStart(operation.get());
    }
    if (rv != kStatusOk) {
        return rv;
    }
    // The session receives the record only once it is keyed and started. On an earlier return the
    // local record is destroyed and takes an imported key with it.
    session->operations().start(direction, std::move(operation));
    return kStatusOk;
}

Status macOperationStart(MacOperation* operation) {
    if (operation->mac == nullptr) {
        return kModuleMissing;
    }
    return operation->mac->init(operation->algorithm, operation->paramSet, operation->keyHandle);
}

// Serves the request from the existing generator while its budget lasts, and otherwise seeds a new
// one from the card and draws once more.
Status generateRandomFromCard(Session* session, Generator which, Token* token, CK_ULONG length,
                              uint8_t* output) {
    if (session == nullptr || token == nullptr) {
        return kModuleMissing;
    }
    GeneratorHolder* holder = session->operations().generator(which);
    const auto draw = [&]() -> Status {
        // Bytes are counted before they are generated, so a failed draw uses up budget too. An
        // oversized length is counted as kReseedAfter + 1 because a plain cast to 32 bits could
        // shrink it: 0x100000010 would count as 0x10.
        holder->drawn += static_cast<uint32_t>(length > kReseedAfter ? kReseedAfter + 1 : length);
        if (output == nullptr || holder->drawn > kReseedAfter || holder->prng == nullptr) {
            return kModuleMissing;
        }
        const Status status = holder->prng->generate(output, length);
        return status == kStatusOk ? kStatusOk : status;
    };
    // The length is bounded before it is added to the count, which keeps the sum small. A request
    // that lands exactly on kReseedAfter is still served. If the draw fails, control falls through
    // to seeding.
    if (holder != nullptr && holder->prng != nullptr && output != nullptr &&
        length <= kReseedAfter && holder->drawn + length <= kReseedAfter) {
        if (draw() == kStatusOk) {
            return kStatusOk;
        }
    }
    // Every seed is the card's full answer: a short one would make the
    // session's keys and IVs predictable.
    uint8_t seed[kSeedLength];
    const Status challenged = token->applet().challenge(seed);
    if (challenged != kStatusOk) {
        return challenged;
    }
    std::unique_ptr<GeneratorHolder> fresh = makeNothrow<GeneratorHolder>();
    if (fresh != nullptr) {
        fresh->prng = makeRandomGenerator(seed, sizeof seed);
        // Taken before the move gives the holder to the session. The draw lambda captured this
        // variable by reference, so its next call works on the new generator and the new count.
        holder = fresh.get();
        session->operations().replaceGenerator(which, std::move(fresh));
    } else if (holder != nullptr && holder->prng != nullptr) {
        // The old generator is not to be trusted further.
        holder->prng.reset();
    }
    fillBuffer(seed, 0, sizeof seed);
    if (holder == nullptr) {
        return kModuleMissing;
    }
    // The limit holds right after seeding as well, so a single request above kReseedAfter is
    // refused and has to be split by the caller.
    return draw();
}

}  // namespace kamvo
