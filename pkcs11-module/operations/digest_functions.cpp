// Message digests in software through the crypto core's digest service.

#include <cstring>

#include "pkcs11-module/card/module_status.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/mechanisms/mechanism_handling.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/operation_contexts.h"
#include "pkcs11-module/sessions/session_entry.h"

using namespace kamvo;

namespace {

constexpr CK_ULONG kStartValueLength = 32;

// Size query and short buffer answers keep the operation.
bool answersLengthOnly(const DigestOperation* operation, CK_BYTE_PTR pDigest,
                       CK_ULONG_PTR pulDigestLen, CK_RV* rv) {
    const CK_ULONG needed = operation->digestLength;
    if (pDigest == nullptr) {
        *pulDigestLen = needed;
        *rv = CKR_OK;
        return true;
    }
    if (*pulDigestLen < needed) {
        *pulDigestLen = needed;
        *rv = CKR_BUFFER_TOO_SMALL;
        return true;
    }
    return false;
}

CK_RV finishInto(DigestOperation* operation, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    uint8_t digest[kDigestMaxSize];
    uint32_t written = 0;
    const Status status = digestFinal(operation->digest, digest, &written);
    if (status != kCoreOk) {
        return toCkr(status);
    }
    std::memcpy(pDigest, digest, written);
    *pulDigestLen = written;
    return CKR_OK;
}

// What C_Digest and C_DigestFinal share: the length answers keep the
// operation, anything else ends it.
template <typename Finish>
CK_RV finishDigest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen,
                   Finish&& finish) {
    return withSession(hSession, [&]() -> CK_RV {
        if (pulDigestLen == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        return inSlot(hSession, [&](Session* session, Slot*) -> CK_RV {
            DigestOperation* operation =
                session->operations.find<DigestOperation>(Direction::Digest);
            if (operation == nullptr) {
                return CKR_OPERATION_NOT_INITIALIZED;
            }
            CK_RV rv = CKR_OK;
            if (answersLengthOnly(operation, pDigest, pulDigestLen, &rv)) {
                return rv;
            }
            rv = finish(operation);
            session->operations.end(Direction::Digest);
            return rv;
        });
    });
}

}  // namespace

extern "C" {

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    return withSession(hSession, [&]() -> CK_RV {
        if (pMechanism == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        if (mechanismSupports(pMechanism->mechanism, CKF_DIGEST) != CKR_OK) {
            return CKR_MECHANISM_INVALID;
        }
        return inSlot(hSession, [&](Session* session, Slot*) -> CK_RV {
            if (session->operations.find<DigestOperation>(Direction::Digest) != nullptr) {
                return CKR_OPERATION_ACTIVE;
            }
            if (pMechanism->pParameter != nullptr &&
                pMechanism->ulParameterLen != kStartValueLength &&
                !(pMechanism->mechanism == CKM_GOSTR3411 &&
                  gost3411_94ParamSet(pMechanism->pParameter, pMechanism->ulParameterLen) != 0)) {
                return CKR_MECHANISM_PARAM_INVALID;
            }
            auto operation = digestOperationNew();
            const CK_RV rv =
                digestOperationInit(operation.get(), pMechanism->mechanism, pMechanism->pParameter,
                                    pMechanism->ulParameterLen);
            if (rv != CKR_OK) {
                return rv;
            }
            session->operations.start(Direction::Digest, std::move(operation));
            return CKR_OK;
        });
    });
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return finishDigest(hSession, pDigest, pulDigestLen, [&](DigestOperation* operation) -> CK_RV {
        if (pData == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        const Status status =
            digestUpdate(operation->digest, pData, static_cast<uint32_t>(ulDataLen));
        return status != kCoreOk ? toCkr(status) : finishInto(operation, pDigest, pulDigestLen);
    });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return withSession(hSession, [&]() -> CK_RV {
        return inSlot(hSession, [&](Session* session, Slot*) -> CK_RV {
            DigestOperation* operation =
                session->operations.find<DigestOperation>(Direction::Digest);
            if (operation == nullptr) {
                return CKR_OPERATION_NOT_INITIALIZED;
            }
            const CK_RV rv = pPart == nullptr
                                 ? toCkr(kStatusMissing)
                                 : toCkr(digestUpdate(operation->digest, pPart,
                                                      static_cast<uint32_t>(ulPartLen)));
            if (rv != CKR_OK) {
                session->operations.end(Direction::Digest);
            }
            return rv;
        });
    });
}

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    return withSession(hSession, [&]() -> CK_RV {
        return inSlot(hSession, [&](Session* session, Slot* slot) -> CK_RV {
            DigestOperation* operation =
                session->operations.find<DigestOperation>(Direction::Digest);
            if (operation == nullptr) {
                return CKR_OPERATION_NOT_INITIALIZED;
            }
            const auto digestKey = [&]() -> CK_RV {
                Object* object = session->findObject(slot, hKey);
                if (object == nullptr) {
                    return kUnknownObject;
                }
                const AttributeValue* value = object->attribute(kIndexValue);
                if (value == nullptr) {
                    return CKR_KEY_HANDLE_INVALID;
                }
                // A digest of a secret value would let it out a piece at a
                // time: keys that may not leave are not digested.
                if (object->flag(kIndexSensitive, false) ||
                    !object->flag(kIndexExtractable, true)) {
                    return CKR_KEY_INDIGESTIBLE;
                }
                return toCkr(digestUpdate(operation->digest, value->bytes.data(),
                                          static_cast<uint32_t>(value->bytes.size())),
                             0);
            };
            const CK_RV rv = digestKey();
            if (rv != CKR_OK) {
                session->operations.end(Direction::Digest);
            }
            return rv;
        });
    });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return finishDigest(hSession, pDigest, pulDigestLen, [&](DigestOperation* operation) {
        return finishInto(operation, pDigest, pulDigestLen);
    });
}

}  // extern "C"
