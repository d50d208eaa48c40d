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
#include <span>
#include <utility>

#include "pkcs11-module/card/kamvo_applet.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/hmac_kdf.h"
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

// Turns a private key on the card and a peer's public key into a new object of the session.
// C_DeriveKey enters deriveKey, which checks the base key and sends the call to one of three
// roads: a secret key, the KEG value or a public-key object. On the secret key road the card's
// answer lands in a work buffer, is imported into the crypto core as a temporary key, and goes
// through a KDF there; the result is either the new key itself or the KEK that wraps or unwraps
// it. The object is built from the caller's template and stored only after every earlier step has
// succeeded, so a failure leaves no new object and no handle.
constexpr uint8_t kAgreedSecretKeyType = 5;
constexpr uint32_t kWorkBufferSize = 512;
constexpr uint32_t kSessionKeyLength = 32;
constexpr uint32_t kWrapUkmLength = 8;
constexpr uint32_t kEncryptedKeyLength = 32;
constexpr uint32_t kWrapMacLength = 4;
// 8 + 32 + 4 = 44 bytes: the UKM at offset 0, the encrypted key at 8 and the MAC at 40. Sender and
// receiver both cut and join the blob by these offsets, so they must change together.
constexpr uint32_t kBlobLength = kWrapUkmLength + kEncryptedKeyLength + kWrapMacLength;
constexpr uint32_t kDiversifySboxSet = 8;

// The agreement part shared by the three VKO mechanisms.
struct Agreement {
    // Read only by deriveFromSecret; the card's part of the agreement does not depend on it.
    CK_ULONG kdf;
    const uint8_t* publicData;
    CK_ULONG publicLength;
    // Not const because the sender of a key transport writes a fresh UKM through it into the
    // caller's own parameter buffer.
    uint8_t* ukm;
    CK_ULONG ukmLength;
};

// What the template of the new key says.
struct NewKeyTemplate {
    CK_KEY_TYPE keyType = 0;
    // Stays at 256 when the template names no size.
    CK_ULONG bits = 256;
    // A bare pointer obtained from the template object. The object has to stay alive until the new
    // key is made, which deriveSecretKey sees to by moving it away only at the end.
    const uint8_t* paramOid = nullptr;
    CK_ULONG paramOidLength = 0;
    bool counterOff = false;
};

Status readNewKeyTemplate(const Object* object, NewKeyTemplate* out) {
    // The key type is the one attribute that must be present. Absent and unreadable are told
    // apart: CKR_TEMPLATE_INCOMPLETE for the first, CKR_KEY_TYPE_INCONSISTENT for the second.
    if (object->attribute(kIndexKeyType) == nullptr) {
        return kCkr<CKR_TEMPLATE_INCOMPLETE>;
    }
    if (object->readUlong(kIndexKeyType, &out->keyType) != kStatusOk) {
        return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
    }
    if (object->attribute(kIndexValueBits) != nullptr &&
        object->readUlong(kIndexValueBits, &out->bits) != kStatusOk) {
        return kCkr<CKR_KEY_SIZE_RANGE>;
    }
    out->paramOid = oidOf(object, CKA_GOST28147_PARAMS, &out->paramOidLength);
    out->counterOff = counterOffOf(object);
    return kStatusOk;
}

// Bounds what cardAgreement copies, so it has to run before the card is asked. A 64-byte public
// key goes with a UKM of 8 to 32 bytes and a 128-byte one with 8 to 64: a 40-byte UKM is refused
// with the first and accepted with the second.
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
Status cardAgreement(Token* token, uint32_t number, const Agreement& agreement, uint8_t* workBuffer,
                     uint32_t* secretLength) {
    const auto half = static_cast<uint32_t>(agreement.publicLength / 2);
    // Sized for the largest pair agreementLengthsOk lets through: 128 bytes of public key and 64
    // of UKM make exactly 192. Nothing in this function checks the bound again.
    WipedBuffer<192> input;
    // Each coordinate is reversed on its own. Reversing the whole public key in one go would also
    // swap the two coordinates. With a 64-byte key, half is 32: the first coordinate fills bytes 0
    // to 31, the second 32 to 63, and the UKM starts at 64, so an 8-byte UKM gives an input of 72
    // bytes.
    std::reverse_copy(agreement.publicData, agreement.publicData + half, input.bytes);
    std::reverse_copy(agreement.publicData + half, agreement.publicData + 2 * half,
                      input.bytes + half);
    std::reverse_copy(agreement.ukm, agreement.ukm + agreement.ukmLength, input.bytes + 2 * half);
    const size_t inputLength = agreement.publicLength + agreement.ukmLength;
    size_t length = 0;
    const Status status =
        token->applet().deriveKey(number, std::span(input.bytes, inputLength),
                                  std::span(workBuffer, kWorkBufferSize), &length);
    // The length is written only on success; callers start it at 0 and look at the status first.
    if (status == kStatusOk) {
        *secretLength = static_cast<uint32_t>(length);
    }
    return status;
}

// The shared secret of card key number with the peer, imported into the
// core.
Status agreeOnCard(Token* token, uint32_t number, const Agreement& agreement, uint8_t* workBuffer,
                   TemporaryCoreKey* secret, uint32_t* secretLength) {
    const Status rv = cardAgreement(token, number, agreement, workBuffer, secretLength);
    if (rv != kStatusOk) {
        return rv;
    }
    // Only the bytes the card returned are imported, not the whole work buffer. The buffer keeps
    // its copy of the secret, and clearing it is left to the caller, since the sender of a key
    // transport still uses it.
    const Status imported = secret->take(
        keyRegistry().add({kAgreedSecretKeyType, std::span(workBuffer, *secretLength)}));
    return imported == kStatusOk ? kStatusOk : imported;
}

template <typename Parameters>
Agreement agreementOf(const Parameters& parameters) {
    return {parameters.kdf, parameters.pPublicData, parameters.ulPublicDataLen, parameters.pUKM,
            parameters.ulUKMLen};
}

// The KDF named by the parameter, from the shared secret to target.
Status deriveFromSecret(CryptoHandle secret, const Agreement& agreement, uint32_t target,
                        TemporaryCoreKey* derived) {
    // Mode and S-box set stay 0 for CKD_NULL, which still goes through cryptoKeyDerive and still
    // passes the UKM and the target.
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
        // Both names of the tree KDF select the same mode, so they give the same key from the same
        // secret, UKM and target.
        case CKD_KAMVO_KDF_TREE:
        case CKD_KDF_TREE_GOSTR3411_2012_256:
            mode = 4;
            break;
        default:
            // An unknown KDF is refused here, before the core is called and while derived is still
            // empty.
            return kCkr<CKR_ARGUMENTS_BAD>;
    }
    // The UKM goes to the core in the caller's byte order, although cardAgreement has sent the
    // same bytes to the card reversed.
    const Status status =
        derived->take(cryptoKeyDerive(secret, {.mode = mode,
                                               .sboxSet = sboxSet,
                                               .ukm = std::span(agreement.ukm, agreement.ukmLength),
                                               .target = target}));
    return status == kStatusOk ? kStatusOk : status;
}

// The KEK of the key transport: the card's agreement, then the KDF to a
// GOST 28147-89 key. work keeps the shared secret for the caller.
Status transportKek(Token* token, uint32_t number, const Agreement& agreement, uint8_t* work,
                    TemporaryCoreKey* kek) {
    TemporaryCoreKey secret;
    uint32_t secretLength = 0;
    Status rv = agreeOnCard(token, number, agreement, work, &secret, &secretLength);
    if (rv == kStatusOk) {
        // Target 1 is the number derivationTarget gives for CKK_GOST28147 with a secret of up to
        // 32 bytes. It is fixed here because the KEK's type does not depend on the key type in the
        // template.
        rv = deriveFromSecret(secret.get(), agreement, 1, kek);
    }
    return rv;
}

// Picks the core's target number from the wanted key type and, for some types, from the length of
// the card's answer. For CKK_AES a 32-byte secret gives 11, a 16-byte one 9 and any other length
// 10. The CK_ULONG size in the template plays no part in the choice.
uint32_t derivationTarget(CK_KEY_TYPE keyType, uint32_t secretLength) {
    switch (keyType) {
        case CKK_DES3:
            return 12;
        case CKK_AES:
            return secretLength == 32 ? 11 : secretLength == 16 ? 9 : 10;
        case CKK_GOST28147:
        case CKK_GOSTR3411:
            // A secret longer than 32 bytes gets 0, the same number as a key type this switch does
            // not know.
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

Status readTransportWrap(const CK_KAMVO_KEY_TRANSPORT_PARAMS& parameters, TransportWrap* out) {
    // The encrypted key and MAC lengths must match exactly, because both ends later copy 32 and 4
    // bytes through these pointers without looking at the lengths again. The UKM pointer is not
    // tested here: agreementLengthsOk has already done that.
    if (parameters.wrapMode > 2 || parameters.ulEncryptedKeyLen != kEncryptedKeyLength ||
        parameters.ulMacLen != kWrapMacLength || parameters.pEncryptedKey == nullptr ||
        parameters.pMac == nullptr) {
        return kCkr<CKR_ARGUMENTS_BAD>;
    }
    // The caller's wrapMode of 0, 1 or 2 is an offset from kWrapPlain, so the core's three wrap
    // modes must stay consecutive.
    out->mode = kWrapPlain + static_cast<uint32_t>(parameters.wrapMode);
    // With a zero OID length the pointer is replaced by null, so a stray pParamOid beside a zero
    // length is never followed.
    out->sboxSet = mechanismParamSet(CKM_GOST28147_KEY_WRAP,
                                     parameters.ulParamOidLen != 0 ? parameters.pParamOid : nullptr,
                                     parameters.ulParamOidLen);
    return kStatusOk;
}

// Names the mechanism under which operationKeyFromValue sets up the sender's session key. 0 means
// that the sender cannot make a key of this type; CKK_DES3, for one, has a derivation target but
// no entry here.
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
Status freshSessionKey(Session* session, Token* token, uint8_t* workBuffer, uint8_t* key) {
    // Overwrites only the first 32 bytes of the work buffer. Whatever lies beyond them stays and
    // is hashed along with the random bytes below.
    Status rv =
        generateRandomFromCard(session, Generator::Key, token, kSessionKeyLength, workBuffer);
    if (rv != kStatusOk) {
        return rv;
    }
    std::unique_ptr<Digest> digest = makeDigest();
    if (digest == nullptr) {
        return kCkr<CKR_HOST_MEMORY>;
    }
    // Holds the largest digest the service can give, though GOST R 34.11-2012-256 fills just the
    // 32 bytes that are copied to key.
    WipedBuffer<kDigestMaxSize> whitened;
    uint32_t length = 0;
    Status status = digest->init(kHashGost3411_2012, kGost3411_2012_256, nullptr, 0);
    if (status == kStatusOk) {
        status =
            digest->update(std::span(reinterpret_cast<const uint8_t*>(session), sizeof *session));
    }
    if (status == kStatusOk) {
        // Takes all 512 bytes, not only the 32 fresh ones, so the caller must not wipe the work
        // buffer before this call.
        status = digest->update(std::span(workBuffer, kWorkBufferSize));
    }
    if (status == kStatusOk) {
        status = digest->final(whitened.bytes, &length);
    }
    if (status == kStatusOk) {
        // key is written only when every hash step has succeeded; on failure the caller's buffer
        // is left as it was.
        std::memcpy(key, whitened.bytes, kSessionKeyLength);
    }
    return status == kStatusOk ? kStatusOk : status;
}

// The sender of the key transport: a fresh session key wrapped under the
// KEK agreed with the receiver; the UKM, encrypted key and MAC go back
// through the parameter. The new key is left in newKey.
Status deriveAndWrapSessionKey(Session* session, Token* token, uint32_t number,
                               const CK_KAMVO_KEY_TRANSPORT_PARAMS& parameters,
                               const NewKeyTemplate& templ, TemporaryCoreKey* newKey) {
    const Agreement agreement = agreementOf(parameters);
    if (!agreementLengthsOk(agreement)) {
        return kCkr<CKR_ARGUMENTS_BAD>;
    }
    if (agreement.publicLength + agreement.ukmLength > 192) {
        return kCkr<CKR_ARGUMENTS_BAD>;
    }
    // The wrap parameters and the key type are checked before any random bytes are drawn, so a
    // call refused for them leaves the caller's UKM buffer unchanged and does not reach the card.
    TransportWrap wrap;
    Status rv = readTransportWrap(parameters, &wrap);
    if (rv != kStatusOk) {
        return rv;
    }
    const CK_MECHANISM_TYPE generator = keyGenerationMechanism(templ.keyType);
    if (generator == 0) {
        return kCkr<CKR_TEMPLATE_INCONSISTENT>;
    }
    // Fills the caller's own pUKM, because agreement.ukm points to it. It must come before
    // transportKek: the agreement and the KDF both read this UKM, and the receiver needs the same
    // bytes to reach the same KEK.
    rv = generateRandomFromCard(session, Generator::Iv, token, agreement.ukmLength, agreement.ukm);
    if (rv != kStatusOk) {
        return rv;
    }
    WipedBuffer<kWorkBufferSize> work;
    TemporaryCoreKey kek;
    rv = transportKek(token, number, agreement, work.bytes, &kek);
    WipedBuffer<kSessionKeyLength> key;
    if (rv == kStatusOk) {
        // Runs after the KEK has been made, since it overwrites the start of the work buffer where
        // the shared secret lies. The KEK is by then a key of its own in the core and is not
        // affected.
        rv = freshSessionKey(session, token, work.bytes, key.bytes);
    }
    // Wiped ahead of the status check, so the secret is cleared on the failure path as well.
    work.wipe();
    if (rv != kStatusOk) {
        return rv;
    }
    KeySetup setup;
    rv = operationKeyFromValue(&setup, {generator, templ.paramOid, templ.paramOidLength}, key.bytes,
                               kSessionKeyLength);
    key.wipe();
    // newKey takes over the handle before rv is examined, so from here on the temporary key, not
    // setup, answers for it on either outcome.
    newKey->take(setup.keyHandle);
    if (rv != kStatusOk) {
        return rv;
    }
    uint8_t blob[kBlobLength];
    uint32_t blobLength = kBlobLength;
    // Only the first 8 bytes of the UKM go into the wrap, whatever its full length. With a 16-byte
    // UKM the KDF uses all 16 and the wrap the first 8.
    const Status status =
        cryptoWrapKey({wrap.mode, wrap.sboxSet, kek.get()}, newKey->get(),
                      std::span(agreement.ukm, kWrapUkmLength), blob, &blobLength);
    if (status != kStatusOk) {
        return status;
    }
    // The caller's output buffers are filled only after the wrap has succeeded. The first copy
    // touches 8 bytes of pUKM and leaves the rest of a longer UKM as it was generated.
    std::memcpy(parameters.pUKM, blob, kWrapUkmLength);
    std::memcpy(parameters.pEncryptedKey, blob + kWrapUkmLength, kEncryptedKeyLength);
    std::memcpy(parameters.pMac, blob + kWrapUkmLength + kEncryptedKeyLength, kWrapMacLength);
    if (templ.counterOff) {
        keyRegistry().disableCounter(newKey->get());
    }
    return kStatusOk;
}

// The receiver of the key transport: the session key unwrapped with the
// agreed KEK.
Status receiveSessionKey(Token* token, uint32_t number,
                         const CK_KAMVO_KEY_TRANSPORT_PARAMS& parameters,
                         const NewKeyTemplate& templ, TemporaryCoreKey* newKey) {
    // The same checks as at the sender, in the same order, but the UKM is now input: it is read
    // from the parameter and never written.
    const Agreement agreement = agreementOf(parameters);
    if (!agreementLengthsOk(agreement)) {
        return kCkr<CKR_ARGUMENTS_BAD>;
    }
    TransportWrap wrap;
    Status rv = readTransportWrap(parameters, &wrap);
    if (rv != kStatusOk) {
        return rv;
    }
    WipedBuffer<kWorkBufferSize> work;
    TemporaryCoreKey kek;
    rv = transportKek(token, number, agreement, work.bytes, &kek);
    if (rv != kStatusOk) {
        return rv;
    }
    uint8_t blob[kBlobLength];
    // Rebuilds the 44-byte blob in the sender's layout. These fixed-length copies depend on the
    // checks above: a UKM of at least 8 bytes, 32 bytes of encrypted key and 4 of MAC.
    std::memcpy(blob, parameters.pUKM, kWrapUkmLength);
    std::memcpy(blob + kWrapUkmLength, parameters.pEncryptedKey, kEncryptedKeyLength);
    std::memcpy(blob + kWrapUkmLength + kEncryptedKeyLength, parameters.pMac, kWrapMacLength);
    // A negative answer means the core has no type for this key type, and the key is then
    // unwrapped as a generic secret instead of being refused. The receiver is thus wider than the
    // sender, which turns away types without a generation mechanism.
    const int coreKeyType = keyTypeToCoreKeyType(templ.keyType, kSessionKeyLength);
    const Status status = newKey->take(
        cryptoUnwrapKey({wrap.mode, wrap.sboxSet, kek.get()}, blob,
                        coreKeyType < 0 ? kKeyGenericSecret : static_cast<uint8_t>(coreKeyType)));
    if (status != kStatusOk) {
        // CKR_WRAPPED_KEY_INVALID is handed over as the fallback answer beside the core's own
        // status.
        return withFallback(status, kCkr<CKR_WRAPPED_KEY_INVALID>);
    }
    if (templ.counterOff) {
        keyRegistry().disableCounter(newKey->get());
    }
    return kStatusOk;
}

// The plain agreement: the KDF's result is itself the new key, with no KEK and nothing sent back
// through the parameter.
Status agreedSessionKey(Token* token, uint32_t number,
                        const CK_KAMVO_GOSTR3410_DERIVE_PARAMS& parameters,
                        const NewKeyTemplate& templ, TemporaryCoreKey* newKey) {
    const Agreement agreement = agreementOf(parameters);
    if (!agreementLengthsOk(agreement)) {
        return kCkr<CKR_ARGUMENTS_BAD>;
    }
    WipedBuffer<kWorkBufferSize> work;
    TemporaryCoreKey secret;
    uint32_t secretLength = 0;
    Status rv = agreeOnCard(token, number, agreement, work.bytes, &secret, &secretLength);
    // The secret is in the core by now and only its length is still needed, so the copy in host
    // memory is cleared at once, also when the agreement failed.
    work.wipe();
    if (rv == kStatusOk) {
        rv = deriveFromSecret(secret.get(), agreement,
                              derivationTarget(templ.keyType, secretLength), newKey);
    }
    // The counter is switched off only once a key exists, since disableCounter needs its handle.
    if (rv == kStatusOk && templ.counterOff) {
        keyRegistry().disableCounter(newKey->get());
    }
    return rv;
}

// A new object holding the caller's template.
Status objectOfTemplate(CK_ATTRIBUTE_PTR templ, CK_ULONG count, ObjectPtr* out) {
    // The object is filled privately and moved to out only when the whole template has loaded, so
    // on failure out keeps its old content.
    ObjectPtr object = Object::create();
    if (!object) {
        return kCkr<CKR_HOST_MEMORY>;
    }
    const Status rv = object->loadTemplate(templ, count);
    if (rv != kStatusOk) {
        return rv;
    }
    *out = std::move(object);
    return kStatusOk;
}

// A session key object from one of the three VKO mechanisms.
Status deriveSecretKey(Session* session, Slot* slot, const CK_MECHANISM* mechanism, uint32_t number,
                       const ObjectRequest& request) {
    ObjectPtr object;
    Status rv = objectOfTemplate(request.templ, request.count, &object);
    if (rv != kStatusOk) {
        return rv;
    }
    NewKeyTemplate keyTemplate;
    // The template is judged before the parameter and before the card is asked, so an unusable
    // template costs no card operation.
    if ((rv = readNewKeyTemplate(object.get(), &keyTemplate)) != kStatusOk) {
        return rv;
    }
    // Anything but CKM_GOSTR3410_12_DERIVE counts as key transport here. That holds because
    // deriveKey has already sent the public key and KEG mechanisms elsewhere; a new derive
    // mechanism must be handled there or given its own case below.
    const bool transport = mechanism->mechanism != CKM_GOSTR3410_12_DERIVE;
    const CK_ULONG expected = transport ? sizeof(CK_KAMVO_KEY_TRANSPORT_PARAMS)
                                        : sizeof(CK_KAMVO_GOSTR3410_DERIVE_PARAMS);
    // The length must equal the structure's size exactly, as the branches below cast the pointer
    // to that structure and read all its fields.
    if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != expected) {
        return kCkr<CKR_MECHANISM_PARAM_INVALID>;
    }
    Token* token = slot->token();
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
        // The receiving end is the default branch, so it also takes any mechanism not named above.
        default:
            rv = receiveSessionKey(
                token, number,
                *static_cast<const CK_KAMVO_KEY_TRANSPORT_PARAMS*>(mechanism->pParameter),
                keyTemplate, &newKey);
            break;
    }
    if (rv != kStatusOk) {
        return rv;
    }
    // Reached only with a finished core key. The object and the temporary key go to the store
    // together, with the type and size read from the template earlier.
    return storeSecretKeyObject(session, slot, std::move(object),
                                {keyTemplate.keyType, keyTemplate.bits, false}, &newKey,
                                request.handle);
}

// Stores a finished object of the session and writes its handle.
Status storeDerivedObject(Session* session, Slot* slot, ObjectPtr object,
                          CK_OBJECT_HANDLE_PTR phKey) {
    // A local handle keeps the caller's *phKey unchanged when storing fails.
    CK_OBJECT_HANDLE handle = 0;
    const Status rv = storeNewObject(session, slot, std::move(object), &handle);
    if (rv != kStatusOk) {
        return rv;
    }
    *phKey = handle;
    return kStatusOk;
}

// KEG: the card answers a UKM of KEG's length with the 64 bytes of KEG,
// kept as the value of a session generic secret.
Status derivedExportKeys(Session* session, Slot* slot, const CK_MECHANISM* mechanism,
                         uint32_t number, const ObjectRequest& request) {
    constexpr CK_ULONG kKegLength = 64;
    if (mechanism->pParameter == nullptr ||
        mechanism->ulParameterLen != sizeof(CK_KAMVO_GOST_KEG_PARAMS)) {
        return kCkr<CKR_MECHANISM_PARAM_INVALID>;
    }
    const auto& parameters = *static_cast<const CK_KAMVO_GOST_KEG_PARAMS*>(mechanism->pParameter);
    // Only two pairs are valid: a 64-byte public key with a 24-byte UKM, or 128 bytes with 16.
    // They make card inputs of 88 and 144 bytes, both within the 192 of cardAgreement, which is
    // why agreementLengthsOk is not called on this road.
    const bool lengthsOk = (parameters.ulPublicDataLen == 64 && parameters.ulUKMLen == 24) ||
                           (parameters.ulPublicDataLen == 128 && parameters.ulUKMLen == 16);
    if (!lengthsOk || parameters.pPublicData == nullptr || parameters.pUKM == nullptr) {
        return kCkr<CKR_MECHANISM_PARAM_INVALID>;
    }
    ObjectPtr object;
    Status rv = objectOfTemplate(request.templ, request.count, &object);
    if (rv != kStatusOk) {
        return rv;
    }
    // CKD_NULL only fills the field: cardAgreement does not read it, and no KDF follows in the
    // core.
    const Agreement agreement{CKD_NULL, parameters.pPublicData, parameters.ulPublicDataLen,
                              parameters.pUKM, parameters.ulUKMLen};
    WipedBuffer<kWorkBufferSize> work;
    uint32_t length = 0;
    if ((rv = cardAgreement(slot->token(), number, agreement, work.bytes, &length)) != kStatusOk) {
        return rv;
    }
    // The length is checked because exactly 64 bytes are stored as the value below; a shorter
    // answer would leave part of it not coming from the card.
    if (length != kKegLength) {
        return kCkr<CKR_DEVICE_ERROR>;
    }
    // Keeps the first failure and drops later ones. The argument is evaluated before the call, so
    // every setter still runs after a failure: if the class fails and the key type succeeds, rv
    // holds the class error. This also lets the wipe below happen on every outcome of the steps.
    const auto step = [&](Status next) {
        if (rv == kStatusOk) {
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
    // Must precede the wipe, as it reads the 64 bytes from the work buffer.
    step(object->set(kIndexValue, work.bytes, kKegLength));
    work.wipe();
    // The defaults come after the explicit settings, common ones first and those of secret keys
    // second.
    step(object->applyDefaults(Defaults::Common));
    step(object->applyDefaults(Defaults::SecretKey));
    if (rv != kStatusOk) {
        return rv;
    }
    return storeDerivedObject(session, slot, std::move(object), request.handle);
}

// The session public-key object of card key number, with what the template
// adds.
Status publicKeyOfCardKey(Session* session, Slot* slot, uint32_t number,
                          const ObjectRequest& request) {
    // The template goes into an object of its own, not into the result, so that what is read from
    // the card can be put in place first.
    ObjectPtr extra;
    Status rv = objectOfTemplate(request.templ, request.count, &extra);
    if (rv != kStatusOk) {
        return rv;
    }
    ObjectPtr object = Object::create();
    if (!object) {
        return kCkr<CKR_HOST_MEMORY>;
    }
    // Demands the user login before the first request to the card.
    if (session->loginState() != kLoginUser) {
        return kCkr<CKR_USER_NOT_LOGGED_IN>;
    }
    Token* token = slot->token();
    KeyInfo info{};
    Status status = token->applet().keyInfo(number, &info);
    Bytes point;
    // The algorithm and the point are both needed, so a failure of either ends the call, and the
    // point is not read when the key information could not be had.
    if (status == kStatusOk) {
        status = token->applet().readPublicKey(number, &point);
    }
    if (status != kStatusOk) {
        return status;
    }
    uint8_t attributes[kAttributeFileSize];
    // The attribute file is optional: if it cannot be read, the object is built without it and no
    // error is reported.
    if (token->applet().readKeyAttributes(number, attributes) == kStatusOk) {
        parseAttributeData(attributes, sizeof attributes, object.get());
    }
    rv = setPublicKeyAttributes(object.get(), {number, info.algorithm}, point.data(),
                                static_cast<uint32_t>(point.size()), false, true);
    if (rv == kStatusOk) {
        // Comes last, so the template supplies only attributes that neither the card nor
        // setPublicKeyAttributes has set.
        rv = object->copyMissingFrom(extra.get());
    }
    if (rv != kStatusOk) {
        return rv;
    }
    return storeDerivedObject(session, slot, std::move(object), request.handle);
}

Status deriveKey(Session* session, Slot* slot, const CK_MECHANISM* mechanism,
                 CK_OBJECT_HANDLE hBaseKey, const ObjectRequest& request) {
    // The template is put to the session's check before the base key is looked up, so its refusal
    // takes precedence over any key error.
    Status rv = session->checkTrustGrant(request.templ, request.count);
    if (rv != kStatusOk) {
        return rv;
    }
    Object* base = session->findObject(slot, hBaseKey);
    if (base == nullptr) {
        return kCkr<CKR_KEY_HANDLE_INVALID>;
    }
    // A handle is a range and a card key number packed together: the bits outside kCardNumberMask
    // must be those of the private key range. An object that exists in another range, such as a
    // session key, is refused because there is no card key behind it.
    if ((hBaseKey & ~kCardNumberMask) != kPrivateKeyRange) {
        return kCkr<CKR_KEY_HANDLE_INVALID>;
    }
    CK_ULONG cls = 0;
    if (base->readUlong(kIndexClass, &cls) != kStatusOk || cls != CKO_PRIVATE_KEY) {
        return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
    }
    const auto number = static_cast<uint32_t>(hBaseKey & kCardNumberMask);
    // The base key is checked first, so a bad handle together with a null phKey is reported as the
    // key's error. It still comes before any card operation, whose result could not be returned.
    if (request.handle == nullptr) {
        return kCkr<CKR_ARGUMENTS_BAD>;
    }
    if (mechanism->mechanism == CKM_GOSTR3410_PUBLIC_KEY_DERIVE) {
        // Reading out the public half is allowed for a key that may sign or derive; the other
        // mechanisms insist on derive. A missing flag counts as false, so a key with neither
        // attribute is refused.
        if (!base->flag(kIndexSign, false) && !base->flag(kIndexDerive, false)) {
            return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
        }
        return publicKeyOfCardKey(session, slot, number, request);
    }
    if (!base->flag(kIndexDerive, false)) {
        return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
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
    return withSession(hSession, [&]() -> Status {
        // The flag is true when pointer and count agree: null with 0, or a real pointer with at
        // least one attribute. Null with a count of 2, or a pointer with a count of 0, makes it
        // false.
        return inTokenSlotFor(hSession, (pTemplate == nullptr) == (ulAttributeCount == 0),
                              pMechanism, CKF_DERIVE, [&](Session* session, Slot* slot) {
                                  return deriveKey(session, slot, pMechanism, hBaseKey,
                                                   {pTemplate, ulAttributeCount, phKey});
                              });
    });
}

}  // extern "C"
