/*
 * Drives a device that confirms signed attributes after a PIN check and holds no keys, so the key
 * and certificate operations of the store interface throw FunctionNotImplemented. The constructor
 * recognises the device by its ATR, reads its state from one ATR byte and refuses, activates or
 * goes on accordingly. Setting the PIN, changing it and confirming each open a ZembraPinSession,
 * which connects, begins a transaction and trades the PIN for a handle; its destructor gives the
 * handle back and ends the transaction. The PIN is cached only after the device has accepted it,
 * and confirm and changePin take it from there.
 */
#include "signer/tokens/zembra.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/code_pages.h"
#include "common/random.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "pki/der.h"
#include "signer/records/provider_errors.h"
#include "signer/records/secret_bytes.h"
#include "signer/tokens/apdu_tlv.h"
#include "signer/tokens/card_connection.h"
#include "signer/tokens/zembra_secrets.h"

namespace {

constexpr std::array<uint8_t, 16> kAtrPattern = {0x3B, 0x9B, 0x96, 0x01, 0x80, 0x31, 0x01, 0x61,
                                                 0x00, 0x73, 0x00, 0x21, 0x50, 0x81, 0x00, 0x00};
// Byte 8 and the last two vary with the device; byte 12 carries a
// two-bit revision.
constexpr std::array<uint8_t, 16> kAtrMask = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0x00, 0xFF, 0xFF, 0xFF, 0xFC, 0xFF, 0x00, 0x00};

// The mask ignores this byte, so a device is recognised in any state and the constructor can then
// tell the states apart.
constexpr size_t kStateByte = 14;
constexpr uint8_t kNotInitialised = 0x03;
constexpr uint8_t kPinBlocked = 0x04;
constexpr uint8_t kNotActivated = 0x06;

constexpr uint8_t kSerialTag = 0x95;
constexpr uint8_t kPinChangeTag = 0x96;
constexpr uint8_t kPinTriesTag = 0x97;
constexpr size_t kSerialSize = 4;
// Stands for a count the device did not report, not for sixteen real attempts.
constexpr int kUnknownTries = 16;
// The largest number that fits the eight digits of the printed serial.
constexpr uint32_t kLargestSerial = 99999999;
constexpr size_t kSerialDigits = 8;
constexpr size_t kActivationRandomSize = 400;
constexpr int16_t kHandleSize = 4;
constexpr int16_t kCodeSize = 0x80;
constexpr int kZembraVersion = 6;

// The PIN travels as UTF-8, so a character outside ASCII takes more than one byte. Callers put the
// result into SecretBytes at once.
Bytes pinBytes(const std::u16string& pin) {
    return utils::stringToBytes(utils::utf16ToUtf8(pin));
}

Bytes tlvs(uint8_t firstTag, Bytes first, uint8_t secondTag, Bytes second) {
    Bytes data = apdu::Tlv(firstTag, std::move(first)).encode();
    const Bytes next = apdu::Tlv(secondTag, std::move(second)).encode();
    data.insert(data.end(), next.begin(), next.end());
    return data;
}

void activate(CardConnection& connection) {
    ZembraSecrets secrets = ZembraSecrets::fromSettings();
    const SecretBytes data(tlvs(0x01, utils::stringToBytes(secrets.activationCode), 0x02,
                                qs::getRandom(kActivationRandomSize)));
    // The code is already in the command data, so this copy is wiped before the exchange and is
    // gone even when the command throws.
    utils::wipe(secrets.activationCode);
    connection.executeCommand(apdu::Command(0x00, 0xF0, 0x01, 0x00, data.bytes()));
}

}  // namespace

Zembra::Zembra(const std::string& readerName) : readerName_(readerName) {
    TraceScope trace("Zembra::Zembra");
    const ConnectedCard card(readerName);
    const Bytes atr = card->getATR();
    if (!isZembraAtr(atr)) {
        throw DeviceNotFound();
    }
    // The match above guarantees 16 bytes, so index 14 is in range. The match must stay first: on
    // another card this byte would mean something else.
    switch (atr[kStateByte]) {
        case kNotInitialised:
            throw DeviceNotInitialized();
        case kPinBlocked:
            throw PinBlocked();
        case kNotActivated:
            activate(*card);
            // Successful activation also ends in an exception: the state in hand was read before
            // it, so the caller has to connect again and construct a new object.
            throw NeedReconnectZembra();
        default:
            break;
    }
    // Makes a connection of its own to the same reader while the one above is still held.
    setId(serialNumberText());
    const Bytes info = deviceInfo(*card);
    const Bytes pinChange = findSimpleTlv(kPinChangeTag, info, 0);
    // An absent tag or a zero first byte means that no change is due. When one is due, the device
    // counts as having no PIN, and isPinSet then answers true without one in the cache.
    const bool toBeChanged = !pinChange.empty() && pinChange.front() != 0;
    setHasPin(!toBeChanged);
    setPinToBeChanged(toBeChanged);
    setDeviceInfo(
        {std::string(cryptotype::kZembra), std::string(chiptype::kZembra), kZembraVersion});
}

Zembra::~Zembra() = default;

bool Zembra::isZembraAtr(const Bytes& atr) {
    if (atr.size() != kAtrPattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < atr.size(); ++i) {
        // Only the device's byte is masked, so the pattern must hold 0 in each ignored bit. At
        // byte 12 the mask FC lets 50 to 53 pass as 50, while 54 stays 54 and is refused.
        if ((atr[i] & kAtrMask[i]) != kAtrPattern[i]) {
            return false;
        }
    }
    return true;
}

Bytes Zembra::deviceInfo(CardConnection& connection) {
    return connection.executeCommand(apdu::Command(0x00, 0xF5, 0x00, 0x00)).data();
}

int Zembra::pinTriesLeft(CardConnection& connection) {
    const Bytes tries = findSimpleTlv(kPinTriesTag, deviceInfo(connection), 0);
    return tries.empty() ? kUnknownTries : tries.front();
}

// Reads up to four bytes, lowest first, and prints the number in pairs: 4E 61 BC 00 is 00BC614E
// hex, or 12345678, and gives "12-34-56-78". A number above 99999999 gives eight dashes without
// any digits.
std::string Zembra::serialText(const Bytes& serial) {
    uint32_t number = 0;
    for (size_t i = 0; i < kSerialSize && i < serial.size(); ++i) {
        number |= static_cast<uint32_t>(serial[i]) << (8 * i);
    }
    if (number > kLargestSerial) {
        return std::string(kSerialDigits, '-');
    }
    const std::string digits = utils::padLeft(std::to_string(number), kSerialDigits);
    return digits.substr(0, 2) + "-" + digits.substr(2, 2) + "-" + digits.substr(4, 2) + "-" +
           digits.substr(6, 2);
}

// With keepOrder the bytes stay lowest first, as serialText needs them; otherwise they are
// reversed to highest first. Bytes beyond the fourth are dropped, and a shorter serial is refused
// before the copy could run past its end.
Bytes Zembra::serialNumberBytes(bool keepOrder) {
    const ConnectedCard card(readerName_);
    const Bytes serial = findSimpleTlv(kSerialTag, deviceInfo(*card), 0);
    if (serial.size() < kSerialSize) {
        throw UnknownDevice();
    }
    Bytes first(serial.begin(), serial.begin() + kSerialSize);
    if (!keepOrder) {
        std::reverse(first.begin(), first.end());
    }
    return first;
}

std::string Zembra::serialNumberText() {
    return serialText(serialNumberBytes(true));
}

Bytes Zembra::confirm(const pkcs9::Attributes& signedAttributes) {
    TraceScope trace("Zembra::confirm");
    // The session must live until the code has been read, because the command carries its handle
    // and the destructor gives that handle back.
    const ZembraPinSession session(readerName_, getPin());
    const Bytes handle(session.handle().begin(), session.handle().end());
    const Bytes data = tlvs(0x82, handle, 0x01, signedAttributes.encode());
    Bytes code = session.connection()
                     .executeCommand(apdu::Command(0x00, 0x2A, 0x9E, 0x80, data, kCodeSize))
                     .data();
    // An empty answer counts as a failure even though the command itself did not throw, so the
    // caller never receives an empty code.
    if (code.empty()) {
        throw DeviceError(0);
    }
    return code;
}

std::string Zembra::cryptoType() {
    return typeId();
}

int32_t Zembra::keyStoreType() {
    return keystore_kind::kZembra;
}

bool Zembra::isPinSet() {
    return !hasPin() || pinAtHand();
}

void Zembra::setPin(const std::u16string& pin) {
    TraceScope trace("Zembra::setPin");
    // The old PIN is dropped before the new one is tried. If the session throws, none stays
    // cached; if it opens, the PIN is right and is kept, and the session closes at the end of the
    // call.
    forgetPin();
    const ZembraPinSession session(readerName_, pin);
    cachePin(pin);
}

void Zembra::changePin(const std::u16string& newPin) {
    TraceScope trace("Zembra::changePin");
    // Proves the current PIN first; the change command then carries the old and the new one. The
    // cache is updated last, so a failed change leaves the old PIN in it.
    const ZembraPinSession session(readerName_, getPin());
    const SecretBytes current(pinBytes(getPin()));
    const SecretBytes next(pinBytes(newPin));
    const SecretBytes data(tlvs(0x01, current.bytes(), 0x02, next.bytes()));
    session.connection().executeCommand(apdu::Command(0x00, 0x24, 0x01, 0x01, data.bytes()));
    cachePin(newPin);
}

std::u16string Zembra::defaultPin() {
    ZembraSecrets secrets = ZembraSecrets::fromSettings();
    std::u16string pin = utils::utf8ToUtf16(secrets.defaultPin);
    utils::wipe(secrets.defaultPin);
    return pin;
}

// Operations of stores with keys: the device has none.

void Zembra::setKeyPassword(const Key&, const std::u16string&) {
    throw FunctionNotImplemented();
}

KeyStore::Key Zembra::createNewKey(const std::string&, uint16_t, const Algorithm&,
                                   const std::string&, const std::string&, const std::u16string&) {
    throw FunctionNotImplemented();
}

void Zembra::setKeyExternalId(const Key&, uint64_t) {
    throw FunctionNotImplemented();
}

void Zembra::changeKeyAlias(const Key&, const std::string&) {
    throw FunctionNotImplemented();
}

void Zembra::changeKeyPass(const Key&, const std::u16string&) {
    throw FunctionNotImplemented();
}

void Zembra::deleteKey(const Key&) {
    throw FunctionNotImplemented();
}

std::shared_ptr<DigestEngine> Zembra::digestEngine() {
    throw FunctionNotImplemented();
}

Bytes Zembra::importUserCertificate(const Key&, const Bytes&) {
    throw FunctionNotImplemented();
}

void Zembra::deleteUserCertificate(const Key&) {
    throw FunctionNotImplemented();
}

Bytes Zembra::importCertificate(const Bytes&, int32_t) {
    throw FunctionNotImplemented();
}

void Zembra::deleteCertificate(const Bytes&, int32_t) {
    throw FunctionNotImplemented();
}

std::vector<SignedData> Zembra::cmsSign(const Key&, const std::vector<pkcs9::Attributes>&, bool) {
    throw FunctionNotImplemented();
}

std::vector<SignedData> Zembra::signByCert(const X509&, const std::vector<pkcs9::Attributes>&,
                                           bool) {
    throw FunctionNotImplemented();
}

KeyStore::Key Zembra::findKeyByCertificate(const Bytes&, bool) {
    throw FunctionNotImplemented();
}

X509 Zembra::findCertificateByKey(const Key&) {
    throw FunctionNotImplemented();
}

bool Zembra::verifySign(const Bytes&, const Bytes&, const Bytes&, const Algorithm&,
                        const std::string&, bool) {
    throw FunctionNotImplemented();
}

PublicKey Zembra::getPublicKey(const Key&) {
    throw FunctionNotImplemented();
}

std::vector<X509> Zembra::certificateList(int32_t) {
    throw FunctionNotImplemented();
}

void Zembra::updateKeysInfo() {
    throw FunctionNotImplemented();
}

std::vector<Bytes> Zembra::sign(const Key&, const std::vector<Bytes>&, bool) {
    throw FunctionNotImplemented();
}

ZembraPinSession::ZembraPinSession(const std::string& readerName, const std::u16string& pin)
    : card_(readerName) {
    const SecretBytes bytes(pinBytes(pin));
    try {
        // A destructor does not run for an object whose constructor throws, so the outer handler
        // has to end the transaction itself.
        card_->beginTransaction();
        try {
            const Bytes answer = card_
                                     ->executeCommand(apdu::Command(0x00, 0x20, 0x01, 0x01,
                                                                    bytes.bytes(), kHandleSize))
                                     .data();
            // The handle has a fixed size, and an answer of another length is refused before the
            // copy below could overrun or leave part of it unset.
            if (answer.size() != handle_.size()) {
                throw DeviceError(0);
            }
            std::copy(answer.begin(), answer.end(), handle_.begin());
        } catch (const KeyBlocked&) {
            // Asks for the remaining tries on the same connection, with the transaction still
            // open, so the count belongs to this attempt. Without a reported count it passes 16.
            InvalidPassword::raise(Zembra::pinTriesLeft(*card_));
        }
    } catch (...) {
        // The card disconnects after this, as the session's member goes.
        card_->endTransaction();
        throw;
    }
}

ZembraPinSession::~ZembraPinSession() {
    release();
}

void ZembraPinSession::release() noexcept {
    // Copied out first, because the member is zeroed before the command that still needs its
    // value.
    const Bytes handle(handle_.begin(), handle_.end());
    handle_.fill(0);
    try {
        card_->executeCommand(apdu::Command(0x00, 0x20, 0x02, 0x01, handle), true);
    } catch (...) {
        // A device pulled out meanwhile has ended the session itself.
    }
    card_->endTransaction();
}
