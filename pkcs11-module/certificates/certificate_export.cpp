// KamvoPKCS11_VerifyCertificate: the certificate objects of a session
// checked as a chain up to trusted ones, against revocation lists.

#include <ctime>
#include <memory>
#include <vector>

#include "pkcs11-module/certificates/certificate_chain.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/objects/entry_guard.h"
#include "pkcs11-module/objects/module_state.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/sessions/sessions.h"

using namespace kamvo;

namespace {

// Reported in place of a position when the failure cannot be tied to one entry, such as an
// undecodable revocation list.
constexpr CK_ULONG kNoIndex = 0xFFFFFFFF;

// The DER of a certificate object: its CKA_VALUE.
Status certificateValue(Session* session, Slot* slot, CK_OBJECT_HANDLE handle,
                        std::vector<uint8_t>* der, bool* notCertificate) {
    // An unknown handle and an object of another class return the same code; only the second sets
    // notCertificate. The flag is not cleared here, so the caller must pass it as false.
    Object* object = session->findObject(slot, handle);
    if (object == nullptr) {
        return kCkr<CKR_OBJECT_HANDLE_INVALID>;
    }
    CK_ULONG cls = 0;
    if (object->readUlong(kIndexClass, &cls) != kStatusOk || cls != CKO_CERTIFICATE) {
        *notCertificate = true;
        return kCkr<CKR_OBJECT_HANDLE_INVALID>;
    }
    CK_ULONG length = 0;
    // The first call, without a buffer, gets only the length; the second fills the vector once it
    // has that size. The caller reuses one vector for all objects, and each load overwrites it.
    const Status status = object->getAttribute(kIndexValue, nullptr, &length);
    if (status != kStatusOk) {
        return status;
    }
    der->resize(length);
    return object->getAttribute(kIndexValue, der->data(), &length);
}

}  // namespace

extern "C" {

// Loads and decodes the chain, then the trusted certificates, then the lists, and stops at the
// first failure, so a bad chain entry is reported before a bad anchor. Returns made before the
// loading starts leave failedIndex untouched.
CK_RV KamvoPKCS11_VerifyCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* chain,
                                    CK_ULONG chainCount, CK_OBJECT_HANDLE* trusted,
                                    CK_ULONG trustedCount, CK_BYTE_PTR* revocationLists,
                                    CK_ULONG* revocationListLengths, CK_ULONG revocationListCount,
                                    CK_ULONG* failedIndex) {
    return guardEntry([&]() -> CK_RV {
        if (checkModuleInitialized() != kStatusOk) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        // At least one chain certificate and one trusted certificate are required; revocation
        // lists are optional, but a count above 0 needs both arrays.
        if (chain == nullptr || chainCount == 0 || trusted == nullptr || trustedCount == 0 ||
            (revocationListCount != 0 &&
             (revocationLists == nullptr || revocationListLengths == nullptr))) {
            return CKR_ARGUMENTS_BAD;
        }
        CK_SLOT_ID slotId = 0;
        if (!sessions().slotIdOf(session, &slotId)) {
            return CKR_SESSION_HANDLE_INVALID;
        }
        if (!slots().contains(slotId)) {
            return CKR_SLOT_ID_INVALID;
        }
        CK_ULONG index = kNoIndex;
        // Holds index by reference and reads it when called, so index must be brought up to date
        // before each report. Success writes 0, whatever index holds.
        const auto report = [&](CK_RV rv) {
            if (failedIndex != nullptr) {
                *failedIndex = rv == CKR_OK ? 0 : index;
            }
            return rv;
        };
        SessionGuard guard(session);
        if (guard.status() != kStatusOk) {
            return toCkr(guard.status());
        }
        std::vector<std::shared_ptr<DecodedCertificate>> chainCertificates;
        std::vector<std::shared_ptr<DecodedCertificate>> anchors;
        std::vector<std::shared_ptr<DecodedRevocationList>> lists;
        std::vector<uint8_t> der;
        for (CK_ULONG i = 0; i < chainCount; ++i) {
            bool notCertificate = false;
            // Set before loading, so a bad handle, a wrong class and undecodable DER all name this
            // place in the chain.
            index = i;
            const Status status =
                certificateValue(guard.session(), guard.slot(), chain[i], &der, &notCertificate);
            if (status != kStatusOk) {
                return report(toCkr(status));
            }
            auto decoded = decodeCertificate(der.data(), der.size());
            if (!decoded) {
                return report(toCkr(kChainCertificateUndecodable));
            }
            chainCertificates.push_back(std::move(decoded));
        }
        for (CK_ULONG i = 0; i < trustedCount; ++i) {
            bool notCertificate = false;
            const Status status =
                certificateValue(guard.session(), guard.slot(), trusted[i], &der, &notCertificate);
            // Only an object of the wrong class reports its place among the trusted certificates.
            // An unknown handle or undecodable DER gives kNoIndex, since a number there could be
            // read as a place in the chain.
            index = notCertificate ? i : kNoIndex;
            if (status != kStatusOk) {
                return report(toCkr(status));
            }
            auto decoded = decodeCertificate(der.data(), der.size());
            if (!decoded) {
                return report(toCkr(kChainCertificateUndecodable));
            }
            anchors.push_back(std::move(decoded));
        }
        index = kNoIndex;
        for (CK_ULONG i = 0; i < revocationListCount; ++i) {
            // A null or zero-length entry is passed over, not refused, so a caller may leave
            // places in the arrays empty.
            if (revocationLists[i] == nullptr || revocationListLengths[i] == 0) {
                continue;
            }
            auto decoded = decodeRevocationList(revocationLists[i], revocationListLengths[i]);
            if (!decoded) {
                return report(toCkr(kChainRevocationListUndecodable));
            }
            lists.push_back(std::move(decoded));
        }
        const ChainResult result = verifyChain(chainCertificates, anchors, lists,
                                               static_cast<int64_t>(std::time(nullptr)));
        // From here the index is the one found by the walk, a place in the chain list.
        index = result.failedIndex;
        // The session is left before either result is returned. A chain failure takes precedence
        // over an error from leaving, which is returned only if the chain itself was good.
        const CK_RV left = toCkr(guard.leave());
        if (result.status != kStatusOk) {
            return report(toCkr(result.status));
        }
        return report(left);
    });
}

}  // extern "C"
