/*
 * Runs the block modes and the MAC over two ciphers, Kuznyechik and Magma, from one set of
 * templates. A Cipher type supplies block size, key expansion and block calls; the mode classes
 * check arguments, own the keys and chaining state, and pass both to the shared mode functions. A
 * make function returns an object that is already keyed, and its process calls continue from the
 * state the previous call left, except in ECB, which has none. CBC, CFB and OFB share a register
 * base that holds the IV. Key and chaining buffers are overwritten on destruction.
 */
#include "pkcs11-module/core/gost3413_contexts.h"

#include <cstring>
#include <new>
#include <span>

#include "pkcs11-module/core/owned_record.h"
#include "pkcs11-module/core/service_handles.h"
#include "pki/crypto/buffer_overlap.h"
#include "pki/crypto/magma.h"

namespace kamvo {

// Decryption keys are derived from the encryption keys, so the forward set is always expanded
// first. The derivation reads one set and writes another, hence the copy, which is as secret as
// the key and is wiped.
void KuznyechikCipher::expand(const uint8_t* key, bool decrypt, Keys& keys) {
    icrypto::kuznyechikExpandKey(key, keys);
    if (decrypt) {
        Keys forward = keys;
        icrypto::kuznyechikDecryptionKeys(forward, keys);
        fillBuffer(&forward, 0, sizeof forward);
    }
}

void KuznyechikCipher::encrypt(const Keys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    icrypto::kuznyechikEncryptBlocks(keys, in, out, blocks);
}

void KuznyechikCipher::decrypt(const Keys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    icrypto::kuznyechikDecryptBlocks(keys, in, out, blocks);
}

// One schedule function serves both directions by changing the order of the round keys, so decrypt
// here must match the block call made later.
void MagmaCipher::expand(const uint8_t* key, bool decrypt, Keys& keys) {
    icrypto::magmaSchedule(key, decrypt, keys.roundKeys);
}

// The schedule's order carries the direction.
void MagmaCipher::encrypt(const Keys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    icrypto::magmaCryptBlocks(keys.roundKeys, in, out, blocks);
}

void MagmaCipher::decrypt(const Keys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    icrypto::magmaCryptBlocks(keys.roundKeys, in, out, blocks);
}

// The mode classes hold their keys in this struct, so its destructor clears them without any code
// in the modes themselves.
template <typename Cipher>
Gost3413Keys<Cipher>::~Gost3413Keys() {
    fillBuffer(&keys, 0, sizeof keys);
}

namespace {

namespace modes = icrypto::gost3413;

// A longer key is accepted; a null or shorter one is refused.
bool keyPresent(std::span<const uint8_t> key) {
    return key.data() != nullptr && key.size() >= kGost3413KeySize;
}

// The checks every data call makes before it runs.
Status checkBuffers(std::span<const uint8_t> input, std::span<uint8_t> output) {
    // The size is checked first, so a short output is reported even when a pointer is null. Output
    // beyond input.size() is allowed.
    if (output.size() < input.size()) {
        return kCoreBufferTooSmall;
    }
    // This holds for empty input as well: an empty span with a null pointer stops here, before a
    // mode looks at the length.
    if (input.data() == nullptr || output.data() == nullptr) {
        return kCoreBadHandle;
    }
    if (icrypto::buffersPartlyOverlap(input.data(), output.data(), input.size())) {
        return kCoreBuffersOverlap;
    }
    return kStatusOk;
}

// A stream mode also refuses to be given nothing.
Status checkStream(std::span<const uint8_t> input, std::span<uint8_t> output) {
    const Status status = checkBuffers(input, output);
    if (status != kStatusOk) {
        return status;
    }
    // Empty input to a stream mode answers kCoreBadHandle, whereas CBC answers kCoreBadDataLength
    // for it.
    return input.empty() ? kCoreBadHandle : kStatusOk;
}

}  // namespace

template <typename Cipher>
Result<std::unique_ptr<CipherMode>> Gost3413Ecb<Cipher>::make(uint32_t direction,
                                                              std::span<const uint8_t> key) {
    if (!keyPresent(key)) {
        return kCoreBadHandle;
    }
    std::unique_ptr<Gost3413Ecb> mode(new (std::nothrow) Gost3413Ecb);
    if (mode == nullptr) {
        return kCoreNoMemory;
    }
    // Stored before expansion because the same flag picks the key set and, later, the block
    // function; the two must agree.
    mode->decrypt_ = direction != 0;
    Cipher::expand(key.data(), mode->decrypt_, mode->keys_.keys);
    return asCipherMode(std::move(mode));
}

template <typename Cipher>
Result<size_t> Gost3413Ecb<Cipher>::process(std::span<const uint8_t> input,
                                            std::span<uint8_t> output) {
    if (const Status status = checkBuffers(input, output); status != kStatusOk) {
        return status;
    }
    // Whether an empty input succeeds depends on the cipher through kEcbTakesEmpty. Where it is
    // taken, the block count is 0 and the result is 0.
    if (input.size() % Cipher::kBlock != 0 || (input.empty() && !Cipher::kEcbTakesEmpty)) {
        return kCoreBadDataLength;
    }
    const size_t blocks = input.size() / Cipher::kBlock;
    // The branch matters for Kuznyechik, which has separate block functions; for Magma both calls
    // do the same and the schedule decides.
    if (decrypt_) {
        Cipher::decrypt(keys_.keys, input.data(), output.data(), blocks);
    } else {
        Cipher::encrypt(keys_.keys, input.data(), output.data(), blocks);
    }
    return input.size();
}

// The register is null when start refused its arguments or could not allocate, as make then
// destroys a half-built object.
template <typename Cipher>
Gost3413Register<Cipher>::~Gost3413Register() {
    if (register_ != nullptr) {
        fillBuffer(register_.get(), 0, registerLength_);
    }
    fillBuffer(gamma_, 0, sizeof gamma_);
}

// Common setup for CBC, CFB and OFB. The register is as long as the IV, which may span several
// blocks. With 16-byte blocks a 32-byte IV gives a register of two blocks; 24 bytes are refused
// when wholeBlocks is set and accepted otherwise. The inverse flag asks for decryption keys.
template <typename Cipher>
Status Gost3413Register<Cipher>::start(std::span<const uint8_t> iv, std::span<const uint8_t> key,
                                       bool inverse, bool wholeBlocks) {
    constexpr size_t n = Cipher::kBlock;
    if (!keyPresent(key) || iv.data() == nullptr || iv.size() < n ||
        (wholeBlocks && iv.size() % n != 0)) {
        return kCoreBadHandle;
    }
    register_ = makeNothrowBuffer(iv.size());
    if (register_ == nullptr) {
        return kCoreNoMemory;
    }
    std::memcpy(register_.get(), iv.data(), iv.size());
    // The destructor wipes this many bytes, so the length must be recorded together with the
    // buffer.
    registerLength_ = iv.size();
    Cipher::expand(key.data(), inverse, keys_.keys);
    // n is one past the last byte of a gamma block. No gamma has been made yet, so the position
    // says that none is left to use.
    position_ = n;
    return kStatusOk;
}

template <typename Cipher>
Result<std::unique_ptr<CipherMode>> Gost3413Cbc<Cipher>::make(uint32_t direction,
                                                              std::span<const uint8_t> iv,
                                                              std::span<const uint8_t> key) {
    std::unique_ptr<Gost3413Cbc> mode(new (std::nothrow) Gost3413Cbc);
    if (mode == nullptr) {
        return kCoreNoMemory;
    }
    mode->decrypt_ = direction != 0;
    // CBC decryption runs the block cipher backwards, so the direction also selects inverse keys,
    // and the IV must be whole blocks.
    if (const Status status = mode->start(iv, key, mode->decrypt_, true); status != kStatusOk) {
        return status;
    }
    return asCipherMode(std::move(mode));
}

template <typename Cipher>
Result<size_t> Gost3413Cbc<Cipher>::process(std::span<const uint8_t> input,
                                            std::span<uint8_t> output) {
    if (const Status status = checkBuffers(input, output); status != kStatusOk) {
        return status;
    }
    if (input.empty() || input.size() % Cipher::kBlock != 0) {
        return kCoreBadDataLength;
    }
    // The register goes in by pointer and holds the chaining blocks between calls, so a message
    // may be split at block boundaries. Members of the base need this-> because the base depends
    // on the template parameter.
    if (decrypt_) {
        modes::cbcDecrypt<Cipher::kBlock>(Cipher::decryptor(this->keys_.keys),
                                          this->register_.get(), this->registerLength_,
                                          input.data(), output.data(), input.size());
    } else {
        modes::cbcEncrypt<Cipher::kBlock>(Cipher::encryptor(this->keys_.keys),
                                          this->register_.get(), this->registerLength_,
                                          input.data(), output.data(), input.size());
    }
    return input.size();
}

template <typename Cipher>
Result<std::unique_ptr<CipherMode>> Gost3413Cfb<Cipher>::make(uint32_t direction,
                                                              std::span<const uint8_t> iv,
                                                              std::span<const uint8_t> key) {
    std::unique_ptr<Gost3413Cfb> mode(new (std::nothrow) Gost3413Cfb);
    if (mode == nullptr) {
        return kCoreNoMemory;
    }
    // CFB uses the cipher forwards in both directions, so inverse is false even for decryption.
    // The IV may be any length from one block up.
    if (const Status status = mode->start(iv, key, false, false); status != kStatusOk) {
        return status;
    }
    mode->decrypt_ = direction != 0;
    return asCipherMode(std::move(mode));
}

template <typename Cipher>
Result<size_t> Gost3413Cfb<Cipher>::process(std::span<const uint8_t> input,
                                            std::span<uint8_t> output) {
    if (const Status status = checkStream(input, output); status != kStatusOk) {
        return status;
    }
    // The direction goes to the mode function, where it matters for which side is the ciphertext
    // fed back. Register, gamma and position live in the object, so a call may end inside a block
    // and the next one carries on there.
    modes::cfb<Cipher::kBlock>(Cipher::encryptor(this->keys_.keys), decrypt_, this->register_.get(),
                               this->registerLength_, Cipher::kBlock, this->gamma_, this->position_,
                               input.data(), output.data(), input.size());
    return input.size();
}

// There is no direction, since the keystream does not depend on the data and XOR with it both
// encrypts and decrypts.
template <typename Cipher>
Result<std::unique_ptr<CipherMode>> Gost3413Ofb<Cipher>::make(std::span<const uint8_t> iv,
                                                              std::span<const uint8_t> key) {
    std::unique_ptr<Gost3413Ofb> mode(new (std::nothrow) Gost3413Ofb);
    if (mode == nullptr) {
        return kCoreNoMemory;
    }
    if (const Status status = mode->start(iv, key, false, true); status != kStatusOk) {
        return status;
    }
    return asCipherMode(std::move(mode));
}

template <typename Cipher>
Result<size_t> Gost3413Ofb<Cipher>::process(std::span<const uint8_t> input,
                                            std::span<uint8_t> output) {
    if (const Status status = checkStream(input, output); status != kStatusOk) {
        return status;
    }
    // Works on the object's register, gamma and position like CFB, so the pieces of a message must
    // come in order.
    modes::ofb<Cipher::kBlock>(Cipher::encryptor(this->keys_.keys), this->register_.get(),
                               this->registerLength_, this->gamma_, this->position_, input.data(),
                               output.data(), input.size());
    return input.size();
}

// The keys are not mentioned because keys_ clears itself; only the counter and the gamma are left
// to wipe.
template <typename Cipher>
Gost3413Ctr<Cipher>::~Gost3413Ctr() {
    fillBuffer(counter_, 0, sizeof counter_);
    fillBuffer(gamma_, 0, sizeof gamma_);
}

template <typename Cipher>
Result<std::unique_ptr<CipherMode>> Gost3413Ctr<Cipher>::make(std::span<const uint8_t> iv,
                                                              std::span<const uint8_t> key) {
    // The IV covers half a block: 8 bytes for a 16-byte block, 4 for an 8-byte one. A longer IV is
    // accepted, but just its first half-block is copied into the counter.
    if (!keyPresent(key) || iv.data() == nullptr || iv.size() < Cipher::kBlock / 2) {
        return kCoreBadHandle;
    }
    std::unique_ptr<Gost3413Ctr> mode(new (std::nothrow) Gost3413Ctr);
    if (mode == nullptr) {
        return kCoreNoMemory;
    }
    Cipher::expand(key.data(), false, mode->keys_.keys);
    std::memcpy(mode->counter_, iv.data(), Cipher::kBlock / 2);
    return asCipherMode(std::move(mode));
}

template <typename Cipher>
Result<size_t> Gost3413Ctr<Cipher>::process(std::span<const uint8_t> input,
                                            std::span<uint8_t> output) {
    if (const Status status = checkStream(input, output); status != kStatusOk) {
        return status;
    }
    // Counter, gamma and position are carried from call to call. Two messages sent through one
    // object are treated as one long stream, so a new message with its own IV needs a new object.
    modes::ctr<Cipher::kBlock, Cipher::kBatch>(Cipher::encryptor(keys_.keys), counter_, gamma_,
                                               position_, input.data(), output.data(),
                                               input.size());
    return input.size();
}

template <typename Cipher>
Gost3413Mac<Cipher>::~Gost3413Mac() {
    fillBuffer(&state_, 0, sizeof state_);
}

template <typename Cipher>
Result<std::unique_ptr<MacContext>> Gost3413Mac<Cipher>::make(std::span<const uint8_t> key) {
    if (!keyPresent(key)) {
        return kCoreBadHandle;
    }
    std::unique_ptr<Gost3413Mac> made(new (std::nothrow) Gost3413Mac);
    if (made == nullptr) {
        return kCoreNoMemory;
    }
    Cipher::expand(key.data(), false, made->keys_.keys);
    // Must follow the key expansion, because it already encrypts with those keys. The constant
    // belongs to the cipher, as it depends on the block size.
    modes::macInit<Cipher::kBlock>(Cipher::encryptor(made->keys_.keys), Cipher::kMacConstant,
                                   made->state_);
    return std::unique_ptr<MacContext>(std::move(made));
}

template <typename Cipher>
Status Gost3413Mac<Cipher>::update(std::span<const uint8_t> data) {
    // A null pointer is allowed for an empty piece only.
    if (data.data() == nullptr && !data.empty()) {
        return kCoreBadHandle;
    }
    modes::macUpdate<Cipher::kBlock>(Cipher::encryptor(keys_.keys), state_, data.data(),
                                     data.size());
    return kStatusOk;
}

template <typename Cipher>
Status Gost3413Mac<Cipher>::final(std::span<uint8_t> mac) {
    if (mac.data() == nullptr || mac.size() < Cipher::kMacSize) {
        return kCoreBadHandle;
    }
    // The final step yields a whole block, of which the first kMacSize bytes are the answer. It
    // goes through a local buffer because mac may have room for just those bytes, and the buffer
    // is wiped since it also holds the part that is not given out.
    uint8_t block[Cipher::kBlock];
    modes::macFinal<Cipher::kBlock>(Cipher::encryptor(keys_.keys), state_, block);
    std::memcpy(mac.data(), block, Cipher::kMacSize);
    fillBuffer(block, 0, sizeof block);
    return kStatusOk;
}

// The template bodies are in this source file, so other files can link only to the instances named
// here. A further cipher needs a line for each of these templates.
template struct Gost3413Keys<KuznyechikCipher>;
template struct Gost3413Keys<MagmaCipher>;
template class Gost3413Ecb<KuznyechikCipher>;
template class Gost3413Ecb<MagmaCipher>;
template class Gost3413Register<KuznyechikCipher>;
template class Gost3413Register<MagmaCipher>;
template class Gost3413Cbc<KuznyechikCipher>;
template class Gost3413Cbc<MagmaCipher>;
template class Gost3413Cfb<KuznyechikCipher>;
template class Gost3413Cfb<MagmaCipher>;
template class Gost3413Ofb<KuznyechikCipher>;
template class Gost3413Ofb<MagmaCipher>;
template class Gost3413Ctr<KuznyechikCipher>;
template class Gost3413Ctr<MagmaCipher>;
template class Gost3413Mac<KuznyechikCipher>;
template class Gost3413Mac<MagmaCipher>;

}  // namespace kamvo
