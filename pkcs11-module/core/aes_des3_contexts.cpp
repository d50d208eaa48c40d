/*
 * Runs AES and triple DES in ECB, CBC, CFB, OFB and CTR behind the common CipherMode interface.
 * Each mode is a template over a key holder, AesBlocks or Des3Blocks. Its make() checks the
 * arguments, expands the key and, except in ECB, copies the IV; process() then checks the sizes
 * and hands the data to a block adapter or to the generic GOST R 34.13 mode functions. The
 * chaining state lives in the mode object between calls, so one object serves one message, its
 * pieces given in order. Schedules and chaining state are overwritten with zeros on destruction.
 */
#include "pkcs11-module/core/aes_des3_contexts.h"

#include <cstring>

#include "pkcs11-module/core/service_handles.h"
#include "pki/crypto/gost3413_modes.h"

namespace kamvo {

namespace {

namespace modes = icrypto::gost3413;

// AES as the generic modes take it, with the runs its instructions take
// whole: CBC and CTR then chain without a call per block, and CBC
// decryption runs several blocks together.
struct AesForward {
    // Borrowed from the key holder, so an adapter must not outlive it; here adapters are made
    // afresh for a single run.
    const icrypto::AesKeys* keys;
    void operator()(const uint8_t* in, uint8_t* out, size_t blocks) const {
        icrypto::aesEncryptBlocks(*keys, in, out, blocks);
    }
    void cbcEncrypt(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) const {
        icrypto::aesCbcEncrypt(*keys, chain, in, out, blocks);
    }
    void ctr(uint8_t* counter, const uint8_t* in, uint8_t* out, size_t blocks) const {
        icrypto::aesCtr(*keys, counter, in, out, blocks);
    }
};

// Has a run for CBC but none for CTR, because CTR decrypts with the forward cipher.
struct AesBackward {
    const icrypto::AesKeys* keys;
    void operator()(const uint8_t* in, uint8_t* out, size_t blocks) const {
        icrypto::aesDecryptBlocks(*keys, in, out, blocks);
    }
    void cbcDecrypt(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) const {
        icrypto::aesCbcDecrypt(*keys, chain, in, out, blocks);
    }
};

// One type serves both directions: the direction is already fixed in the schedule by des3Schedule,
// and the block call is the same either way.
struct Des3Run {
    const icrypto::Des3Keys* keys;
    void operator()(const uint8_t* in, uint8_t* out, size_t blocks) const {
        icrypto::des3CryptBlocks(*keys, in, out, blocks);
    }
};

// The overloads of forward and backward let the mode templates pick an adapter from the type of
// blocks_, without naming the cipher.
AesForward forward(const AesBlocks& blocks) {
    return {&blocks.keys()};
}
AesBackward backward(const AesBlocks& blocks) {
    return {&blocks.keys()};
}
Des3Run forward(const Des3Blocks& blocks) {
    return {&blocks.keys()};
}
Des3Run backward(const Des3Blocks& blocks) {
    return {&blocks.keys()};
}

// The output may be larger than the input; process() returns how many bytes of it count.
bool roomFor(std::span<const uint8_t> input, std::span<uint8_t> output) {
    return output.size() >= input.size();
}

}  // namespace

AesBlocks::~AesBlocks() {
    fillBuffer(&keys_, 0, sizeof keys_);
}

// The key length is judged by aesExpandKey, and its refusal becomes kCoreWrongKeyType. A null key
// is turned away earlier, in make() or start(). The inverse flag has to agree with the adapter
// used later: true for backward, false for forward.
Status AesBlocks::expand(std::span<const uint8_t> key, bool inverse) {
    return icrypto::aesExpandKey(key.data(), key.size(), inverse, keys_) ? kStatusOk
                                                                         : kCoreWrongKeyType;
}

Des3Blocks::~Des3Blocks() {
    fillBuffer(&keys_, 0, sizeof keys_);
}

// Takes from 1 to kKeySize bytes and fills the rest with zeros, so a short key is not refused.
Status Des3Blocks::expand(std::span<const uint8_t> key, bool inverse) {
    if (key.data() == nullptr || key.empty() || key.size() > kKeySize) {
        return kCoreBadHandle;
    }
    // A generated key carries its 168 bits as 21 bytes; the schedule has
    // always read the zeros after them in the registry's copy.
    uint8_t full[kKeySize] = {};
    // Stays within full because longer keys were refused above.
    std::memcpy(full, key.data(), key.size());
    icrypto::des3Schedule(full, inverse, keys_);
    // The padded copy is key material too, so it is cleared before the stack frame goes.
    fillBuffer(full, 0, sizeof full);
    return kStatusOk;
}

// Direction 0 encrypts and 1 decrypts; other values are refused. If the key cannot be expanded,
// the unique_ptr frees the unfinished object and the key holder's destructor clears what was
// written.
template <typename Blocks>
Result<std::unique_ptr<CipherMode>> ClassicEcb<Blocks>::make(std::span<const uint8_t> key,
                                                             uint32_t direction) {
    if (key.data() == nullptr || direction > 1) {
        return kCoreBadHandle;
    }
    // The nothrow form yields null when memory runs out, which lets the failure be returned as a
    // status instead of thrown.
    std::unique_ptr<ClassicEcb> mode(new (std::nothrow) ClassicEcb);
    if (mode == nullptr) {
        return kCoreNoMemory;
    }
    if (const Status status = mode->blocks_.expand(key, direction == 1); status != kStatusOk) {
        return status;
    }
    // Set from the same test as the inverse flag above; process() picks its adapter by it, so the
    // two must not drift apart.
    mode->decrypt_ = direction == 1;
    return asCipherMode(std::move(mode));
}

// Takes whole blocks and does no padding. With 40 bytes, AES is left with 8 over and refuses,
// while triple DES runs 5 blocks. Too little room is reported before a bad length.
template <typename Blocks>
Result<size_t> ClassicEcb<Blocks>::process(std::span<const uint8_t> input,
                                           std::span<uint8_t> output) {
    if (!roomFor(input, output)) {
        return kCoreBufferTooSmall;
    }
    if (input.size() % Blocks::kBlock != 0) {
        return kCoreBadDataLength;
    }
    // Empty input is a success of 0 bytes, and its possibly null pointers are not passed on.
    if (!input.empty()) {
        const size_t blocks = input.size() / Blocks::kBlock;
        if (decrypt_) {
            backward(blocks_)(input.data(), output.data(), blocks);
        } else {
            forward(blocks_)(input.data(), output.data(), blocks);
        }
    }
    return input.size();
}

template <typename Blocks>
ClassicCbc<Blocks>::~ClassicCbc() {
    fillBuffer(register_, 0, sizeof register_);
}

// An IV longer than a block is accepted, and its first block is used; a shorter one is refused,
// which keeps the memcpy below within the span.
template <typename Blocks>
Result<std::unique_ptr<CipherMode>> ClassicCbc<Blocks>::make(std::span<const uint8_t> key,
                                                             std::span<const uint8_t> iv,
                                                             uint32_t direction) {
    if (key.data() == nullptr || iv.data() == nullptr || iv.size() < Blocks::kBlock ||
        direction > 1) {
        return kCoreBadHandle;
    }
    std::unique_ptr<ClassicCbc> mode(new (std::nothrow) ClassicCbc);
    if (mode == nullptr) {
        return kCoreNoMemory;
    }
    if (const Status status = mode->blocks_.expand(key, direction == 1); status != kStatusOk) {
        return status;
    }
    mode->decrypt_ = direction == 1;
    std::memcpy(mode->register_, iv.data(), Blocks::kBlock);
    return asCipherMode(std::move(mode));
}

template <typename Blocks>
Result<size_t> ClassicCbc<Blocks>::process(std::span<const uint8_t> input,
                                           std::span<uint8_t> output) {
    constexpr size_t n = Blocks::kBlock;
    if (!roomFor(input, output)) {
        return kCoreBufferTooSmall;
    }
    if (input.size() % n != 0) {
        return kCoreBadDataLength;
    }
    if (!input.empty()) {
        if (decrypt_) {
            // n appears twice: as the block size and as the register length. GOST R 34.13 allows a
            // register of several blocks; one block gives ordinary CBC. Passing register_ itself
            // lets the next call chain on from this one.
            modes::cbcDecrypt<n>(backward(blocks_), register_, n, input.data(), output.data(),
                                 input.size());
        } else {
            modes::cbcEncrypt<n>(forward(blocks_), register_, n, input.data(), output.data(),
                                 input.size());
        }
    }
    return input.size();
}

template <typename Blocks>
ClassicStream<Blocks>::~ClassicStream() {
    // The gamma is cleared along with the register, since gamma combined with known output gives
    // back the input.
    fillBuffer(register_, 0, sizeof register_);
    fillBuffer(gamma_, 0, sizeof gamma_);
}

// Shared set-up for CFB, OFB and CTR. The position is where in the gamma the next byte is taken;
// callers pass the end of it, so the first byte calls for a fresh block and not for a gamma_ that
// has not been filled.
template <typename Blocks>
Status ClassicStream<Blocks>::start(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                    uint32_t position) {
    if (key.data() == nullptr || iv.data() == nullptr || iv.size() < Blocks::kBlock) {
        return kCoreBadHandle;
    }
    // The schedule is the encrypting one even for decryption, as these modes run the cipher
    // forward in both directions.
    if (const Status status = blocks_.expand(key, false); status != kStatusOk) {
        return status;
    }
    std::memcpy(register_, iv.data(), Blocks::kBlock);
    position_ = position;
    return kStatusOk;
}

// Finishes make() for OFB and CTR, which need neither a direction nor a segment. The caller passes
// the result of a nothrow new unchecked, so the null test has to come before start().
template <typename Blocks>
template <typename Mode>
Result<std::unique_ptr<CipherMode>> ClassicStream<Blocks>::started(std::unique_ptr<Mode> mode,
                                                                   std::span<const uint8_t> key,
                                                                   std::span<const uint8_t> iv) {
    if (mode == nullptr) {
        return kCoreNoMemory;
    }
    if (const Status status = mode->start(key, iv, Blocks::kBlock); status != kStatusOk) {
        return status;
    }
    return asCipherMode(std::move(mode));
}

template <typename Blocks>
Result<std::unique_ptr<CipherMode>> ClassicCfb<Blocks>::make(std::span<const uint8_t> key,
                                                             std::span<const uint8_t> iv,
                                                             uint32_t direction, uint32_t segment) {
    if (key.data() == nullptr || iv.data() == nullptr || direction > 1) {
        return kCoreBadHandle;
    }
    // The segment is counted in bytes, like kBlock, and is either a full block or kAesCfb64. The
    // length of the IV is checked later, in start().
    if (segment != Blocks::kBlock && segment != kAesCfb64) {
        return kCoreBadArgument;
    }
    std::unique_ptr<ClassicCfb> mode(new (std::nothrow) ClassicCfb);
    if (mode == nullptr) {
        return kCoreNoMemory;
    }
    // Starts at the segment's end and not the block's, because CFB uses just segment bytes of each
    // gamma block.
    if (const Status status = mode->start(key, iv, segment); status != kStatusOk) {
        return status;
    }
    mode->decrypt_ = direction == 1;
    mode->segment_ = segment;
    return asCipherMode(std::move(mode));
}

template <typename Blocks>
Result<size_t> ClassicCfb<Blocks>::process(std::span<const uint8_t> input,
                                           std::span<uint8_t> output) {
    if (!roomFor(input, output)) {
        return kCoreBufferTooSmall;
    }
    if (!input.empty()) {
        // The adapter is forward even when decrypt_ is set; the flag tells cfb which side is the
        // ciphertext to feed back. The base class depends on Blocks, so its members need this-> to
        // be found. Input need not be a multiple of the segment.
        modes::cfb<Blocks::kBlock>(forward(this->blocks_), decrypt_, this->register_,
                                   Blocks::kBlock, segment_, this->gamma_, this->position_,
                                   input.data(), output.data(), input.size());
    }
    return input.size();
}

// There is no direction: the gamma does not depend on the data, so the same run encrypts and
// decrypts.
template <typename Blocks>
Result<std::unique_ptr<CipherMode>> ClassicOfb<Blocks>::make(std::span<const uint8_t> key,
                                                             std::span<const uint8_t> iv) {
    return ClassicStream<Blocks>::started(
        std::unique_ptr<ClassicOfb>(new (std::nothrow) ClassicOfb), key, iv);
}

template <typename Blocks>
Result<size_t> ClassicOfb<Blocks>::process(std::span<const uint8_t> input,
                                           std::span<uint8_t> output) {
    if (!roomFor(input, output)) {
        return kCoreBufferTooSmall;
    }
    if (!input.empty()) {
        modes::ofb<Blocks::kBlock>(forward(this->blocks_), this->register_, Blocks::kBlock,
                                   this->gamma_, this->position_, input.data(), output.data(),
                                   input.size());
    }
    return input.size();
}

template <typename Blocks>
Result<std::unique_ptr<CipherMode>> ClassicCtr<Blocks>::make(std::span<const uint8_t> key,
                                                             std::span<const uint8_t> iv) {
    return ClassicStream<Blocks>::started(
        std::unique_ptr<ClassicCtr>(new (std::nothrow) ClassicCtr), key, iv);
}

template <typename Blocks>
Result<size_t> ClassicCtr<Blocks>::process(std::span<const uint8_t> input,
                                           std::span<uint8_t> output) {
    if (!roomFor(input, output)) {
        return kCoreBufferTooSmall;
    }
    if (!input.empty()) {
        // register_ holds the counter, which starts as the first block of the IV. Two messages
        // under one key must not share counter values, or they would share gamma.
        modes::ctr<Blocks::kBlock, 1>(forward(this->blocks_), this->register_, this->gamma_,
                                      this->position_, input.data(), output.data(), input.size());
    }
    return input.size();
}

// The template bodies are in this file, so other files can link only to what is instantiated here.
// A further key holder would need its own set of these lines, along with forward and backward
// overloads.
template class ClassicEcb<AesBlocks>;
template class ClassicCbc<AesBlocks>;
template class ClassicStream<AesBlocks>;
template class ClassicCfb<AesBlocks>;
template class ClassicOfb<AesBlocks>;
template class ClassicCtr<AesBlocks>;
template class ClassicEcb<Des3Blocks>;
template class ClassicCbc<Des3Blocks>;
template class ClassicStream<Des3Blocks>;
template class ClassicCfb<Des3Blocks>;
template class ClassicOfb<Des3Blocks>;
template class ClassicCtr<Des3Blocks>;

}  // namespace kamvo
