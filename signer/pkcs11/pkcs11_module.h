#pragma once

// A PKCS#11 module loaded by name, with one thin operation per Cryptoki call
// the signing library makes. Every result goes through pkcs11::checkResult
// unless an operation says otherwise. One object per module name for the
// whole process; holders keep their own shared pointer, so a module stays
// loaded while anyone still uses it.

#include <p11-kit/pkcs11.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/dynamic_library.h"
#include "signer/pkcs11/pkcs11_template.h"

class Pkcs11 {
public:
    // The module object of the name. With reuse an object made earlier is
    // answered; otherwise (or when there is none) the module is loaded and
    // initialised, and the new object replaces the earlier one for later
    // callers. The name is a library stem ("rtpkcs11ecp"), optionally after a
    // folder and "/" (or "\"). Pkcs11LoadError naming it when it cannot be
    // loaded; the loader's std::runtime_error ("QS-0003") when it exports no
    // C_GetFunctionList; a failing C_GetFunctionList or C_Initialize goes
    // through pkcs11::checkResult (an already initialised module is accepted).
    static std::shared_ptr<Pkcs11> instance(const std::string& name, bool reuse);

    Pkcs11(const Pkcs11&) = delete;
    Pkcs11& operator=(const Pkcs11&) = delete;
    // The module is not finalised: other objects of the same file, made by a
    // reload, may still use it.
    ~Pkcs11() = default;

    // Slot ids, those with a token only when tokenPresent is set.
    std::vector<CK_SLOT_ID> slotList(bool tokenPresent) const;
    // The first slot with a token whose serial, without blanks and control
    // characters at either end, upper-cased and padded on the left with '0'
    // to the asked length, is the asked serial; DeviceNotFound naming it.
    // Slots whose token information cannot be read are passed over.
    CK_SLOT_ID findtSlot(const std::string& serial) const;

    // The slot that openSession(flags) uses from now on.
    void selectSlot(CK_SLOT_ID slot) noexcept;
    CK_SLOT_ID selectedSlot() const noexcept;

    // CKF_SERIAL_SESSION | CKF_RW_SESSION (6) or CKF_SERIAL_SESSION (4), on
    // the selected slot.
    CK_SESSION_HANDLE openSession(CK_FLAGS flags) const;
    // Selects the slot and opens the session on it as one step, so that
    // another thread selecting its own slot cannot come in between.
    CK_SESSION_HANDLE openSession(CK_SLOT_ID slot, CK_FLAGS flags);
    void closeSession(CK_SESSION_HANDLE session) const;

    CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot) const;
    CK_SLOT_INFO slotInfo(CK_SLOT_ID slot) const;

    // PinLengthRange when the PIN's length in bytes is outside the token's
    // range, before the module sees the PIN.
    void checkPinLength(CK_SLOT_ID slot, const Bytes& pin) const;
    // The PIN length is checked against the token of the session's slot,
    // which the caller names: several sessions of one module may be on
    // different slots, whatever was selected last.
    void loginUser(CK_SESSION_HANDLE session, CK_SLOT_ID slot, const Bytes& pin) const;
    void loginAdmin(CK_SESSION_HANDLE session, CK_SLOT_ID slot, const Bytes& pin) const;
    // Never fails.
    void logout(CK_SESSION_HANDLE session) const noexcept;
    void setPin(CK_SESSION_HANDLE session, const Bytes& oldPin, const Bytes& newPin) const;

    CK_OBJECT_HANDLE createObject(CK_SESSION_HANDLE session, const pkcs11::Template& object) const;
    void deleteObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) const;
    // Every object that matches, however many there are.
    std::vector<CK_OBJECT_HANDLE> findObjects(CK_SESSION_HANDLE session,
                                              const pkcs11::Template& search) const;
    // The first object that matches, for lookups that use only one;
    // CK_INVALID_HANDLE when none does.
    CK_OBJECT_HANDLE findFirstObject(CK_SESSION_HANDLE session,
                                     const pkcs11::Template& search) const;
    Bytes getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE_TYPE type) const;
    void writeAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const Bytes& value,
                        CK_ATTRIBUTE_TYPE type) const;

    // (public key, private key). The results by which modules say they are
    // out of room are CardIsFull.
    std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> generateKeyPair(
        CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, const pkcs11::Template& privateKey,
        const pkcs11::Template& publicKey) const;

    Bytes sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
               const Bytes& data) const;
    Bytes encrypt(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key,
                  const Bytes& data) const;
    Bytes decrypt(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key,
                  const Bytes& data) const;
    CK_OBJECT_HANDLE deriveKey(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism,
                               CK_OBJECT_HANDLE baseKey, const pkcs11::Template& key) const;
    Bytes wrapKey(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, CK_OBJECT_HANDLE wrappingKey,
                  CK_OBJECT_HANDLE key) const;
    CK_OBJECT_HANDLE unwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism,
                               CK_OBJECT_HANDLE unwrappingKey, const Bytes& wrapped,
                               const pkcs11::Template& key) const;

    // The module's standard functions, for callers with calls of their own.
    CK_FUNCTION_LIST& functions() const noexcept { return *functions_; }
    CK_FUNCTION_LIST* functionList() const noexcept { return functions_; }
    // A vendor function the module exports by name; the loader's
    // missing-export error when it exports none.
    void* vendorFunction(const std::string& name) const;

    const std::string& name() const noexcept { return name_; }

private:
    void login(CK_SESSION_HANDLE session, CK_SLOT_ID slot, CK_USER_TYPE user,
               const Bytes& pin) const;

    explicit Pkcs11(const std::string& name);

    std::string name_;
    std::unique_ptr<DynamicLibrary> library_;
    CK_FUNCTION_LIST* functions_ = nullptr;
    mutable std::mutex slotMutex_;
    CK_SLOT_ID slot_ = 0;
};

namespace pkcs11 {

// A token's 16-byte serial field as findtSlot compares it with a serial of
// the given length.
std::string normalizedSerial(const CK_UTF8CHAR (&field)[16], size_t wantedLength);

}  // namespace pkcs11
