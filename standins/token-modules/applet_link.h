#pragma once

// The module's way to the card: one PC/SC connection and transaction per
// exchange (one PKCS#11 call), and the object applet's commands on it. The
// module keeps nothing of the token: objects, attributes and the PIN state
// are the applet's.

#include <PCSC/winscard.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "standins/token-modules/module_flavour.h"

namespace vendor {

// A failure with the PKCS#11 result it gives.
class ModuleError : public std::runtime_error {
public:
    explicit ModuleError(CK_RV rv) : std::runtime_error("module error"), rv_(rv) {}
    CK_RV rv() const noexcept { return rv_; }

private:
    CK_RV rv_;
};

// The PC/SC reader names, in the daemon's order; empty when none answers.
std::vector<std::string> listReaders();

// Applet object types.
enum ObjectType : uint8_t {
    kPrivateKeyObject = 1,
    kPublicKeyObject = 2,
    kCertificateObject = 3,
    kDataObject = 4,
};

struct AppletState {
    bool sessionOpen = false;
    uint8_t pinLimit = 0;
    uint8_t pinUsed = 0;
    bool initialised = false;
    bool hasPin = false;
    // The user PIN is still the issued one.
    bool pinToBeChanged = false;
    Bytes serial;
};

struct AppletObject {
    uint8_t number;
    uint8_t type;
};

// Status words the applet answers with.
inline constexpr uint16_t kStatusOk = 0x9000;
inline constexpr uint16_t kStatusWrongPin = 0x00A0;
inline constexpr uint16_t kStatusWrongSignature = 0x00C0;

class AppletLink {
public:
    // Connects to the reader's card and begins a transaction.
    // ModuleError(CKR_TOKEN_NOT_PRESENT) when there is no card.
    AppletLink(const std::string& reader, const ModuleFlavour& flavour);
    AppletLink(const AppletLink&) = delete;
    AppletLink& operator=(const AppletLink&) = delete;
    ~AppletLink();

    // The answer data; a status word other than 9000 is ModuleError as
    // statusResult maps it, unless it is in allowed.
    Bytes send(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data,
               uint16_t* status = nullptr);

    // False when the applet is not there or its state is unusable.
    bool select();
    AppletState state();
    // The 32-byte chip data, or nothing when the card does not know it.
    std::optional<Bytes> chipData();
    void closeSession();
    // CKR_PIN_INCORRECT or CKR_PIN_LOCKED from the applet's counters.
    void verifyPin(const Bytes& pin);
    void changePin(const Bytes& oldPin, const Bytes& newPin);

    std::vector<AppletObject> objects();
    // Nothing when the object or attribute is missing (the applet reads a
    // missing attribute as empty).
    std::optional<Bytes> readAttribute(uint8_t number, const Bytes& tag);
    void writeAttribute(uint8_t number, const Bytes& tag, const Bytes& value);
    uint8_t createObject(uint8_t type);
    void deleteObject(uint8_t number);
    uint8_t generateKeyPair(uint8_t paramSetCode);
    uint8_t generateRsaKeyPair(CK_ULONG bits);
    // hash and the answer in the applet's order; an RSA key takes the
    // DigestInfo and answers the PKCS#1 v1.5 signature.
    Bytes sign(uint8_t number, const Bytes& hash);
    // The 32-byte VKO key of the private key and the peer's public key (X
    // then Y, big-endian) for the 8-byte UKM.
    Bytes agree(uint8_t number, const Bytes& ukm, const Bytes& peerPublicKey);

private:
    [[noreturn]] void pinError();

    const ModuleFlavour& flavour_;
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
    bool transaction_ = false;
};

// The PKCS#11 result of an applet status word.
CK_RV statusResult(uint16_t sw);

}  // namespace vendor
