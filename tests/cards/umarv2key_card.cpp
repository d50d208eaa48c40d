#include "tests/cards/umarv2key_card.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "tests/cards/gost_card_key.h"
#include "tests/cards/token_card_rules.h"

namespace cards {
namespace {

constexpr uint16_t kKeyDfId = 0xD001;
constexpr uint8_t kSecretObject = 0x11;
constexpr size_t kStoredKeySize = 96;
constexpr size_t kPublicKeySize = 64;
constexpr size_t kCoordinate = 32;

}  // namespace

uint8_t keyObjectParamsCode(const Bytes& fcp) {
    const auto proprietary = simpleTlv(fcp, 0xA5, 2);
    if (!proprietary) {
        return 0;
    }
    const auto code = simpleTlv(*proprietary, 0x8E);
    return code && code->size() == 1 ? (*code)[0] : 0;
}

UMarv2KeyCard::UMarv2KeyCard(Bytes information, std::string chipText)
    : information_(std::move(information)), chipText_(std::move(chipText)) {
    withFiles([](CardFileSystem& files) {
        CardFile& df = files.addDf(kKeyDfId);
        files.addEf(0xA001, {}, &df);
    });
    on(startsWithHex("80FE"), [this](const CommandApdu& c) { return this->information(c.p1); });
    answerDirectoryWalk(*this);
    on(instruction(0x00, 0x20), [this](const CommandApdu& c) { return verify(c); });
    on(instruction(0x00, 0x24), [this](const CommandApdu& c) { return changeReference(c); });
    on(instruction(0x00, 0x22), [this](const CommandApdu& c) { return manageEnvironment(c); });
    on(instruction(0x00, 0x46), [this](const CommandApdu& c) { return generateOrReadKey(c); });
    on(startsWithHex("002A9E9A"),
       [this](const CommandApdu& c) { return computeSignature(c.data); });
    on(startsWithHex("002A00A8"), [this](const CommandApdu& c) { return verifySignature(c); });
    on(instruction(0x00, 0xB0), [this](const CommandApdu& c) { return readBinary(c); });
}

Bytes UMarv2KeyCard::information(uint8_t p1) const {
    if (p1 == 0x06) {
        return withStatus(information_, kOk);
    }
    if (p1 == 0x00) {
        Bytes answer = {0x80, static_cast<uint8_t>(chipText_.size())};
        answer.insert(answer.end(), chipText_.begin(), chipText_.end());
        return withStatus(answer, kOk);
    }
    return statusOnly(kWrongP1P2);
}

CardFile* UMarv2KeyCard::keyDf() {
    CardFile* df = nullptr;
    withFiles([&](CardFileSystem& files) { df = files.find({kKeyDfId}); });
    return df;
}

void UMarv2KeyCard::setPinHash(const Bytes& hash) {
    withFiles([&](CardFileSystem& files) {
        CardFile& pin = files.addEf(0x007F, hash, files.find({kKeyDfId}));
        pin.descriptor = kSecretObject;
        pin.fcp = {0x62, 0x08, 0x82, 0x01, kSecretObject, 0x83, 0x02, 0x00, 0x7F};
        pin.maxSize.reset();
        tries_.reset(0x7F);
    });
}

int UMarv2KeyCard::triesLeft(uint8_t reference) {
    int left = 0;
    withFiles([&](CardFileSystem&) { left = tries_.left(reference); });
    return left;
}

Bytes UMarv2KeyCard::verify(const CommandApdu& c) {
    CardFile* df = keyDf();
    CardFile* object = df != nullptr ? df->child(c.p2) : nullptr;
    if (object == nullptr || object->descriptor != kSecretObject) {
        return statusOnly(kDataNotFound);
    }
    return statusOnly(tries_.check(c.p2, object->content, c.data));
}

Bytes UMarv2KeyCard::changeReference(const CommandApdu& c) {
    if (c.p1 != 0x01) {
        return statusOnly(kWrongP1P2);
    }
    CardFile* target = nullptr;
    if (c.p2 == 0x00) {
        withFiles([&](CardFileSystem& files) { target = files.current(); });
    } else if (CardFile* df = keyDf()) {
        target = df->child(c.p2);
    }
    if (target == nullptr || target->descriptor != kSecretObject) {
        return statusOnly(kDataNotFound);
    }
    target->content = c.data;
    if (c.p2 != 0x00) {
        tries_.reset(c.p2);
    }
    return statusOnly(kOk);
}

Bytes UMarv2KeyCard::manageEnvironment(const CommandApdu& c) {
    if (c.p1 == 0xF3) {
        privateKey_.reset();
        publicObject_.reset();
        return statusOnly(kOk);
    }
    if (c.p1 == 0xC1 && c.p2 == 0xB6) {
        if (const auto key = simpleTlv(c.data, 0x84); key && key->size() == 1) {
            privateKey_ = (*key)[0];
            return statusOnly(kOk);
        }
        if (const auto object = simpleTlv(c.data, 0x83); object && object->size() == 1) {
            publicObject_ = (*object)[0];
            return statusOnly(kOk);
        }
        return statusOnly(kWrongData);
    }
    if (c.p1 == 0xC1 && c.p2 == 0xAA) {
        const auto algorithm = simpleTlv(c.data, 0x80);
        return statusOnly(algorithm && *algorithm == Bytes{0x11} ? kOk : kWrongData);
    }
    return statusOnly(kWrongP1P2);
}

Bytes UMarv2KeyCard::generateOrReadKey(const CommandApdu& c) {
    CardFile* current = nullptr;
    withFiles([&](CardFileSystem& files) { current = files.current(); });
    if (current == nullptr || current->descriptor != kSecretObject) {
        return statusOnly(kConditionsNotSatisfied);
    }
    const char paramset = paramsetOfCode(keyObjectParamsCode(current->fcp));
    if (c.p1 == 0x02) {
        if (c.data.size() != 36 || paramset == 0) {
            return statusOnly(kWrongData);
        }
        current->content = GostCardKey::generate(paramset).stored();
        return statusOnly(kOk);
    }
    if (c.p1 == 0x01) {
        if (current->content.size() == kStoredKeySize) {
            return withStatus(Bytes(current->content.begin() + kCoordinate, current->content.end()),
                              kOk);
        }
        if (current->content.size() == kPublicKeySize) {
            return withStatus(current->content, kOk);
        }
        return statusOnly(kDataNotFound);
    }
    return statusOnly(kWrongP1P2);
}

Bytes UMarv2KeyCard::computeSignature(const Bytes& hash) {
    CardFile* df = keyDf();
    if (!privateKey_ || df == nullptr) {
        return statusOnly(kConditionsNotSatisfied);
    }
    const uint8_t k = *privateKey_;
    CardFile* keyFile = df->child(k);
    if (keyFile == nullptr || keyFile->content.size() != kStoredKeySize) {
        return statusOnly(kDataNotFound);
    }
    if (!tries_.verified(static_cast<uint8_t>(k - 1))) {
        return statusOnly(kSecurityNotSatisfied);
    }
    if (hash.size() != kCoordinate) {
        return statusOnly(kWrongData);
    }
    const GostCardKey key = GostCardKey::fromStored(
        paramsetOfCode(keyObjectParamsCode(keyFile->fcp)), keyFile->content);
    return withStatus(reversedBytes(key.sign(hash)), kOk);
}

Bytes UMarv2KeyCard::verifySignature(const CommandApdu& c) {
    CardFile* df = keyDf();
    CardFile* object = df != nullptr && publicObject_ ? df->child(*publicObject_) : nullptr;
    if (object == nullptr || object->content.size() != kPublicKeySize) {
        return statusOnly(kConditionsNotSatisfied);
    }
    const auto hash = simpleTlv(c.data, 0x9A);
    const size_t signatureAt = hash ? 2 + hash->size() : 0;
    const auto signature = hash ? simpleTlv(c.data, 0x9E, signatureAt) : std::nullopt;
    if (!hash || !signature) {
        return statusOnly(kWrongData);
    }
    try {
        const GostCardKey key = GostCardKey::fromPublic(
            paramsetOfCode(keyObjectParamsCode(object->fcp)), object->content);
        return statusOnly(key.verify(*hash, reversedBytes(*signature)) ? kOk
                                                                       : kSecurityNotSatisfied);
    } catch (const std::exception&) {
        return statusOnly(kWrongData);  // not a point of the key's curve
    }
}

Bytes UMarv2KeyCard::readBinary(const CommandApdu& c) {
    std::optional<Bytes> answer;
    withFiles([&](CardFileSystem& files) {
        if (files.current()->descriptor == kSecretObject) {
            answer = statusOnly(kSecurityNotSatisfied);
        } else {
            answer = files.handle(c);
        }
    });
    return *answer;
}

// ---- the display ----

void UMarv2KeyCard::enableDisplay() {
    withFiles([this](CardFileSystem&) { display_ = true; });
    on(startsWithHex("002A9EA0"), [this](const CommandApdu& c) { return streamToDisplay(c); });
    on(startsWithHex("002A9E80"), [this](const CommandApdu& c) { return streamToDisplay(c); });
    on(startsWithHex("BFBF00"), [this](const CommandApdu& c) {
        // The display has sizes 8 to 32.
        if (c.p2 < 8 || c.p2 > 32) {
            return statusOnly(kWrongP1P2);
        }
        fontSize_ = c.p2;
        return statusOnly(kOk);
    });
}

void UMarv2KeyCard::scriptDecisions(std::deque<Decision> decisions) {
    withFiles([&](CardFileSystem&) { decisions_ = std::move(decisions); });
}

std::vector<Bytes> UMarv2KeyCard::shown() {
    std::vector<Bytes> copy;
    withFiles([&](CardFileSystem&) { copy = shown_; });
    return copy;
}

std::optional<uint8_t> UMarv2KeyCard::fontSize() {
    std::optional<uint8_t> size;
    withFiles([&](CardFileSystem&) { size = fontSize_; });
    return size;
}

Bytes UMarv2KeyCard::streamToDisplay(const CommandApdu& c) {
    streamed_.insert(streamed_.end(), c.data.begin(), c.data.end());
    if (c.p2 == 0xA0) {
        return statusOnly(kOk);
    }
    const Bytes document = std::exchange(streamed_, {});
    shown_.push_back(document);
    Decision decision = Decision::kRefuse;
    if (!decisions_.empty()) {
        decision = decisions_.front();
        decisions_.pop_front();
    }
    if (decision == Decision::kRefuse) {
        return statusOnly(kCanceled);
    }
    return computeSignature(gostHash94(document));
}

}  // namespace cards
