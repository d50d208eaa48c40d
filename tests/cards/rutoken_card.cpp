#include "tests/cards/rutoken_card.h"

#include <utility>

#include "tests/cards/gost_card_key.h"
#include "tests/cards/token_card_rules.h"

namespace cards {

namespace {

constexpr uint16_t kObjectsDf = 0x1000;
constexpr uint16_t kPrivateKeys = 0x6001;
constexpr uint16_t kPublicKeys = 0x6002;
constexpr uint16_t kPasswords = 0x6005;
constexpr uint8_t kPasswordObject = 0x80;
constexpr int kDefaultTries = 10;
constexpr uint16_t kWrongPassword = 0x6300;
constexpr uint16_t kBlocked = 0x6983;
constexpr uint16_t kFileExists = 0x6A89;
constexpr uint16_t kWrongSignature = 0x6996;
constexpr uint16_t kUnknownInstruction = 0x6D00;
constexpr size_t kStoredKeySize = 96;
constexpr size_t kPublicKeySize = 64;

uint16_t dfOfObject(uint8_t kind) {
    switch (kind) {
        case 0x21:
            return kPasswords;
        case 0x03:
            return kPrivateKeys;
        case 0x13:
            return kPublicKeys;
        default:
            return 0;
    }
}

// The value of tag 85 of an object template (kind, parameter-set code, …).
std::optional<Bytes> objectAttributes(const Bytes& fcp) {
    return simpleTlv(fcp, 0x85, 2);
}

}  // namespace

char ruTokenParamset(uint8_t code) {
    switch (code) {
        case 0x10:
            return '0';
        case 0x20:
            return 'A';
        case 0x30:
            return 'B';
        case 0x40:
            return 'C';
        default:
            return 0;
    }
}

RuTokenCard::RuTokenCard(Bytes serial, Bytes pin)
    : serial_(std::move(serial)), pin_(std::move(pin)) {
    withFiles([](CardFileSystem& files) {
        CardFile& outer = files.addDf(kObjectsDf);
        CardFile& inner = files.addDf(kObjectsDf, {}, &outer);
        files.addDf(kPrivateKeys, {}, &inner);
        files.addDf(kPublicKeys, {}, &inner);
        files.addDf(kPasswords, {}, &inner);
    });
    on(startsWithHex("00CA0183"), [this](const CommandApdu&) {
        return withStatus({state_, 0x00, 0x00, 0x00}, kOk);
    });
    on(startsWithHex("00CA0181"), [this](const CommandApdu&) { return withStatus(serial_, kOk); });
    // A card without chip data, as the library meets most often.
    on(startsWithHex("00CA0189"),
       [](const CommandApdu&) { return statusOnly(kUnknownInstruction); });
    on(startsWithHex("80400000"), [this](const CommandApdu&) {
        verified_.clear();
        key_.reset();
        return statusOnly(kOk);
    });
    on(instruction(0x00, 0x20), [this](const CommandApdu& c) { return verify(c); });
    on(instruction(0x00, 0x24), [this](const CommandApdu& c) { return changeReference(c); });
    on(instruction(0x00, 0xE0), [this](const CommandApdu& c) { return createFile(c); });
    on(instruction(0x00, 0xA4), [this](const CommandApdu& c) { return walk(c); });
    on(instruction(0x00, 0x46), [this](const CommandApdu& c) { return generateOrRead(c); });
    on(instruction(0x00, 0x22), [this](const CommandApdu& c) { return environment(c); });
    on(startsWithHex("002A9E9A"), [this](const CommandApdu& c) { return sign(c); });
    on(startsWithHex("002A00A8"), [this](const CommandApdu& c) { return verifySignature(c); });
}

void RuTokenCard::setState(uint8_t state) {
    withFiles([&](CardFileSystem&) { state_ = state; });
}

void RuTokenCard::setSerial(Bytes serial) {
    withFiles([&](CardFileSystem&) { serial_ = std::move(serial); });
}

void RuTokenCard::setTries(uint8_t reference, int tries) {
    withFiles([&](CardFileSystem&) { tries_[reference] = tries; });
}

int RuTokenCard::triesLeft(uint8_t reference) {
    int left = 0;
    withFiles([&](CardFileSystem&) {
        const auto found = tries_.find(reference);
        left = found == tries_.end() ? kDefaultTries : found->second;
    });
    return left;
}

CardFile* RuTokenCard::object(uint16_t df, uint8_t k) {
    CardFile* file = nullptr;
    withFiles([&](CardFileSystem& files) { file = files.find({kObjectsDf, kObjectsDf, df, k}); });
    return file;
}

std::set<uint16_t> RuTokenCard::filesIn(const std::vector<uint16_t>& path) {
    std::set<uint16_t> ids;
    withFiles([&](CardFileSystem& files) {
        if (const CardFile* df = files.find(path)) {
            for (const auto& child : df->children) {
                ids.insert(child->fid);
            }
        }
    });
    return ids;
}

void RuTokenCard::addKeyPair(uint8_t k, char paramset, const Bytes& password) {
    uint8_t code = 0;
    for (uint8_t c : {0x10, 0x20, 0x30, 0x40}) {
        if (ruTokenParamset(c) == paramset) {
            code = c;
        }
    }
    const GostCardKey key = GostCardKey::generate(paramset);
    withFiles([&](CardFileSystem& files) {
        CardFile* inner = files.find({kObjectsDf, kObjectsDf});
        const auto add = [&](uint16_t df, uint8_t kind, Bytes content) {
            CardFile& file = files.addEf(k, std::move(content), inner->child(df));
            file.fcp = {0x62, 0x0C, 0x83, 0x02, 0x00, k,    0x85,
                        0x06, kind, code, 0x00, 0xAA, 0x00, 0x00};
            file.maxSize.reset();
        };
        add(kPasswords, 0x21, password);
        add(kPrivateKeys, 0x03, key.stored());
        add(kPublicKeys, 0x13, key.publicKey());
    });
}

Bytes RuTokenCard::publicKey(uint8_t k) {
    Bytes key;
    withFiles([&](CardFileSystem&) {
        if (CardFile* file = object(kPublicKeys, k)) {
            key = file->content;
        }
    });
    return key;
}

std::optional<Bytes> RuTokenCard::expectedPassword(uint8_t reference) {
    if (reference == kPinReference) {
        return pin_;
    }
    if ((reference & kPasswordObject) == 0) {
        return std::nullopt;
    }
    CardFile* file = object(kPasswords, static_cast<uint8_t>(reference & ~kPasswordObject));
    return file != nullptr ? std::optional<Bytes>(file->content) : std::nullopt;
}

Bytes RuTokenCard::verify(const CommandApdu& c) {
    const uint8_t reference = c.p2;
    const std::optional<Bytes> expected = expectedPassword(reference);
    if (!expected) {
        return statusOnly(kDataNotFound);
    }
    int& left = tries_.try_emplace(reference, kDefaultTries).first->second;
    if (c.data.empty()) {
        if (left <= 0) {
            return statusOnly(kBlocked);
        }
        return verified(reference) ? statusOnly(kOk)
                                   : statusOnly(static_cast<uint16_t>(0x63C0 | left));
    }
    // A blocked reference refuses every password as a wrong one; the retry
    // query tells why.
    if (left <= 0) {
        return statusOnly(kWrongPassword);
    }
    if (c.data == *expected) {
        left = kDefaultTries;
        verified_.insert(reference);
        return statusOnly(kOk);
    }
    verified_.erase(reference);
    --left;
    return statusOnly(kWrongPassword);
}

Bytes RuTokenCard::changeReference(const CommandApdu& c) {
    if (c.p1 != 0x01 || c.data.size() < 4) {
        return statusOnly(kWrongP1P2);
    }
    if (!verified(kPinReference)) {
        return statusOnly(kSecurityNotSatisfied);
    }
    const auto value = simpleTlv(c.data, 0xA5, 4);
    if (!value || simpleTlv(c.data, 0x80) != Bytes{0x00, static_cast<uint8_t>(value->size())}) {
        return statusOnly(kWrongData);
    }
    if (c.p2 == kPinReference) {
        pin_ = *value;
        tries_[kPinReference] = kDefaultTries;
        return statusOnly(kOk);
    }
    if (c.p2 != 0x00) {
        return statusOnly(kWrongP1P2);
    }
    CardFile* current = nullptr;
    withFiles([&](CardFileSystem& files) { current = files.current(); });
    if (current == nullptr || current->parent == nullptr || current->parent->fid != kPasswords) {
        return statusOnly(kConditionsNotSatisfied);
    }
    current->content = *value;
    const auto reference = static_cast<uint8_t>(kPasswordObject | (current->fid & 0xFF));
    tries_[reference] = kDefaultTries;
    verified_.erase(reference);
    return statusOnly(kOk);
}

Bytes RuTokenCard::createFile(const CommandApdu& c) {
    const auto descriptor = simpleTlv(c.data, 0x82, 2);
    if (descriptor != Bytes{0x10, 0x00}) {
        Bytes answer;
        withFiles([&](CardFileSystem& files) { answer = *files.handle(c); });
        return answer;
    }
    if (!verified(kPinReference)) {
        return statusOnly(kSecurityNotSatisfied);
    }
    const auto attributes = objectAttributes(c.data);
    const auto id = simpleTlv(c.data, 0x83, 2);
    const uint16_t df = attributes && !attributes->empty() ? dfOfObject((*attributes)[0]) : 0;
    if (df == 0 || !id || id->size() != 2) {
        return statusOnly(kWrongData);
    }
    const uint8_t k = (*id)[1];
    if (object(df, k) != nullptr) {
        return statusOnly(kFileExists);
    }
    withFiles([&](CardFileSystem& files) {
        CardFile& file = files.addEf(k, {}, files.find({kObjectsDf, kObjectsDf, df}));
        file.fcp = c.data;
        file.maxSize.reset();
    });
    return statusOnly(kOk);
}

Bytes RuTokenCard::walk(const CommandApdu& c) {
    const bool first = c.p1 == 0x00 && c.p2 == 0x04 && c.data.empty();
    const bool next = c.p1 == 0x00 && c.p2 == 0x02 && c.data.size() == 2;
    Bytes answer;
    withFiles([&](CardFileSystem& files) {
        if (first) {
            answer = files.selectInDf(true);
            return;
        }
        if (next) {
            // The walk goes on from the file named, in the current DF.
            CardFile* current = files.current();
            CardFile* df = current->isDf() ? current : current->parent;
            if (current->fid != (c.data[0] << 8 | c.data[1]) ||
                df->child(current->fid) == nullptr) {
                answer = statusOnly(kFileNotFound);
                return;
            }
            answer = files.selectInDf(false);
            return;
        }
        answer = *files.handle(c);
    });
    return answer;
}

Bytes RuTokenCard::generateOrRead(const CommandApdu& c) {
    const uint8_t k = c.p2;
    CardFile* privateObject = object(kPrivateKeys, k);
    CardFile* publicObject = object(kPublicKeys, k);
    if (privateObject == nullptr || publicObject == nullptr) {
        return statusOnly(kDataNotFound);
    }
    if (c.p1 == 0x80) {
        if (!verified(kPinReference)) {
            return statusOnly(kSecurityNotSatisfied);
        }
        const auto attributes = objectAttributes(publicObject->fcp);
        const char paramset =
            attributes && attributes->size() > 1 ? ruTokenParamset((*attributes)[1]) : 0;
        if (paramset == 0) {
            return statusOnly(kWrongData);
        }
        const GostCardKey key = GostCardKey::generate(paramset);
        privateObject->content = key.stored();
        publicObject->content = key.publicKey();
    } else if (c.p1 != 0x81) {
        return statusOnly(kWrongP1P2);
    }
    if (publicObject->content.size() != kPublicKeySize) {
        return statusOnly(kDataNotFound);
    }
    return withStatus(swappedHalves(reversedBytes(publicObject->content)), kOk);
}

Bytes RuTokenCard::environment(const CommandApdu& c) {
    if (c.p1 == 0xF4) {
        key_.reset();
        return statusOnly(kOk);
    }
    if (c.p1 == 0x41 && c.p2 == 0xB6) {
        const auto algorithm = simpleTlv(c.data, 0x95);
        const auto key = algorithm ? simpleTlv(c.data, 0x84, 3) : std::nullopt;
        if (!key || key->size() != 1) {
            return statusOnly(kWrongData);
        }
        key_ = (*key)[0];
        return statusOnly(kOk);
    }
    return statusOnly(kWrongP1P2);
}

Bytes RuTokenCard::sign(const CommandApdu& c) {
    if (!key_) {
        return statusOnly(kConditionsNotSatisfied);
    }
    CardFile* privateObject = object(kPrivateKeys, *key_);
    CardFile* publicObject = object(kPublicKeys, *key_);
    if (privateObject == nullptr || privateObject->content.size() != kStoredKeySize) {
        return statusOnly(kDataNotFound);
    }
    if (!verified(kPinReference) || !verified(static_cast<uint8_t>(kPasswordObject | *key_))) {
        return statusOnly(kSecurityNotSatisfied);
    }
    if (c.data.size() != 32) {
        return statusOnly(kWrongData);
    }
    const auto attributes = objectAttributes(publicObject->fcp);
    const char paramset =
        ruTokenParamset(attributes && attributes->size() > 1 ? (*attributes)[1] : 0);
    const GostCardKey key = GostCardKey::fromStored(paramset, privateObject->content);
    return withStatus(reversedBytes(key.sign(c.data)), kOk);
}

Bytes RuTokenCard::verifySignature(const CommandApdu& c) {
    const auto hash = simpleTlv(c.data, 0x9A);
    size_t at = hash ? 2 + hash->size() : 0;
    const auto signature = hash ? simpleTlv(c.data, 0x9E, at) : std::nullopt;
    at += signature ? 2 + signature->size() : 0;
    const auto publicKey = signature ? simpleTlv(c.data, 0x9C, at) : std::nullopt;
    at += publicKey ? 2 + publicKey->size() : 0;
    const auto code = publicKey ? simpleTlv(c.data, 0x80, at) : std::nullopt;
    if (!code || code->size() != 1 || publicKey->size() != kPublicKeySize) {
        return statusOnly(kWrongData);
    }
    try {
        const GostCardKey key = GostCardKey::fromPublic(ruTokenParamset((*code)[0]),
                                                        swappedHalves(reversedBytes(*publicKey)));
        return statusOnly(key.verify(*hash, reversedBytes(*signature)) ? uint16_t{kOk}
                                                                       : kWrongSignature);
    } catch (const std::exception&) {
        return statusOnly(kWrongData);
    }
}

}  // namespace cards
