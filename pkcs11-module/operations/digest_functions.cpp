// Message digests in software through the crypto core's digest service.

#include <cstring>
#include <span>

#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/mechanisms/mechanism_handling.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/operation_contexts.h"
#include "pkcs11-module/sessions/session_entry.h"

using namespace kamvo;

namespace {

// Runs one digest at a time for a session, kept in the session's operations() under
// Direction::Digest between calls. C_DigestInit checks the mechanism and starts it, C_DigestUpdate
// and C_DigestKey feed it, and C_Digest or C_DigestFinal writes the result through finishDigest. A
// length answer leaves the operation standing, while a finished digest or a failed feeding step
// ends it, so the caller must then begin again with C_DigestInit. The lambdas return a Status,
// which withSession and inSlot carry back to the entry point.
constexpr CK_ULONG kStartValueLength = 32;

// Size query and short buffer answers keep the operation.
bool answersLengthOnly(const DigestOperation* operation, CK_BYTE_PTR pDigest,
                       CK_ULONG_PTR pulDigestLen, Status* rv) {
    const CK_ULONG needed = operation->digestLength;
    // A null buffer is a pure size query: the incoming *pulDigestLen is not read, so the caller
    // may leave it at 0.
    if (pDigest == nullptr) {
        *pulDigestLen = needed;
        *rv = kStatusOk;
        return true;
    }
    // A 64-byte digest with *pulDigestLen at 63 sets it to 64 and answers CKR_BUFFER_TOO_SMALL;
    // the caller can repeat the call with the larger buffer.
    if (*pulDigestLen < needed) {
        *pulDigestLen = needed;
        *rv = kCkr<CKR_BUFFER_TOO_SMALL>;
        return true;
    }
    // False leaves *rv and the length untouched and tells finishDigest to go on to the real
    // digest.
    return false;
}

// Finish writes the digest and its length; the caller's buffer takes it
// only once it is whole.
template <typename Finish>
Status writeDigest(CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen, Finish&& finish) {
    uint8_t digest[kDigestMaxSize];
    uint32_t written = 0;
    const Status status = finish(digest, &written);
    if (status != kStatusOk) {
        return status;
    }
    // This copy has no bound of its own: it relies on answersLengthOnly having compared the
    // caller's length with digestLength beforehand. Any new caller of writeDigest must do that
    // check first.
    std::memcpy(pDigest, digest, written);
    *pulDigestLen = written;
    return kStatusOk;
}

Status finishInto(DigestOperation* operation, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return writeDigest(pDigest, pulDigestLen, [&](uint8_t* digest, uint32_t* written) {
        return operation->digest->final(digest, written);
    });
}

// What C_Digest and C_DigestFinal share: the length answers keep the
// operation, anything else ends it.
template <typename Finish>
CK_RV finishDigest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen,
                   Finish&& finish) {
    return withSession(hSession, [&]() -> Status {
        // Refused before the operation is looked up, so a null length pointer does not cost the
        // caller a running digest.
        if (pulDigestLen == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        return inSlot(hSession, [&](Session* session, Slot*) -> Status {
            DigestOperation* operation =
                session->operations().find<DigestOperation>(Direction::Digest);
            if (operation == nullptr) {
                return kCkr<CKR_OPERATION_NOT_INITIALIZED>;
            }
            Status rv = kStatusOk;
            if (answersLengthOnly(operation, pDigest, pulDigestLen, &rv)) {
                return rv;
            }
            // The operation must outlive finish, which works on it, so end comes after. It runs
            // whatever finish returned, and operation must not be used past it.
            rv = finish(operation);
            session->operations().end(Direction::Digest);
            return rv;
        });
    });
}

}  // namespace

extern "C" {

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    return withSession(hSession, [&]() -> Status {
        if (pMechanism == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        if (mechanismSupports(pMechanism->mechanism, CKF_DIGEST) != kStatusOk) {
            return kCkr<CKR_MECHANISM_INVALID>;
        }
        return inSlot(hSession, [&](Session* session, Slot*) -> Status {
            // A running digest is never replaced silently: a second init gets CKR_OPERATION_ACTIVE
            // and the first one goes on unchanged.
            if (session->operations().find<DigestOperation>(Direction::Digest) != nullptr) {
                return kCkr<CKR_OPERATION_ACTIVE>;
            }
            // A null parameter passes, as does one of 32 bytes. Other lengths pass only for
            // CKM_GOSTR3411 with a parameter set OID that gost3411_94ParamSet knows: a 9-byte OID
            // can be accepted there, but the same bytes with CKM_SHA256 are refused, and so is a
            // 31-byte start value.
            if (pMechanism->pParameter != nullptr &&
                pMechanism->ulParameterLen != kStartValueLength &&
                !(pMechanism->mechanism == CKM_GOSTR3411 &&
                  gost3411_94ParamSet(pMechanism->pParameter, pMechanism->ulParameterLen) != 0)) {
                return kCkr<CKR_MECHANISM_PARAM_INVALID>;
            }
            // The new operation belongs to this scope until start takes it, so a failed init
            // leaves the session with no operation and C_DigestInit can be called again.
            auto operation = digestOperationNew();
            const Status rv =
                digestOperationInit(operation.get(), pMechanism->mechanism, pMechanism->pParameter,
                                    pMechanism->ulParameterLen);
            if (rv != kStatusOk) {
                return rv;
            }
            session->operations().start(Direction::Digest, std::move(operation));
            return kStatusOk;
        });
    });
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return finishDigest(hSession, pDigest, pulDigestLen, [&](DigestOperation* operation) -> Status {
        // Checked inside finish and so after the length answers: a size query works with null
        // data, but a real call with null data ends the operation, even when ulDataLen is 0.
        if (pData == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        return writeDigest(pDigest, pulDigestLen, [&](uint8_t* digest, uint32_t* written) {
            return operation->digest->finish(std::span(pData, ulDataLen), digest, written);
        });
    });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return withSession(hSession, [&]() -> Status {
        return inSlot(hSession, [&](Session* session, Slot*) -> Status {
            DigestOperation* operation =
                session->operations().find<DigestOperation>(Direction::Digest);
            if (operation == nullptr) {
                return kCkr<CKR_OPERATION_NOT_INITIALIZED>;
            }
            // A null part counts as a failed update even at length 0, and like any other failure
            // here it ends the operation.
            const Status rv = pPart == nullptr
                                  ? kCkr<CKR_ARGUMENTS_BAD>
                                  : operation->digest->update(std::span(pPart, ulPartLen));
            if (rv != kStatusOk) {
                session->operations().end(Direction::Digest);
            }
            return rv;
        });
    });
}

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    return withSession(hSession, [&]() -> Status {
        return inSlot(hSession, [&](Session* session, Slot* slot) -> Status {
            DigestOperation* operation =
                session->operations().find<DigestOperation>(Direction::Digest);
            if (operation == nullptr) {
                return kCkr<CKR_OPERATION_NOT_INITIALIZED>;
            }
            // The checks sit in a lambda so that each refusal, a bad handle as much as a protected
            // key, passes through the one place below that ends the operation. An absent sensitive
            // flag reads as false and an absent extractable flag as true, so a key with neither is
            // digested.
            const auto digestKey = [&]() -> Status {
                Object* object = session->findObject(slot, hKey);
                if (object == nullptr) {
                    return kCkr<CKR_KEY_HANDLE_INVALID>;
                }
                // A key held only in the crypto core has no value attribute and is answered as an
                // invalid handle.
                const AttributeValue* value = object->attribute(kIndexValue);
                if (value == nullptr) {
                    return kCkr<CKR_KEY_HANDLE_INVALID>;
                }
                // A digest of a secret value would let it out a piece at a
                // time: keys that may not leave are not digested.
                if (object->flag(kIndexSensitive, false) ||
                    !object->flag(kIndexExtractable, true)) {
                    return kCkr<CKR_KEY_INDIGESTIBLE>;
                }
                return operation->digest->update(value->bytes);
            };
            const Status rv = digestKey();
            if (rv != kStatusOk) {
                session->operations().end(Direction::Digest);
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
