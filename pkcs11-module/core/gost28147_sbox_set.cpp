/*
 * Answers the S-box rows for an index of 1..8, looking first in a slot that can be replaced
 * atomically, then among the built-in sets.
 */
#include "pkcs11-module/core/gost28147_sbox_set.h"

#include "pki/crypto/gost28147.h"

namespace kamvo {
namespace {

constinit std::atomic<SboxRows> replacedSets[8] = {};

}  // namespace

namespace detail {

std::atomic<SboxRows>* replacedSboxSet(uint32_t index) {
    return index >= 1 && index <= 8 ? &replacedSets[index - 1] : nullptr;
}

}  // namespace detail

SboxRows gost28147SboxSet(uint32_t index) {
    if (index < 1 || index > 8) {
        return nullptr;
    }
    // Index 3 reads slot 2; null there means no replacement.
    const SboxRows replaced = replacedSets[index - 1].load(std::memory_order_acquire);
    return replaced != nullptr ? replaced : icrypto::sboxSetRows(static_cast<int>(index) - 1);
}

}  // namespace kamvo
