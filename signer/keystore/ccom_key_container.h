#pragma once

// The four parts of a Crypto-COM PSE (the library's security environment:
// every key pair is made in one and every private key is read within one),
// carried between the library and the places that keep them. The parts are
// secret: every clear, assignment and destruction zero-fills them first.

#include "common/bytes.h"

namespace ccom {

struct KeyContainer {
    Bytes mk;
    Bytes masks;
    Bytes kek;
    Bytes rand;

    KeyContainer() = default;
    // From the DER SEQUENCE of four OCTET STRINGs that encode() writes. A
    // SEQUENCE of another number of elements gives an empty container; any
    // other malformed input throws the DER decoding error.
    explicit KeyContainer(const Bytes& der);
    KeyContainer(const KeyContainer& other) = default;
    KeyContainer& operator=(const KeyContainer& other);
    ~KeyContainer();

    Bytes encode() const;

    // True when any of the four parts is missing.
    bool isEmpty() const noexcept;
    // Zero-fills and empties the four parts.
    void clear() noexcept;

    // Two containers of one PSE differ at most in rand, which the library
    // renews at every load.
    friend bool operator!=(const KeyContainer& left, const KeyContainer& right) {
        return left.mk != right.mk || left.masks != right.masks || left.kek != right.kek;
    }
};

}  // namespace ccom
