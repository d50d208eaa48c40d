#pragma once

// Helpers shared by the GOST R 34.10 tests.

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string_view>

#include "common/bytes.h"
#include "pki/crypto/random_source.h"
#include "pki/crypto/uint256.h"

namespace icrypto::testing {

inline Bytes hexBytes(std::string_view hex) {
    auto nibble = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') {
            return static_cast<uint8_t>(c - '0');
        }
        if (c >= 'a' && c <= 'f') {
            return static_cast<uint8_t>(c - 'a' + 10);
        }
        return static_cast<uint8_t>(c - 'A' + 10);
    };
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

// 64 hex digits → number.
inline UInt256 hexNumber(std::string_view hex) {
    Bytes bytes = hexBytes(hex);
    return UInt256::fromBigEndian(std::span<const uint8_t, 32>(bytes.data(), 32));
}

inline Bytes numberBytes(const UInt256& value) {
    Bytes out(32);
    value.toBigEndian(std::span<uint8_t, 32>(out.data(), 32));
    return out;
}

// Hands out scripted byte strings first (each must be asked for whole),
// then bytes of a seeded pseudo-random sequence. A derived source shares
// the script, so a nonce queued here is the one a signing context uses.
class ScriptedRandom : public RandomSource {
public:
    explicit ScriptedRandom(uint64_t seed = 1)
        : script_(std::make_shared<std::deque<Bytes>>()),
          engine_(std::make_shared<std::mt19937_64>(seed)) {}

    void queue(Bytes bytes) { script_->push_back(std::move(bytes)); }

    bool ready() const override { return true; }

    int generate(std::span<uint8_t> out) override {
        if (!script_->empty() && script_->front().size() == out.size()) {
            std::copy(script_->front().begin(), script_->front().end(), out.begin());
            script_->pop_front();
            return 0;
        }
        for (uint8_t& byte : out) {
            byte = static_cast<uint8_t>((*engine_)());
        }
        return 0;
    }

    std::unique_ptr<RandomSource> derive(int& code) override {
        code = 0;
        return std::make_unique<ScriptedRandom>(*this);
    }

private:
    std::shared_ptr<std::deque<Bytes>> script_;
    std::shared_ptr<std::mt19937_64> engine_;
};

}  // namespace icrypto::testing
