#include "pkcs11-module/core/replaceable_sbox_set_test_support.h"

#include <atomic>

namespace kamvo {
namespace {

std::atomic<SboxRows> replacedSets[9] = {};

}  // namespace

SboxRows gost28147SboxSet(uint32_t index) {
    if (index < 1 || index > 8) {
        return nullptr;
    }
    SboxRows replaced = replacedSets[index].load(std::memory_order_relaxed);
    return replaced != nullptr ? replaced : icrypto::sboxSetRows(static_cast<int>(index) - 1);
}

void gost28147ReplaceSboxSetForTesting(uint32_t index, SboxRows rows) {
    if (index >= 1 && index <= 8) {
        replacedSets[index].store(rows, std::memory_order_relaxed);
    }
}

}  // namespace kamvo
