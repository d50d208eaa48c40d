/*
 * Puts the block ciphers Magma and Kuznyechik behind one selector and builds on them a MAC, a
 * counter mode with key meshing and a key wrap; a key derivation from HMAC-Streebog stands beside
 * them. The MAC and counter classes each own a block cipher with its expanded key. Wrapping
 * computes the MAC over IV and key, then encrypts key and MAC together; unwrapping decrypts first
 * and then compares the MAC. A counter object keeps its counter, unused gamma and block count
 * between calls, so a stream must be passed to it in order.
 */
#include "pki/crypto/gost3412_cms.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "pki/crypto/gost3413_modes.h"
#include "pki/crypto/magma.h"
#include "pki/crypto/secure_wipe.h"
#include "pki/crypto/streebog.h"

namespace icrypto {

namespace {

constexpr std::size_t kKeySize = 32;
// The constant D of ACPKM: the bytes 80, 81, ..., 9F.
constexpr uint8_t kAcpkmD[kKeySize] = {
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F};

// The key schedules take a bare pointer, so the length has to be checked while the vector is still
// at hand.
void requireKey(const Bytes& key) {
    if (key.size() != kKeySize) {
        throw std::invalid_argument("a GOST R 34.12-2015 key has 32 bytes");
    }
}

// Gathers the differences of all bytes instead of stopping at the first, so the number of steps
// does not depend on where a MAC differs.
bool sameBytes(const uint8_t* a, const uint8_t* b, std::size_t length) {
    uint8_t difference = 0;
    for (std::size_t i = 0; i < length; ++i) {
        difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
    }
    return difference == 0;
}

}  // namespace

std::size_t gost2015BlockSize(Gost2015Cipher cipher) {
    return cipher == Gost2015Cipher::Magma ? kMagmaBlockSize : kKuznyechikBlockSize;
}

// Reads 32 bytes at key without a length to check; the classes below call requireKey first. One of
// the two schedules is filled, according to the cipher.
Gost2015BlockCipher::Gost2015BlockCipher(Gost2015Cipher cipher, const uint8_t* key)
    : cipher_(cipher) {
    if (cipher_ == Gost2015Cipher::Magma) {
        magmaSchedule(key, false, magma_);
    } else {
        kuznyechikExpandKey(key, kuznyechik_);
    }
}

Gost2015BlockCipher::~Gost2015BlockCipher() {
    wipeMemory(magma_, sizeof magma_);
    wipeMemory(&kuznyechik_, sizeof kuznyechik_);
}

void Gost2015BlockCipher::encrypt(const uint8_t* input, uint8_t* output, std::size_t blocks) const {
    if (cipher_ == Gost2015Cipher::Magma) {
        magmaCryptBlocks(magma_, input, output, blocks);
    } else {
        kuznyechikEncryptBlocks(kuznyechik_, input, output, blocks);
    }
}

// The block size is a template parameter, so the two ciphers need states of different types. Both
// are held, and the cipher chosen at construction decides which is used.
struct Gost2015Omac::State {
    gost3413::MacState<kMagmaBlockSize> magma;
    gost3413::MacState<kKuznyechikBlockSize> kuznyechik;
};

namespace {

// The subkey constants of the MAC: B64 and B128.
constexpr uint8_t kMagmaB = 0x1B;
// The low terms of the polynomial for 128-bit blocks, x^7 + x^2 + x + 1, are the bits 10000111.
constexpr uint8_t kKuznyechikB = 0x87;

}  // namespace

// The comma expression runs requireKey before key.data() reaches the key schedule. A check in the
// constructor's body would come after block_ had read the key.
Gost2015Omac::Gost2015Omac(Gost2015Cipher cipher, const Bytes& key)
    : block_(cipher, (requireKey(key), key.data())), state_(new State{}) {
    const auto encrypt = [this](const uint8_t* in, uint8_t* out, std::size_t blocks) {
        block_.encrypt(in, out, blocks);
    };
    if (cipher == Gost2015Cipher::Magma) {
        gost3413::macInit<kMagmaBlockSize>(encrypt, kMagmaB, state_->magma);
    } else {
        gost3413::macInit<kKuznyechikBlockSize>(encrypt, kKuznyechikB, state_->kuznyechik);
    }
}

Gost2015Omac::~Gost2015Omac() {
    // The wipe must come before the delete, while the memory is still owned.
    wipeMemory(state_, sizeof *state_);
    delete state_;
}

void Gost2015Omac::update(const uint8_t* data, std::size_t length) {
    if (block_.cipher() == Gost2015Cipher::Magma) {
        const auto encrypt = [this](const uint8_t* in, uint8_t* out, std::size_t blocks) {
            block_.encrypt(in, out, blocks);
        };
        gost3413::macUpdate<kMagmaBlockSize>(encrypt, state_->magma, data, length);
    } else {
        gost3413::macUpdate<kKuznyechikBlockSize>(block_.kuznyechikEncryptor(), state_->kuznyechik,
                                                  data, length);
    }
}

// The MAC is returned at full block length, 8 bytes for Magma and 16 for Kuznyechik.
Bytes Gost2015Omac::final() {
    const auto encrypt = [this](const uint8_t* in, uint8_t* out, std::size_t blocks) {
        block_.encrypt(in, out, blocks);
    };
    Bytes mac(block_.blockSize());
    if (block_.cipher() == Gost2015Cipher::Magma) {
        gost3413::macFinal<kMagmaBlockSize>(encrypt, state_->magma, mac.data());
    } else {
        gost3413::macFinal<kKuznyechikBlockSize>(encrypt, state_->kuznyechik, mac.data());
    }
    return mac;
}

// A section size of 0 turns meshing off. used_ starts at the block size, which means that no gamma
// is left, so the first byte makes a new block.
Gost2015CtrAcpkm::Gost2015CtrAcpkm(Gost2015Cipher cipher, const Bytes& key, const Bytes& iv,
                                   std::size_t sectionSize)
    : cipher_(cipher),
      blockSize_(gost2015BlockSize(cipher)),
      sectionBlocks_(sectionSize / gost2015BlockSize(cipher)),
      key_(key),
      used_(gost2015BlockSize(cipher)) {
    requireKey(key);
    // The IV fills half a block, 4 or 8 bytes, and a section must be a whole number of blocks
    // because meshing is decided by counting blocks.
    if (iv.size() != blockSize_ / 2 || sectionSize % blockSize_ != 0) {
        throw std::invalid_argument("the CTR IV is half a block");
    }
    std::memcpy(counter_, iv.data(), iv.size());
    block_ = std::make_unique<Gost2015BlockCipher>(cipher_, key_.data());
}

Gost2015CtrAcpkm::~Gost2015CtrAcpkm() {
    wipeMemory(key_.data(), key_.size());
    wipeMemory(gamma_, sizeof gamma_);
}

// ACPKM: each section after the first runs under the encryption of D under
// the key before.
void Gost2015CtrAcpkm::meshAtSectionStart() {
    // The test on blocks_ keeps the first section under the original key. With Magma and sections
    // of 1024 bytes there are 128 blocks in a section, so the key changes at blocks 128, 256 and
    // so on. The caller must advance blocks_ before calling again, or the same boundary would mesh
    // twice.
    if (sectionBlocks_ != 0 && blocks_ != 0 && blocks_ % sectionBlocks_ == 0) {
        // D is encrypted under the old schedule still held in block_ and the result overwrites
        // key_; then block_ is rebuilt from it. The 32 bytes take 4 Magma blocks or 2 Kuznyechik
        // blocks.
        block_->encrypt(kAcpkmD, key_.data(), kKeySize / blockSize_);
        block_ = std::make_unique<Gost2015BlockCipher>(cipher_, key_.data());
    }
}

void Gost2015CtrAcpkm::nextGamma() {
    // Comes before the counter is encrypted, so a section's first gamma block is already made with
    // the new key.
    meshAtSectionStart();
    block_->encrypt(counter_, gamma_, 1);
    // increment takes the block size as a template argument, so the run-time size is turned into a
    // constant here.
    switch (blockSize_) {
        case kMagmaBlockSize:
            gost3413::increment<kMagmaBlockSize>(counter_);
            break;
        default:
            gost3413::increment<kKuznyechikBlockSize>(counter_);
            break;
    }
    ++blocks_;
    used_ = 0;
}

// Output does not depend on how a stream is cut into calls. For Kuznyechik, 40 bytes from a fresh
// object go as a run of two blocks, then 8 bytes use half of a third gamma block; the next call
// spends the other 8 bytes before it starts a run.
void Gost2015CtrAcpkm::transform(const uint8_t* input, uint8_t* output, std::size_t length) {
    std::size_t i = 0;
    while (i < length) {
        // Kuznyechik's whole blocks go as one CTR run up to the section's end.
        if (cipher_ == Gost2015Cipher::Kuznyechik && used_ == blockSize_ &&
            length - i >= blockSize_) {
            std::size_t run = (length - i) / blockSize_;
            if (sectionBlocks_ != 0) {
                meshAtSectionStart();
                // The run may not cross into the next section, which needs another key. With 4
                // blocks in a section and blocks_ at 6, at most 4 - 2 = 2 blocks go now, and the
                // loop meshes before the rest.
                run = std::min(run, sectionBlocks_ - blocks_ % sectionBlocks_);
            }
            // Nothing here moves counter_, so ctr is relied on to advance it by run blocks for
            // whatever follows.
            block_->kuznyechikEncryptor().ctr(counter_, input + i, output + i, run);
            blocks_ += run;
            i += run * blockSize_;
            continue;
        }
        if (used_ == blockSize_) {
            nextGamma();
        }
        output[i] = static_cast<uint8_t>(input[i] ^ gamma_[used_++]);
        ++i;
    }
}

Bytes Gost2015CtrAcpkm::transform(const Bytes& input) {
    Bytes output(input.size());
    transform(input.data(), output.data(), input.size());
    return output;
}

// The MAC covers the IV and then the key, and is appended to the key before encryption. A 32-byte
// key gives 40 bytes with Magma and 48 with Kuznyechik. The section size 0 keeps one encryption
// key throughout.
Bytes kexp15(Gost2015Cipher cipher, const Bytes& key, const Bytes& encryptionKey,
             const Bytes& macKey, const Bytes& iv) {
    Gost2015Omac omac(cipher, macKey);
    omac.update(iv);
    omac.update(key);
    Bytes plain = key;
    const Bytes mac = omac.final();
    plain.insert(plain.end(), mac.begin(), mac.end());
    Gost2015CtrAcpkm ctr(cipher, encryptionKey, iv, 0);
    Bytes exported = ctr.transform(plain);
    wipeMemory(plain.data(), plain.size());
    return exported;
}

// A wrong length and a wrong MAC both give nullopt; an IV or a wrapping key of the wrong size
// throws from the classes used.
std::optional<Bytes> kimp15(Gost2015Cipher cipher, const Bytes& exported,
                            const Bytes& encryptionKey, const Bytes& macKey, const Bytes& iv) {
    const std::size_t macSize = gost2015BlockSize(cipher);
    // Must come before the split below, which takes 32 bytes of key and macSize bytes of MAC from
    // the plaintext.
    if (exported.size() != kKeySize + macSize) {
        return std::nullopt;
    }
    Gost2015CtrAcpkm ctr(cipher, encryptionKey, iv, 0);
    // Counter mode is an XOR with gamma, so the same transform decrypts.
    Bytes plain = ctr.transform(exported);
    Bytes key(plain.begin(), plain.begin() + kKeySize);
    Gost2015Omac omac(cipher, macKey);
    omac.update(iv);
    omac.update(key);
    const Bytes mac = omac.final();
    const bool matches = sameBytes(mac.data(), plain.data() + kKeySize, macSize);
    wipeMemory(plain.data(), plain.size());
    if (!matches) {
        // A key whose MAC does not match is wiped and not handed to the caller.
        wipeMemory(key.data(), key.size());
        return std::nullopt;
    }
    return key;
}

namespace {

constexpr std::size_t kHmacBlock = 64;

// HMAC-Streebog-256 of the parts.
void hmacStreebog256(const Bytes& key,
                     std::initializer_list<std::pair<const uint8_t*, std::size_t>> parts,
                     uint8_t* out) {
    uint8_t padded[kHmacBlock] = {};
    // A key longer than 64 bytes is replaced by its 32-byte digest; a shorter one keeps the zeros
    // after it.
    if (key.size() > kHmacBlock) {
        const Bytes digest = streebogDigest(kStreebog256Size, key);
        std::memcpy(padded, digest.data(), digest.size());
    } else {
        std::memcpy(padded, key.data(), key.size());
    }
    uint8_t pad[kHmacBlock];
    StreebogState inner;
    streebogInit(inner, kStreebog256Size);
    for (std::size_t i = 0; i < kHmacBlock; ++i) {
        pad[i] = static_cast<uint8_t>(padded[i] ^ 0x36);
    }
    streebogUpdate(inner, pad, kHmacBlock);
    // The parts are hashed one after another as if joined, which saves building the message in
    // memory.
    for (const auto& [data, size] : parts) {
        streebogUpdate(inner, data, size);
    }
    uint8_t innerDigest[kStreebog256Size];
    streebogFinal(inner, innerDigest);
    StreebogState outer;
    streebogInit(outer, kStreebog256Size);
    for (std::size_t i = 0; i < kHmacBlock; ++i) {
        pad[i] = static_cast<uint8_t>(padded[i] ^ 0x5C);
    }
    streebogUpdate(outer, pad, kHmacBlock);
    streebogUpdate(outer, innerDigest, sizeof innerDigest);
    streebogFinal(outer, out);
    wipeMemory(padded, sizeof padded);
    wipeMemory(pad, sizeof pad);
    wipeMemory(&inner, sizeof inner);
    wipeMemory(&outer, sizeof outer);
}

}  // namespace

// Makes length bytes in 32-byte blocks, each an HMAC under the same key that differs in its
// counter alone. No block depends on the one before.
Bytes kdfTreeGost3411_2012_256(const Bytes& key, const Bytes& label, const Bytes& seed,
                               std::size_t length, std::size_t counterBytes) {
    if (length == 0 || length % kStreebog256Size != 0 || counterBytes == 0 || counterBytes > 4) {
        throw std::invalid_argument("KDF_TREE length or counter size");
    }
    uint8_t lengthField[8];
    std::size_t lengthSize = 0;
    // Finds the fewest bytes that hold the length in bits, which the next loop writes high byte
    // first. For 64 bytes of output that is 512 bits, the two bytes 02 00.
    for (uint64_t bits = uint64_t{length} * 8; bits != 0; bits >>= 8) {
        ++lengthSize;
    }
    for (std::size_t i = 0; i < lengthSize; ++i) {
        lengthField[i] = static_cast<uint8_t>((uint64_t{length} * 8) >> (8 * (lengthSize - 1 - i)));
    }
    static constexpr uint8_t kZero = 0;
    Bytes out(length);
    // The counter starts at 1, so block i lands at offset 32 * (i - 1). With two counter bytes,
    // the second block has the counter 00 02.
    for (std::size_t i = 1; i <= length / kStreebog256Size; ++i) {
        uint8_t counter[4];
        for (std::size_t b = 0; b < counterBytes; ++b) {
            counter[b] = static_cast<uint8_t>(i >> (8 * (counterBytes - 1 - b)));
        }
        // The hashed message is counter, label, a zero byte, seed and length. The order is part of
        // the function's definition, and a change would alter the derived keys.
        hmacStreebog256(key,
                        {{counter, counterBytes},
                         {label.data(), label.size()},
                         {&kZero, 1},
                         {seed.data(), seed.size()},
                         {lengthField, lengthSize}},
                        out.data() + kStreebog256Size * (i - 1));
    }
    return out;
}

}  // namespace icrypto
