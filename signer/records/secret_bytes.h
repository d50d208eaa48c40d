#pragma once

// Bytes that must not outlive their use (PIN and password hashes, seeds):
// wiped when the holder goes, also while an exception passes.

#include <utility>

#include "common/bytes.h"
#include "common/text_utils.h"

class SecretBytes {
public:
    explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { utils::wipe(bytes_); }

    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};
