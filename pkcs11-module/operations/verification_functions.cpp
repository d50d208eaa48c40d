// Verification in software: GOST R 34.10, ECDSA and RSA signatures by the
// crypto core's public-key service, MACs and HMACs by its MAC service. No
// card traffic except the parameter set of a card's own public key.

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pkcs11-module/card/card_objects.h"
#include "pkcs11-module/card/module_status.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/mac_service.h"
#include "pkcs11-module/core/pkey_service.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/mechanisms/mechanism_handling.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/operation_contexts.h"
#include "pkcs11-module/sessions/session_entry.h"

using namespace kamvo;

namespace {

constexpr CK_MECHANISM_TYPE kEffectiveRsa = CKM_RSA_PKCS;
constexpr CK_MECHANISM_TYPE kEffectiveEcdsa = CKM_ECDSA;
constexpr uint32_t kMaxHash = 512;
constexpr uint32_t kMaxSignature = 512;
constexpr CK_ULONG kMaxParameter = 128;
constexpr uint32_t kEcdsaKeyLength = 144;
constexpr oid::Der kDefaultParamSet{oid::kGost3410_2001CryptoProBParamSet};

struct VerifyMechanism {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_TYPE effective;
    CK_MECHANISM_TYPE hash;  // 0: the data is the hash
    enum class Parameter { Absent, StartValue, Ignored } parameter;
    uint32_t signatureLength;  // 0: left to the core
};

using P = VerifyMechanism::Parameter;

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

void endVerifying(Session* session) {
    session->operations.end(Direction::Verify);
}

// The parameter set of a GOST or ECDSA key: the card's for its own keys,
// else the object's one parameter attribute (1.2.643.2.2.35.2 when none).
CK_RV keyParameterSet(Slot* slot, Object* object, CK_OBJECT_HANDLE hKey,
                      std::vector<uint8_t>* parameter) {
    if (object->flag(kIndexToken, false) && (hKey & ~kCardNumberMask) == kPublicKeyRange) {
        if (slot->token == nullptr) {
            return CKR_TOKEN_NOT_PRESENT;
        }
        KeyInfo info{};
        const Status status = cardGetKeyInfo(&slot->token->channel,
                                             static_cast<uint32_t>(hKey & kCardNumberMask), &info);
        if (status != kStatusOk) {
            return toCkr(status);
        }
        const uint8_t* oid = nullptr;
        CK_ULONG oidLength = 0;
        bool is512 = false;
        if (cardKeyAlgorithmToParamSet(info.algorithm, &oid, &oidLength, &is512) != CKR_OK) {
            return CKR_KEY_TYPE_INCONSISTENT;
        }
        parameter->assign(oid, oid + oidLength);
        return CKR_OK;
    }
    const AttributeValue* chosen = nullptr;
    for (const uint32_t index : {kIndexGost512Params, kIndexGostR3410Params, kIndexEcParams}) {
        if (const AttributeValue* value = object->attribute(index)) {
            if (chosen != nullptr) {
                return CKR_KEY_TYPE_INCONSISTENT;
            }
            chosen = value;
        }
    }
    if (chosen == nullptr) {
        parameter->assign(kDefaultParamSet.begin(), kDefaultParamSet.end());
        return object->set(kIndexEcParams, kDefaultParamSet.data(), kDefaultParamSet.size());
    }
    if (chosen->bytes.size() > kMaxParameter) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    *parameter = chosen->bytes;
    return CKR_OK;
}

// CKA_VALUE into the core's form: X ‖ Y little-endian become big-endian
// numbers; ECDSA coordinates right-aligned in two 72-byte halves.
CK_RV loadKey(VerifyOperation* operation, const std::vector<uint8_t>& value) {
    const auto n = static_cast<uint32_t>(value.size());
    const uint32_t h = n / 2;
    switch (operation->mechanism) {
        case kEffectiveRsa:
            std::memcpy(operation->key, value.data(), n);
            operation->keyLength = n;
            return CKR_OK;
        case kEffectiveEcdsa:
            // An odd or longer value would not fit the two halves.
            if (n % 2 != 0 || n > kEcdsaKeyLength) {
                return CKR_KEY_SIZE_RANGE;
            }
            std::memset(operation->key, 0, kEcdsaKeyLength);
            std::reverse_copy(value.begin(), value.begin() + h, operation->key + 72 - h);
            std::reverse_copy(value.begin() + h, value.end(), operation->key + 144 - h);
            operation->keyLength = kEcdsaKeyLength;
            operation->expectedSignatureLength = n;
            return CKR_OK;
        default:
            std::reverse_copy(value.begin(), value.begin() + h, operation->key);
            std::reverse_copy(value.begin() + h, value.begin() + 2 * h, operation->key + h);
            operation->keyLength = n;
            return CKR_OK;
    }
}

CK_RV initPublicKey(Session* session, Slot* slot, const CK_MECHANISM& mechanism,
                    CK_OBJECT_HANDLE hKey) {
    Object* object = session->findObject(slot, hKey);
    if (object == nullptr) {
        return kUnknownObject;
    }
    if ((hKey & ~kCardNumberMask) == kPrivateKeyRange) {
        return CKR_KEY_HANDLE_INVALID;
    }
    CK_ULONG objectClass = 0;
    if (object->readUlong(kIndexClass, &objectClass) != CKR_OK || objectClass != CKO_PUBLIC_KEY ||
        !object->flag(kIndexVerify, true)) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    const VerifyMechanism* entry = verifyMechanism(mechanism.mechanism);
    if (entry == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    std::vector<uint8_t> parameter;
    if (entry->effective != kEffectiveRsa) {
        const CK_RV rv = keyParameterSet(slot, object, hKey, &parameter);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    CK_ULONG keyType = 0;
    if (object->readUlong(kIndexKeyType, &keyType) != CKR_OK) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    if (!mechanismMatchesKeyType(mechanism.mechanism, keyType)) {
        return CKR_MECHANISM_INVALID;
    }
    auto operation = std::make_unique<VerifyOperation>();
    operation->publicKey = pkeyCreate();
    if (operation->publicKey == nullptr) {
        return CKR_HOST_MEMORY;
    }
    const AttributeValue* value = object->attribute(kIndexValue);
    if (value == nullptr) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    if (value->bytes.size() > kVerifyKeyCapacity) {
        return toCkr(kStatusMissing);
    }
    operation->keyNumber = static_cast<uint32_t>(hKey & kCardNumberMask);
    operation->mechanism = entry->effective;
    operation->expectedSignatureLength = entry->signatureLength;
    if (mechanism.pParameter != nullptr && entry->parameter == P::Absent) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    CK_RV rv = loadKey(operation.get(), value->bytes);
    if (rv != CKR_OK) {
        return rv;
    }
    if (entry->hash != 0) {
        operation->digest = digestOperationNew();
        const bool startValue = entry->parameter == P::StartValue;
        rv = digestOperationInit(operation->digest.get(), entry->hash,
                                 startValue ? mechanism.pParameter : nullptr,
                                 startValue ? mechanism.ulParameterLen : 0);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    if (entry->effective == kEffectiveRsa) {
        const AttributeValue* exponent = object->attribute(kIndexPublicExponent);
        if (exponent == nullptr) {
            return CKR_ATTRIBUTE_TYPE_INVALID;
        }
        if (exponent->bytes.size() > kMaxParameter) {
            return CKR_MECHANISM_PARAM_INVALID;
        }
        parameter = exponent->bytes;
    }
    const uint32_t algorithm = mechanismToAlgorithm(mechanism.mechanism, operation->keyLength);
    if (algorithm == 0) {
        return CKR_MECHANISM_INVALID;
    }
    const uint32_t parameterSet = publicKeyParamSetId(parameter.data(), parameter.size());
    if (parameterSet == 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    const Status status = pkeySetParams(operation->publicKey, algorithm, parameterSet);
    if (status != kCoreOk) {
        return toCkr(status);
    }
    session->operations.start(Direction::Verify, std::move(operation));
    return CKR_OK;
}

// MACs are compared without an early exit, so the time taken tells nothing
// of where a forged MAC first differs.
bool sameMac(const uint8_t* a, const uint8_t* b, size_t length) {
    uint8_t difference = 0;
    for (size_t i = 0; i < length; ++i) {
        difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
    }
    return difference == 0;
}

CK_RV checkMac(MacOperation* operation, const uint8_t* signature, CK_ULONG signatureLength) {
    uint8_t mac[64];
    uint32_t length = sizeof mac;
    const Status status = macFinal(operation->mac, mac, &length);
    if (status != kCoreOk) {
        return toCkr(status);
    }
    return signatureLength == length && sameMac(mac, signature, length) ? CKR_OK
                                                                        : CKR_SIGNATURE_INVALID;
}

CK_RV checkSignature(VerifyOperation* operation, const uint8_t* hash, uint32_t hashLength,
                     const uint8_t* signature, CK_ULONG signatureLength) {
    if (signatureLength > kMaxSignature) {
        return CKR_ARGUMENTS_BAD;
    }
    const auto length = static_cast<uint32_t>(signatureLength);
    Status status = kCoreOk;
    if (operation->mechanism == kEffectiveRsa) {
        status =
            pkeyVerify(operation->publicKey, {std::span(operation->key, operation->keyLength), {}},
                       std::span(hash, hashLength), std::span(signature, length));
    } else {
        // The PKCS#11 signature is s ‖ r; the core takes r ‖ s.
        uint8_t rearranged[kMaxSignature];
        const uint32_t half = length / 2;
        std::memcpy(rearranged, signature + half, half);
        std::memcpy(rearranged + half, signature, half);
        // GOST hashes are little-endian numbers; ECDSA takes its hash as
        // given, in one part and in several alike.
        uint8_t ordered[kMaxHash];
        if (operation->mechanism == kEffectiveEcdsa) {
            std::memcpy(ordered, hash, hashLength);
        } else {
            std::reverse_copy(hash, hash + hashLength, ordered);
        }
        const uint32_t coordinate = operation->keyLength / 2;
        status = pkeyVerify(operation->publicKey,
                            {std::span(operation->key, coordinate),
                             std::span(operation->key + coordinate, coordinate)},
                            std::span(ordered, hashLength), std::span(rearranged, 2 * half));
    }
    return status == kCoreOk ? CKR_OK : toCkr(status, CKR_SIGNATURE_INVALID);
}

// The frame of C_Verify, C_VerifyUpdate and C_VerifyFinal: a missing
// argument keeps the operation; the body runs with the active operation.
template <typename Body>
CK_RV withVerifyOperation(CK_SESSION_HANDLE hSession, bool argumentsGiven, Body&& body) {
    return withSession(hSession, [&]() -> CK_RV {
        if (!argumentsGiven) {
            return CKR_ARGUMENTS_BAD;
        }
        return inSlot(hSession, [&](Session* session, Slot*) -> CK_RV {
            MacOperation* mac = session->operations.find<MacOperation>(Direction::Verify);
            VerifyOperation* verify = session->operations.find<VerifyOperation>(Direction::Verify);
            if (mac == nullptr && verify == nullptr) {
                return CKR_OPERATION_NOT_INITIALIZED;
            }
            return body(session, mac, verify);
        });
    });
}

}  // namespace

extern "C" {

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return withSession(hSession, [&]() -> CK_RV {
        if (pMechanism == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        if (mechanismSupports(pMechanism->mechanism, CKF_VERIFY) != CKR_OK) {
            return CKR_MECHANISM_INVALID;
        }
        CK_SLOT_ID slotId = 0;
        if (!sessions().slotIdOf(hSession, &slotId) || slots().find(slotId) == nullptr) {
            return CKR_SLOT_ID_INVALID;
        }
        return inSlot(hSession, [&](Session* session, Slot* slot) -> CK_RV {
            if (session->operations.active(Direction::Verify)) {
                return CKR_OPERATION_ACTIVE;
            }
            const CK_RV rv = isMacMechanism(pMechanism->mechanism)
                                 ? startMacOperation(session, slot, pMechanism->mechanism, hKey,
                                                     Direction::Verify)
                                 : initPublicKey(session, slot, *pMechanism, hKey);
            if (rv != CKR_OK) {
                endVerifying(session);
            }
            return rv;
        });
    });
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return withVerifyOperation(
        hSession, pData != nullptr && pSignature != nullptr,
        [&](Session* session, MacOperation* mac, VerifyOperation* verify) -> CK_RV {
            const auto run = [&]() -> CK_RV {
                const auto length = static_cast<uint32_t>(ulDataLen);
                if (mac != nullptr) {
                    const Status status = macUpdate(mac->mac, pData, length, nullptr);
                    return status != kCoreOk ? toCkr(status)
                                             : checkMac(mac, pSignature, ulSignatureLen);
                }
                if (verify->expectedSignatureLength != 0 &&
                    verify->expectedSignatureLength != ulSignatureLen) {
                    return CKR_SIGNATURE_LEN_RANGE;
                }
                if (verify->digest == nullptr) {
                    if (ulDataLen > kMaxHash) {
                        return CKR_ARGUMENTS_BAD;
                    }
                    return checkSignature(verify, pData, length, pSignature, ulSignatureLen);
                }
                uint8_t hash[kDigestMaxSize];
                uint32_t hashLength = 0;
                Status status = digestUpdate(verify->digest->digest, pData, length);
                if (status == kCoreOk) {
                    status = digestFinal(verify->digest->digest, hash, &hashLength);
                }
                if (status != kCoreOk) {
                    return toCkr(status);
                }
                return checkSignature(verify, hash, hashLength, pSignature, ulSignatureLen);
            };
            const CK_RV rv = run();
            endVerifying(session);
            return rv;
        });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return withVerifyOperation(
        hSession, pPart != nullptr,
        [&](Session* session, MacOperation* mac, VerifyOperation* verify) -> CK_RV {
            const auto length = static_cast<uint32_t>(ulPartLen);
            CK_RV rv = CKR_OK;
            if (mac != nullptr) {
                rv = toCkr(macUpdate(mac->mac, pPart, length, nullptr));
            } else if (verify->digest != nullptr) {
                rv = toCkr(digestUpdate(verify->digest->digest, pPart, length));
            } else {
                rv = CKR_FUNCTION_FAILED;  // the raw-hash mechanisms take one part
            }
            if (rv != CKR_OK) {
                endVerifying(session);
            }
            return rv;
        });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return withVerifyOperation(
        hSession, pSignature != nullptr,
        [&](Session* session, MacOperation* mac, VerifyOperation* verify) -> CK_RV {
            const auto run = [&]() -> CK_RV {
                if (mac != nullptr) {
                    return checkMac(mac, pSignature, ulSignatureLen);
                }
                if (verify->expectedSignatureLength != 0 &&
                    verify->expectedSignatureLength != ulSignatureLen) {
                    return CKR_SIGNATURE_LEN_RANGE;
                }
                uint8_t hash[kMaxHash] = {};
                uint32_t hashLength = sizeof hash;
                if (verify->digest != nullptr) {
                    const Status status = digestFinal(verify->digest->digest, hash, &hashLength);
                    if (status != kCoreOk) {
                        return toCkr(status);
                    }
                }
                return checkSignature(verify, hash, hashLength, pSignature, ulSignatureLen);
            };
            const CK_RV rv = run();
            endVerifying(session);
            return rv;
        });
}

}  // extern "C"
