#pragma once

// One bare block encryption under a set's tables, for the tests of this
// folder: the published vectors and the peer give single blocks.

#include "common/bytes.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost28147_rounds.h"

namespace testgost {

inline Bytes encryptBlock(const icrypto::Gost28147& cipher, const Bytes& key, const Bytes& block) {
    uint32_t words[8];
    icrypto::detail::loadKey(key.data(), words);
    uint32_t n1 = icrypto::detail::loadLe32(block.data());
    uint32_t n2 = icrypto::detail::loadLe32(block.data() + 4);
    icrypto::detail::encryptBlock(cipher.record()->tables, words, n1, n2);
    Bytes out(8);
    icrypto::detail::storeLe32(out.data(), n1);
    icrypto::detail::storeLe32(out.data() + 4, n2);
    return out;
}

inline Bytes encryptBlock(int sboxSet, const Bytes& key, const Bytes& block) {
    return encryptBlock(icrypto::Gost28147(sboxSet), key, block);
}

}  // namespace testgost
