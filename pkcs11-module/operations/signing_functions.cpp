// Signing: card keys sign on the card (the module hashes first for the
// hashing mechanisms); MACs and HMACs are computed by the crypto core.

#include <cstring>
#include <memory>
#include <span>

#include "pkcs11-module/card/kamvo_applet.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/mac_service.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/mechanisms/mechanism_handling.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/operation_contexts.h"
#include "pkcs11-module/operations/card_signature.h"
#include "pkcs11-module/sessions/session_entry.h"

using namespace kamvo;

namespace {

// The longest data a raw-hash mechanism accepts, and also the size of the buffer that receives a
// computed hash.
constexpr uint32_t kMaxRawHash = 512;
constexpr uint32_t kMacCapacity = 64;

// A numeric range with both ends included: any mechanism value placed between the two constants
// would count as checked too.
bool isCheckedMechanism(CK_MECHANISM_TYPE type) {
    return type >= CKM_KAMVO_CHECKED_GOSTR3410_256 && type <= CKM_KAMVO_CHECKED_GOSTR3410_512_2;
}

// The checked mechanisms hash with GOST R 34.11-2012 of the key's size, in
// one part and in several alike.
CK_MECHANISM_TYPE checkedHash(CK_MECHANISM_TYPE type) {
    // Whatever isn't one of the two 256-bit types falls to the 512-bit hash, so ask
    // isCheckedMechanism first, as cardSignature does.
    return type == CKM_KAMVO_CHECKED_GOSTR3410_256 || type == CKM_KAMVO_CHECKED_GOSTR3410_256_2
               ? CKM_GOSTR3411_12_256
               : CKM_GOSTR3411_12_512;
}

// MAC and card operations share the Sign direction, so this ends either kind.
void endSigning(Session* session) {
    session->operations().end(Direction::Sign);
}

// One row per mechanism that signs with a card key. initCardSign uses it to match the mechanism to
// the key and to decide what the operation has to hold.
struct CardMechanism {
    CK_MECHANISM_TYPE type;
    bool is512;
    // What the operation remembers. The hashing mechanisms are reduced to the plain signature,
    // since their digest object already tells them apart. The checked ones keep their own type,
    // because later steps recognise them by it.
    CK_MECHANISM_TYPE effective;
    CK_MECHANISM_TYPE hash;  // 0: none at Init
    // Whether a mechanism parameter is allowed. It is passed on to the digest as its start value.
    bool takesStartValue;
};

// The checked rows have hash 0 although they do hash: their data is collected whole and
// checkedHash names the hash at the moment of signing.
constexpr CardMechanism kCardMechanisms[] = {
    {CKM_GOSTR3410, false, CKM_GOSTR3410, 0, false},
    {CKM_GOSTR3410_WITH_GOSTR3411, false, CKM_GOSTR3410, CKM_GOSTR3411, true},
    {CKM_GOSTR3410_WITH_GOSTR3411_12_256, false, CKM_GOSTR3410, CKM_GOSTR3411_12_256, false},
    {CKM_GOSTR3410_512, true, CKM_GOSTR3410_512, 0, false},
    {CKM_GOSTR3410_WITH_GOSTR3411_12_512, true, CKM_GOSTR3410_512, CKM_GOSTR3411_12_512, false},
    {CKM_KAMVO_CHECKED_GOSTR3410_256, false, CKM_KAMVO_CHECKED_GOSTR3410_256, 0, false},
    {CKM_KAMVO_CHECKED_GOSTR3410_256_2, false, CKM_KAMVO_CHECKED_GOSTR3410_256_2, 0, false},
    {CKM_KAMVO_CHECKED_GOSTR3410_512, true, CKM_KAMVO_CHECKED_GOSTR3410_512, 0, false},
    {CKM_KAMVO_CHECKED_GOSTR3410_512_2, true, CKM_KAMVO_CHECKED_GOSTR3410_512_2, 0, false},
};

// Returns null for a type without a row, which initCardSign answers with CKR_MECHANISM_INVALID.
const CardMechanism* cardMechanism(CK_MECHANISM_TYPE type) {
    for (const CardMechanism& entry : kCardMechanisms) {
        if (entry.type == type) {
            return &entry;
        }
    }
    return nullptr;
}

// The operation is built locally and handed to the session as the last step, so a refusal on the
// way leaves no half-prepared operation behind.
Status initCardSign(Session* session, Slot* slot, const CK_MECHANISM& mechanism,
                    CK_OBJECT_HANDLE hKey) {
    Token* token = slot->token();
    if (token == nullptr) {
        return kCkr<CKR_TOKEN_NOT_PRESENT>;
    }
    Object* object = session->findObject(slot, hKey);
    if (object == nullptr) {
        return kCkr<CKR_KEY_HANDLE_INVALID>;
    }
    // The handle itself says what it stands for: the bits outside kCardNumberMask must mark the
    // private key range, and the bits inside it are the key's number on the card.
    if ((hKey & ~kCardNumberMask) != kPrivateKeyRange) {
        return kCkr<CKR_KEY_HANDLE_INVALID>;
    }
    CK_ULONG objectClass = 0;
    // A key without a CKA_SIGN value counts as one that may not sign, because the default given
    // here is false.
    if (object->readUlong(kIndexClass, &objectClass) != kStatusOk ||
        objectClass != CKO_PRIVATE_KEY || !object->flag(kIndexSign, false)) {
        return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
    }
    auto operation = std::make_unique<SignOperation>();
    operation->keyNumber = static_cast<uint32_t>(hKey & kCardNumberMask);
    KeyInfo info{};
    const Status status = token->applet().keyInfo(operation->keyNumber, &info);
    if (status != kStatusOk) {
        return status;
    }
    bool is512 = false;
    // The key size is taken from the algorithm the card reports, not from the object's attributes.
    // A code without a case is refused, so a new card algorithm has to be added here before its
    // keys can sign.
    switch (info.algorithm) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 5:
            break;
        case 9:
        case 10:
        case 11:
            is512 = true;
            break;
        default:
            return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
    }
    CK_ULONG keyType = 0;
    if (object->readUlong(kIndexKeyType, &keyType) != kStatusOk) {
        return kCkr<CKR_KEY_TYPE_INCONSISTENT>;
    }
    const CardMechanism* entry = cardMechanism(mechanism.mechanism);
    // The sizes must agree as well as the types: CKM_GOSTR3410_512 with a key of algorithm 1
    // compares true with false and is refused.
    if (entry == nullptr || entry->is512 != is512 ||
        !mechanismMatchesKeyType(mechanism.mechanism, keyType)) {
        return kCkr<CKR_MECHANISM_INVALID>;
    }
    if (mechanism.pParameter != nullptr && !entry->takesStartValue) {
        return kCkr<CKR_MECHANISM_PARAM_INVALID>;
    }
    operation->mechanism = entry->effective;
    // 64 bytes for a 256-bit key and 128 for a 512-bit one. finishSigning answers length queries
    // with this value, without going to the card.
    operation->signatureLength = is512 ? 128 : 64;
    // A digest exists only for mechanisms that name a hash. Later steps take its absence to mean
    // that the data is the hash itself, or that the mechanism is a checked one.
    if (entry->hash != 0) {
        operation->digest = digestOperationNew();
        const Status rv = digestOperationInit(operation->digest.get(), entry->hash,
                                              mechanism.pParameter, mechanism.ulParameterLen);
        if (rv != kStatusOk) {
            return rv;
        }
    }
    session->operations().start(Direction::Sign, std::move(operation));
    return kStatusOk;
}

// The caller must have made sure that out has room for the MAC; finishSigning does this by
// comparing with macLength.
Status macResult(MacOperation* operation, uint8_t* out, uint32_t* length) {
    // The MAC is first written to a local buffer, so a failing final leaves the caller's output
    // and length untouched.
    uint8_t mac[kMacCapacity];
    uint32_t written = sizeof mac;
    const Status status = operation->mac->final(mac, &written);
    if (status != kStatusOk) {
        return status;
    }
    std::memcpy(out, mac, written);
    *length = written;
    return kStatusOk;
}

// The card signature over what the operation holds: its hash's final, or
// the data (the hash itself, or what a checked mechanism signs); data of
// null means none was given.
Status cardSignature(SignOperation* operation, Token* token, std::span<const uint8_t> data,
                     uint8_t* out) {
    Status status = kStatusOk;
    // The checked mechanisms hand over the whole data together with the hash to use, where the
    // branch below hands over a finished hash.
    if (isCheckedMechanism(operation->mechanism)) {
        status = signWithCardKey(token, operation->keyNumber, checkedHash(operation->mechanism),
                                 data, operation->signatureLength, out);
    } else {
        uint8_t digested[kMaxRawHash] = {};
        std::span<const uint8_t> hash(digested);
        if (operation->digest != nullptr) {
            DigestOperation* digest = operation->digest.get();
            // C_Sign gives its data here, to be hashed before the final. C_SignFinal gives none,
            // because C_SignUpdate has already fed the digest.
            if (data.data() != nullptr) {
                status = digest->digest->update(data);
            }
            uint32_t hashLength = 0;
            if (status == kStatusOk) {
                status = digest->digest->final(digested, &hashLength);
            }
            // The buffer holds 512 bytes but only the hash may be signed: for GOST R 34.11-2012
            // with 256 bits the span shrinks to 32 bytes.
            hash = hash.first(hashLength);
        } else if (data.data() != nullptr) {
            // 512 bytes still pass and 513 are refused.
            if (data.size() > kMaxRawHash) {
                return kCkr<CKR_ARGUMENTS_BAD>;
            }
            hash = data;
        }
        if (status == kStatusOk) {
            status = signHashWithCardKey(token, operation->keyNumber, hash,
                                         operation->signatureLength, out);
        }
    }
    return status == kStatusOk ? kStatusOk : status;
}

// What C_Sign and C_SignFinal share: the operation, its token and the
// length answers, which keep the operation.
template <typename Produce>
CK_RV finishSigning(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen, Produce&& produce) {
    return withSession(hSession, [&]() -> Status {
        CK_SLOT_ID slotId = 0;
        // Refuses a session without a slot, and one whose slot is gone, before the arguments are
        // looked at.
        if (!sessions().slotIdOf(hSession, &slotId) || !slots().contains(slotId)) {
            return kCkr<CKR_SLOT_ID_INVALID>;
        }
        if (pulSignatureLen == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        return inSlot(hSession, [&](Session* session, Slot* slot) -> Status {
            // Both kinds are looked up under the same direction. From here on a non-null sign
            // means a card signature, and otherwise mac is used.
            MacOperation* mac = session->operations().find<MacOperation>(Direction::Sign);
            SignOperation* sign = session->operations().find<SignOperation>(Direction::Sign);
            if (mac == nullptr && sign == nullptr) {
                return kCkr<CKR_OPERATION_NOT_INITIALIZED>;
            }
            // The token matters for card signatures alone; a MAC is computed in the core and can
            // be finished without one.
            if (sign != nullptr && slot->token() == nullptr) {
                return kCkr<CKR_TOKEN_NOT_PRESENT>;
            }
            const CK_ULONG needed = sign != nullptr ? sign->signatureLength : mac->macLength;
            // A length query leaves the operation active, so the caller can allocate a buffer and
            // call again. In C_Sign it is answered before the data is looked at, so the data may
            // be null in such a call.
            if (pSignature == nullptr) {
                *pulSignatureLen = needed;
                return kStatusOk;
            }
            // With 63 bytes for a 64-byte signature, the caller learns the length and can repeat
            // the call, as the operation is kept.
            if (*pulSignatureLen < needed) {
                *pulSignatureLen = needed;
                return kCkr<CKR_BUFFER_TOO_SMALL>;
            }
            const Status rv = produce(session, slot->token(), mac, sign);
            // Once produce has run the operation is over, whether it succeeded or not; even null
            // data in C_Sign uses it up. The mac and sign pointers must not be used after this
            // line.
            endSigning(session);
            return rv;
        });
    });
}

}  // namespace

extern "C" {

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return withSession(hSession, [&]() -> Status {
        if (pMechanism == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        if (mechanismSupports(pMechanism->mechanism, CKF_SIGN) != kStatusOk) {
            return kCkr<CKR_MECHANISM_INVALID>;
        }
        CK_SLOT_ID slotId = 0;
        if (!sessions().slotIdOf(hSession, &slotId) || !slots().contains(slotId)) {
            return kCkr<CKR_SLOT_ID_INVALID>;
        }
        return inSlot(hSession, [&](Session* session, Slot* slot) -> Status {
            // An operation already under way is refused and left as it is. This must come before
            // the start below, whose failure path ends the Sign operation.
            if (session->operations().active(Direction::Sign)) {
                return kCkr<CKR_OPERATION_ACTIVE>;
            }
            // Whatever isn't a MAC mechanism goes to initCardSign, where the table refuses types
            // it doesn't list.
            const Status rv =
                isMacMechanism(pMechanism->mechanism)
                    ? startMacOperation(session, slot, pMechanism->mechanism, hKey, Direction::Sign)
                    : initCardSign(session, slot, *pMechanism, hKey);
            if (rv != kStatusOk) {
                endSigning(session);
            }
            return rv;
        });
    });
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return finishSigning(
        hSession, pSignature, pulSignatureLen,
        [&](Session*, Token* token, MacOperation* mac, SignOperation* sign) -> Status {
            // Empty data is accepted as long as the pointer isn't null, since null means "no data
            // given" to cardSignature.
            if (pData == nullptr) {
                return kCkr<CKR_ARGUMENTS_BAD>;
            }
            if (sign != nullptr) {
                const Status rv =
                    cardSignature(sign, token, std::span(pData, ulDataLen), pSignature);
                // The length is written only on success, so after a failure the caller still finds
                // the value it passed in.
                if (rv == kStatusOk) {
                    *pulSignatureLen = sign->signatureLength;
                }
                return rv;
            }
            // The one-part MAC is an update with all the data followed by the same final that
            // C_SignFinal uses, so both ways give the same MAC.
            const Status status = mac->mac->update(std::span(pData, ulDataLen), nullptr);
            if (status != kStatusOk) {
                return status;
            }
            uint32_t written = 0;
            const Status rv = macResult(mac, pSignature, &written);
            if (rv == kStatusOk) {
                *pulSignatureLen = written;
            }
            return rv;
        });
}

// Takes one more part of the data. Parts go to the MAC, to the digest or into a buffer, so the
// card isn't needed until the signature is made. Any error ends the operation and the caller has
// to start again with C_SignInit.
CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return withSession(hSession, [&]() -> Status {
        return inSlot(hSession, [&](Session* session, Slot*) -> Status {
            // A null pointer is fine for an empty part; with a length it is an error.
            if (pPart == nullptr && ulPartLen != 0) {
                endSigning(session);
                return kCkr<CKR_ARGUMENTS_BAD>;
            }
            MacOperation* mac = session->operations().find<MacOperation>(Direction::Sign);
            SignOperation* sign = session->operations().find<SignOperation>(Direction::Sign);
            if (mac == nullptr && sign == nullptr) {
                return kCkr<CKR_OPERATION_NOT_INITIALIZED>;
            }
            Status rv = kStatusOk;
            const std::span<const uint8_t> part(pPart, ulPartLen);
            if (mac != nullptr) {
                rv = mac->mac->update(part, nullptr);
            } else if (isCheckedMechanism(sign->mechanism)) {
                // A checked mechanism signs the data as a whole, so the parts are joined in memory
                // until C_SignFinal: parts of 10 and 20 bytes leave 30 in the buffer.
                if (ulPartLen != 0) {
                    sign->data.insert(sign->data.end(), pPart, pPart + ulPartLen);
                }
            } else if (sign->digest != nullptr) {
                rv = sign->digest->digest->update(part);
            } else {
                rv = kCkr<CKR_FUNCTION_FAILED>;  // the raw-hash mechanisms take one part
            }
            if (rv != kStatusOk) {
                endSigning(session);
            }
            return rv;
        });
    });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                  CK_ULONG_PTR pulSignatureLen) {
    return finishSigning(
        hSession, pSignature, pulSignatureLen,
        [&](Session*, Token* token, MacOperation* mac, SignOperation* sign) -> Status {
            if (sign != nullptr) {
                const bool checked = isCheckedMechanism(sign->mechanism);
                // A checked mechanism gets the parts collected so far. A hashing one gets a null
                // span, so that cardSignature goes straight to the final of the digest the updates
                // have fed.
                const Status rv = cardSignature(
                    sign, token,
                    checked ? std::span<const uint8_t>(sign->data) : std::span<const uint8_t>(),
                    pSignature);
                if (rv == kStatusOk) {
                    *pulSignatureLen = sign->signatureLength;
                }
                return rv;
            }
            uint32_t written = 0;
            // The updates have already gone into the MAC, so only the final is left to do.
            const Status rv = macResult(mac, pSignature, &written);
            if (rv == kStatusOk) {
                *pulSignatureLen = written;
            }
            return rv;
        });
}

}  // extern "C"
