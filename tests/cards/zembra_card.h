#pragma once

// A Zembra device on the simulated card: the device commands (class 00)
// beside the object applet of the JaCarta card, which the device's PKCS#11
// module uses to keep its data and certificate objects. One PIN serves
// both: the device checks it when a PIN session opens, the applet at the
// module's login.
//
// Device commands: GET DEVICE INFORMATION (00 F5) answers tags 95 (serial),
// 96 (PIN-change flag) and, unless switched off, 97 (PIN tries left).
// ACTIVATE (00 F0 01 00) takes the factory activation code and 400 bytes
// and makes the device ready from its next power-on. OPEN PIN SESSION
// (00 20 01 01) answers a fresh 4-byte handle for the right PIN and 6983
// for a wrong one, counting the tries; CLOSE (00 20 02 01) ends the session
// of the handle; CHANGE PIN (00 24 01 01) and COMPUTE CONFIRMATION CODE
// (00 2A 9E 80) need the open session. The code is a GOST R 34.10-2012-512
// signature (the engine's order, s then r) by the device's own key over the
// GOST R 34.11-2012-512 hash of the attribute DER. TLV lengths inside the
// commands are one byte, or 00 hi lo.

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "tests/cards/gost_card_key.h"
#include "tests/cards/jacarta_card.h"

namespace cards {

// A Zembra ATR with the state byte (14); byte 12 is the revision (50–53).
Bytes zembraAtr(uint8_t state, uint8_t revision = 0x50);

class ZembraCard : public JaCartaCard {
public:
    static constexpr uint8_t kReady = 0x05;
    static constexpr uint8_t kNotInitialised = 0x03;
    static constexpr uint8_t kPinBlocked = 0x04;
    static constexpr uint8_t kNotActivated = 0x06;
    static constexpr uint8_t kMaxTries = 10;

    // The four serial bytes of tag 95, as the device sends them.
    explicit ZembraCard(Bytes serial = {0x67, 0x45, 0x23, 0x01});

    void setState(uint8_t state);
    // UTF-8 bytes of the PIN, for the device and the applet alike.
    void setDevicePin(const Bytes& pin);
    Bytes devicePin();
    void setPinChangeFlag(bool on);
    void setTriesTag(bool present);
    void setTriesLeft(uint8_t tries);
    void setSerial(const Bytes& serial);

    int activations();
    bool devicePinSessionOpen();
    int openedSessions();
    int closedSessions();
    // The code is the device's signature of these attribute bytes.
    bool isCodeOf(const Bytes& attributes, const Bytes& code) const;
    // The device's certificate: its key, self-signed, the serial number the
    // device's four bytes reversed, empty names.
    Bytes certificate();

private:
    Bytes deviceInfo();
    Bytes activate(const CommandApdu& c);
    Bytes openSession(const CommandApdu& c);
    Bytes closeSession(const CommandApdu& c);
    Bytes changeDevicePin(const CommandApdu& c);
    Bytes computeCode(const CommandApdu& c);

    Bytes deviceSerial_;
    Bytes pin_;
    bool pinChange_ = false;
    bool triesTag_ = true;
    uint8_t triesLeft_ = kMaxTries;
    std::optional<Bytes> handle_;
    int activations_ = 0;
    int opened_ = 0;
    int closed_ = 0;
    GostCardKey codeKey_;
};

}  // namespace cards
