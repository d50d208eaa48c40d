// Session secret keys (random or from a password), key pairs made on the
// card, and the card's random bytes.

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <span>

#include "pkcs11-module/card/kamvo_applet.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/hmac_kdf.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/mechanisms/mechanism_handling.h"
#include "pkcs11-module/objects/entry_guard.h"
#include "pkcs11-module/objects/module_state.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/operation_contexts.h"
#include "pkcs11-module/objects/secret_key_material.h"
#include "pkcs11-module/objects/token_objects.h"
#include "pkcs11-module/sessions/session_entry.h"
#include "pkcs11-module/sessions/sessions.h"

using namespace kamvo;

namespace {

// The most bytes asked of the card in one challenge; C_GenerateRandom splits longer requests, so
// 600 bytes become pieces of 256, 256 and 88.
constexpr uint32_t kChallengePiece = 256;

// Result of parameterSetOf, with three outcomes: no set named (null value, rv ok), one set (value
// points to it, rv ok), or several (rv is an error). Callers test rv first, because in the last
// case value still points to the first attribute found.
struct ParameterChoice {
    // Borrowed from the object that was searched, so it must not be used once that object is gone.
    const AttributeValue* value = nullptr;
    Status rv = kStatusOk;
};

// The one parameter-set attribute of an object: the vendor one,
// CKA_GOSTR3410_PARAMS or CKA_EC_PARAMS; more than one is inconsistent.
ParameterChoice parameterSetOf(const Object* object) {
    ParameterChoice choice;
    // The whole list is walked even after a hit, since only a second hit reveals a contradictory
    // template. Two attributes count as inconsistent even if their bytes are equal.
    for (const uint32_t index : {kIndexGost512Params, kIndexGostR3410Params, kIndexEcParams}) {
        if (const AttributeValue* value = object->attribute(index)) {
            if (choice.value != nullptr) {
                choice.rv = kCkr<CKR_KEY_TYPE_INCONSISTENT>;
                return choice;
            }
            choice.value = value;
        }
    }
    return choice;
}

// Compares presence as well as bytes, so an attribute without a value differs from one with an
// empty value. Which attribute the bytes came from plays no part: the same set given as
// CKA_GOSTR3410_PARAMS in one template and as CKA_EC_PARAMS in the other agrees.
bool sameValue(const AttributeValue* a, const AttributeValue* b) {
    return a->hasValue == b->hasValue && a->bytes == b->bytes;
}

// What one key-generation mechanism makes.
struct SecretKeyShape {
    CK_KEY_TYPE keyType = 0;
    // Key bits without parity for triple DES, hence 168 and not 192; generateSecretKey rounds them
    // up to whole bytes.
    CK_ULONG bits = 0;
    // Differs from the requested mechanism only for PBKDF2, where it is looked up from the key
    // type, so that the import into the core sees the same mechanism as for a random key of that
    // type.
    CK_MECHANISM_TYPE generator = 0;  // the key-generation mechanism of the key type
};

// The shape of a generated key from the mechanism, the requested length
// (0: the default) and, for PBKDF2, the template's key type; false when the
// template asks for something the mechanism cannot make.
bool secretKeyShape(CK_MECHANISM_TYPE mechanism, CK_ULONG requestedBits, const Object* object,
                    SecretKeyShape* shape) {
    // For key types with a single length. The shape is filled in before the length is judged, so
    // it holds values even when the answer is false and must then be ignored.
    const auto only256 = [&](CK_KEY_TYPE keyType) {
        *shape = {keyType, 256, mechanism};
        return requestedBits == 0 || requestedBits == 256;
    };
    switch (mechanism) {
        case CKM_DES3_KEY_GEN:
            *shape = {CKK_DES3, 168, mechanism};
            return requestedBits == 0 || requestedBits == 168;
        case CKM_AES_KEY_GEN:
            *shape = {CKK_AES, requestedBits == 0 ? 128 : requestedBits, mechanism};
            // A length of 0 has become 128 in the shape above; 200 is copied there too, but
            // refused here.
            return requestedBits == 0 || requestedBits == 128 || requestedBits == 192 ||
                   requestedBits == 256;
        case CKM_GOST28147_KEY_GEN:
            return only256(CKK_GOST28147);
        case CKM_KAMVO_MAGMA_KEY_GEN:
            return only256(CKK_KAMVO_MAGMA);
        case CKM_KUZNYECHIK_KEY_GEN:
            return only256(CKK_KUZNYECHIK);
        case CKM_PKCS5_PBKD2: {
            // The mechanism alone does not say what cipher the derived bytes are for, so the
            // template must carry a readable CKA_KEY_TYPE. For the other mechanisms the type is
            // fixed and this function does not look at the attribute.
            CK_ULONG keyType = 0;
            if (object->attribute(kIndexKeyType) == nullptr ||
                object->readUlong(kIndexKeyType, &keyType) != kStatusOk) {
                return false;
            }
            // The key types a password can be turned into, each with the mechanism that would make
            // it at random. A type not in this table, such as CKK_DES3 or CKK_RSA, is refused.
            static const struct {
                CK_KEY_TYPE keyType;
                CK_MECHANISM_TYPE generator;
            } generators[] = {{CKK_AES, CKM_AES_KEY_GEN},
                              {CKK_GOST28147, CKM_GOST28147_KEY_GEN},
                              {CKK_KAMVO_MAGMA, CKM_KAMVO_MAGMA_KEY_GEN},
                              {CKK_KUZNYECHIK, CKM_KUZNYECHIK_KEY_GEN}};
            for (const auto& entry : generators) {
                if (entry.keyType == keyType) {
                    *shape = {keyType, 256, entry.generator};
                    // Derived keys are 256 bits for each type in the table, so AES without a
                    // length gives 256 here but 128 under CKM_AES_KEY_GEN.
                    return requestedBits == 0 || requestedBits == 256;
                }
            }
            return false;
        }
        default:
            return false;
    }
}

// PBKDF2 for callers that name the GOST R 34.11-94 parameter set in pPrfData. It relies on
// passwordKey having already checked the password and salt pointers and the range of the iteration
// count, which is narrowed to 32 bits here.
Status standardGost94PasswordKey(const CK_KAMVO_PBKD2_PARAMS* parameters, uint8_t* key,
                                 uint32_t keyLength) {
    // A result of 0 means that the bytes name no hash parameter set known here. The mechanism
    // parameter is then refused before any derivation, and key is left as it was.
    const uint32_t sboxSet = gost3411_94ParamSet(parameters->pPrfData, parameters->ulPrfDataLen);
    if (sboxSet == 0) {
        return kCkr<CKR_MECHANISM_PARAM_INVALID>;
    }
    const Status status = pbkdf2Gost3411_94Standard(
        sboxSet, std::span(parameters->pPassword, parameters->ulPasswordLen),
        std::span(static_cast<const uint8_t*>(parameters->pSaltSourceData),
                  parameters->ulSaltSourceDataLen),
        std::span(key, keyLength), static_cast<uint32_t>(parameters->iterations));
    return status == kStatusOk ? kStatusOk : status;
}

// PBKDF2 over the caller's password and salt with the PRF it names.
Status passwordKey(const CK_MECHANISM* mechanism, uint8_t* key, uint32_t keyLength) {
    // The length must match the structure exactly; a longer block is refused too, as its layout
    // could not be relied on for the cast below.
    if (mechanism->pParameter == nullptr ||
        mechanism->ulParameterLen != sizeof(CK_KAMVO_PBKD2_PARAMS)) {
        return kCkr<CKR_ARGUMENTS_BAD>;
    }
    const auto* parameters = static_cast<const CK_KAMVO_PBKD2_PARAMS*>(mechanism->pParameter);
    // Empty passwords and salts are refused. The upper limit on iterations is what makes the later
    // cast to uint32_t exact: 0x100000001 would otherwise turn into a single iteration.
    if (parameters->saltSource != CKZ_SALT_SPECIFIED_KAMVO ||
        parameters->pSaltSourceData == nullptr || parameters->ulSaltSourceDataLen == 0 ||
        parameters->ulSaltSourceDataLen > 0xFFFFFFFF || parameters->pPassword == nullptr ||
        parameters->ulPasswordLen == 0 || parameters->iterations > 0xFFFFFFFF) {
        return kCkr<CKR_ARGUMENTS_BAD>;
    }
    uint32_t hashId = 0;
    // The choice made here fixes the derived bytes, so moving a case to another hash would make
    // existing passwords yield different keys.
    switch (parameters->prf) {
        case CKP_PKCS5_PBKD2_HMAC_GOSTR3411:
            // Callers that name the hash's parameter set (pPrfData, as the
            // standard has it) get the HMAC other libraries compute; without
            // it, the module's own form that earlier keys were made with.
            if (parameters->pPrfData != nullptr || parameters->ulPrfDataLen != 0) {
                return standardGost94PasswordKey(parameters, key, keyLength);
            }
            hashId = kHmacGost3411_94;
            break;
        case CKP_PKCS5_PBKD2_HMAC_GOSTR3411_12_256:
            hashId = kHmacStreebog256;
            break;
        case CKP_PKCS5_PBKD2_HMAC_GOSTR3411_12_512:
            hashId = kHmacStreebog512;
            break;
        default:
            return kCkr<CKR_MECHANISM_INVALID>;
    }
    const Status status =
        pbkdf2(hashId, std::span(parameters->pPassword, parameters->ulPasswordLen),
               std::span(static_cast<const uint8_t*>(parameters->pSaltSourceData),
                         parameters->ulSaltSourceDataLen),
               std::span(key, keyLength), static_cast<uint32_t>(parameters->iterations));
    return status == kStatusOk ? kStatusOk : status;
}

// A random key: bytes of the session's key generator (seeded from the
// card), whitened with GOST R 34.11-2012-256 together with the session and
// object records and 64 bytes of a time-seeded generator of the module's
// own, which leaves the process's rand() alone.
Status randomKey(Session* session, Token* token, const Object* object, uint8_t* key,
                 uint32_t keyLength) {
    // Holds the largest key this function serves, 32 bytes. The shapes accepted by secretKeyShape
    // need 16, 21, 24 or 32, and a longer shape would require larger buffers and a longer hash
    // below.
    WipedBuffer<32> drawn;
    Status rv = generateRandomFromCard(session, Generator::Key, token, keyLength, drawn.bytes);
    if (rv != kStatusOk) {
        return rv;
    }
    WipedBuffer<64> mixed;
    std::minstd_rand local(static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
    for (uint32_t i = 0; i < sizeof mixed.bytes; ++i) {
        // Takes eight bits of each output, starting at bit 0, 1, 2 and 3 in turn.
        mixed.bytes[i] = static_cast<uint8_t>(local() >> (i % 4));
    }
    std::unique_ptr<Digest> digest = makeDigest();
    if (digest == nullptr) {
        return kCkr<CKR_HOST_MEMORY>;
    }
    // Sized for the longest digest rather than for the key, because final writes the whole hash
    // value however short the key is.
    WipedBuffer<kDigestMaxSize> whitened;
    uint32_t length = 0;
    Status status = digest->init(kHashGost3411_2012, kGost3411_2012_256, nullptr, 0);
    // Adds one piece to the hash unless an earlier step failed. The first error stays in status,
    // so the calls below need no checks of their own and the single test after final covers init,
    // each update and final.
    const auto feed = [&](const void* bytes, size_t size) {
        if (status == kStatusOk) {
            status = digest->update(std::span(static_cast<const uint8_t*>(bytes), size));
        }
    };
    feed(session, sizeof *session);
    feed(object, sizeof *object);
    feed(mixed.bytes, sizeof mixed.bytes);
    // Only the first keyLength bytes were requested from the generator, so only those are hashed.
    feed(drawn.bytes, keyLength);
    if (status == kStatusOk) {
        status = digest->final(whitened.bytes, &length);
    }
    if (status != kStatusOk) {
        return status;
    }
    // The 256-bit hash gives 32 bytes and the key is their beginning: 16 for AES-128, 21 for
    // triple DES, all 32 for a 256-bit key. The caller's buffer is written only here, after every
    // step has succeeded.
    std::memcpy(key, whitened.bytes, keyLength);
    return kStatusOk;
}

// Checks the template first, then settles the key's shape, obtains the bytes, imports them into
// the core and finally stores the object that refers to them. phKey is passed on only in that last
// step, so an earlier failure leaves the caller's handle untouched.
Status generateSecretKey(Session* session, Slot* slot, const CK_MECHANISM* mechanism,
                         CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR phKey) {
    ObjectPtr object = Object::create();
    if (!object) {
        return kCkr<CKR_HOST_MEMORY>;
    }
    // Set before the template is loaded, so that a template without a class still describes a
    // secret key, while one naming another class is caught by the check below.
    object->setUlong(kIndexClass, CKO_SECRET_KEY);
    // Works on the caller's raw attributes and comes before loading, so a refused template never
    // reaches the object.
    Status rv = session->checkTrustGrant(templ, count);
    if (rv != kStatusOk) {
        return rv;
    }
    rv = object->loadTemplate(templ, count);
    if (rv != kStatusOk) {
        return rv;
    }
    CK_ULONG objectClass = 0;
    // A CKA_VALUE is refused because the value is made here; a caller that already has one is not
    // generating a key.
    if (object->readUlong(kIndexClass, &objectClass) != kStatusOk ||
        objectClass != CKO_SECRET_KEY || object->attribute(kIndexValue) != nullptr) {
        return kCkr<CKR_TEMPLATE_INCONSISTENT>;
    }
    const bool counterOff = counterOffOf(object.get());
    // Stays 0 when no length is given, which secretKeyShape reads as the default length for the
    // mechanism.
    CK_ULONG requestedBits = 0;
    if (object->attribute(kIndexValueBits) != nullptr &&
        object->readUlong(kIndexValueBits, &requestedBits) != kStatusOk) {
        return kCkr<CKR_TEMPLATE_INCONSISTENT>;
    }
    // The length in bytes, as standard callers give it, beside the length
    // in bits of the module's own callers; given both, they must agree.
    if (object->attribute(kIndexValueLen) != nullptr) {
        CK_ULONG bytes = 0;
        // A length of 0 bytes is an error here, while 0 bits means the default. With both given,
        // 16 bytes and 128 bits agree, whereas 16 bytes and 256 bits are refused.
        if (object->readUlong(kIndexValueLen, &bytes) != kStatusOk || bytes == 0 ||
            (requestedBits != 0 && requestedBits != bytes * 8)) {
            return kCkr<CKR_TEMPLATE_INCONSISTENT>;
        }
        requestedBits = bytes * 8;
    }
    CK_ULONG oidLength = 0;
    const uint8_t* oid = oidOf(object.get(), CKA_GOST28147_PARAMS, &oidLength);
    SecretKeyShape shape;
    if (!secretKeyShape(mechanism->mechanism, requestedBits, object.get(), &shape)) {
        return kCkr<CKR_TEMPLATE_INCONSISTENT>;
    }
    // Rounds up to whole bytes: 168 bits give 21 and 256 bits give 32, which is also the size of
    // the buffer below.
    const auto keyLength = static_cast<uint32_t>((shape.bits + 7) / 8);
    WipedBuffer<32> key;
    // The login state is consulted only for random keys. A password key is computed from the
    // caller's own input and draws nothing from the card's generator, so it works without a
    // logged-in user.
    if (mechanism->mechanism == CKM_PKCS5_PBKD2) {
        rv = passwordKey(mechanism, key.bytes, keyLength);
    } else if (session->loginState() != kLoginUser) {
        rv = kCkr<CKR_USER_NOT_LOGGED_IN>;
    } else {
        rv = randomKey(session, slot->token(), object.get(), key.bytes, keyLength);
    }
    if (rv != kStatusOk) {
        return rv;
    }
    KeySetup setup;
    // Passes the generator from the shape, not the caller's mechanism, so a PBKDF2 key is set up
    // by its cipher type.
    rv = operationKeyFromValue(&setup, {shape.generator, oid, oidLength, false, counterOff},
                               key.bytes, keyLength);
    // Comes before rv is examined, so the plain key bytes are cleared whether or not the import
    // succeeded.
    key.wipe();
    TemporaryCoreKey imported;
    // Also done before rv is examined, so that the early return below leaves through the
    // destructor of imported with the handle already in its hands.
    imported.take(setup.keyHandle);
    if (rv != kStatusOk) {
        return rv;
    }
    // Takes over the object and gets the address of imported, since the stored object and the core
    // key have to be tied together from here on.
    return storeSecretKeyObject(session, slot, std::move(object), {shape.keyType, shape.bits, true},
                                &imported, phKey);
}

}  // namespace

extern "C" {

// The template pointer must not be null even when ulCount is 0. The pointer test is passed along
// as a flag, and CKF_GENERATE states what the mechanism must be able to do, so generateSecretKey
// can read the mechanism without testing it again.
CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
    return withSession(hSession, [&]() -> Status {
        return inTokenSlotFor(hSession, pTemplate != nullptr && phKey != nullptr, pMechanism,
                              CKF_GENERATE, [&](Session* session, Slot* slot) {
                                  return generateSecretKey(session, slot, pMechanism, pTemplate,
                                                           ulCount, phKey);
                              });
    });
}

// The checks run from module to session, slot and arguments, and that order decides which error a
// call with several mistakes gets. No login is required, and a length of 0 succeeds without asking
// the card but still needs a non-null buffer.
CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
    return guardEntry([&]() -> Status {
        if (checkModuleInitialized() != kStatusOk) {
            return kCkr<CKR_CRYPTOKI_NOT_INITIALIZED>;
        }
        CK_SLOT_ID slotId = 0;
        if (!sessions().slotIdOf(hSession, &slotId)) {
            return kCkr<CKR_SESSION_HANDLE_INVALID>;
        }
        if (!slots().contains(slotId)) {
            return kCkr<CKR_SLOT_ID_INVALID>;
        }
        if (pRandomData == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        SessionGuard guard(hSession);
        if (guard.status() != kStatusOk) {
            return guard.status();
        }
        Token* token = guard.slot()->token();
        if (token == nullptr) {
            return kCkr<CKR_TOKEN_NOT_PRESENT>;
        }
        Status status = kStatusOk;
        // Stops at the first failed piece. The pieces before it are already in the caller's
        // buffer, so the contents count only when the call returns CKR_OK.
        for (CK_ULONG done = 0; done < ulRandomLen && status == kStatusOk;) {
            const CK_ULONG piece = std::min<CK_ULONG>(ulRandomLen - done, kChallengePiece);
            status = token->applet().challenge(std::span(pRandomData + done, piece));
            done += piece;
        }
        // Called whether or not the card delivered, so the guard is left in both cases. An error
        // from leaving takes precedence over one from the card.
        const Status left = guard.leave();
        if (left != kStatusOk) {
            return left;
        }
        return status == kStatusOk ? kStatusOk : status;
    });
}

// Everything that can be refused from the arguments, templates and login is settled before the
// card is asked to make a key, since that step changes the card. Afterwards the public point is
// read back, both objects are completed and stored, and the handles are returned.
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    return guardEntry([&]() -> Status {
        if (checkModuleInitialized() != kStatusOk) {
            return kCkr<CKR_CRYPTOKI_NOT_INITIALIZED>;
        }
        CK_SLOT_ID slotId = 0;
        if (!sessions().slotIdOf(hSession, &slotId)) {
            return kCkr<CKR_SESSION_HANDLE_INVALID>;
        }
        if (!slots().contains(slotId)) {
            return kCkr<CKR_SLOT_ID_INVALID>;
        }
        if (pMechanism == nullptr || pPublicKeyTemplate == nullptr ||
            pPrivateKeyTemplate == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        // Passing this is not enough: the two GOST mechanisms accepted further down are the only
        // ones that reach the card.
        if (mechanismSupports(pMechanism->mechanism, CKF_GENERATE_KEY_PAIR) != kStatusOk) {
            return kCkr<CKR_MECHANISM_INVALID>;
        }
        if (!slots().hasToken(slotId)) {
            return kCkr<CKR_TOKEN_NOT_PRESENT>;
        }
        SessionGuard guard(hSession);
        if (guard.status() != kStatusOk) {
            return guard.status();
        }
        Session* session = guard.session();
        Slot* slot = guard.slot();
        Token* token = slot->token();
        // Asked again under the guard, because the earlier hasToken answer was obtained before the
        // guard was entered.
        if (token == nullptr) {
            return kCkr<CKR_TOKEN_NOT_PRESENT>;
        }
        // A key pair is a pair of token objects: read-write sessions only.
        if (!session->readWrite()) {
            return kCkr<CKR_SESSION_READ_ONLY>;
        }
        ObjectPtr privateKey = Object::create();
        ObjectPtr publicKey = Object::create();
        if (!privateKey || !publicKey) {
            return kCkr<CKR_HOST_MEMORY>;
        }
        // Preset as for secret keys: the templates may leave the class out, and a contradicting
        // one is found after loading.
        privateKey->setUlong(kIndexClass, CKO_PRIVATE_KEY);
        publicKey->setUlong(kIndexClass, CKO_PUBLIC_KEY);
        Status rv = session->checkTrustGrant(pPublicKeyTemplate, ulPublicKeyAttributeCount);
        if (rv == kStatusOk) {
            rv = session->checkTrustGrant(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
        }
        if (rv != kStatusOk) {
            return rv;
        }
        rv = privateKey->loadTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
        if (rv == kStatusOk) {
            rv = publicKey->loadTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount);
        }
        if (rv != kStatusOk) {
            return rv;
        }
        CK_ULONG privateClass = 0;
        CK_ULONG publicClass = 0;
        if (privateKey->readUlong(kIndexClass, &privateClass) != kStatusOk ||
            publicKey->readUlong(kIndexClass, &publicClass) != kStatusOk ||
            privateClass != CKO_PRIVATE_KEY || publicClass != CKO_PUBLIC_KEY) {
            return kCkr<CKR_TEMPLATE_INCONSISTENT>;
        }
        // A missing flag counts as true, so an empty private template gives a key for both uses.
        // CKA_SIGN false on its own leaves a derive-only key; both false would leave a key with no
        // use and is refused.
        const bool sign = privateKey->flag(kIndexSign, true);
        const bool derive = privateKey->flag(kIndexDerive, true);
        if (!sign && !derive) {
            return kCkr<CKR_ATTRIBUTE_VALUE_INVALID>;
        }
        // The public template decides for the pair, true if it is silent, and the result replaces
        // whatever the private template said.
        const bool isPrivate = publicKey->flag(kIndexPrivate, true);
        privateKey->setBool(kIndexPrivate, isPrivate);
        const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
        if (mechanism != CKM_GOSTR3410_KEY_PAIR_GEN &&
            mechanism != CKM_GOSTR3410_512_KEY_PAIR_GEN) {
            return kCkr<CKR_MECHANISM_INVALID>;
        }
        // The private template names the set; applications that follow
        // PKCS#11 put it into the public one.
        const ParameterChoice fromPrivate = parameterSetOf(privateKey.get());
        const ParameterChoice fromPublic = parameterSetOf(publicKey.get());
        if (fromPrivate.rv != kStatusOk || fromPublic.rv != kStatusOk) {
            return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
        }
        // Both templates may name the set as long as they name the same one. After this check the
        // choice below matters only when one of them is silent.
        if (fromPrivate.value != nullptr && fromPublic.value != nullptr &&
            !sameValue(fromPrivate.value, fromPublic.value)) {
            return kCkr<CKR_TEMPLATE_INCONSISTENT>;
        }
        const AttributeValue* chosen =
            fromPrivate.value != nullptr ? fromPrivate.value : fromPublic.value;
        const bool wants512 = mechanism == CKM_GOSTR3410_512_KEY_PAIR_GEN;
        // Card algorithm numbers from 9 up stand for 512-bit keys and lower ones for 256-bit keys.
        // These two are the defaults when neither template names a set.
        int algorithm = wants512 ? 9 : 0;
        if (chosen != nullptr) {
            algorithm = paramSetToCardKeyAlgorithm(chosen->bytes.data(), chosen->bytes.size());
            if (algorithm < 0) {
                return kCkr<CKR_DOMAIN_PARAMS_INVALID>;
            }
            // The set must fit the mechanism's key size: a set that maps to 3 under the 512-bit
            // mechanism compares false with true and is refused.
            if ((algorithm >= 9) != wants512) {
                return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
            }
        }
        if (session->loginState() != kLoginUser) {
            return kCkr<CKR_USER_NOT_LOGGED_IN>;
        }
        uint32_t number = 0;
        // The card reports the new key's number, which links all that follows: the public key
        // read, the attributes and both object ids.
        Status status = token->applet().generateKeyPair(
            {isPrivate, sign, derive, static_cast<uint8_t>(algorithm)}, &number);
        Bytes point;
        if (status == kStatusOk) {
            // Skipped when generation failed, as number then names no new key; the one check below
            // covers both card calls.
            status = token->applet().readPublicKey(number, &point);
        }
        if (status != kStatusOk) {
            return status;
        }
        // The set the key was made on is the one its objects show.
        if (chosen == nullptr || fromPrivate.value == nullptr) {
            // Runs when the private template named no set. The card algorithm is translated back
            // into its identifier, so a set given only in the public template, or the default,
            // also appears on the private object.
            const uint8_t* oid = nullptr;
            CK_ULONG oidLength = 0;
            bool is512 = false;
            cardKeyAlgorithmToParamSet(static_cast<uint32_t>(algorithm), &oid, &oidLength, &is512);
            privateKey->set(is512 ? kIndexGost512Params : kIndexGostR3410Params, oid, oidLength);
            // A public template that named the set keeps its own attribute, whichever of the
            // accepted kinds it used.
            if (fromPublic.value == nullptr) {
                publicKey->set(is512 ? kIndexGost512Params : kIndexGostR3410Params, oid, oidLength);
            }
        }
        rv = setPrivateKeyAttributes(privateKey.get(), {number, static_cast<uint32_t>(algorithm)},
                                     sign, derive, isPrivate);
        if (rv == kStatusOk) {
            rv = setPublicKeyAttributes(publicKey.get(), {number, static_cast<uint32_t>(algorithm)},
                                        point.data(), static_cast<uint32_t>(point.size()), true,
                                        isPrivate);
        }
        if (rv != kStatusOk) {
            return rv;
        }
        // Both ids hold the same card key number, each combined with the range constant for its
        // kind, so either object leads back to the pair on the card.
        const uint32_t privateHandleValue = static_cast<uint32_t>(kPrivateKeyRange | number);
        const uint32_t publicHandleValue = static_cast<uint32_t>(kPublicKeyRange | number);
        privateKey->set(kIndexObjectId, &privateHandleValue, sizeof privateHandleValue);
        publicKey->set(kIndexObjectId, &publicHandleValue, sizeof publicHandleValue);
        CK_OBJECT_HANDLE privateHandle = 0;
        rv = storeNewObject(session, slot, std::move(privateKey), &privateHandle);
        if (rv != kStatusOk) {
            return rv;
        }
        // Both handles stay in local variables until both objects are stored, so a failed store
        // never leaves the caller with half a pair.
        CK_OBJECT_HANDLE publicHandle = 0;
        rv = storeNewObject(session, slot, std::move(publicKey), &publicHandle);
        if (rv != kStatusOk) {
            return rv;
        }
        *phPrivateKey = privateHandle;
        *phPublicKey = publicHandle;
        return guard.leave();
    });
}

}  // extern "C"
