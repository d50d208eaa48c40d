// Verification in software: GOST R 34.10, ECDSA and RSA signatures by the
// crypto core's public-key service, MACs and HMACs by its MAC service. No
// card traffic except the parameter set of a card's own public key.

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pkcs11-module/card/kamvo_applet.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/mac_service.h"
#include "pkcs11-module/core/pkey_service.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/mechanisms/mechanism_handling.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/operation_contexts.h"
#include "pkcs11-module/sessions/session_entry.h"

using namespace kamvo;

namespace {

// The effective mechanism is what remains once hashing is split off. loadKey and checkSignature
// branch on it, so variants that differ just in their hash share one path.
constexpr CK_MECHANISM_TYPE kEffectiveRsa = CKM_RSA_PKCS;
constexpr CK_MECHANISM_TYPE kEffectiveEcdsa = CKM_ECDSA;
// Sizes the stack buffers in checkSignature and C_VerifyFinal. Raw data given to C_Verify must be
// checked against it before it is copied.
constexpr uint32_t kMaxHash = 512;
constexpr uint32_t kMaxSignature = 512;
constexpr CK_ULONG kMaxParameter = 128;
// Two halves of 72 bytes, enough for the 66-byte coordinates of P-521. The offsets in loadKey
// depend on this number.
constexpr uint32_t kEcdsaKeyLength = 144;
constexpr oid::Der kDefaultParamSet{oid::kGost3410_2001CryptoProBParamSet};

// One row for each mechanism that verifies with a public key. It tells initPublicKey how to hash,
// what to do with a mechanism parameter and which signature length to demand.
struct VerifyMechanism {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_TYPE effective;
    CK_MECHANISM_TYPE hash;  // 0: the data is the hash
    // Absent refuses a parameter pointer that is not null, StartValue hands the parameter to the
    // digest, and Ignored accepts one without using it.
    enum class Parameter { Absent, StartValue, Ignored } parameter;
    // For ECDSA the 0 is replaced in loadKey, where the key's size is known; for RSA it stays 0
    // and no length is checked before the core is called.
    uint32_t signatureLength;  // 0: left to the core
};

using P = VerifyMechanism::Parameter;

// CKM_ECDSA_SHA256, for example, runs as CKM_ECDSA over a SHA-256 digest, while CKM_ECDSA has hash
// 0 and takes the caller's data as the hash. A new mechanism needs a row here, or initPublicKey
// answers CKR_MECHANISM_INVALID.
constexpr VerifyMechanism kMechanisms[] = {
    {CKM_RSA_PKCS, kEffectiveRsa, 0, P::Absent, 0},
    {CKM_SHA1_RSA_PKCS, kEffectiveRsa, CKM_SHA_1, P::Absent, 0},
    {CKM_SHA256_RSA_PKCS, kEffectiveRsa, CKM_SHA256, P::Absent, 0},
    {CKM_SHA384_RSA_PKCS, kEffectiveRsa, CKM_SHA384, P::Absent, 0},
    {CKM_SHA512_RSA_PKCS, kEffectiveRsa, CKM_SHA512, P::Absent, 0},
    {CKM_ECDSA, kEffectiveEcdsa, 0, P::Absent, 0},
    {CKM_ECDSA_SHA1, kEffectiveEcdsa, CKM_SHA_1, P::Absent, 0},
    {CKM_ECDSA_SHA224, kEffectiveEcdsa, CKM_SHA224, P::Absent, 0},
    {CKM_ECDSA_SHA256, kEffectiveEcdsa, CKM_SHA256, P::Absent, 0},
    {CKM_ECDSA_SHA384, kEffectiveEcdsa, CKM_SHA384, P::Absent, 0},
    {CKM_ECDSA_SHA512, kEffectiveEcdsa, CKM_SHA512, P::Absent, 0},
    {CKM_GOSTR3410, CKM_GOSTR3410, 0, P::Absent, 64},
    {CKM_GOSTR3410_WITH_GOSTR3411, CKM_GOSTR3410, CKM_GOSTR3411, P::StartValue, 64},
    {CKM_GOSTR3410_WITH_GOSTR3411_12_256, CKM_GOSTR3410, CKM_GOSTR3411_12_256, P::Ignored, 64},
    {CKM_GOSTR3410_512, CKM_GOSTR3410_512, 0, P::Absent, 128},
    {CKM_GOSTR3410_WITH_GOSTR3411_12_512, CKM_GOSTR3410_512, CKM_GOSTR3411_12_512, P::Absent, 128},
};

const VerifyMechanism* verifyMechanism(CK_MECHANISM_TYPE type) {
    for (const VerifyMechanism& entry : kMechanisms) {
        if (entry.type == type) {
            return &entry;
        }
    }
    return nullptr;
}

// Drops whatever operation holds the verify direction, a MAC or a signature check, so the error
// paths need not know which it was.
void endVerifying(Session* session) {
    session->operations().end(Direction::Verify);
}

// The parameter set of a GOST or ECDSA key: the card's for its own keys,
// else the object's one parameter attribute (1.2.643.2.2.35.2 when none).
Status keyParameterSet(Slot* slot, Object* object, CK_OBJECT_HANDLE hKey,
                       std::vector<uint8_t>* parameter) {
    // Both conditions must hold: the object is marked as a token object, and its handle without
    // the card number bits equals the public key range. Other objects fall through to their own
    // attributes.
    if (object->flag(kIndexToken, false) && (hKey & ~kCardNumberMask) == kPublicKeyRange) {
        // The session can outlast the token in its slot, so the pointer is checked before the card
        // is asked.
        if (slot->token() == nullptr) {
            return kCkr<CKR_TOKEN_NOT_PRESENT>;
        }
        KeyInfo info{};
        const Status status =
            slot->token()->applet().keyInfo(static_cast<uint32_t>(hKey & kCardNumberMask), &info);
        if (status != kStatusOk) {
            return status;
        }
        const uint8_t* oid = nullptr;
        CK_ULONG oidLength = 0;
        bool is512 = false;
        if (cardKeyAlgorithmToParamSet(info.algorithm, &oid, &oidLength, &is512) != kStatusOk) {
            return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
        }
        // The algorithm the card reports decides the parameter set; the object's own attributes
        // are not consulted for these keys.
        parameter->assign(oid, oid + oidLength);
        return kStatusOk;
    }
    const AttributeValue* chosen = nullptr;
    for (const uint32_t index : {kIndexGost512Params, kIndexGostR3410Params, kIndexEcParams}) {
        if (const AttributeValue* value = object->attribute(index)) {
            // Two parameter attributes on one key would leave the choice to the order of this
            // loop, so the key is refused instead.
            if (chosen != nullptr) {
                return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
            }
            chosen = value;
        }
    }
    if (chosen == nullptr) {
        parameter->assign(kDefaultParamSet.begin(), kDefaultParamSet.end());
        // The default is also stored in the object, so starting a verification can change the key
        // object: the next call finds this attribute and takes the ordinary path.
        return object->set(kIndexEcParams, kDefaultParamSet.data(), kDefaultParamSet.size());
    }
    if (chosen->bytes.size() > kMaxParameter) {
        return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
    }
    *parameter = chosen->bytes;
    return kStatusOk;
}

// CKA_VALUE into the core's form: X ‖ Y little-endian become big-endian
// numbers; ECDSA coordinates right-aligned in two 72-byte halves.
Status loadKey(VerifyOperation* operation, const std::vector<uint8_t>& value) {
    // The caller has already checked the size against kVerifyKeyCapacity, and the copies below
    // rely on that.
    const auto n = static_cast<uint32_t>(value.size());
    const uint32_t h = n / 2;
    switch (operation->mechanism) {
        case kEffectiveRsa:
            // RSA key bytes are kept in the order they are stored; the two curve cases below
            // reverse theirs.
            std::memcpy(operation->key, value.data(), n);
            operation->keyLength = n;
            return kStatusOk;
        case kEffectiveEcdsa:
            // An odd or longer value would not fit the two halves.
            if (n % 2 != 0 || n > kEcdsaKeyLength) {
                return kCkr<CKR_KEY_SIZE_RANGE>;
            }
            // The zeros become the leading bytes of coordinates shorter than 72 bytes, so the
            // clearing has to come before the copies.
            std::memset(operation->key, 0, kEcdsaKeyLength);
            // For a 64-byte value h is 32: X lands in bytes 40 to 71 and, on the next line, Y in
            // bytes 112 to 143. Each number ends at the end of its half.
            std::reverse_copy(value.begin(), value.begin() + h, operation->key + 72 - h);
            std::reverse_copy(value.begin() + h, value.end(), operation->key + 144 - h);
            operation->keyLength = kEcdsaKeyLength;
            // An ECDSA signature here is two numbers as wide as the coordinates, so a 64-byte key
            // value demands a 64-byte signature. This overwrites the table's 0, so the table value
            // must be set before loadKey runs.
            operation->expectedSignatureLength = n;
            return kStatusOk;
        default:
            // GOST coordinates are packed without padding: for a 64-byte value X fills bytes 0 to
            // 31 and Y bytes 32 to 63, each reversed.
            std::reverse_copy(value.begin(), value.begin() + h, operation->key);
            std::reverse_copy(value.begin() + h, value.begin() + 2 * h, operation->key + h);
            operation->keyLength = n;
            return kStatusOk;
    }
}

// Collects everything a signature check needs and registers it with the session as its last step.
// Any earlier return frees the half-built operation through its unique_ptr, so a failure leaves
// nothing active. The order of the checks decides which code a caller sees when several things are
// wrong.
Status initPublicKey(Session* session, Slot* slot, const CK_MECHANISM& mechanism,
                     CK_OBJECT_HANDLE hKey) {
    Object* object = session->findObject(slot, hKey);
    if (object == nullptr) {
        return kCkr<CKR_KEY_HANDLE_INVALID>;
    }
    // A handle in the private key range is refused as a bad handle, before the object's class is
    // looked at.
    if ((hKey & ~kCardNumberMask) == kPrivateKeyRange) {
        return kCkr<CKR_KEY_HANDLE_INVALID>;
    }
    CK_ULONG objectClass = 0;
    if (object->readUlong(kIndexClass, &objectClass) != kStatusOk ||
        objectClass != CKO_PUBLIC_KEY || !object->flag(kIndexVerify, true)) {
        return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
    }
    const VerifyMechanism* entry = verifyMechanism(mechanism.mechanism);
    if (entry == nullptr) {
        return kCkr<CKR_MECHANISM_INVALID>;
    }
    std::vector<uint8_t> parameter;
    // RSA has no parameter set; the same vector later carries its public exponent.
    if (entry->effective != kEffectiveRsa) {
        const Status rv = keyParameterSet(slot, object, hKey, &parameter);
        if (rv != kStatusOk) {
            return rv;
        }
    }
    CK_ULONG keyType = 0;
    if (object->readUlong(kIndexKeyType, &keyType) != kStatusOk) {
        return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
    }
    // Compares the mechanism as requested, not its effective form, with the type of the key.
    if (!mechanismMatchesKeyType(mechanism.mechanism, keyType)) {
        return kCkr<CKR_MECHANISM_INVALID>;
    }
    auto operation = std::make_unique<VerifyOperation>();
    operation->publicKey = makePublicKeyCheck();
    if (operation->publicKey == nullptr) {
        return kCkr<CKR_HOST_MEMORY>;
    }
    const AttributeValue* value = object->attribute(kIndexValue);
    if (value == nullptr) {
        return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
    }
    // Must stay ahead of loadKey, whose RSA and GOST branches copy into the fixed key buffer
    // without a check of their own.
    if (value->bytes.size() > kVerifyKeyCapacity) {
        return kCkr<CKR_KEY_SIZE_RANGE>;
    }
    operation->keyNumber = static_cast<uint32_t>(hKey & kCardNumberMask);
    operation->mechanism = entry->effective;
    operation->expectedSignatureLength = entry->signatureLength;
    // The pointer alone decides; a length given with a null pointer is not looked at.
    if (mechanism.pParameter != nullptr && entry->parameter == P::Absent) {
        return kCkr<CKR_MECHANISM_PARAM_INVALID>;
    }
    Status rv = loadKey(operation.get(), value->bytes);
    if (rv != kStatusOk) {
        return rv;
    }
    if (entry->hash != 0) {
        // The operation owns this digest, so it is released with it. Raw-hash mechanisms leave it
        // null, and the calls below use that to tell the two kinds apart.
        operation->digest = digestOperationNew();
        const bool startValue = entry->parameter == P::StartValue;
        rv = digestOperationInit(operation->digest.get(), entry->hash,
                                 startValue ? mechanism.pParameter : nullptr,
                                 startValue ? mechanism.ulParameterLen : 0);
        if (rv != kStatusOk) {
            return rv;
        }
    }
    if (entry->effective == kEffectiveRsa) {
        const AttributeValue* exponent = object->attribute(kIndexPublicExponent);
        if (exponent == nullptr) {
            return kCkr<CKR_ATTRIBUTE_TYPE_INVALID>;
        }
        if (exponent->bytes.size() > kMaxParameter) {
            return kCkr<CKR_MECHANISM_PARAM_INVALID>;
        }
        // From here on the vector holds the exponent for RSA and the parameter set identifier for
        // the curves, and both are resolved by the same lookup.
        parameter = exponent->bytes;
    }
    // Depends on keyLength, so it has to follow loadKey. For ECDSA that is the padded length of
    // 144, whatever the curve.
    const uint32_t algorithm = mechanismToAlgorithm(mechanism.mechanism, operation->keyLength);
    if (algorithm == 0) {
        return kCkr<CKR_MECHANISM_INVALID>;
    }
    // An identifier of 0 means no match, so an exponent or curve the lookup does not know is
    // refused here instead of failing at the first signature.
    const uint32_t parameterSet = publicKeyParamSetId(parameter.data(), parameter.size());
    if (parameterSet == 0) {
        return kCkr<CKR_MECHANISM_PARAM_INVALID>;
    }
    const Status status = operation->publicKey->setParams(algorithm, parameterSet);
    if (status != kStatusOk) {
        return status;
    }
    // Ownership passes to the session, and from here endVerifying is what releases the operation.
    session->operations().start(Direction::Verify, std::move(operation));
    return kStatusOk;
}

// MACs are compared without an early exit, so the time taken tells nothing
// of where a forged MAC first differs.
bool sameMac(const uint8_t* a, const uint8_t* b, size_t length) {
    // Each differing bit stays set through the OR, so one unequal byte anywhere leaves the result
    // nonzero, and every byte is visited whatever came before.
    uint8_t difference = 0;
    for (size_t i = 0; i < length; ++i) {
        difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
    }
    return difference == 0;
}

// Finishes the MAC and compares it whole. The caller ends the operation afterwards, so it cannot
// be fed again.
Status checkMac(MacOperation* operation, const uint8_t* signature, CK_ULONG signatureLength) {
    uint8_t mac[64];
    uint32_t length = sizeof mac;
    const Status status = operation->mac->final(mac, &length);
    if (status != kStatusOk) {
        return status;
    }
    // The length test comes first and stops sameMac from reading past a shorter signature. A wrong
    // length counts as an invalid signature here: 3 or 5 bytes against a 4-byte MAC both give
    // CKR_SIGNATURE_INVALID.
    return signatureLength == length && sameMac(mac, signature, length)
               ? kStatusOk
               : kCkr<CKR_SIGNATURE_INVALID>;
}

// The hash is at most kMaxHash bytes: a digest's, or raw data the caller
// checked.
Status checkSignature(VerifyOperation* operation, std::span<const uint8_t> hash,
                      std::span<const uint8_t> signature) {
    // Keeps the copies into the rearranged buffer below within bounds.
    if (signature.size() > kMaxSignature) {
        return kCkr<CKR_ARGUMENTS_BAD>;
    }
    Status status = kStatusOk;
    if (operation->mechanism == kEffectiveRsa) {
        // The RSA key goes in as a single span with the second left empty, and neither hash nor
        // signature is reordered.
        status = operation->publicKey->verify({std::span(operation->key, operation->keyLength), {}},
                                              hash, signature);
    } else {
        // The PKCS#11 signature is s ‖ r; the core takes r ‖ s.
        uint8_t rearranged[kMaxSignature];
        // For 64 bytes, bytes 32 to 63 go to the front and bytes 0 to 31 behind them.
        const size_t half = signature.size() / 2;
        std::memcpy(rearranged, signature.data() + half, half);
        std::memcpy(rearranged + half, signature.data(), half);
        // GOST hashes are little-endian numbers; ECDSA takes its hash as
        // given, in one part and in several alike.
        uint8_t ordered[kMaxHash];
        if (operation->mechanism == kEffectiveEcdsa) {
            std::copy(hash.begin(), hash.end(), ordered);
        } else {
            std::reverse_copy(hash.begin(), hash.end(), ordered);
        }
        // Matches the layout loadKey produced: 72 for ECDSA with its padding, 32 for a 64-byte
        // GOST key.
        const uint32_t coordinate = operation->keyLength / 2;
        status = operation->publicKey->verify({std::span(operation->key, coordinate),
                                               std::span(operation->key + coordinate, coordinate)},
                                              std::span(ordered, hash.size()),
                                              std::span(rearranged, 2 * half));
    }
    return status == kStatusOk ? kStatusOk : withFallback(status, kCkr<CKR_SIGNATURE_INVALID>);
}

// The frame of C_Verify, C_VerifyUpdate and C_VerifyFinal: a missing
// argument keeps the operation; the body runs with the active operation.
template <typename Body>
CK_RV withVerifyOperation(CK_SESSION_HANDLE hSession, bool argumentsGiven, Body&& body) {
    // The argument check runs before any operation is looked up, so CKR_ARGUMENTS_BAD leaves a
    // running verification usable.
    return withSession(hSession, [&]() -> Status {
        if (!argumentsGiven) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        return inSlot(hSession, [&](Session* session, Slot*) -> Status {
            // The verify direction holds either kind of operation, and each lookup asks for one
            // type. The body is entered with at least one of the pointers set; it tests mac first
            // and relies on verify when mac is null.
            MacOperation* mac = session->operations().find<MacOperation>(Direction::Verify);
            VerifyOperation* verify =
                session->operations().find<VerifyOperation>(Direction::Verify);
            if (mac == nullptr && verify == nullptr) {
                return kCkr<CKR_OPERATION_NOT_INITIALIZED>;
            }
            return body(session, mac, verify);
        });
    });
}

}  // namespace

extern "C" {

// Chooses between a MAC and a public key check and leaves the chosen operation active for the
// calls below.
CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return withSession(hSession, [&]() -> Status {
        if (pMechanism == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        // Mechanisms that exist but cannot verify are turned away here, before the session and key
        // are examined.
        if (mechanismSupports(pMechanism->mechanism, CKF_VERIFY) != kStatusOk) {
            return kCkr<CKR_MECHANISM_INVALID>;
        }
        CK_SLOT_ID slotId = 0;
        if (!sessions().slotIdOf(hSession, &slotId) || !slots().contains(slotId)) {
            return kCkr<CKR_SLOT_ID_INVALID>;
        }
        return inSlot(hSession, [&](Session* session, Slot* slot) -> Status {
            // Returns directly, without the clean-up further down, which would otherwise end the
            // verification already running.
            if (session->operations().active(Direction::Verify)) {
                return kCkr<CKR_OPERATION_ACTIVE>;
            }
            const Status rv = isMacMechanism(pMechanism->mechanism)
                                  ? startMacOperation(session, slot, pMechanism->mechanism, hKey,
                                                      Direction::Verify)
                                  : initPublicKey(session, slot, *pMechanism, hKey);
            if (rv != kStatusOk) {
                // Clears the verify direction whichever of the two starters failed, so the caller
                // can try again at once.
                endVerifying(session);
            }
            return rv;
        });
    });
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    // Data is required even when its length is 0: a null pointer gives CKR_ARGUMENTS_BAD, so an
    // empty message needs a pointer that is not null.
    return withVerifyOperation(
        hSession, pData != nullptr && pSignature != nullptr,
        [&](Session* session, MacOperation* mac, VerifyOperation* verify) -> Status {
            const std::span<const uint8_t> data(pData, ulDataLen);
            const std::span<const uint8_t> signature(pSignature, ulSignatureLen);
            // The lambda gathers the many returns into one result, so that the operation is ended
            // in a single place after it.
            const auto run = [&]() -> Status {
                if (mac != nullptr) {
                    const Status status = mac->mac->update(data, nullptr);
                    return status != kStatusOk ? status : checkMac(mac, pSignature, ulSignatureLen);
                }
                // Checked before any hashing. An expected length of 0 skips the test and leaves
                // the decision to the core.
                if (verify->expectedSignatureLength != 0 &&
                    verify->expectedSignatureLength != ulSignatureLen) {
                    return kCkr<CKR_SIGNATURE_LEN_RANGE>;
                }
                if (verify->digest == nullptr) {
                    // The raw data is copied into a buffer of kMaxHash bytes in checkSignature,
                    // which relies on this limit.
                    if (ulDataLen > kMaxHash) {
                        return kCkr<CKR_ARGUMENTS_BAD>;
                    }
                    return checkSignature(verify, data, signature);
                }
                uint8_t hash[kDigestMaxSize];
                uint32_t hashLength = 0;
                Status status = verify->digest->digest->update(data);
                if (status == kStatusOk) {
                    status = verify->digest->digest->final(hash, &hashLength);
                }
                if (status != kStatusOk) {
                    return status;
                }
                return checkSignature(verify, std::span(hash, hashLength), signature);
            };
            const Status rv = run();
            // Runs after success and failure alike: one start allows one verdict, and a rejected
            // signature cannot be followed by a second attempt on the same operation.
            endVerifying(session);
            return rv;
        });
}

// Adds a part to the running MAC or digest; the signature itself is judged in C_VerifyFinal.
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return withVerifyOperation(
        hSession, pPart != nullptr,
        [&](Session* session, MacOperation* mac, VerifyOperation* verify) -> Status {
            const std::span<const uint8_t> part(pPart, ulPartLen);
            Status rv = kStatusOk;
            if (mac != nullptr) {
                rv = mac->mac->update(part, nullptr);
            } else if (verify->digest != nullptr) {
                rv = verify->digest->digest->update(part);
            } else {
                rv = kCkr<CKR_FUNCTION_FAILED>;  // the raw-hash mechanisms take one part
            }
            // A successful update keeps the operation for more parts, while a failed one ends it,
            // so a later C_VerifyFinal reports CKR_OPERATION_NOT_INITIALIZED.
            if (rv != kStatusOk) {
                endVerifying(session);
            }
            return rv;
        });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return withVerifyOperation(
        hSession, pSignature != nullptr,
        [&](Session* session, MacOperation* mac, VerifyOperation* verify) -> Status {
            const auto run = [&]() -> Status {
                if (mac != nullptr) {
                    // The data has all gone in through C_VerifyUpdate, so the MAC just has to be
                    // finished and compared.
                    return checkMac(mac, pSignature, ulSignatureLen);
                }
                // The same length rule as in C_Verify, so a signature of the wrong size gets the
                // same code in one call or in parts.
                if (verify->expectedSignatureLength != 0 &&
                    verify->expectedSignatureLength != ulSignatureLen) {
                    return kCkr<CKR_SIGNATURE_LEN_RANGE>;
                }
                uint8_t hash[kMaxHash] = {};
                uint32_t hashLength = sizeof hash;
                if (verify->digest != nullptr) {
                    // hashLength goes in as the size of the buffer and comes back as the digest's
                    // length, which sets the span passed on below.
                    const Status status = verify->digest->digest->final(hash, &hashLength);
                    if (status != kStatusOk) {
                        return status;
                    }
                }
                return checkSignature(verify, std::span(hash, hashLength),
                                      std::span(pSignature, ulSignatureLen));
            };
            const Status rv = run();
            // As in C_Verify, the operation ends whatever the verdict, including a wrong signature
            // length.
            endVerifying(session);
            return rv;
        });
}

}  // extern "C"
