#pragma once

// Hashing inside a PKCS#11 module: a vendor token's module on one slot, and
// the Kamvo module on a session shared by the whole process.

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <memory>
#include <string>

#include "signer/keystore/digest_engine.h"

class Pkcs11;

class DigestPkcs11 : public DigestEngine {
public:
    // The module is loaded on first use and shared; no session yet.
    DigestPkcs11(const std::string& moduleName, CK_SLOT_ID slot);
    ~DigestPkcs11() override;
    DigestPkcs11(const DigestPkcs11&) = delete;
    DigestPkcs11& operator=(const DigestPkcs11&) = delete;

    // Opens a session of its own (closing the one of an earlier message).
    // Tokens do not hash GOST R 34.11-94 with the test parameter set:
    // FunctionNotImplemented.
    void init(const Algorithm& algorithm, std::string_view paramsOid) override;
    void update(const Bytes& data) override;
    Bytes doFinal(bool reverse) override;

private:
    void closeSession() noexcept;

    std::shared_ptr<Pkcs11> module_;
    CK_SLOT_ID slot_;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

// Every Kamvo engine hashes on one read-only session of slot 0, opened by the
// first engine and kept for the process; when the module reports the handle
// invalid, init opens a new one once.
class DigestKamvo : public DigestEngine {
public:
    DigestKamvo();

    void init(const Algorithm& algorithm, std::string_view paramsOid) override;
    void update(const Bytes& data) override;
    Bytes doFinal(bool reverse) override;

private:
    void openSharedSession();

    std::shared_ptr<Pkcs11> module_;
};

namespace detail {

// The C_DigestFinal of a session: length first, then the digest.
Bytes pkcs11DigestFinal(const Pkcs11& module, CK_SESSION_HANDLE session, bool reverse);
void pkcs11DigestInit(const Pkcs11& module, CK_SESSION_HANDLE session, const Algorithm& algorithm);
// FunctionNotImplemented for a 2001-family digest with the test parameter set.
void refuseTestParamSet(const Algorithm& algorithm, std::string_view paramsOid);

// The Kamvo session every Kamvo engine shares: 0 when none is open.
std::atomic<CK_SESSION_HANDLE>& sharedKamvoDigestSession() noexcept;

}  // namespace detail
