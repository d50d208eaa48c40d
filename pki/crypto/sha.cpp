/*
 * Computes the SHA family by buffering input into blocks, running the block functions over them
 * and padding the end. Each update counts the message bits and lets absorb feed whole blocks to
 * the state; the final step pads what is left and writes the state words out big-endian. SHA-224
 * and SHA-384 reuse the engines of SHA-256 and SHA-512 with other starting values and a shortened
 * result. An engine needs init before its first message, and all but SHA-1 need it again before
 * the next one.
 */
#include "pki/crypto/sha.h"

#include <cstring>

#include "pki/crypto/secure_wipe.h"
#include "pki/crypto/sha_compress.h"

namespace icrypto {

namespace {

// Shifts instead of a memory copy make the result the same on any host: 0x67452301 is stored as 67
// 45 23 01.
void storeBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void storeBe64(uint8_t* p, uint64_t v) {
    storeBe32(p, static_cast<uint32_t>(v >> 32));
    storeBe32(p + 4, static_cast<uint32_t>(v));
}

// Fills the partial block, hands whole blocks straight from the input to the
// block function and keeps the tail.
template <size_t BlockSize, typename State, typename Compress>
void absorb(State* state, uint8_t* buffer, size_t& buffered, const uint8_t* data, size_t size,
            Compress compress) {
    // Empty input may come without any buffer at all (a null pointer).
    if (size == 0) {
        return;
    }
    if (buffered > 0) {
        // Never takes more than the free room. With 60 of 64 bytes buffered and 200 arriving, 4
        // complete the block, 192 go through as three blocks and the last 4 are kept.
        const size_t take = std::min(size, BlockSize - buffered);
        std::memcpy(buffer + buffered, data, take);
        buffered += take;
        data += take;
        size -= take;
        if (buffered < BlockSize) {
            return;
        }
        compress(state, buffer, 1);
        buffered = 0;
    }
    const size_t blocks = size / BlockSize;
    if (blocks > 0) {
        compress(state, data, blocks);
        data += blocks * BlockSize;
        size -= blocks * BlockSize;
    }
    // What remains is shorter than a block, so buffered stays below BlockSize between calls;
    // padEnd relies on that.
    std::memcpy(buffer, data, size);
    buffered = size;
}

// The message's padded end in tail (two blocks' room): its last rest bytes,
// 0x80, zeros, then the bit count big-endian in the last LengthSize bytes
// (their high bytes zero). Returns how many blocks it takes, one or two.
template <size_t BlockSize, size_t LengthSize>
size_t padEnd(uint8_t* tail, const uint8_t* rest, size_t restSize, uint64_t bitCount) {
    if (restSize > 0) {
        std::memcpy(tail, rest, restSize);
    }
    tail[restSize] = 0x80;
    // The 0x80 byte and the length field must both fit after the rest. With 64-byte blocks and an
    // 8-byte length, 55 bytes still end in one block, while 56 need a second.
    const size_t blocks = restSize < BlockSize - LengthSize ? 1 : 2;
    std::memset(tail + restSize + 1, 0, blocks * BlockSize - restSize - 1);
    // Only the last 8 bytes are written; a 16-byte length field keeps the zeros from the memset in
    // its upper half.
    storeBe64(tail + blocks * BlockSize - 8, bitCount);
    return blocks;
}

template <size_t BlockSize, size_t LengthSize, typename State, typename Compress>
void pad(State* state, const uint8_t* buffer, size_t buffered, uint64_t bitCount,
         Compress compress) {
    uint8_t tail[2 * BlockSize];
    compress(state, tail, padEnd<BlockSize, LengthSize>(tail, buffer, buffered, bitCount));
    // The tail holds a copy of the last message bytes, so it is wiped once compressed.
    wipeMemory(tail, sizeof tail);
}

}  // namespace

// The general route through final, which returns a vector; the SHA-512 family overrides it to
// write directly.
void ShaEngine::finalInto(uint8_t* out) {
    const Bytes digest = final();
    std::memcpy(out, digest.data(), digest.size());
}

void ShaEngine::finishInto(const uint8_t* data, size_t size, uint8_t* out) {
    update(data, size);
    finalInto(out);
}

// Starts with init, so it works on a newly made engine and drops any message in progress.
Bytes ShaEngine::digest(const Bytes& data) {
    init();
    update(data);
    return final();
}

void Sha1::init() {
    static constexpr uint32_t kInitial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                             0xC3D2E1F0};
    std::memcpy(state_, kInitial, sizeof state_);
    bitCount_ = 0;
    buffered_ = 0;
}

void Sha1::update(const uint8_t* data, size_t size) {
    // The 64-bit factor keeps the product from being cut off where size_t has 32 bits.
    bitCount_ += 8ull * size;
    absorb<64>(state_, buffer_, buffered_, data, size, detail::sha1Compress);
}

Bytes Sha1::final() {
    pad<64, 8>(state_, buffer_, buffered_, bitCount_, detail::sha1Compress);
    Bytes digest(20);
    for (int i = 0; i < 5; ++i) {
        storeBe32(digest.data() + 4 * i, state_[i]);
    }
    // Wiped separately because init resets the counters and the state but leaves the buffer's
    // bytes in place.
    wipeMemory(buffer_, sizeof buffer_);
    init();
    return digest;
}

void Sha256::init() {
    static constexpr uint32_t kInitial[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
    std::memcpy(state_, kInitial, sizeof state_);
    bitCount_ = 0;
    buffered_ = 0;
}

void Sha256::update(const uint8_t* data, size_t size) {
    bitCount_ += 8ull * size;
    absorb<64>(state_, buffer_, buffered_, data, size, detail::sha256Compress);
}

Bytes Sha256::final() {
    pad<64, 8>(state_, buffer_, buffered_, bitCount_, detail::sha256Compress);
    // Only the buffer is emptied. The state and the bit count keep their final values, so an
    // update without init would continue from a finished hash.
    buffered_ = 0;
    Bytes digest(32);
    for (int i = 0; i < 8; ++i) {
        storeBe32(digest.data() + 4 * i, state_[i]);
    }
    wipeMemory(buffer_, sizeof buffer_);
    return digest;
}

void Sha224::init() {
    // Resets the counters, which are private to Sha256; the state it sets is then replaced, so
    // this call has to come first.
    Sha256::init();
    static constexpr uint32_t kInitial[8] = {0xC1059ED8, 0x367CD507, 0x3070DD17, 0xF70E5939,
                                             0xFFC00B31, 0x68581511, 0x64F98FA7, 0xBEFA4FA4};
    std::memcpy(state_, kInitial, sizeof state_);
}

Bytes Sha224::final() {
    Bytes digest = Sha256::final();
    // Keeps the first seven of the eight state words, 7 * 4 = 28 bytes.
    digest.resize(28);
    return digest;
}

void Sha512::init() {
    static constexpr uint64_t kInitial[8] = {
        0x6A09E667F3BCC908ull, 0xBB67AE8584CAA73Bull, 0x3C6EF372FE94F82Bull, 0xA54FF53A5F1D36F1ull,
        0x510E527FADE682D1ull, 0x9B05688C2B3E6C1Full, 0x1F83D9ABFB41BD6Bull, 0x5BE0CD19137E2179ull};
    std::memcpy(state_, kInitial, sizeof state_);
    bitCount_ = 0;
    buffered_ = 0;
}

void Sha512::update(const uint8_t* data, size_t size) {
    bitCount_ += 8ull * size;
    absorb<128>(state_, buffer_, buffered_, data, size, detail::sha512Compress);
}

void Sha512::finishWords(uint8_t out[64]) {
    pad<128, 16>(state_, buffer_, buffered_, bitCount_, detail::sha512Compress);
    buffered_ = 0;
    for (int i = 0; i < 8; ++i) {
        storeBe64(out + 8 * i, state_[i]);
    }
    wipeMemory(buffer_, sizeof buffer_);
}

void Sha512::finishWords(const uint8_t* data, size_t size, uint8_t out[64]) {
    // Buffered bytes have to come before data in the same block, so this case takes the ordinary
    // way through update.
    if (buffered_ > 0) {
        update(data, size);
        finishWords(out);
        return;
    }
    // Earlier updates may have ended exactly on a block boundary, leaving nothing buffered;
    // bitCount_ still includes them, so the padding gets the full length.
    bitCount_ += 8ull * size;
    const size_t whole = size / 128;
    uint8_t last[256];
    // For 300 bytes, two whole blocks are read in place and the last 44 bytes go into one padded
    // block.
    const size_t lastBlocks = padEnd<128, 16>(last, data + 128 * whole, size % 128, bitCount_);
    detail::sha512CompressThen(state_, data, whole, last, lastBlocks);
    for (int i = 0; i < 8; ++i) {
        storeBe64(out + 8 * i, state_[i]);
    }
    wipeMemory(last, sizeof last);
}

Bytes Sha512::final() {
    Bytes digest(64);
    finishWords(digest.data());
    return digest;
}

void Sha512::finalInto(uint8_t* out) {
    finishWords(out);
}

void Sha512::finishInto(const uint8_t* data, size_t size, uint8_t* out) {
    finishWords(data, size, out);
}

void Sha384::init() {
    Sha512::init();
    static constexpr uint64_t kInitial[8] = {
        0xCBBB9D5DC1059ED8ull, 0x629A292A367CD507ull, 0x9159015A3070DD17ull, 0x152FECD8F70E5939ull,
        0x67332667FFC00B31ull, 0x8EB44A8768581511ull, 0xDB0C2E0D64F98FA7ull, 0x47B5481DBEFA4FA4ull};
    std::memcpy(state_, kInitial, sizeof state_);
}

Bytes Sha384::final() {
    Bytes digest = Sha512::final();
    digest.resize(48);
    return digest;
}

void Sha384::finalInto(uint8_t* out) {
    // The engine writes 64 bytes but the caller's buffer need only hold 48, so the words go
    // through a local array. It is wiped because it also holds the 16 bytes that are not part of
    // the digest.
    uint8_t words[64];
    finishWords(words);
    std::memcpy(out, words, 48);
    wipeMemory(words, sizeof words);
}

void Sha384::finishInto(const uint8_t* data, size_t size, uint8_t* out) {
    uint8_t words[64];
    finishWords(data, size, words);
    std::memcpy(out, words, 48);
    wipeMemory(words, sizeof words);
}

std::shared_ptr<ShaEngine> makeShaEngine(const std::string& oid) {
    if (oid == kSha1Oid) {
        return std::make_shared<Sha1>();
    }
    if (oid == kSha256Oid) {
        return std::make_shared<Sha256>();
    }
    if (oid == kSha224Oid) {
        return std::make_shared<Sha224>();
    }
    if (oid == kSha512Oid) {
        return std::make_shared<Sha512>();
    }
    if (oid == kSha384Oid) {
        return std::make_shared<Sha384>();
    }
    // The text must equal one of the constants exactly, so an empty string ends here as well.
    throw UnsupportedShaAlgorithm();
}

Bytes sha1Digest(const Bytes& data) {
    Sha1 engine;
    return engine.digest(data);
}

Bytes hmacSha256(const Bytes& key, const Bytes& message) {
    constexpr size_t kBlockSize = 64;
    Bytes inner(kBlockSize, 0x36);
    Bytes outer(kBlockSize, 0x5C);
    // Key bytes are mixed into the pads in place. A shorter key leaves the remaining bytes at 0x36
    // and 0x5C, the same as if it were filled up with zeros.
    for (size_t i = 0; i < key.size() && i < kBlockSize; ++i) {
        inner[i] ^= key[i];
        outer[i] ^= key[i];
    }
    Sha256 sha;
    sha.init();
    sha.update(inner);
    sha.update(message);
    const Bytes innerDigest = sha.final();
    // Sha256 stays finished after final, so the outer hash needs a fresh start.
    sha.init();
    sha.update(outer);
    sha.update(innerDigest);
    // Both pads are the key combined with a known constant and would give it away. The engine has
    // already absorbed them, so they can go before the last final.
    wipeMemory(inner.data(), inner.size());
    wipeMemory(outer.data(), outer.size());
    return sha.final();
}

}  // namespace icrypto
