#include "tests/cards/jacarta_card.h"

#include <cstddef>
#include <utility>

#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "tests/cards/token_card_rules.h"

namespace cards {

namespace {

constexpr uint16_t kWrongPin = 0x00A0;
constexpr uint16_t kWrongSignature = 0x00C0;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint8_t kFirstOtherObject = 0x80;
const Bytes kAppletId = {0xA0, 0x00, 0x00, 0x04, 0x48, 0x01, 0x01, 0x01, 0x06, 0x02};
const Bytes kParamSetTag = {0x01, 0x10, 0x32, 0xC4};
const Bytes kPublicValueTag = {0x11, 0x00, 0x00, 0x00};
// The arcs the applet's parameter sets sit under: the CryptoPro sets of GOST
// R 34.10-2001 and the TC26 sets of GOST R 34.10-2012-512.
constexpr oid::Der kParamSetArc{oid::kGost3410_2001ParamSetArc};
constexpr oid::Der kLongParamSetArc{oid::kGost3410_12_512ParamSetArc};
constexpr uint8_t kLongKeyCode = 0x10;
constexpr size_t kHashSize = 32;
constexpr size_t kLongHashSize = 64;
constexpr uint8_t kRsaKeyCode = 0x20;
const Bytes kModulusTag = {0x20, 0x01, 0x00, 0x00};
const Bytes kPublicExponentTag = {0x22, 0x01, 0x00, 0x00};
constexpr unsigned kRsaMinBits = 512;
constexpr unsigned kRsaMaxBits = 4096;

// The set's number as one more arc under its family's arc.
Bytes paramSetOid(uint8_t code) {
    Bytes set = ((code & kLongKeyCode) != 0 ? kLongParamSetArc : kParamSetArc).bytes();
    set.push_back(static_cast<uint8_t>(code & ~kLongKeyCode));
    ++set[1];
    return set;
}

uint8_t codeOfParamset(char paramset, bool long512) {
    const uint8_t family = long512 ? kLongKeyCode : 0;
    switch (paramset) {
        case 'A':
            return family | 1;
        case 'B':
            return family | 2;
        case 'C':
            return family | 3;
        default:
            return 0;
    }
}

// The digest size of a key: that of one coordinate of its public point.
size_t hashSizeOf(const GostCardKey& key) {
    return key.publicKey().size() / 2;
}

}  // namespace

Bytes jaCartaAtr() {
    return {0x3B, 0xDC, 0x18, 0xFF, 0x81, 0x91, 0xFE, 0x1F, 0xC3, 0x80, 0x73,
            0xC8, 0x21, 0x13, 0x66, 0x01, 0x06, 0x11, 0x59, 0x00, 0x01, 0x28};
}

bool jaCartaLongKey(uint8_t code) {
    return (code & kLongKeyCode) != 0;
}

char jaCartaParamset(uint8_t code) {
    switch (code & ~kLongKeyCode) {
        case 1:
            return 'A';
        case 2:
            return 'B';
        case 3:
            return 'C';
        default:
            return 0;
    }
}

JaCartaCard::JaCartaCard(Bytes serial) : SimulatedCard(jaCartaAtr()), serial_(std::move(serial)) {
    on(startsWithHex("00A40400"),
       [](const CommandApdu& c) { return statusOnly(c.data == kAppletId ? kOk : kFileNotFound); });
    on(startsWithHex("80152000"), [this](const CommandApdu&) {
        session_ = false;
        return statusOnly(kOk);
    });
    on(startsWithHex("80151000"), [this](const CommandApdu&) { return withStatus(state(), kOk); });
    on(startsWithHex("80102000"), [this](const CommandApdu& c) { return verifyPin(c); });
    on(startsWithHex("80101000"), [this](const CommandApdu& c) { return changePin(c); });
    on(startsWithHex("80111000"), [this](const CommandApdu&) { return listObjects(); });
    on(startsWithHex("80112000"), [this](const CommandApdu& c) { return generateKeyPair(c); });
    on(startsWithHex("80122000"), [this](const CommandApdu& c) { return createObject(c); });
    on(startsWithHex("80123000"), [this](const CommandApdu& c) { return deleteObject(c); });
    on(startsWithHex("80132000"), [this](const CommandApdu& c) { return readAttribute(c); });
    on(startsWithHex("80133000"), [this](const CommandApdu& c) { return writeAttribute(c); });
    on(startsWithHex("80141000"), [this](const CommandApdu& c) { return sign(c); });
    on(startsWithHex("80142000"), [this](const CommandApdu& c) { return verifySignature(c); });
    on(startsWithHex("80382000"), [this](const CommandApdu&) { return chipData(); });
    on(startsWithHex("80161000"), [this](const CommandApdu& c) { return agree(c); });
}

// ---- test access (under the card's lock) ----

void JaCartaCard::setSecondGeneration(bool on) {
    withFiles([&](CardFileSystem&) { secondGeneration_ = on; });
}

void JaCartaCard::setInitialised(bool on) {
    withFiles([&](CardFileSystem&) { initialised_ = on; });
}

void JaCartaCard::setPinToBeChanged(bool on) {
    withFiles([&](CardFileSystem&) { pinToBeChanged_ = on; });
}

void JaCartaCard::setPin(std::optional<Bytes> pin) {
    withFiles([&](CardFileSystem&) {
        pin_ = std::move(pin);
        pinUsed_ = 0;
    });
}

void JaCartaCard::setPinTries(uint8_t limit, uint8_t used) {
    withFiles([&](CardFileSystem&) {
        pinLimit_ = limit;
        pinUsed_ = used;
    });
}

bool JaCartaCard::sessionOpen() {
    bool open = false;
    withFiles([&](CardFileSystem&) { open = session_; });
    return open;
}

void JaCartaCard::addKeyPair(uint8_t n, char paramset, bool long512) {
    addKeyPair(n, GostCardKey::generate(paramset, long512), paramset, long512);
}

void JaCartaCard::addKeyPair(uint8_t n, const GostCardKey& key, char paramset, bool long512) {
    const Bytes oid = paramSetOid(codeOfParamset(paramset, long512));
    withFiles([&](CardFileSystem&) {
        objects_[n] = Object{kPrivateKey, {{kParamSetTag, oid}}, key, {}};
        objects_[static_cast<uint8_t>(n + 1)] =
            Object{kPublicKey, {{kParamSetTag, oid}, {kPublicValueTag, key.publicKey()}}, key, {}};
    });
}

void JaCartaCard::addRsaKeyPair(uint8_t n, unsigned bits) {
    const RsaCardKey key = RsaCardKey::generate(bits);
    const std::map<Bytes, Bytes> parts = {{kModulusTag, key.modulus()},
                                          {kPublicExponentTag, key.publicExponent()}};
    withFiles([&](CardFileSystem&) {
        objects_[n] = Object{kPrivateKey, parts, {}, key};
        objects_[static_cast<uint8_t>(n + 1)] = Object{kPublicKey, parts, {}, {}};
    });
}

void JaCartaCard::putObject(uint8_t number, uint8_t type, std::map<Bytes, Bytes> attributes) {
    withFiles([&](CardFileSystem&) {
        objects_[number] = Object{type, std::move(attributes), {}, {}};
    });
}

void JaCartaCard::setAttribute(uint8_t number, const Bytes& tag, const Bytes& value) {
    withFiles([&](CardFileSystem&) { objects_.at(number).attributes[tag] = value; });
}

void JaCartaCard::eraseAttribute(uint8_t number, const Bytes& tag) {
    withFiles([&](CardFileSystem&) { objects_.at(number).attributes.erase(tag); });
}

void JaCartaCard::removeObject(uint8_t number) {
    withFiles([&](CardFileSystem&) { objects_.erase(number); });
}

std::map<uint8_t, JaCartaCard::Object> JaCartaCard::objects() {
    std::map<uint8_t, Object> copy;
    withFiles([&](CardFileSystem&) { copy = objects_; });
    return copy;
}

std::optional<Bytes> JaCartaCard::attribute(uint8_t number, const Bytes& tag) {
    std::optional<Bytes> value;
    withFiles([&](CardFileSystem&) {
        const auto object = objects_.find(number);
        if (object != objects_.end()) {
            if (const auto found = object->second.attributes.find(tag);
                found != object->second.attributes.end()) {
                value = found->second;
            }
        }
    });
    return value;
}

// ---- the applet ----

Bytes JaCartaCard::state() {
    Bytes answer(24, 0);
    answer[0] = session_ ? 1 : 0;
    answer[11] = pinLimit_;
    answer[12] = pinUsed_;
    uint16_t flags = initialised_ ? 0x0400 : 0;
    if (pin_) {
        flags |= 0x0008;
    }
    if (pinToBeChanged_) {
        flags |= 0x0010;
    }
    answer[14] = static_cast<uint8_t>(flags >> 8);
    answer[15] = static_cast<uint8_t>(flags);
    std::copy(serial_.begin(), serial_.end(), answer.begin() + 16);
    return answer;
}

bool JaCartaCard::mayChange() const {
    return !pin_ || session_;
}

Bytes JaCartaCard::verifyPin(const CommandApdu& c) {
    if (c.data.size() < 2 || c.data[0] != 0x01 || c.data.size() != 2u + c.data[1]) {
        return statusOnly(kWrongData);
    }
    if (!pin_) {
        return statusOnly(kConditionsNotSatisfied);
    }
    if (pinUsed_ >= pinLimit_) {
        return statusOnly(kWrongPin);
    }
    if (Bytes(c.data.begin() + 2, c.data.end()) != *pin_) {
        ++pinUsed_;
        return statusOnly(kWrongPin);
    }
    pinUsed_ = 0;
    session_ = true;
    return statusOnly(kOk);
}

Bytes JaCartaCard::changePin(const CommandApdu& c) {
    if (c.data.size() < 3 || c.data[0] != 0x01 || c.data.size() != 3u + c.data[1] + c.data[2]) {
        return statusOnly(kWrongData);
    }
    const Bytes oldPin(c.data.begin() + 3, c.data.begin() + 3 + c.data[1]);
    const Bytes newPin(c.data.begin() + 3 + c.data[1], c.data.end());
    if (pin_) {
        if (pinUsed_ >= pinLimit_) {
            return statusOnly(kWrongPin);
        }
        if (oldPin != *pin_) {
            ++pinUsed_;
            return statusOnly(kWrongPin);
        }
    }
    pin_ = newPin;
    pinToBeChanged_ = false;
    pinUsed_ = 0;
    session_ = false;
    return statusOnly(kOk);
}

Bytes JaCartaCard::listObjects() {
    Bytes answer = {0x00, static_cast<uint8_t>(objects_.size() >> 8),
                    static_cast<uint8_t>(objects_.size())};
    for (const auto& [number, object] : objects_) {
        answer.insert(answer.end(), {0x00, number, object.type});
    }
    return withStatus(answer, kOk);
}

Bytes JaCartaCard::generateKeyPair(const CommandApdu& c) {
    const bool rsa = c.data.size() == 3 && c.data[0] == kRsaKeyCode;
    const unsigned rsaBits = rsa ? static_cast<unsigned>(c.data[1] << 8 | c.data[2]) : 0;
    if (rsa ? rsaBits < kRsaMinBits || rsaBits > kRsaMaxBits
            : c.data.size() != 1 || jaCartaParamset(c.data[0]) == 0) {
        return statusOnly(kWrongData);
    }
    if (!mayChange()) {
        return statusOnly(kSecurityNotSatisfied);
    }
    for (unsigned n = 1; n + 1 < kFirstOtherObject; n += 2) {
        if (objects_.count(static_cast<uint8_t>(n)) == 0 &&
            objects_.count(static_cast<uint8_t>(n + 1)) == 0) {
            if (rsa) {
                addRsaKeyPair(static_cast<uint8_t>(n), rsaBits);
            } else {
                addKeyPair(static_cast<uint8_t>(n), jaCartaParamset(c.data[0]),
                           jaCartaLongKey(c.data[0]));
            }
            return withStatus({0x00, static_cast<uint8_t>(n)}, kOk);
        }
    }
    return statusOnly(0x6A84);
}

Bytes JaCartaCard::createObject(const CommandApdu& c) {
    if (c.data.size() != 1 || c.data[0] < kPrivateKey || c.data[0] > kData) {
        return statusOnly(kWrongData);
    }
    if (!mayChange()) {
        return statusOnly(kSecurityNotSatisfied);
    }
    for (unsigned n = kFirstOtherObject; n <= 0xFF; ++n) {
        if (objects_.count(static_cast<uint8_t>(n)) == 0) {
            objects_[static_cast<uint8_t>(n)] = Object{c.data[0], {}, {}, {}};
            return withStatus({0x00, static_cast<uint8_t>(n)}, kOk);
        }
    }
    return statusOnly(0x6A84);
}

Bytes JaCartaCard::deleteObject(const CommandApdu& c) {
    if (c.data.size() != 2) {
        return statusOnly(kWrongData);
    }
    if (!mayChange()) {
        return statusOnly(kSecurityNotSatisfied);
    }
    return statusOnly(objects_.erase(c.data[1]) != 0 ? kOk : kDataNotFound);
}

Bytes JaCartaCard::readAttribute(const CommandApdu& c) {
    if (c.data.size() != 6) {
        return statusOnly(kWrongData);
    }
    const auto object = objects_.find(c.data[1]);
    if (object == objects_.end()) {
        return statusOnly(kDataNotFound);
    }
    // An attribute the object does not hold reads as empty.
    const auto found = object->second.attributes.find(Bytes(c.data.begin() + 2, c.data.end()));
    const Bytes value = found == object->second.attributes.end() ? Bytes() : found->second;
    Bytes answer = c.data;
    answer.push_back(static_cast<uint8_t>(value.size() >> 8));
    answer.push_back(static_cast<uint8_t>(value.size()));
    answer.insert(answer.end(), value.begin(), value.end());
    return withStatus(answer, kOk);
}

Bytes JaCartaCard::writeAttribute(const CommandApdu& c) {
    if (c.data.size() < 8) {
        return statusOnly(kWrongData);
    }
    const size_t length = static_cast<size_t>(c.data[6] << 8 | c.data[7]);
    if (c.data.size() != 8 + length) {
        return statusOnly(kWrongLength);
    }
    if (!mayChange()) {
        return statusOnly(kSecurityNotSatisfied);
    }
    const auto object = objects_.find(c.data[1]);
    if (object == objects_.end()) {
        return statusOnly(kDataNotFound);
    }
    object->second.attributes[Bytes(c.data.begin() + 2, c.data.begin() + 6)] =
        Bytes(c.data.begin() + 8, c.data.end());
    return statusOnly(kOk);
}

Bytes JaCartaCard::sign(const CommandApdu& c) {
    if (c.data.size() < 2) {
        return statusOnly(kWrongData);
    }
    if (!mayChange()) {
        return statusOnly(kSecurityNotSatisfied);
    }
    const auto object = objects_.find(c.data[1]);
    if (object != objects_.end() && object->second.type == kPrivateKey && object->second.rsaKey) {
        const RsaCardKey& key = *object->second.rsaKey;
        // PKCS#1 v1.5 keeps 11 bytes of the modulus for its padding.
        if (c.data.size() - 2 > key.size() - 11) {
            return statusOnly(kWrongData);
        }
        return withStatus(key.sign(Bytes(c.data.begin() + 2, c.data.end())), kOk);
    }
    if (c.data.size() != 2 + kHashSize && c.data.size() != 2 + kLongHashSize) {
        return statusOnly(kWrongData);
    }
    if (object == objects_.end() || object->second.type != kPrivateKey || !object->second.key) {
        return statusOnly(kDataNotFound);
    }
    if (c.data.size() != 2 + hashSizeOf(*object->second.key)) {
        return statusOnly(kWrongData);
    }
    const Bytes digest = reversedBytes(Bytes(c.data.begin() + 2, c.data.end()));
    return withStatus(swappedHalves(object->second.key->sign(digest)), kOk);
}

std::optional<GostCardKey> JaCartaCard::publicKeyOf(const Object& object) {
    const auto value = object.attributes.find(kPublicValueTag);
    const auto oid = object.attributes.find(kParamSetTag);
    if (value == object.attributes.end() || oid == object.attributes.end() ||
        (oid->second.size() != kParamSetArc.size() + 1 &&
         oid->second.size() != kLongParamSetArc.size() + 1)) {
        return std::nullopt;
    }
    const char paramset = jaCartaParamset(oid->second.back());
    try {
        return GostCardKey::fromPublic(paramset, value->second);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Bytes JaCartaCard::verifySignature(const CommandApdu& c) {
    if (c.data.size() != 2 + 3 * kHashSize && c.data.size() != 2 + 3 * kLongHashSize) {
        return statusOnly(kWrongData);
    }
    const auto object = objects_.find(c.data[1]);
    if (object == objects_.end() || object->second.type != kPublicKey) {
        return statusOnly(kDataNotFound);
    }
    const auto key = publicKeyOf(object->second);
    if (!key) {
        return statusOnly(kConditionsNotSatisfied);
    }
    const size_t hashSize = hashSizeOf(*key);
    if (c.data.size() != 2 + 3 * hashSize) {
        return statusOnly(kWrongData);
    }
    const auto hashEnd = c.data.begin() + 2 + static_cast<std::ptrdiff_t>(hashSize);
    const Bytes digest = reversedBytes(Bytes(c.data.begin() + 2, hashEnd));
    const Bytes signature(hashEnd, c.data.end());
    const bool valid = key->verify(digest, swappedHalves(signature));
    return statusOnly(valid ? uint16_t{kOk} : kWrongSignature);
}

Bytes JaCartaCard::agree(const CommandApdu& c) {
    constexpr size_t kUkmSize = 8;
    if (c.data.size() < 2 + kUkmSize) {
        return statusOnly(kWrongData);
    }
    if (!mayChange()) {
        return statusOnly(kSecurityNotSatisfied);
    }
    const auto object = objects_.find(c.data[1]);
    if (object == objects_.end() || object->second.type != kPrivateKey || !object->second.key) {
        return statusOnly(kDataNotFound);
    }
    const auto peerStart = c.data.begin() + 2 + kUkmSize;
    if (static_cast<size_t>(c.data.end() - peerStart) != object->second.key->publicKey().size()) {
        return statusOnly(kWrongData);
    }
    try {
        return withStatus(object->second.key->agree(Bytes(peerStart, c.data.end()),
                                                    Bytes(c.data.begin() + 2, peerStart)),
                          kOk);
    } catch (const std::exception&) {
        // A point off the key's curve.
        return statusOnly(kWrongData);
    }
}

Bytes JaCartaCard::chipData() {
    if (!secondGeneration_) {
        return statusOnly(0x6D00);
    }
    Bytes answer(32, 0);
    answer[12] = pinLimit_;
    answer[13] = pinUsed_;
    std::copy(serial_.begin(), serial_.end(), answer.begin() + 24);
    return withStatus(answer, kOk);
}

}  // namespace cards
