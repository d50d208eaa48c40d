#include "tests/cards/zembra_card.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include "common/text_utils.h"
#include "signer/tokens/zembra_secrets.h"
#include "tests/cards/token_card_rules.h"

namespace cards {

namespace {

constexpr uint16_t kWrongPin = 0x6983;
constexpr uint16_t kNotAllowed = 0x6985;
constexpr size_t kHandleSize = 4;
constexpr size_t kActivationRandomSize = 400;
constexpr size_t kStateByte = 14;

// The TLVs of a command: one tag byte, a length of one byte or 00 hi lo.
// Nothing for data that are no chain of TLVs.
std::optional<std::map<uint8_t, Bytes>> parsedTlvs(const Bytes& data) {
    std::map<uint8_t, Bytes> found;
    size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 2) {
            return std::nullopt;
        }
        const uint8_t tag = data[at];
        size_t length = data[at + 1];
        at += 2;
        if (length == 0) {
            if (data.size() - at < 2) {
                return std::nullopt;
            }
            length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
            at += 2;
        }
        if (data.size() - at < length) {
            return std::nullopt;
        }
        found[tag] = Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                           data.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return found;
}

}  // namespace

Bytes zembraAtr(uint8_t state, uint8_t revision) {
    return {0x3B, 0x9B, 0x96, 0x01, 0x80,     0x31, 0x01,  0x61,
            0x2A, 0x73, 0x00, 0x21, revision, 0x81, state, 0x17};
}

namespace {

// The applet's eight serial bytes end with the device's four, which the
// module shows as the device number.
Bytes appletSerial(const Bytes& device) {
    Bytes serial(8 - std::min<size_t>(device.size(), 8), 0x00);
    serial.insert(serial.end(), device.begin(),
                  device.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(device.size(), 8)));
    return serial;
}

}  // namespace

ZembraCard::ZembraCard(Bytes serial)
    : JaCartaCard(appletSerial(serial)),
      deviceSerial_(std::move(serial)),
      pin_(utils::stringToBytes(kZembraFactoryPin)),
      codeKey_(GostCardKey::generate('A', true)) {
    setAtr(zembraAtr(kReady));
    JaCartaCard::setPin(pin_);
    JaCartaCard::setPinTries(kMaxTries, 0);
    on(startsWithHex("00F50000"), [this](const CommandApdu&) { return deviceInfo(); });
    on(startsWithHex("00F00100"), [this](const CommandApdu& c) { return activate(c); });
    on(startsWithHex("00200101"), [this](const CommandApdu& c) { return openSession(c); });
    on(startsWithHex("00200201"), [this](const CommandApdu& c) { return closeSession(c); });
    on(startsWithHex("00240101"), [this](const CommandApdu& c) { return changeDevicePin(c); });
    on(startsWithHex("002A9E80"), [this](const CommandApdu& c) { return computeCode(c); });
}

void ZembraCard::setState(uint8_t state) {
    Bytes atrBytes = atr();
    atrBytes[kStateByte] = state;
    setAtr(atrBytes);
}

void ZembraCard::setDevicePin(const Bytes& pin) {
    withFiles([&](CardFileSystem&) {
        pin_ = pin;
        JaCartaCard::setPin(pin);
    });
}

Bytes ZembraCard::devicePin() {
    Bytes pin;
    withFiles([&](CardFileSystem&) { pin = pin_; });
    return pin;
}

void ZembraCard::setPinChangeFlag(bool on) {
    withFiles([&](CardFileSystem&) { pinChange_ = on; });
}

void ZembraCard::setTriesTag(bool present) {
    withFiles([&](CardFileSystem&) { triesTag_ = present; });
}

void ZembraCard::setTriesLeft(uint8_t tries) {
    withFiles([&](CardFileSystem&) { triesLeft_ = tries; });
}

void ZembraCard::setSerial(const Bytes& serial) {
    withFiles([&](CardFileSystem&) { deviceSerial_ = serial; });
}

int ZembraCard::activations() {
    int count = 0;
    withFiles([&](CardFileSystem&) { count = activations_; });
    return count;
}

bool ZembraCard::devicePinSessionOpen() {
    bool open = false;
    withFiles([&](CardFileSystem&) { open = handle_.has_value(); });
    return open;
}

int ZembraCard::openedSessions() {
    int count = 0;
    withFiles([&](CardFileSystem&) { count = opened_; });
    return count;
}

int ZembraCard::closedSessions() {
    int count = 0;
    withFiles([&](CardFileSystem&) { count = closed_; });
    return count;
}

bool ZembraCard::isCodeOf(const Bytes& attributes, const Bytes& code) const {
    return codeKey_.verify(gostHash2012_512(attributes), code);
}

Bytes ZembraCard::certificate() {
    Bytes serial;
    withFiles([&](CardFileSystem&) {
        serial.assign(deviceSerial_.rbegin() + (deviceSerial_.size() - 4), deviceSerial_.rend());
    });
    return codeKey_.selfSignedCertificate(serial);
}

Bytes ZembraCard::deviceInfo() {
    // Sized first: g++ 12 under ThreadSanitizer misreads an insert into a
    // two-byte vector as a read past its end.
    Bytes info(2 + deviceSerial_.size());
    info[0] = 0x95;
    info[1] = static_cast<uint8_t>(deviceSerial_.size());
    std::copy(deviceSerial_.begin(), deviceSerial_.end(), info.begin() + 2);
    info.insert(info.end(), {0x96, 0x01, static_cast<uint8_t>(pinChange_ ? 1 : 0)});
    if (triesTag_) {
        info.insert(info.end(), {0x97, 0x01, triesLeft_});
    }
    return withStatus(info, kOk);
}

Bytes ZembraCard::activate(const CommandApdu& c) {
    ++activations_;
    const auto parsed = parsedTlvs(c.data);
    if (!parsed) {
        return statusOnly(kWrongData);
    }
    const auto& tlvs = *parsed;
    const auto code = tlvs.find(0x01);
    const auto random = tlvs.find(0x02);
    if (code == tlvs.end() || code->second != utils::stringToBytes(kZembraFactoryActivationCode) ||
        random == tlvs.end() || random->second.size() != kActivationRandomSize) {
        return statusOnly(kWrongData);
    }
    // Ready once it is powered again.
    setState(kReady);
    return statusOnly(kOk);
}

Bytes ZembraCard::openSession(const CommandApdu& c) {
    if (triesLeft_ == 0 || c.data != pin_) {
        if (triesLeft_ > 0) {
            --triesLeft_;
        }
        return statusOnly(kWrongPin);
    }
    triesLeft_ = kMaxTries;
    Bytes handle(kHandleSize);
    RAND_bytes(handle.data(), static_cast<int>(handle.size()));
    handle_ = handle;
    ++opened_;
    return withStatus(handle, kOk);
}

Bytes ZembraCard::closeSession(const CommandApdu& c) {
    if (!handle_ || c.data != *handle_) {
        return statusOnly(kNotAllowed);
    }
    handle_.reset();
    ++closed_;
    return statusOnly(kOk);
}

Bytes ZembraCard::changeDevicePin(const CommandApdu& c) {
    if (!handle_) {
        return statusOnly(kNotAllowed);
    }
    const auto parsed = parsedTlvs(c.data);
    if (!parsed) {
        return statusOnly(kWrongData);
    }
    const auto& tlvs = *parsed;
    const auto current = tlvs.find(0x01);
    const auto next = tlvs.find(0x02);
    if (current == tlvs.end() || next == tlvs.end()) {
        return statusOnly(kWrongData);
    }
    if (current->second != pin_) {
        return statusOnly(kWrongPin);
    }
    pin_ = next->second;
    JaCartaCard::setPin(pin_);
    pinChange_ = false;
    return statusOnly(kOk);
}

Bytes ZembraCard::computeCode(const CommandApdu& c) {
    const auto parsed = parsedTlvs(c.data);
    if (!parsed) {
        return statusOnly(kWrongData);
    }
    const auto& tlvs = *parsed;
    const auto handle = tlvs.find(0x82);
    const auto attributes = tlvs.find(0x01);
    if (!handle_ || handle == tlvs.end() || handle->second != *handle_) {
        return statusOnly(kNotAllowed);
    }
    if (attributes == tlvs.end()) {
        return statusOnly(kWrongData);
    }
    return withStatus(codeKey_.sign(gostHash2012_512(attributes->second)), kOk);
}

}  // namespace cards
