// C_WrapKey and C_UnwrapKey: 256-bit secret keys as the 44-byte GOST
// 28147-89 key-wrap blob (UKM, encrypted key, MAC) under a GOST 28147-89
// key-encryption key of the session.

#include <cstring>
#include <memory>
#include <span>

#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/key_wrap_service.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/mechanisms/mechanism_handling.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/operation_contexts.h"
#include "pkcs11-module/objects/secret_key_material.h"
#include "pkcs11-module/objects/token_objects.h"
#include "pkcs11-module/sessions/session_entry.h"

using namespace kamvo;

namespace {

// A blob is 8 bytes of UKM, 32 bytes of encrypted key and a 4-byte MAC: 8 + 32 + 4 = 44. Wrapping
// reports this length and unwrapping accepts no other.
constexpr uint32_t kBlobLength = 44;
constexpr uint32_t kUkmLength = 8;
constexpr uint32_t kWrappedKeyLength = 32;
constexpr CK_ULONG kMaxValueLength = 512;

// A KEK without parameters wraps with the CryptoPro set of GOST R 34.11-94
// (1.2.643.2.2.30.1), unlike encryption, whose default is the TC 26 set.
constexpr oid::Der kHashParamSetOid{oid::kGost3411_94CryptoProParamSet};

// Wrapping and unwrapping both take the set from here, so a KEK without parameters gets the same
// S-boxes in both directions. If the default changed in one of them, blobs made earlier would no
// longer unwrap.
uint32_t wrapSboxSet(const Object* kek) {
    CK_ULONG length = 0;
    const uint8_t* oid = oidOf(kek, CKA_GOST28147_PARAMS, &length);
    if (oid == nullptr) {
        oid = kHashParamSetOid.data();
        length = kHashParamSetOid.size();
    }
    return mechanismParamSet(CKM_GOST28147_KEY_WRAP, oid, length);
}

// An object whose class can't be read counts as not being of the wanted class, so callers refuse
// it.
bool isClass(const Object* object, CK_OBJECT_CLASS wanted) {
    CK_ULONG cls = 0;
    return object->readUlong(kIndexClass, &cls) == kStatusOk && cls == wanted;
}

// A CKA_KEY_TYPE of exactly one CK_ULONG.
bool keyTypeOf(const Object* object, CK_KEY_TYPE* keyType) {
    const AttributeValue* value = object->attribute(kIndexKeyType);
    // The size test keeps the copy below inside the stored bytes. When it fails, *keyType stays as
    // the caller set it.
    if (value == nullptr || !value->hasValue || value->bytes.size() != sizeof(CK_ULONG)) {
        return false;
    }
    std::memcpy(keyType, value->bytes.data(), sizeof(CK_ULONG));
    return true;
}

// The types a key may have to be wrapped. The length is checked later in wrapKey, because CKK_AES
// alone doesn't say that a key has 32 bytes.
bool wrappableKeyType(CK_KEY_TYPE type) {
    return type == CKK_AES || type == CKK_GOST28147 || type == CKK_KAMVO_MAGMA ||
           type == CKK_KUZNYECHIK;
}

// The KEK in the core: imported from CKA_VALUE for the call, or the core
// handle the object carries. sizeRange and typeInconsistent are the codes
// of the calling entry point.
Status resolveKek(const Object* kek, uint32_t sboxSet, TemporaryCoreKey* imported,
                  CryptoHandle* handle, Status sizeRange, Status typeInconsistent) {
    // A stored value wins over a core handle. It must be exactly 32 bytes, and the handle given
    // back then belongs to *imported, so the caller has to keep that object alive until the core
    // call that uses the handle is over.
    const AttributeValue* value = kek->attribute(kIndexValue);
    if (value != nullptr) {
        if (value->bytes.size() > kMaxValueLength || value->bytes.size() != 32) {
            return sizeRange;
        }
        const Status status = imported->take(
            keyRegistry().add({kKeyGost28147, value->bytes, static_cast<uint8_t>(sboxSet)}));
        if (status != kStatusOk) {
            return status;
        }
        *handle = imported->get();
        return kStatusOk;
    }
    // Without CKA_VALUE the object must already carry a core handle; if it has none, the caller's
    // own code for an unsuitable KEK is returned.
    return coreHandleOf(kek, handle) ? kStatusOk : typeInconsistent;
}

// Checks run from the handles through the attributes and key types to the mechanism parameter and
// the output length, and only then is random data drawn or a key imported. The order decides which
// code a caller sees when several things are wrong, and the tests rely on it.
Status wrapKey(Session* session, Slot* slot, CK_MECHANISM_PTR mechanism,
               CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, const OutputBuffer& out) {
    Object* kek = session->findObject(slot, hWrappingKey);
    if (kek == nullptr) {
        return kCkr<CKR_WRAPPING_KEY_HANDLE_INVALID>;
    }
    Object* key = session->findObject(slot, hKey);
    if (key == nullptr) {
        return kCkr<CKR_KEY_HANDLE_INVALID>;
    }
    if (!isClass(kek, CKO_SECRET_KEY) || !attributeTrue(kek, CKA_WRAP)) {
        return kCkr<CKR_WRAPPING_KEY_TYPE_INCONSISTENT>;
    }
    if (!isClass(key, CKO_SECRET_KEY)) {
        return kCkr<CKR_KEY_NOT_WRAPPABLE>;
    }
    if (!attributeTrue(key, CKA_EXTRACTABLE)) {
        return kCkr<CKR_KEY_UNEXTRACTABLE>;
    }
    // A key marked CKA_WRAP_WITH_TRUSTED goes out only under a KEK with CKA_TRUSTED. Without the
    // mark on the key, the KEK's trust plays no part.
    if (attributeTrue(key, CKA_WRAP_WITH_TRUSTED) && !attributeTrue(kek, CKA_TRUSTED)) {
        return kCkr<CKR_KEY_NOT_WRAPPABLE>;
    }
    CK_KEY_TYPE kekType = 0;
    if (!keyTypeOf(kek, &kekType)) {
        return kCkr<CKR_WRAPPING_KEY_TYPE_INCONSISTENT>;
    }
    CK_KEY_TYPE keyType = 0;
    // The KEK must be a GOST 28147-89 key, while the wrapped key may be of any type in
    // wrappableKeyType. A Kuznyechik KEK with CKA_WRAP therefore ends here, with
    // CKR_KEY_TYPE_INCONSISTENT.
    if (kekType != CKK_GOST28147 || !keyTypeOf(key, &keyType) || !wrappableKeyType(keyType)) {
        return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
    }
    // Eight zero bytes are the UKM of CKM_GOST28147_KEY_WRAP without a parameter. The random
    // mechanism fills this same array further down, so ukmBytes needs no change for it.
    uint8_t ukm[kUkmLength] = {};
    const uint8_t* ukmBytes = ukm;
    size_t ukmLength = kUkmLength;
    if (mechanism->mechanism == CKM_GOST28147_KEY_WRAP) {
        // Pointer and length must be given together or left out together: a pointer with length 0
        // is refused, and so is a null pointer with length 8.
        if ((mechanism->pParameter == nullptr) != (mechanism->ulParameterLen == 0)) {
            return kCkr<CKR_MECHANISM_PARAM_INVALID>;
        }
        if (mechanism->pParameter != nullptr) {
            ukmBytes = static_cast<const uint8_t*>(mechanism->pParameter);
            ukmLength = mechanism->ulParameterLen;
        }
    } else {
        // Here the UKM comes from the card's generator, so the caller may not supply one, and a
        // token must be present even for a length query.
        if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
            return kCkr<CKR_MECHANISM_PARAM_INVALID>;
        }
        if (slot->token() == nullptr) {
            return kCkr<CKR_TOKEN_NOT_PRESENT>;
        }
    }
    // The length query is answered after the key checks, so a key that may not be wrapped is
    // refused here already. Nothing has been drawn from the card or imported into the core yet.
    if (out.data == nullptr) {
        *out.length = kBlobLength;
        return kStatusOk;
    }
    if (*out.length < kBlobLength) {
        *out.length = kBlobLength;
        return kCkr<CKR_BUFFER_TOO_SMALL>;
    }
    Status rv = kStatusOk;
    // The card is asked for 8 bytes only once the output buffer is known to be large enough, so a
    // call that is too short costs no card access.
    if (mechanism->mechanism != CKM_GOST28147_KEY_WRAP) {
        rv = generateRandomFromCard(session, Generator::Iv, slot->token(), kUkmLength, ukm);
        if (rv != kStatusOk) {
            return rv;
        }
    }
    const uint32_t sboxSet = wrapSboxSet(kek);
    // Declared at function level because kekHandle may refer to the key it holds, and that key is
    // needed until cryptoWrapKey returns.
    TemporaryCoreKey importedKek;
    CryptoHandle kekHandle = 0;
    rv = resolveKek(kek, sboxSet, &importedKek, &kekHandle, kCkr<CKR_WRAPPING_KEY_SIZE_RANGE>,
                    kCkr<CKR_WRAPPING_KEY_TYPE_INCONSISTENT>);
    if (rv != kStatusOk) {
        return rv;
    }
    TemporaryCoreKey importedKey;
    CryptoHandle keyHandle = 0;
    // As with the KEK, a stored value is imported for this call and otherwise the object's core
    // handle is used. A 16-byte AES value passes the type check above but fails here with
    // CKR_KEY_SIZE_RANGE.
    if (const AttributeValue* value = key->attribute(kIndexValue)) {
        if (value->bytes.size() > kMaxValueLength || value->bytes.size() != kWrappedKeyLength) {
            return kCkr<CKR_KEY_SIZE_RANGE>;
        }
        const Status status = importedKey.take(keyRegistry().add(
            {static_cast<uint8_t>(keyTypeToCoreKeyType(keyType, kWrappedKeyLength)),
             std::span(value->bytes).first(kWrappedKeyLength)}));
        if (status != kStatusOk) {
            return status;
        }
        keyHandle = importedKey.get();
    } else if (!coreHandleOf(key, &keyHandle)) {
        return kCkr<CKR_TEMPLATE_INCONSISTENT>;
    }
    uint32_t length = kBlobLength;
    const Status status = cryptoWrapKey({kWrapPlain, sboxSet, kekHandle}, keyHandle,
                                        std::span(ukmBytes, ukmLength), out.data, &length);
    if (status != kStatusOk) {
        return status;
    }
    *out.length = kBlobLength;
    return kStatusOk;
}

Status unwrapKey(Session* session, Slot* slot, CK_MECHANISM_PTR mechanism,
                 CK_OBJECT_HANDLE hUnwrappingKey, std::span<const CK_BYTE> blob,
                 const ObjectRequest& request) {
    Object* kek = session->findObject(slot, hUnwrappingKey);
    if (kek == nullptr) {
        return kCkr<CKR_UNWRAPPING_KEY_HANDLE_INVALID>;
    }
    Status rv = kStatusOk;
    CK_KEY_TYPE kekType = 0;
    if (!isClass(kek, CKO_SECRET_KEY) || !attributeTrue(kek, CKA_UNWRAP) ||
        !keyTypeOf(kek, &kekType) || kekType != CKK_GOST28147) {
        return kCkr<CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT>;
    }
    // The two mechanisms differ only in where wrapping gets its UKM. The blob carries the UKM in
    // its first 8 bytes, so both unwrap in the same way.
    if (mechanism->mechanism != CKM_GOST28147_KEY_WRAP &&
        mechanism->mechanism != CKM_KAMVO_KEY_WRAP_RANDOM_UKM) {
        return kCkr<CKR_MECHANISM_INVALID>;
    }
    if (blob.size() != kBlobLength) {
        return kCkr<CKR_WRAPPED_KEY_LEN_RANGE>;
    }
    ObjectPtr object = Object::create();
    if (!object) {
        return kCkr<CKR_HOST_MEMORY>;
    }
    // The raw template is checked for a trust mark the session may not grant before any of it is
    // loaded into the object.
    rv = session->checkTrustGrant(request.templ, request.count);
    if (rv != kStatusOk) {
        return rv;
    }
    rv = object->loadTemplate(request.templ, request.count);
    if (rv != kStatusOk) {
        return rv;
    }
    // A template without CKA_KEY_TYPE gives a GOST 28147-89 key. One that has the attribute but
    // not as a readable number is refused, not replaced by the default.
    CK_ULONG keyType = CKK_GOST28147;
    if (object->attribute(kIndexKeyType) != nullptr &&
        object->readUlong(kIndexKeyType, &keyType) != kStatusOk) {
        return kCkr<CKR_TEMPLATE_INCONSISTENT>;
    }
    const int coreKeyType = keyTypeToCoreKeyType(keyType, kWrappedKeyLength);
    // Read while the object is still owned here, since it is moved away at the end. It takes
    // effect after unwrapping, when there is a core key to apply it to.
    const bool counterOff = counterOffOf(object.get());
    const uint32_t sboxSet = wrapSboxSet(kek);
    TemporaryCoreKey importedKek;
    CryptoHandle kekHandle = 0;
    rv = resolveKek(kek, sboxSet, &importedKek, &kekHandle, kCkr<CKR_UNWRAPPING_KEY_SIZE_RANGE>,
                    kCkr<CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT>);
    if (rv != kStatusOk) {
        return rv;
    }
    TemporaryCoreKey unwrapped;
    const Status status =
        unwrapped.take(cryptoUnwrapKey({kWrapPlain, sboxSet, kekHandle}, blob.first(kBlobLength),
                                       static_cast<uint8_t>(coreKeyType)));
    // Any failure of the core becomes this one code, so a spoiled UKM, key or MAC looks the same
    // to the caller. wrapKey, by contrast, passes the core's status on.
    if (status != kStatusOk) {
        return kCkr<CKR_WRAPPED_KEY_INVALID>;
    }
    if (counterOff) {
        keyRegistry().disableCounter(unwrapped.get());
    }
    // The object takes the key type settled above and a size of 32 * 8 = 256 bits. Both the object
    // and the unwrapped core key are handed over, and the new handle goes to request.handle.
    return storeSecretKeyObject(session, slot, std::move(object),
                                {keyType, kWrappedKeyLength * 8, false}, &unwrapped,
                                request.handle);
}

}  // namespace

extern "C" {

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                CK_ULONG_PTR pulWrappedKeyLen) {
    return withSession(hSession, [&]() -> Status {
        if (pMechanism == nullptr || pulWrappedKeyLen == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        if (mechanismSupports(pMechanism->mechanism, CKF_WRAP) != kStatusOk) {
            return kCkr<CKR_MECHANISM_INVALID>;
        }
        CK_SLOT_ID slotId = 0;
        // This refuses a session whose slot is known but no longer present. When slotIdOf finds no
        // slot, the decision is left to inSlot.
        if (sessions().slotIdOf(hSession, &slotId) && !slots().contains(slotId)) {
            return kCkr<CKR_SLOT_ID_INVALID>;
        }
        return inSlot(hSession, [&](Session* session, Slot* slot) {
            return wrapKey(session, slot, pMechanism, hWrappingKey, hKey,
                           {pWrappedKey, pulWrappedKeyLen});
        });
    });
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                  CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey) {
    return withSession(hSession, [&]() -> Status {
        if (pMechanism == nullptr || pWrappedKey == nullptr || phKey == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        if (mechanismSupports(pMechanism->mechanism, CKF_UNWRAP) != kStatusOk) {
            return kCkr<CKR_MECHANISM_INVALID>;
        }
        return inSlot(hSession, [&](Session* session, Slot* slot) {
            // The blob and the template travel as pointer and length pairs; unwrapKey compares the
            // blob's length with 44 before the core reads it.
            return unwrapKey(session, slot, pMechanism, hUnwrappingKey,
                             {pWrappedKey, ulWrappedKeyLen}, {pTemplate, ulAttributeCount, phKey});
        });
    });
}

}  // extern "C"
