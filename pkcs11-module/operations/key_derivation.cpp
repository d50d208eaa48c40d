// C_DeriveKey from a card private key: the card's key agreement (VKO) with
// a peer's public key and a UKM, followed in the crypto core by a KDF
// (CKM_GOSTR3410_12_DERIVE), by the two ends of a key transport that wraps
// a fresh session key under the agreed key (CKM_KAMVO_KEY_TRANSPORT_SEND
// and _RECEIVE); KEG, the two keys of KExp15, answered by the card itself
// (CKM_GOST_KEG); and the public-key object of a card key
// (CKM_GOSTR3410_PUBLIC_KEY_DERIVE).

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "pkcs11-module/card/card_key_agreement.h"
#include "pkcs11-module/card/card_objects.h"
#include "pkcs11-module/card/module_status.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/hmac_kdf.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/key_wrap_service.h"
#include "pkcs11-module/mechanisms/mechanism_handling.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/operation_contexts.h"
#include "pkcs11-module/objects/secret_key_material.h"
#include "pkcs11-module/objects/token_objects.h"
#include "pkcs11-module/sessions/session_entry.h"

using namespace kamvo;

namespace {

constexpr uint8_t kAgreedSecretKeyType = 5;
constexpr uint32_t kWorkBufferSize = 512;
constexpr uint32_t kSessionKeyLength = 32;
constexpr uint32_t kWrapUkmLength = 8;
constexpr uint32_t kEncryptedKeyLength = 32;
constexpr uint32_t kWrapMacLength = 4;
constexpr uint32_t kBlobLength = kWrapUkmLength + kEncryptedKeyLength + kWrapMacLength;
constexpr uint32_t kDiversifySboxSet = 8;

// The agreement part shared by the three VKO mechanisms.
struct Agreement {
    CK_ULONG kdf;
    const uint8_t* publicData;
    CK_ULONG publicLength;
    uint8_t* ukm;
    CK_ULONG ukmLength;
};

// What the template of the new key says.
struct NewKeyTemplate {
    CK_KEY_TYPE keyType = 0;
    CK_ULONG bits = 256;
    const uint8_t* paramOid = nullptr;
    CK_ULONG paramOidLength = 0;
    bool counterOff = false;
};

CK_RV readNewKeyTemplate(const Object* object, NewKeyTemplate* out) {
    if (object->attribute(kIndexKeyType) == nullptr) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    if (object->readUlong(kIndexKeyType, &out->keyType) != CKR_OK) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    if (object->attribute(kIndexValueBits) != nullptr &&
        object->readUlong(kIndexValueBits, &out->bits) != CKR_OK) {
        return CKR_KEY_SIZE_RANGE;
    }
    out->paramOid = oidOf(object, CKA_GOST28147_PARAMS, &out->paramOidLength);
    out->counterOff = counterOffOf(object);
    return CKR_OK;
}

bool agreementLengthsOk(const Agreement& agreement) {
    if (agreement.ukm == nullptr || agreement.publicData == nullptr) {
        return false;
    }
    if (agreement.publicLength == 64) {
        return agreement.ukmLength >= 8 && agreement.ukmLength <= 32;
    }
    return agreement.publicLength == 128 && agreement.ukmLength >= 8 && agreement.ukmLength <= 64;
}

// The card's answer for card key number and the peer. The card takes each
// coordinate and the UKM big-endian.
CK_RV cardAgreement(Token* token, uint32_t number, const Agreement& agreement, uint8_t* workBuffer,
                    uint32_t* secretLength) {
    const auto half = static_cast<uint32_t>(agreement.publicLength / 2);
    WipedBuffer<192> input;
    std::reverse_copy(agreement.publicData, agreement.publicData + half, input.bytes);
    std::reverse_copy(agreement.publicData + half, agreement.publicData + 2 * half,
                      input.bytes + half);
    std::reverse_copy(agreement.ukm, agreement.ukm + agreement.ukmLength, input.bytes + 2 * half);
    const auto inputLength = static_cast<uint32_t>(agreement.publicLength + agreement.ukmLength);
    const Status status =
        cardDeriveKey(&token->channel, number, input.bytes, inputLength, workBuffer, secretLength);
    return status == kStatusOk ? CKR_OK : toCkr(status);
}

// The shared secret of card key number with the peer, imported into the
// core.
CK_RV agreeOnCard(Token* token, uint32_t number, const Agreement& agreement, uint8_t* workBuffer,
                  TemporaryCoreKey* secret, uint32_t* secretLength) {
    const CK_RV rv = cardAgreement(token, number, agreement, workBuffer, secretLength);
    if (rv != CKR_OK) {
        return rv;
    }
    const Status imported = secret->take(
        keyRegistry().add({kAgreedSecretKeyType, std::span(workBuffer, *secretLength)}));
    return imported == kCoreOk ? CKR_OK : toCkr(imported);
}

template <typename Parameters>
Agreement agreementOf(const Parameters& parameters) {
    return {parameters.kdf, parameters.pPublicData, parameters.ulPublicDataLen, parameters.pUKM,
            parameters.ulUKMLen};
}

// The KDF named by the parameter, from the shared secret to target.
CK_RV deriveFromSecret(CryptoHandle secret, const Agreement& agreement, uint32_t target,
                       TemporaryCoreKey* derived) {
    uint32_t mode = 0;
    uint32_t sboxSet = 0;
    switch (agreement.kdf) {
        case CKD_NULL:
            mode = 0;
            break;
        case CKD_KAMVO_CPDIVERSIFY:
            mode = 8;
            sboxSet = kDiversifySboxSet;
            break;
        case CKD_KAMVO_KDF_TREE:
        case CKD_KDF_TREE_GOSTR3411_2012_256:
            mode = 4;
            break;
        default:
            return CKR_ARGUMENTS_BAD;
    }
    const Status status =
        derived->take(cryptoKeyDerive(secret, {.mode = mode,
                                               .sboxSet = sboxSet,
                                               .ukm = std::span(agreement.ukm, agreement.ukmLength),
                                               .target = target}));
    return status == kCoreOk ? CKR_OK : toCkr(status);
}

// The KEK of the key transport: the card's agreement, then the KDF to a
// GOST 28147-89 key. work keeps the shared secret for the caller.
CK_RV transportKek(Token* token, uint32_t number, const Agreement& agreement, uint8_t* work,
                   TemporaryCoreKey* kek) {
    TemporaryCoreKey secret;
    uint32_t secretLength = 0;
    CK_RV rv = agreeOnCard(token, number, agreement, work, &secret, &secretLength);
    if (rv == CKR_OK) {
        rv = deriveFromSecret(secret.get(), agreement, 1, kek);
    }
    return rv;
}

uint32_t derivationTarget(CK_KEY_TYPE keyType, uint32_t secretLength) {
    switch (keyType) {
        case CKK_DES3:
            return 12;
        case CKK_AES:
            return secretLength == 32 ? 11 : secretLength == 16 ? 9 : 10;
        case CKK_GOST28147:
        case CKK_GOSTR3411:
            return secretLength <= 32 ? 1 : 0;
        case CKK_KAMVO_MAGMA:
            return 2;
        case CKK_KUZNYECHIK:
            return 3;
        case CKK_EC:
            return 22;
        case CKK_GOSTR3410:
            return 7;
        case CKK_GOSTR3410_512:
            return 8;
        default:
            return 0;
    }
}

// The wrap part of the key transport: mode, S-box set and the three
// buffers, checked alike at both ends.
struct TransportWrap {
    uint32_t mode = 0;
    uint32_t sboxSet = 0;
};

CK_RV readTransportWrap(const CK_KAMVO_KEY_TRANSPORT_PARAMS& parameters, TransportWrap* out) {
    if (parameters.wrapMode > 2 || parameters.ulEncryptedKeyLen != kEncryptedKeyLength ||
        parameters.ulMacLen != kWrapMacLength || parameters.pEncryptedKey == nullptr ||
        parameters.pMac == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    out->mode = kWrapPlain + static_cast<uint32_t>(parameters.wrapMode);
    out->sboxSet = mechanismParamSet(CKM_GOST28147_KEY_WRAP,
                                     parameters.ulParamOidLen != 0 ? parameters.pParamOid : nullptr,
                                     parameters.ulParamOidLen);
    return CKR_OK;
}

CK_MECHANISM_TYPE keyGenerationMechanism(CK_KEY_TYPE keyType) {
    switch (keyType) {
        case CKK_AES:
            return CKM_AES_KEY_GEN;
        case CKK_GOST28147:
            return CKM_GOST28147_KEY_GEN;
        case CKK_KAMVO_MAGMA:
            return CKM_KAMVO_MAGMA_KEY_GEN;
        case CKK_KUZNYECHIK:
            return CKM_KUZNYECHIK_KEY_GEN;
        default:
            return 0;
    }
}

// A fresh session key: bytes of the session's key generator at the start
// of the work buffer (which still holds the shared secret), whitened with
// GOST R 34.11-2012-256 together with the session record.
CK_RV freshSessionKey(Session* session, Token* token, uint8_t* workBuffer, uint8_t* key) {
    CK_RV rv =
        generateRandomFromCard(session, Generator::Key, token, kSessionKeyLength, workBuffer);
    if (rv != CKR_OK) {
        return toCkr(statusOf(rv));
    }
    CryptoHandle* digest = digestCreate();
    if (digest == nullptr) {
        return CKR_HOST_MEMORY;
    }
    WipedBuffer<kDigestMaxSize> whitened;
    uint32_t length = 0;
    Status status = digestInit(digest, kHashGost3411_2012, kGost3411_2012_256, nullptr, 0);
    if (status == kCoreOk) {
        status = digestUpdate(digest, reinterpret_cast<const uint8_t*>(session), sizeof *session);
    }
    if (status == kCoreOk) {
        status = digestUpdate(digest, workBuffer, kWorkBufferSize);
    }
    if (status == kCoreOk) {
        status = digestFinal(digest, whitened.bytes, &length);
    }
    digestDestroy(digest);
    if (status == kCoreOk) {
        std::memcpy(key, whitened.bytes, kSessionKeyLength);
    }
    return status == kCoreOk ? CKR_OK : toCkr(status);
}

// The sender of the key transport: a fresh session key wrapped under the
// KEK agreed with the receiver; the UKM, encrypted key and MAC go back
// through the parameter. The new key is left in newKey.
CK_RV deriveAndWrapSessionKey(Session* session, Token* token, uint32_t number,
                              const CK_KAMVO_KEY_TRANSPORT_PARAMS& parameters,
                              const NewKeyTemplate& templ, TemporaryCoreKey* newKey) {
    const Agreement agreement = agreementOf(parameters);
    if (!agreementLengthsOk(agreement)) {
        return CKR_ARGUMENTS_BAD;
    }
    if (agreement.publicLength + agreement.ukmLength > 192) {
        return toCkr(kStatusMissing);
    }
    TransportWrap wrap;
    CK_RV rv = readTransportWrap(parameters, &wrap);
    if (rv != CKR_OK) {
        return rv;
    }
    const CK_MECHANISM_TYPE generator = keyGenerationMechanism(templ.keyType);
    if (generator == 0) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    rv = generateRandomFromCard(session, Generator::Iv, token, agreement.ukmLength, agreement.ukm);
    if (rv != CKR_OK) {
        return toCkr(statusOf(rv));
    }
    WipedBuffer<kWorkBufferSize> work;
    TemporaryCoreKey kek;
    rv = transportKek(token, number, agreement, work.bytes, &kek);
    WipedBuffer<kSessionKeyLength> key;
    if (rv == CKR_OK) {
        rv = freshSessionKey(session, token, work.bytes, key.bytes);
    }
    work.wipe();
    if (rv != CKR_OK) {
        return rv;
    }
    KeySetup setup;
    rv = operationKeyFromValue(&setup, {generator, templ.paramOid, templ.paramOidLength}, key.bytes,
                               kSessionKeyLength);
    key.wipe();
    newKey->take(setup.keyHandle);
    if (rv != CKR_OK) {
        return toCkr(statusOf(rv));
    }
    uint8_t blob[kBlobLength];
    uint32_t blobLength = kBlobLength;
    const Status status =
        cryptoWrapKey({wrap.mode, wrap.sboxSet, kek.get()}, newKey->get(),
                      std::span(agreement.ukm, kWrapUkmLength), blob, &blobLength);
    if (status != kCoreOk) {
        return toCkr(status);
    }
    std::memcpy(parameters.pUKM, blob, kWrapUkmLength);
    std::memcpy(parameters.pEncryptedKey, blob + kWrapUkmLength, kEncryptedKeyLength);
    std::memcpy(parameters.pMac, blob + kWrapUkmLength + kEncryptedKeyLength, kWrapMacLength);
    if (templ.counterOff) {
        keyRegistry().disableCounter(newKey->get());
    }
    return CKR_OK;
}

// The receiver of the key transport: the session key unwrapped with the
// agreed KEK.
CK_RV receiveSessionKey(Token* token, uint32_t number,
                        const CK_KAMVO_KEY_TRANSPORT_PARAMS& parameters,
                        const NewKeyTemplate& templ, TemporaryCoreKey* newKey) {
    const Agreement agreement = agreementOf(parameters);
    if (!agreementLengthsOk(agreement)) {
        return CKR_ARGUMENTS_BAD;
    }
    TransportWrap wrap;
    CK_RV rv = readTransportWrap(parameters, &wrap);
    if (rv != CKR_OK) {
        return rv;
    }
    WipedBuffer<kWorkBufferSize> work;
    TemporaryCoreKey kek;
    rv = transportKek(token, number, agreement, work.bytes, &kek);
    if (rv != CKR_OK) {
        return rv;
    }
    uint8_t blob[kBlobLength];
    std::memcpy(blob, parameters.pUKM, kWrapUkmLength);
    std::memcpy(blob + kWrapUkmLength, parameters.pEncryptedKey, kEncryptedKeyLength);
    std::memcpy(blob + kWrapUkmLength + kEncryptedKeyLength, parameters.pMac, kWrapMacLength);
    const int coreKeyType = keyTypeToCoreKeyType(templ.keyType, kSessionKeyLength);
    const Status status = newKey->take(
        cryptoUnwrapKey({wrap.mode, wrap.sboxSet, kek.get()}, blob,
                        coreKeyType < 0 ? kKeyGenericSecret : static_cast<uint8_t>(coreKeyType)));
    if (status != kCoreOk) {
        return toCkr(status, CKR_WRAPPED_KEY_INVALID);
    }
    if (templ.counterOff) {
        keyRegistry().disableCounter(newKey->get());
    }
    return CKR_OK;
}

CK_RV agreedSessionKey(Token* token, uint32_t number,
                       const CK_KAMVO_GOSTR3410_DERIVE_PARAMS& parameters,
                       const NewKeyTemplate& templ, TemporaryCoreKey* newKey) {
    const Agreement agreement = agreementOf(parameters);
    if (!agreementLengthsOk(agreement)) {
        return CKR_ARGUMENTS_BAD;
    }
    WipedBuffer<kWorkBufferSize> work;
    TemporaryCoreKey secret;
    uint32_t secretLength = 0;
    CK_RV rv = agreeOnCard(token, number, agreement, work.bytes, &secret, &secretLength);
    work.wipe();
    if (rv == CKR_OK) {
        rv = deriveFromSecret(secret.get(), agreement,
                              derivationTarget(templ.keyType, secretLength), newKey);
    }
    if (rv == CKR_OK && templ.counterOff) {
        keyRegistry().disableCounter(newKey->get());
    }
    return rv;
}

// A new object holding the caller's template.
CK_RV objectOfTemplate(CK_ATTRIBUTE_PTR templ, CK_ULONG count, ObjectPtr* out) {
    ObjectPtr object = Object::create();
    if (!object) {
        return CKR_HOST_MEMORY;
    }
    const CK_RV rv = object->loadTemplate(templ, count);
    if (rv != CKR_OK) {
        return toCkr(statusOf(rv));
    }
    *out = std::move(object);
    return CKR_OK;
}

// A session key object from one of the three VKO mechanisms.
CK_RV deriveSecretKey(Session* session, Slot* slot, const CK_MECHANISM* mechanism, uint32_t number,
                      const ObjectRequest& request) {
    ObjectPtr object;
    CK_RV rv = objectOfTemplate(request.templ, request.count, &object);
    if (rv != CKR_OK) {
        return rv;
    }
    NewKeyTemplate keyTemplate;
    if ((rv = readNewKeyTemplate(object.get(), &keyTemplate)) != CKR_OK) {
        return rv;
    }
    const bool transport = mechanism->mechanism != CKM_GOSTR3410_12_DERIVE;
    const CK_ULONG expected = transport ? sizeof(CK_KAMVO_KEY_TRANSPORT_PARAMS)
                                        : sizeof(CK_KAMVO_GOSTR3410_DERIVE_PARAMS);
    if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != expected) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    Token* token = slot->token.get();
    TemporaryCoreKey newKey;
    switch (mechanism->mechanism) {
        case CKM_GOSTR3410_12_DERIVE:
            rv = agreedSessionKey(
                token, number,
                *static_cast<const CK_KAMVO_GOSTR3410_DERIVE_PARAMS*>(mechanism->pParameter),
                keyTemplate, &newKey);
            break;
        case CKM_KAMVO_KEY_TRANSPORT_SEND:
            rv = deriveAndWrapSessionKey(
                session, token, number,
                *static_cast<const CK_KAMVO_KEY_TRANSPORT_PARAMS*>(mechanism->pParameter),
                keyTemplate, &newKey);
            break;
        default:
            rv = receiveSessionKey(
                token, number,
                *static_cast<const CK_KAMVO_KEY_TRANSPORT_PARAMS*>(mechanism->pParameter),
                keyTemplate, &newKey);
            break;
    }
    if (rv != CKR_OK) {
        return rv;
    }
    return storeSecretKeyObject(session, slot, std::move(object),
                                {keyTemplate.keyType, keyTemplate.bits, false}, &newKey,
                                request.handle);
}

// Stores a finished object of the session and writes its handle.
CK_RV storeDerivedObject(Session* session, Slot* slot, ObjectPtr object,
                         CK_OBJECT_HANDLE_PTR phKey) {
    CK_OBJECT_HANDLE handle = 0;
    const CK_RV rv = storeNewObject(session, slot, std::move(object), &handle);
    if (rv != CKR_OK) {
        return toCkr(statusOf(rv));
    }
    *phKey = handle;
    return CKR_OK;
}

// KEG: the card answers a UKM of KEG's length with the 64 bytes of KEG,
// kept as the value of a session generic secret.
CK_RV derivedExportKeys(Session* session, Slot* slot, const CK_MECHANISM* mechanism,
                        uint32_t number, const ObjectRequest& request) {
    constexpr CK_ULONG kKegLength = 64;
    if (mechanism->pParameter == nullptr ||
        mechanism->ulParameterLen != sizeof(CK_KAMVO_GOST_KEG_PARAMS)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    const auto& parameters = *static_cast<const CK_KAMVO_GOST_KEG_PARAMS*>(mechanism->pParameter);
    const bool lengthsOk = (parameters.ulPublicDataLen == 64 && parameters.ulUKMLen == 24) ||
                           (parameters.ulPublicDataLen == 128 && parameters.ulUKMLen == 16);
    if (!lengthsOk || parameters.pPublicData == nullptr || parameters.pUKM == nullptr) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    ObjectPtr object;
    CK_RV rv = objectOfTemplate(request.templ, request.count, &object);
    if (rv != CKR_OK) {
        return rv;
    }
    const Agreement agreement{CKD_NULL, parameters.pPublicData, parameters.ulPublicDataLen,
                              parameters.pUKM, parameters.ulUKMLen};
    WipedBuffer<kWorkBufferSize> work;
    uint32_t length = 0;
    if ((rv = cardAgreement(slot->token.get(), number, agreement, work.bytes, &length)) != CKR_OK) {
        return rv;
    }
    if (length != kKegLength) {
        return CKR_DEVICE_ERROR;
    }
    const auto step = [&](CK_RV next) {
        if (rv == CKR_OK) {
            rv = next;
        }
    };
    step(object->setMatchingUlong(kIndexClass, CKO_SECRET_KEY));
    step(object->setMatchingUlong(kIndexKeyType, CKK_GENERIC_SECRET));
    step(object->setMatchingBool(kIndexToken, false));
    step(object->setMatchingBool(kIndexLocal, false));
    step(object->setMatchingUlong(kIndexValueLen, kKegLength));
    // No mechanism here takes the two keys: a caller that imports with
    // them asks for their value (CKA_SENSITIVE false).
    if (object->attribute(kIndexSensitive) == nullptr) {
        step(object->setBool(kIndexSensitive, true));
    }
    if (object->attribute(kIndexExtractable) == nullptr) {
        step(object->setBool(kIndexExtractable, true));
    }
    step(object->set(kIndexValue, work.bytes, kKegLength));
    work.wipe();
    step(object->applyDefaults(Defaults::Common));
    step(object->applyDefaults(Defaults::SecretKey));
    if (rv != CKR_OK) {
        return toCkr(statusOf(rv));
    }
    return storeDerivedObject(session, slot, std::move(object), request.handle);
}

// The session public-key object of card key number, with what the template
// adds.
CK_RV publicKeyOfCardKey(Session* session, Slot* slot, uint32_t number,
                         const ObjectRequest& request) {
    ObjectPtr extra;
    CK_RV rv = objectOfTemplate(request.templ, request.count, &extra);
    if (rv != CKR_OK) {
        return rv;
    }
    ObjectPtr object = Object::create();
    if (!object) {
        return CKR_HOST_MEMORY;
    }
    if (session->loginState != kLoginUser) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    Token* token = slot->token.get();
    KeyInfo info{};
    Status status = cardGetKeyInfo(&token->channel, number, &info);
    uint8_t point[256];
    uint32_t pointLength = 0;
    if (status == kStatusOk) {
        status = tokenReadPublicKey(&token->channel, number, point, &pointLength);
    }
    if (status != kStatusOk) {
        return toCkr(status);
    }
    uint8_t attributes[kAttributeFileSize];
    if (cardReadKeyAttributes(&token->channel, &token->applet, number, attributes,
                              kAttributeFileSize) == kStatusOk) {
        parseAttributeData(attributes, sizeof attributes, object.get());
    }
    rv = setPublicKeyAttributes(object.get(), {number, info.algorithm}, point, pointLength, false,
                                true);
    if (rv == CKR_OK) {
        rv = object->copyMissingFrom(extra.get());
    }
    if (rv != CKR_OK) {
        return toCkr(statusOf(rv));
    }
    return storeDerivedObject(session, slot, std::move(object), request.handle);
}

CK_RV deriveKey(Session* session, Slot* slot, const CK_MECHANISM* mechanism,
                CK_OBJECT_HANDLE hBaseKey, const ObjectRequest& request) {
    CK_RV rv = session->checkTrustGrant(request.templ, request.count);
    if (rv != CKR_OK) {
        return rv;
    }
    Object* base = session->findObject(slot, hBaseKey);
    if (base == nullptr) {
        return kUnknownObject;
    }
    if ((hBaseKey & ~kCardNumberMask) != kPrivateKeyRange) {
        return CKR_KEY_HANDLE_INVALID;
    }
    CK_ULONG cls = 0;
    if (base->readUlong(kIndexClass, &cls) != CKR_OK || cls != CKO_PRIVATE_KEY) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    const auto number = static_cast<uint32_t>(hBaseKey & kCardNumberMask);
    if (request.handle == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (mechanism->mechanism == CKM_GOSTR3410_PUBLIC_KEY_DERIVE) {
        if (!base->flag(kIndexSign, false) && !base->flag(kIndexDerive, false)) {
            return CKR_KEY_TYPE_INCONSISTENT;
        }
        return publicKeyOfCardKey(session, slot, number, request);
    }
    if (!base->flag(kIndexDerive, false)) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    if (mechanism->mechanism == CKM_GOST_KEG) {
        return derivedExportKeys(session, slot, mechanism, number, request);
    }
    return deriveSecretKey(session, slot, mechanism, number, request);
}

}  // namespace

extern "C" {

CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey) {
    return withSession(hSession, [&]() -> CK_RV {
        CK_SLOT_ID slotId = 0;
        Slot* found = sessions().slotIdOf(hSession, &slotId) ? slots().find(slotId) : nullptr;
        if (found == nullptr) {
            return CKR_SLOT_ID_INVALID;
        }
        if (pMechanism == nullptr || (pTemplate == nullptr) != (ulAttributeCount == 0)) {
            return CKR_ARGUMENTS_BAD;
        }
        if (mechanismSupports(pMechanism->mechanism, CKF_DERIVE) != CKR_OK) {
            return CKR_MECHANISM_INVALID;
        }
        if (found->token == nullptr) {
            return CKR_TOKEN_NOT_PRESENT;
        }
        return inSlot(hSession, [&](Session* session, Slot* slot) -> CK_RV {
            if (slot->token == nullptr) {
                return CKR_TOKEN_NOT_PRESENT;
            }
            return deriveKey(session, slot, pMechanism, hBaseKey,
                             {pTemplate, ulAttributeCount, phKey});
        });
    });
}

}  // extern "C"
