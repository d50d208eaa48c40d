#include "common/shared_constants.h"
#include "pki/crypto/gost_engine_peer.h"

#include "standins/token-modules/gost_key_wrap.h"

#include <openssl/obj_mac.h>

#include <algorithm>
#include <stdexcept>

namespace vendor {

namespace {

constexpr size_t kBlock = 8;
constexpr size_t kKeySize = 32;
constexpr size_t kMacSize = 4;

// The engine's ciphers take their parameter set at initialisation.
Bytes run(int nid, const std::string& paramSetOid, const Bytes& key, const Bytes& iv,
          const Bytes& data, bool encrypt) {
    ENGINE* engine = gostpeer::engine();
    const EVP_CIPHER* cipher = engine != nullptr ? ENGINE_get_cipher(engine, nid) : nullptr;
    if (cipher == nullptr || key.size() != kKeySize || iv.size() != kBlock) {
        throw std::runtime_error("no GOST 28147-89 cipher for these values");
    }
    gostpeer::setCipherParams(paramSetOid.c_str());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + kBlock);
    int written = 0;
    int tail = 0;
    const bool ok =
        ctx != nullptr &&
        EVP_CipherInit_ex(ctx, cipher, engine, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &written, data.data(), static_cast<int>(data.size())) ==
            1 &&
        EVP_CipherFinal_ex(ctx, out.data() + written, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        throw std::runtime_error("the GOST engine did not run the cipher");
    }
    out.resize(static_cast<size_t>(written + tail));
    return out;
}

// Block by block: CBC with a zero IV over one block is the bare block cipher.
Bytes ecb(const std::string& paramSetOid, const Bytes& key, const Bytes& data, bool encrypt) {
    Bytes out;
    for (size_t at = 0; at < data.size(); at += kBlock) {
        const Bytes block(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(at + kBlock));
        const Bytes done = run(NID_gost89_cbc, paramSetOid, key, Bytes(kBlock, 0), block, encrypt);
        out.insert(out.end(), done.begin(), done.end());
    }
    return out;
}

uint32_t word(const Bytes& key, size_t index) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(key[4 * index + i]) << (8 * i);
    }
    return value;
}

void appendWord(Bytes& out, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Eight rounds, one per UKM byte: the key's words picked by the byte's set
// bits and by its clear bits give the IV under which the key encrypts itself.
Bytes diversified(const std::string& paramSetOid, const Bytes& kek, const Bytes& ukm) {
    Bytes key = kek;
    for (size_t i = 0; i < kBlock; ++i) {
        uint32_t set = 0;
        uint32_t clear = 0;
        for (size_t j = 0; j < 8; ++j) {
            ((ukm[i] >> j) & 1) != 0 ? set += word(key, j) : clear += word(key, j);
        }
        Bytes iv;
        appendWord(iv, set);
        appendWord(iv, clear);
        key = run(NID_id_Gost28147_89, paramSetOid, key, iv, key, true);
    }
    return key;
}

// The MAC with the UKM as starting value: the same as the engine's MAC
// (starting from zero) over the data whose first block has the UKM added.
Bytes macWithUkm(const std::string& paramSetOid, const Bytes& key, const Bytes& ukm,
                 const Bytes& data) {
    int nid = 0;
    if (paramSetOid == kDefaultGost28147Params) {
        nid = NID_id_Gost28147_89_MAC;
    } else if (paramSetOid == oid::kGost28147ParamSetZ) {
        nid = NID_gost_mac_12;
    } else {
        throw std::runtime_error("the GOST engine has no MAC of this parameter set");
    }
    Bytes input = data;
    for (size_t i = 0; i < kBlock; ++i) {
        input[i] ^= ukm[i];
    }
    Bytes mac = gostpeer::macWith(nid, key, input);
    mac.resize(kMacSize);
    return mac;
}

void checkSizes(const Bytes& kek, const Bytes& ukm) {
    if (kek.size() != kKeySize || ukm.size() != kBlock) {
        throw std::runtime_error("a key wrap takes a 32-byte KEK and an 8-byte UKM");
    }
}

}  // namespace

Bytes gost28147Cfb(const std::string& paramSetOid, const Bytes& key, const Bytes& iv,
                   const Bytes& data, bool encrypt) {
    return run(NID_id_Gost28147_89, paramSetOid, key, iv, data, encrypt);
}

Bytes cryptoProKeyWrap(const std::string& paramSetOid, const Bytes& kek, const Bytes& ukm,
                       const Bytes& key) {
    checkSizes(kek, ukm);
    if (key.size() != kKeySize) {
        throw std::runtime_error("only 32-byte keys are wrapped");
    }
    const Bytes wrapping = diversified(paramSetOid, kek, ukm);
    Bytes wrapped = ecb(paramSetOid, wrapping, key, true);
    const Bytes mac = macWithUkm(paramSetOid, wrapping, ukm, key);
    wrapped.insert(wrapped.end(), mac.begin(), mac.end());
    return wrapped;
}

std::optional<Bytes> cryptoProKeyUnwrap(const std::string& paramSetOid, const Bytes& kek,
                                        const Bytes& ukm, const Bytes& wrapped) {
    checkSizes(kek, ukm);
    if (wrapped.size() != kKeySize + kMacSize) {
        return std::nullopt;
    }
    const Bytes wrapping = diversified(paramSetOid, kek, ukm);
    const Bytes encrypted(wrapped.begin(), wrapped.begin() + kKeySize);
    Bytes key = ecb(paramSetOid, wrapping, encrypted, false);
    if (macWithUkm(paramSetOid, wrapping, ukm, key) !=
        Bytes(wrapped.begin() + kKeySize, wrapped.end())) {
        return std::nullopt;
    }
    return key;
}

}  // namespace vendor
