/*
 * Runs message digests through C_DigestInit, C_DigestUpdate and C_DigestFinal for two engines that
 * differ in who owns the session. DigestPkcs11 opens one per message and closes it itself, while
 * DigestKamvo works on a handle held in a process-wide atomic. PKCS#11 allows one running digest
 * per session, so on the shared handle a message has to go from init to doFinal before the next
 * one starts.
 */
#include "signer/pkcs11/digest_pkcs11.h"

#include <algorithm>
#include <atomic>

#include "common/shared_constants.h"
#include "pki/gost_params.h"
#include "signer/pkcs11/pkcs11_module.h"
#include "signer/pkcs11/pkcs11_result.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/records/provider_errors.h"

namespace {

// PKCS#11 requires the serial flag on every C_OpenSession, hence its place in both sets.
constexpr CK_FLAGS kReadWriteSession = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr CK_FLAGS kReadOnlySession = CKF_SERIAL_SESSION;
constexpr CK_SLOT_ID kKamvoSlot = 0;

}  // namespace

namespace detail {

std::atomic<CK_SESSION_HANDLE>& sharedKamvoDigestSession() noexcept {
    // Shared by every Kamvo engine of every session; replaced only when the
    // module declares it invalid.
    static std::atomic<CK_SESSION_HANDLE> session{0};
    return session;
}

void refuseTestParamSet(const Algorithm& algorithm, std::string_view paramsOid) {
    // Both conditions must hold: the same parameter set named beside a SHA algorithm passes.
    if (isGost2001Family(algorithm) && paramsOid == oid::kGost3411_94TestParamSet) {
        throw FunctionNotImplemented();
    }
}

void pkcs11DigestInit(const Pkcs11& module, CK_SESSION_HANDLE session, const Algorithm& algorithm) {
    // The mechanism carries no parameter, so the module never learns the parameter set; init must
    // therefore screen it beforehand.
    CK_MECHANISM mechanism{pkcs11::digestAlgorithm(algorithm), nullptr, 0};
    pkcs11::checkResult(module.functions().C_DigestInit(session, &mechanism));
}

Bytes pkcs11DigestFinal(const Pkcs11& module, CK_SESSION_HANDLE session, bool reverse) {
    CK_ULONG length = 0;
    // A null buffer asks for the length and leaves the digest running; the second call ends it.
    // SHA-1, for example, reports 20 first.
    pkcs11::checkResult(module.functions().C_DigestFinal(session, nullptr, &length));
    Bytes digest(length, 0);
    pkcs11::checkResult(module.functions().C_DigestFinal(session, digest.data(), &length));
    // The second call may report fewer bytes; the minimum keeps resize from ever growing the
    // result.
    digest.resize(std::min<size_t>(length, digest.size()));
    if (reverse) {
        std::reverse(digest.begin(), digest.end());
    }
    return digest;
}

}  // namespace detail

namespace {

void digestUpdate(const Pkcs11& module, CK_SESSION_HANDLE session, const Bytes& data) {
    // The C interface takes a non-const pointer although the data is only read.
    pkcs11::checkResult(module.functions().C_DigestUpdate(
        session, const_cast<CK_BYTE_PTR>(data.data()), static_cast<CK_ULONG>(data.size())));
}

}  // namespace

DigestPkcs11::DigestPkcs11(const std::string& moduleName, CK_SLOT_ID slot)
    : module_(Pkcs11::instance(moduleName, true)), slot_(slot) {
    module_->selectSlot(slot);
}

DigestPkcs11::~DigestPkcs11() {
    closeSession();
}

void DigestPkcs11::closeSession() noexcept {
    if (session_ != CK_INVALID_HANDLE) {
        try {
            module_->closeSession(session_);
        } catch (...) {
            // The token may be gone; the handle is dead either way.
        }
        // Resetting the handle makes a repeated call harmless and lets update and doFinal detect
        // the missing session.
        session_ = CK_INVALID_HANDLE;
    }
}

void DigestPkcs11::init(const Algorithm& algorithm, std::string_view paramsOid) {
    detail::refuseTestParamSet(algorithm, paramsOid);
    // An unfinished digest goes away with its session, so C_DigestInit meets a fresh one. A
    // refused parameter set has thrown before this and leaves the earlier session as it was.
    closeSession();
    // The module object is shared: another engine may select another slot,
    // so selecting and opening are one step.
    session_ = module_->openSession(slot_, kReadWriteSession);
    detail::pkcs11DigestInit(*module_, session_, algorithm);
}

void DigestPkcs11::update(const Bytes& data) {
    if (session_ == CK_INVALID_HANDLE) {
        throw DigestContextNotInitialized();
    }
    digestUpdate(*module_, session_, data);
}

Bytes DigestPkcs11::doFinal(bool reverse) {
    if (session_ == CK_INVALID_HANDLE) {
        throw DigestContextNotInitialized();
    }
    return detail::pkcs11DigestFinal(*module_, session_, reverse);
}

DigestKamvo::DigestKamvo() : module_(Pkcs11::instance(pkcs11::kamvoModulePath(), true)) {
    if (detail::sharedKamvoDigestSession().load() == 0) {
        module_->slotList(false);
        openSharedSession();
    }
}

void DigestKamvo::openSharedSession() {
    detail::sharedKamvoDigestSession().store(module_->openSession(kKamvoSlot, kReadOnlySession));
}

void DigestKamvo::init(const Algorithm& algorithm, std::string_view paramsOid) {
    detail::refuseTestParamSet(algorithm, paramsOid);
    try {
        detail::pkcs11DigestInit(*module_, detail::sharedKamvoDigestSession().load(), algorithm);
    } catch (const pkcs11::Exception& e) {
        // Only a lost session is worth a second try; other errors, and a failure of the retry
        // itself, reach the caller. update and doFinal do not reopen, since the data hashed so far
        // is lost with the session.
        if (e.rv() != CKR_SESSION_HANDLE_INVALID) {
            throw;
        }
        openSharedSession();
        detail::pkcs11DigestInit(*module_, detail::sharedKamvoDigestSession().load(), algorithm);
    }
}

void DigestKamvo::update(const Bytes& data) {
    digestUpdate(*module_, detail::sharedKamvoDigestSession().load(), data);
}

Bytes DigestKamvo::doFinal(bool reverse) {
    return detail::pkcs11DigestFinal(*module_, detail::sharedKamvoDigestSession().load(), reverse);
}
