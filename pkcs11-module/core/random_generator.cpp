#include "pkcs11-module/core/random_generator.h"

#include <algorithm>
#include <cstring>

#include "pkcs11-module/core/owned_record.h"
#include "pki/crypto/prng.h"

namespace kamvo {

namespace {

inline constexpr int kCandidates = 10;

// Counts the 64-byte state up by one, least significant byte first.
void increment(uint8_t* state) {
    for (int i = 0; i < 64 && ++state[i] == 0; ++i) {
    }
}

}  // namespace

std::unique_ptr<RandomGenerator> makeRandomGenerator(const uint8_t* seed, size_t seedLength) {
    // A refused seed takes no number from the core's counter.
    if (seed == nullptr || seedLength < 32 || seedLength > 48) {
        return nullptr;
    }
    std::unique_ptr<RandomGenerator> made = makeNothrow<RandomGenerator>();
    if (made == nullptr || made->seed(seed, seedLength) != kStatusOk) {
        return nullptr;
    }
    return made;
}

RandomGenerator::~RandomGenerator() {
    fillBuffer(state_, 0, sizeof state_);
    fillBuffer(block_, 0, sizeof block_);
}

Status RandomGenerator::seed(const uint8_t* seed, size_t seedLength) {
    Result<std::unique_ptr<HashContext>> made = makeHash({HashAlgorithm::kStreebog256});
    if (!made.ok()) {
        return made.status();
    }
    hash_ = std::move(made.value());
    std::memcpy(state_, seed, seedLength);
    position_ = sizeof block_;
    ready_ = true;
    return kStatusOk;
}

Status RandomGenerator::nextBlock() {
    for (int candidate = 0; candidate < kCandidates; ++candidate) {
        increment(state_);
        Status status = hash_->update(state_, sizeof state_);
        if (status == kStatusOk) {
            status = hash_->final(block_);
        }
        if (status != kStatusOk) {
            return status;
        }
        position_ = 0;
        // The same screen as the signing library's generator.
        if (icrypto::prngSelfTest(block_)) {
            return kStatusOk;
        }
    }
    fillBuffer(block_, 0, sizeof block_);
    position_ = sizeof block_;
    ready_ = false;
    return kCorePrngSelfTestFailed;
}

Status RandomGenerator::generate(uint8_t* output, size_t length) {
    if (!ready_) {
        return kCoreBadHandle;
    }
    while (length != 0) {
        if (position_ == sizeof block_) {
            if (const Status status = nextBlock(); status != kStatusOk) {
                return status;
            }
        }
        const size_t take = std::min<size_t>(length, sizeof block_ - position_);
        std::memcpy(output, block_ + position_, take);
        position_ += static_cast<uint32_t>(take);
        output += take;
        length -= take;
    }
    return kStatusOk;
}

}  // namespace kamvo
