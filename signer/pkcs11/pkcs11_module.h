#pragma once

// A PKCS#11 module loaded by name, with the few calls the key-store layers
// make on it directly. One object per module name for the whole process.

#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <vector>

#include "common/dynamic_library.h"

class Pkcs11 {
public:
    // The module object of the name. With reuse an object made earlier is
    // answered; otherwise (or when there is none) the module is loaded and
    // initialised, and the new object replaces the earlier one for later
    // callers. The name is a library stem ("rtpkcs11ecp"), optionally after a
    // folder and "/" (or "\"). Pkcs11LoadError naming it when it cannot be
    // loaded or has no function list; a failing C_Initialize goes through
    // pkcs11::checkResult (an already initialised module is accepted).
    static std::shared_ptr<Pkcs11> instance(const std::string& name, bool reuse);

    Pkcs11(const Pkcs11&) = delete;
    Pkcs11& operator=(const Pkcs11&) = delete;
    // The module is not finalised: other objects of the same file may use it.
    ~Pkcs11() = default;

    // Slot ids, those with a token only when tokenPresent is set.
    std::vector<CK_SLOT_ID> slotList(bool tokenPresent) const;

    // The slot that openSession uses from now on.
    void selectSlot(CK_SLOT_ID slot) noexcept { slot_ = slot; }
    CK_SLOT_ID selectedSlot() const noexcept { return slot_; }

    // CKF_SERIAL_SESSION | CKF_RW_SESSION (6) or CKF_SERIAL_SESSION (4).
    CK_SESSION_HANDLE openSession(CK_FLAGS flags) const;
    void closeSession(CK_SESSION_HANDLE session) const;

    CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot) const;

    // The module's standard functions.
    CK_FUNCTION_LIST& functions() const noexcept { return *functions_; }
    // A vendor function the module exports by name; std::runtime_error when
    // it exports none.
    void* vendorFunction(const std::string& name) const;

    const std::string& name() const noexcept { return name_; }

private:
    explicit Pkcs11(const std::string& name);

    std::string name_;
    std::unique_ptr<DynamicLibrary> library_;
    CK_FUNCTION_LIST* functions_ = nullptr;
    CK_SLOT_ID slot_ = 0;
};
