#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "pkcs11-module/core/status.h"

// One direction of a bound cipher as an object: the cipher service keeps an
// encrypting and a decrypting one per handle and never asks which cipher or
// mode it holds. Every mode is keyed when it is made, so none can be used
// before it is ready.
namespace kamvo {

class CipherMode {
public:
    virtual ~CipherMode() = default;
    // Writes what input gives into output and answers how many bytes that
    // was: as many as input holds for a block cipher mode, the message for
    // RSA. A block cipher mode given less room than input answers
    // kCoreBufferTooSmall and writes nothing.
    virtual Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) = 0;
};

// A mode object allocated without an exception, for its static make to key;
// kCoreNoMemory when memory runs out.
template <typename Mode, typename... Args>
std::unique_ptr<Mode> allocateMode(Args&&... args) noexcept {
    return std::unique_ptr<Mode>(new (std::nothrow) Mode(std::forward<Args>(args)...));
}

// The keyed mode as the interface the cipher service holds.
template <typename Mode>
Result<std::unique_ptr<CipherMode>> asCipherMode(std::unique_ptr<Mode> mode) {
    return std::unique_ptr<CipherMode>(std::move(mode));
}

}  // namespace kamvo
