#include "signer/keystore/key_meta_info.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "common/base64.h"
#include "common/shared_constants.h"
#include "signer/records/crypto_types.h"
#include "signer/records/provider_errors.h"

namespace {

constexpr std::array<uint8_t, 4> kMagic{'u', 'm', 'v', 'f'};

constexpr std::array<std::string_view, 4> kCryptoTypes{cryptotype::kCcom33, cryptotype::kCcom34,
                                                       cryptotype::kCcom341, cryptotype::kCcom35};

bool isBlock(const Bytes& bytes) {
    return bytes.size() >= KeyMetaInfo::kHeaderSize &&
           std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

}  // namespace

KeyMetaInfo::KeyMetaInfo() : block_(kHeaderSize, 0) {
    std::copy(kMagic.begin(), kMagic.end(), block_.begin());
}

KeyMetaInfo::KeyMetaInfo(const Bytes& block, bool allowDefault) : KeyMetaInfo() {
    if (isBlock(block)) {
        block_ = block;
    } else if (!allowDefault) {
        throw AccessDenied();
    }
}

KeyMetaInfo::KeyMetaInfo(std::string_view base64, bool allowDefault)
    : KeyMetaInfo(utils::base64Decode(base64), allowDefault) {}

Bytes KeyMetaInfo::toBytes() const {
    const std::string text = utils::base64Encode(block_);
    return Bytes(text.begin(), text.end());
}

Bytes KeyMetaInfo::passwordHash() const {
    const auto begin = block_.begin() + kPasswordHashOffset;
    return Bytes(begin, begin + kPasswordHashSize);
}

void KeyMetaInfo::setPasswordHash(const Bytes& hash) {
    if (hash.size() != kPasswordHashSize) {
        throw std::invalid_argument("Некорректная длина хеша");
    }
    std::copy(hash.begin(), hash.end(), block_.begin() + kPasswordHashOffset);
}

std::string KeyMetaInfo::cryptoType() const {
    const uint8_t index = block_[kCryptoTypeOffset];
    if (index >= kCryptoTypes.size()) {
        throw UnknownCryptoType();
    }
    return std::string(kCryptoTypes[index]);
}

void KeyMetaInfo::setCryptoType(std::string_view cryptoType) {
    const auto found = std::find(kCryptoTypes.begin(), kCryptoTypes.end(), cryptoType);
    if (found == kCryptoTypes.end()) {
        UnsupportedCryptoType::raise(cryptoType);
    }
    block_[kCryptoTypeOffset] = static_cast<uint8_t>(found - kCryptoTypes.begin());
}

Bytes KeyMetaInfo::data() const {
    return Bytes(block_.begin() + kHeaderSize, block_.end());
}

void KeyMetaInfo::setData(const Bytes& data) {
    block_.resize(kHeaderSize);
    block_.insert(block_.end(), data.begin(), data.end());
}
