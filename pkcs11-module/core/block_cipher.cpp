/*
 * Turns a cipher id, key and direction into a BlockCipher that processes runs of whole blocks.
 * Each primitive struct supplies its block size, its mode rules, its keying and a callable for
 * either direction; BlockCipherOver wraps one of them and builds the CBC, CFB, OFB, CTR and MAC
 * runs on it. makeBlockCipher picks the primitive, and keyed allocates the wrapper, keys it and
 * returns it through the interface. The object holds the schedule and direction, while the
 * chaining value or counter belongs to the caller and is updated in place. CFB, OFB, CTR and MAC
 * use the forward cipher, so they need an object keyed with kEncrypt even when the message is
 * being decrypted.
 */
#include "pkcs11-module/core/block_cipher.h"

#include <algorithm>
#include <cstring>

#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/owned_record.h"
#include "pkcs11-module/core/service_handles.h"
#include "pki/crypto/aes.h"
#include "pki/crypto/des3.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost28147_rounds.h"
#include "pki/crypto/gost3413_modes.h"
#include "pki/crypto/kuznyechik.h"
#include "pki/crypto/magma.h"
#include "pki/crypto/xor_words.h"

namespace kamvo {

namespace {

namespace modes = icrypto::gost3413;

// No member is set, so AES and Triple DES follow the defaults of ModeRules, and changing a default
// there changes both.
constexpr ModeRules kSp80038aRules{};

// Kuznyechik uses this set as it stands and Magma starts from a copy, so an edit here reaches both
// ciphers.
constexpr ModeRules kGost3413Rules{.refusesMissingBuffers = true,
                                   .refusesOverlap = true,
                                   .ecbTakesEmpty = false,
                                   .cbcTakesEmpty = false,
                                   .streamTakesEmpty = false,
                                   .registerOfIvLength = true,
                                   .halfBlockCounter = true};

// Magma's ECB alone takes an empty message.
constexpr ModeRules kMagmaRules = [] {
    // Copying first keeps Magma in step with the shared GOST 3413 set in every flag but the one
    // changed below.
    ModeRules rules = kGost3413Rules;
    rules.ecbTakesEmpty = true;
    return rules;
}();

// Overlap is the one flag set; the others keep their ModeRules defaults, unlike in the GOST 3413
// set.
constexpr ModeRules kGost28147Rules{.refusesOverlap = true};

// AES with the runs its instructions take whole: CBC and CTR then chain
// without a call per block, and CBC decryption runs several blocks together.
struct AesForward {
    // Points at the schedule inside the Aes primitive and does not own it, so this object must not
    // outlive that primitive. BlockCipherOver makes a new one for each run.
    const icrypto::AesKeys* keys;
    void operator()(const uint8_t* in, uint8_t* out, size_t blocks) const {
        icrypto::aesEncryptBlocks(*keys, in, out, blocks);
    }
    void cbcEncrypt(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) const {
        icrypto::aesCbcEncrypt(*keys, chain, in, out, blocks);
    }
    // BlockCipherOver::ctr detects this member at compile time and passes it the whole run instead
    // of batching counters itself. Renaming it or changing its parameters could quietly send AES
    // to the generic loop.
    void ctr(uint8_t* counter, const uint8_t* in, uint8_t* out, size_t blocks) const {
        icrypto::aesCtr(*keys, counter, in, out, blocks);
    }
};

// Needs a schedule expanded for decryption. AES has a separate type for this direction because its
// block function differs, where Triple DES, Magma and GOST 28147 reuse one function with the round
// keys reordered.
struct AesInverse {
    const icrypto::AesKeys* keys;
    void operator()(const uint8_t* in, uint8_t* out, size_t blocks) const {
        icrypto::aesDecryptBlocks(*keys, in, out, blocks);
    }
    void cbcDecrypt(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) const {
        icrypto::aesCbcDecrypt(*keys, chain, in, out, blocks);
    }
};

// Each primitive: its block, its rules, how it is keyed, and itself as the
// generic modes take it, forward and inverse.
struct Aes {
    static constexpr size_t kBlock = icrypto::kAesBlockSize;
    static constexpr const ModeRules& kRules = kSp80038aRules;
    icrypto::AesKeys keys{};

    // A null key pointer is a bad handle, and a length that aesExpandKey refuses is a wrong key
    // type. The direction has to be known here because the schedule is expanded for one direction
    // and stored over any earlier one.
    Status key(const ModeParams& params, CipherDirection direction) {
        if (params.key.data() == nullptr) {
            return kCoreBadHandle;
        }
        return icrypto::aesExpandKey(params.key.data(), params.key.size(),
                                     direction == CipherDirection::kDecrypt, keys)
                   ? kStatusOk
                   : kCoreWrongKeyType;
    }
    AesForward forward() const { return {&keys}; }
    AesInverse inverse() const { return {&keys}; }
};

// Triple DES, keying option 1; the schedule's order carries the direction.
struct Des3 {
    static constexpr size_t kBlock = icrypto::kDes3BlockSize;
    static constexpr size_t kKeySize = 24;
    static constexpr const ModeRules& kRules = kSp80038aRules;
    icrypto::Des3Keys keys{};

    // Takes 1 to 24 bytes. The upper limit also protects the copy below, whose target is exactly
    // 24 bytes long.
    Status key(const ModeParams& params, CipherDirection direction) {
        const std::span<const uint8_t> key = params.key;
        if (key.data() == nullptr || key.empty() || key.size() > kKeySize) {
            return kCoreBadHandle;
        }
        // A generated key carries its 168 bits as 21 bytes; the schedule has
        // always read the zeros after them in the registry's copy.
        uint8_t full[kKeySize] = {};
        // A 21-byte key fills full[0] to full[20] and leaves the last three bytes zero, which
        // gives the same schedule as the key with three zeros appended.
        std::memcpy(full, key.data(), key.size());
        icrypto::des3Schedule(full, direction == CipherDirection::kDecrypt, keys);
        // The stack copy holds the key in the clear, so it is wiped as soon as the schedule
        // exists.
        fillBuffer(full, 0, sizeof full);
        return kStatusOk;
    }
    // The lambda captures this and reads the member schedule at each call, so it is valid only
    // while the primitive lives.
    auto forward() const {
        return [this](const uint8_t* in, uint8_t* out, size_t blocks) {
            icrypto::des3CryptBlocks(keys, in, out, blocks);
        };
    }
    // The same function serves both directions because key already ordered the schedule for the
    // one requested.
    auto inverse() const { return forward(); }
};

// The GOST expansion calls receive a pointer without a length, so this check is what keeps them
// from reading past a short key. A key longer than 32 bytes is accepted.
bool hasGostKey(std::span<const uint8_t> key) {
    return key.data() != nullptr && key.size() >= 32;
}

struct Kuznyechik {
    static constexpr size_t kBlock = icrypto::kKuznyechikBlockSize;
    static constexpr const ModeRules& kRules = kGost3413Rules;
    icrypto::KuznyechikKeys keys{};

    Status key(const ModeParams& params, CipherDirection direction) {
        if (!hasGostKey(params.key)) {
            return kCoreBadHandle;
        }
        icrypto::kuznyechikExpandKey(params.key.data(), keys);
        if (direction == CipherDirection::kDecrypt) {
            // The decryption keys are derived from the encryption keys, so these are copied aside
            // first: keys is the source's old place and also the destination. The copy is wiped
            // afterwards, being as secret as the schedule itself.
            icrypto::KuznyechikKeys forward = keys;
            icrypto::kuznyechikDecryptionKeys(forward, keys);
            fillBuffer(&forward, 0, sizeof forward);
        }
        return kStatusOk;
    }
    // The two accessors share one schedule, so just the one matching the direction given to key
    // produces meaningful blocks.
    icrypto::KuznyechikEncryptor forward() const { return {&keys}; }
    icrypto::KuznyechikDecryptor inverse() const { return {&keys}; }
};

// Magma; the schedule's order carries the direction.
struct Magma {
    static constexpr size_t kBlock = 8;
    static constexpr const ModeRules& kRules = kMagmaRules;
    uint32_t roundKeys[32] = {};

    Status key(const ModeParams& params, CipherDirection direction) {
        if (!hasGostKey(params.key)) {
            return kCoreBadHandle;
        }
        // The direction is settled in the order of the 32 round keys, which is why inverse can
        // simply return forward.
        icrypto::magmaSchedule(params.key.data(), direction == CipherDirection::kDecrypt,
                               roundKeys);
        return kStatusOk;
    }
    auto forward() const {
        return [this](const uint8_t* in, uint8_t* out, size_t blocks) {
            icrypto::magmaCryptBlocks(roundKeys, in, out, blocks);
        };
    }
    auto inverse() const { return forward(); }
};

// GOST 28147-89 over the S-box set's expanded tables; the schedule's order
// carries the direction.
struct Gost28147 {
    static constexpr size_t kBlock = icrypto::kGost28147BlockSize;
    static constexpr const ModeRules& kRules = kGost28147Rules;
    uint32_t roundKeys[32] = {};
    icrypto::Gost28147Tables tables{};

    // The one primitive here that needs an S-box set; a null sbox is refused in the same way as a
    // missing or short key.
    Status key(const ModeParams& params, CipherDirection direction) {
        if (params.sbox == nullptr || !hasGostKey(params.key)) {
            return kCoreBadHandle;
        }
        uint32_t words[8];
        icrypto::detail::loadKey(params.key.data(), words);
        // Both branches expand the same eight key words and differ in the order of the round keys,
        // so the block function needs no direction of its own.
        if (direction == CipherDirection::kEncrypt) {
            icrypto::detail::expandEncryptionKeys(words, roundKeys);
        } else {
            icrypto::detail::expandDecryptionKeys(words, roundKeys);
        }
        // The words are the key itself in another form and would otherwise stay on the stack.
        fillBuffer(words, 0, sizeof words);
        icrypto::gost28147ExpandSbox(params.sbox, tables);
        return kStatusOk;
    }
    auto forward() const {
        return [this](const uint8_t* in, uint8_t* out, size_t blocks) {
            icrypto::gost28147CryptBlocks(tables, roundKeys, in, out, blocks);
        };
    }
    auto inverse() const { return forward(); }
};

// Counter blocks encrypted together when the cipher has no counter run of
// its own.
constexpr size_t kCounterBatch = 24;

// A primitive as a BlockCipher. Whatever run the primitive offers is taken
// whole; the others go through the generic modes with the primitive called
// directly, so no call inside a run goes through the interface.
template <typename Primitive>
class BlockCipherOver final : public BlockCipher {
public:
    static constexpr size_t N = Primitive::kBlock;

    // Overwrites the whole primitive: round keys and, for GOST 28147, the expanded tables. This
    // works while primitives are plain data; one that owned memory would have its pointers zeroed
    // before its members were destroyed.
    ~BlockCipherOver() override { fillBuffer(&primitive_, 0, sizeof primitive_); }

    // Must succeed before any run is asked for. The direction is stored before the key is checked,
    // so after a failure the object is of no use, and keyed discards it.
    Status key(const ModeParams& params, CipherDirection direction) {
        inverse_ = direction == CipherDirection::kDecrypt;
        return primitive_.key(params, direction);
    }

    size_t blockSize() const override { return N; }
    const ModeRules& rules() const override { return Primitive::kRules; }

    // The direction was fixed when the object was keyed. For Triple DES, Magma and GOST 28147 both
    // branches end in the same block function, and the schedule makes the difference.
    void crypt(const uint8_t* input, uint8_t* output, size_t blocks) const override {
        if (inverse_) {
            primitive_.inverse()(input, output, blocks);
        } else {
            primitive_.forward()(input, output, blocks);
        }
    }

    // The chain is one block long and carries over to the caller's next run. The generic modes
    // count in bytes, so three AES blocks are passed as 48.
    void cbc(uint8_t* chain, const uint8_t* input, uint8_t* output, size_t blocks) const override {
        if (inverse_) {
            modes::cbcDecrypt<N>(primitive_.inverse(), chain, N, input, output, blocks * N);
        } else {
            modes::cbcEncrypt<N>(primitive_.forward(), chain, N, input, output, blocks * N);
        }
    }

    // The direction comes from the argument and not from inverse_, because CFB runs the block
    // cipher forward both ways; decrypt just tells the mode which side is the ciphertext to feed
    // back.
    void cfb(bool decrypt, uint8_t* chain, const uint8_t* input, uint8_t* output,
             size_t blocks) const override {
        uint8_t gamma[N];
        // A position of N marks the key-stream block as used up, so the first byte makes a new
        // one. Since the run is whole blocks, nothing is left over at the end and gamma can stay
        // local.
        uint32_t position = N;
        modes::cfb<N>(primitive_.forward(), decrypt, chain, N, N, gamma, position, input, output,
                      blocks * N);
        fillBuffer(gamma, 0, sizeof gamma);
    }

    void ofb(uint8_t* chain, const uint8_t* input, uint8_t* output, size_t blocks) const override {
        uint8_t gamma[N];
        // Starts with no key stream ready, as in cfb; the chain alone links one run to the next.
        uint32_t position = N;
        modes::ofb<N>(primitive_.forward(), chain, N, gamma, position, input, output, blocks * N);
        fillBuffer(gamma, 0, sizeof gamma);
    }

    void ctr(uint8_t* counter, const uint8_t* input, uint8_t* output,
             size_t blocks) const override {
        const auto forward = primitive_.forward();
        // The test is made at compile time, so a primitive without a counter run still compiles:
        // the call to forward.ctr is dropped for it.
        if constexpr (modes::HasCtr<decltype(forward)>) {
            forward.ctr(counter, input, output, blocks);
        } else {
            // Room for 24 counter blocks: 384 bytes for a 16-byte block and 192 for an 8-byte one.
            uint8_t gamma[N * kCounterBatch];
            while (blocks > 0) {
                // A run of 50 blocks is handled as 24, 24 and 2.
                const size_t batch = std::min(blocks, kCounterBatch);
                for (size_t b = 0; b < batch; ++b) {
                    // The counter is copied before it is incremented, so the first block uses the
                    // value passed in and the caller is left with the next unused one. Swapping
                    // the two lines would shift the whole key stream by a block.
                    std::memcpy(gamma + N * b, counter, N);
                    modes::increment<N>(counter);
                }
                // Encrypts the batch of counters in place, turning them into key stream in one
                // call.
                forward(gamma, gamma, batch);
                icrypto::xorWords(input, gamma, output, N * batch);
                input += N * batch;
                output += N * batch;
                blocks -= batch;
            }
            fillBuffer(gamma, 0, sizeof gamma);
        }
    }

    // Chains like CBC encryption but keeps just the last block, in chain. With no blocks the chain
    // stays as it was, and no final step or truncation takes place here.
    void mac(uint8_t* chain, const uint8_t* input, size_t blocks) const override {
        const auto forward = primitive_.forward();
        if constexpr (modes::HasMac<decltype(forward)>) {
            forward.mac(chain, input, blocks);
        } else {
            for (size_t b = 0; b < blocks; ++b, input += N) {
                for (size_t i = 0; i < N; ++i) {
                    // The input is folded into the chain itself, which is then encrypted in place,
                    // so no second buffer is needed.
                    chain[i] ^= input[i];
                }
                forward(chain, chain, 1);
            }
        }
    }

private:
    Primitive primitive_;
    // Read by crypt and cbc; the other runs go forward regardless.
    bool inverse_ = false;
};

template <typename Primitive>
Result<std::unique_ptr<BlockCipher>> keyed(const ModeParams& params, CipherDirection direction) {
    // Held by its concrete type because key is a member of the wrapper and is called before the
    // object becomes a BlockCipher.
    std::unique_ptr<BlockCipherOver<Primitive>> cipher = makeNothrow<BlockCipherOver<Primitive>>();
    if (cipher == nullptr) {
        return kCoreNoMemory;
    }
    // On a refusal the pointer goes out of scope, and the destructor wipes whatever part of the
    // schedule was written.
    if (const Status status = cipher->key(params, direction); status != kStatusOk) {
        return status;
    }
    return std::unique_ptr<BlockCipher>(std::move(cipher));
}

}  // namespace

// Returns a keyed cipher owned by the caller, or the status of the step that failed: an unknown
// id, no memory, or a key the primitive refuses.
Result<std::unique_ptr<BlockCipher>> makeBlockCipher(const ModeParams& params,
                                                     CipherDirection direction) {
    switch (params.cipherId) {
        case kCipherGost28147:
            return keyed<Gost28147>(params, direction);
        case kCipherMagma:
            return keyed<Magma>(params, direction);
        case kCipherKuznyechik:
            return keyed<Kuznyechik>(params, direction);
        // The three ids share one primitive that does not look at the id, so the key's length
        // decides which AES schedule is expanded.
        case kCipherAes128:
        case kCipherAes192:
        case kCipherAes256:
            return keyed<Aes>(params, direction);
        case kCipherDes3:
            return keyed<Des3>(params, direction);
        default:
            return kCoreUnsupported;
    }
}

}  // namespace kamvo
