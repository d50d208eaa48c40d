#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/bytes.h"
#include "pki/crypto/kuznyechik.h"

// The GOST R 34.12-2015 ciphers as CMS envelopes use them (R 1323565.1.017,
// R 1323565.1.026, the GOST engine of OpenSSL): the OMAC of GOST R
// 34.13-2015, CTR with ACPKM key meshing, the KExp15/KImp15 key export, and
// KDF_TREE_GOSTR3411_2012_256 (R 50.1.113-2016). Keys, blocks and IVs are
// byte strings in the order the standards print them.
namespace icrypto {

enum class Gost2015Cipher { Magma, Kuznyechik };

// The block size n: 8 for Magma, 16 for Kuznyechik.
std::size_t gost2015BlockSize(Gost2015Cipher cipher);

// One cipher under one 32-byte key, encrypting whole blocks.
class Gost2015BlockCipher {
public:
    Gost2015BlockCipher(Gost2015Cipher cipher, const uint8_t* key);
    ~Gost2015BlockCipher();
    Gost2015BlockCipher(const Gost2015BlockCipher&) = delete;
    Gost2015BlockCipher& operator=(const Gost2015BlockCipher&) = delete;

    Gost2015Cipher cipher() const noexcept { return cipher_; }
    std::size_t blockSize() const noexcept { return gost2015BlockSize(cipher_); }
    void encrypt(const uint8_t* input, uint8_t* output, std::size_t blocks) const;
    // Kuznyechik's keys as the modes take them (with every mode's
    // whole-block runs); only for Gost2015Cipher::Kuznyechik.
    KuznyechikEncryptor kuznyechikEncryptor() const noexcept { return {&kuznyechik_}; }

private:
    Gost2015Cipher cipher_;
    uint32_t magma_[32]{};
    KuznyechikKeys kuznyechik_{};
};

// The OMAC (GOST R 34.13-2015 MAC, the whole block) of the data, fed in parts.
class Gost2015Omac {
public:
    Gost2015Omac(Gost2015Cipher cipher, const Bytes& key);
    ~Gost2015Omac();
    Gost2015Omac(const Gost2015Omac&) = delete;
    Gost2015Omac& operator=(const Gost2015Omac&) = delete;

    void update(const uint8_t* data, std::size_t length);
    void update(const Bytes& data) { update(data.data(), data.size()); }
    // The n-byte MAC; the object is spent.
    Bytes final();

private:
    struct State;
    Gost2015BlockCipher block_;
    State* state_;
};

// CTR of GOST R 34.13-2015 from the half-block IV (the counter IV ‖ 0…0),
// with the key replaced by ACPKM every sectionSize bytes (0: never). The
// key stream runs on across calls, so a message may come in parts.
class Gost2015CtrAcpkm {
public:
    Gost2015CtrAcpkm(Gost2015Cipher cipher, const Bytes& key, const Bytes& iv,
                     std::size_t sectionSize);
    ~Gost2015CtrAcpkm();
    Gost2015CtrAcpkm(const Gost2015CtrAcpkm&) = delete;
    Gost2015CtrAcpkm& operator=(const Gost2015CtrAcpkm&) = delete;

    void transform(const uint8_t* input, uint8_t* output, std::size_t length);
    Bytes transform(const Bytes& input);

private:
    void meshAtSectionStart();
    void nextGamma();

    Gost2015Cipher cipher_;
    std::size_t blockSize_;
    std::size_t sectionBlocks_;
    Bytes key_;
    std::unique_ptr<Gost2015BlockCipher> block_;  // under key_
    uint8_t counter_[16]{};
    uint8_t gamma_[16]{};
    std::size_t used_;
    uint64_t blocks_ = 0;
};

// KExp15: CTR under encryptionKey from the half-block IV of key ‖ OMAC under
// macKey of (IV ‖ key). 32 + n bytes.
Bytes kexp15(Gost2015Cipher cipher, const Bytes& key, const Bytes& encryptionKey,
             const Bytes& macKey, const Bytes& iv);
// KImp15: the key, or nothing when the MAC does not match.
std::optional<Bytes> kimp15(Gost2015Cipher cipher, const Bytes& exported,
                            const Bytes& encryptionKey, const Bytes& macKey, const Bytes& iv);

// KDF_TREE_GOSTR3411_2012_256: length bytes (a multiple of 32) of
// HMAC-Streebog-256 under key over [i] ‖ label ‖ 00 ‖ seed ‖ [8·length],
// the counter i of counterBytes bytes, the length in the fewest bytes.
Bytes kdfTreeGost3411_2012_256(const Bytes& key, const Bytes& label, const Bytes& seed,
                               std::size_t length, std::size_t counterBytes);

}  // namespace icrypto
