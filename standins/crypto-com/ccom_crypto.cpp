/*
 * Protects private keys under keys derived from a PSE, with an optional password, and draws random
 * bytes for the exported functions. derivePseKeys turns two secrets into an encryption and an
 * integrity key; encodingKeys binds those to one encoding through its IV and password key.
 * Encoding encrypts first and then puts a MAC over everything written so far; decoding checks the
 * framing, then the MAC, and only then decrypts. All keyed steps rest on hmac, which rests on
 * hash. No state is kept between calls, and temporary key material is wiped where it is held in
 * named buffers.
 */
#include "standins/crypto-com/ccom_crypto.h"

#include <algorithm>
#include <stdexcept>

#include "common/random.h"
#include "common/secure_wipe.h"
#include "common/text_utils.h"
#include "common/vendor-api/crypto_com.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost3411.h"

namespace ccom_impl {
namespace {

constexpr size_t kHashBlock = 32;
constexpr size_t kIvSize = 8;
constexpr size_t kSaltSize = 16;
constexpr size_t kMacSize = 32;
constexpr uint16_t kIterations = 2000;
// A key file asking for more is refused rather than left to stall the reader.
constexpr uint32_t kMaxIterations = 10000;
// Differs from kSequenceTag, so the first byte tells a raw encoding from a password one.
constexpr uint8_t kRawMarker = 0x52;
constexpr uint8_t kSequenceTag = 0x30;
constexpr uint8_t kIntegerTag = 0x02;
constexpr uint8_t kOctetStringTag = 0x04;
constexpr uint8_t kFormatVersion = 1;

Bytes concat(std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* part : parts) {
        out.insert(out.end(), part->begin(), part->end());
    }
    return out;
}

// Keeps the low 24 bits of the algorithm and the low 8 of the curve, most significant byte first;
// kindFrom reverses it. An id needing more bits would not survive the round trip.
Bytes kindBytes(const KeyKind& kind) {
    return {static_cast<uint8_t>(kind.algorithm >> 16), static_cast<uint8_t>(kind.algorithm >> 8),
            static_cast<uint8_t>(kind.algorithm), static_cast<uint8_t>(kind.curve)};
}

KeyKind kindFrom(const uint8_t* bytes) {
    return {static_cast<uint32_t>(bytes[0]) << 16 | static_cast<uint32_t>(bytes[1]) << 8 | bytes[2],
            bytes[3]};
}

// PBKDF2 with the HMAC above, one 32-byte block.
Bytes passwordKey(const std::string& password, const Bytes& salt, uint16_t iterations) {
    const Bytes key(password.begin(), password.end());
    Bytes block = salt;
    // The block index of PBKDF2, big-endian and counted from 1. One hash output is all the key
    // needed, so no second block follows.
    block.insert(block.end(), {0, 0, 0, 1});
    Bytes u = hmac(key, block);
    Bytes result = u;
    // Starts at 1 because the first HMAC above already counts as one iteration: a count of 2000
    // means 1999 rounds here.
    for (uint16_t i = 1; i < iterations; ++i) {
        u = hmac(key, u);
        for (size_t j = 0; j < result.size(); ++j) {
            result[j] ^= u[j];
        }
    }
    return result;
}

// Counter mode XORs a key stream onto the data, so this one function both encrypts and decrypts
// and the output is as long as the input. A key and IV pair must not serve two different
// plaintexts, hence a fresh IV for each encoding.
Bytes crypt(const Bytes& key, const Bytes& iv, const Bytes& data) {
    const icrypto::Gost28147 cipher(icrypto::kSboxCryptoProA);
    icrypto::Gost28147Ctr ctr(cipher, iv, key);
    return ctr.transform(data);
}

// The cipher and MAC keys of one encoding: the PSE's keys bound to the
// password key (empty for the raw form) and the encoding's IV.
struct EncodingKeys {
    Bytes encryption;
    Bytes integrity;
    ~EncodingKeys() {
        utils::wipe(encryption);
        utils::wipe(integrity);
    }
};

// The letters keep the two derivations apart. The IV goes into the encryption key only; the MAC
// covers the IV as part of the encoded bytes, so it needs no place in the integrity key. Changing
// any input here makes stored keys unreadable.
EncodingKeys encodingKeys(const PseKeys& keys, const Bytes& passwordKeyBytes, const Bytes& iv) {
    const Bytes e{'E'};
    const Bytes m{'M'};
    return {hmac(keys.encryption, concat({&e, &passwordKeyBytes, &iv})),
            hmac(keys.integrity, concat({&m, &passwordKeyBytes}))};
}

constexpr uint8_t kLongFormOneByte = 0x81;
constexpr uint8_t kLongFormTwoBytes = 0x82;

// DER lengths: the short form below 128, else the long form in one or two
// bytes (a 512-bit key's SEQUENCE is longer than 127 bytes).
void appendLength(Bytes& out, size_t length) {
    // A length of 100 is written as 64, 200 as 81 C8 and 300 as 82 01 2C, all in hex. TlvReader
    // refuses longer forms than necessary, so these limits must match its checks.
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
    } else if (length <= 0xFF) {
        out.insert(out.end(), {kLongFormOneByte, static_cast<uint8_t>(length)});
    } else if (length <= 0xFFFF) {
        out.insert(out.end(), {kLongFormTwoBytes, static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length)});
    } else {
        throw std::length_error("key encoding element too long");
    }
}

void appendTlv(Bytes& out, uint8_t tag, const Bytes& value) {
    out.push_back(tag);
    appendLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

// DER TLVs with lengths in the short form or the minimal one- or two-byte
// long form.
class TlvReader {
public:
    // Borrows the bytes, which must outlive the reader.
    TlvReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // Returns a copy of the next element's value and steps past it. On a wrong tag or bad length
    // it returns nothing and stays where it was, so a caller has to check every result, not only
    // the last.
    std::optional<Bytes> next(uint8_t tag) {
        // position_ never passes size_, so the unsigned subtraction cannot wrap.
        if (size_ - position_ < 2 || data_[position_] != tag) {
            return std::nullopt;
        }
        size_t header = 2;
        size_t length = data_[position_ + 1];
        // The low seven bits give the number of length bytes, 1 or 2. 81 C8 reads as 200, while 81
        // 50 and 82 00 C8 are refused because a shorter form would do. 80 and 83 upward fall to
        // the branch below.
        if (length == kLongFormOneByte || length == kLongFormTwoBytes) {
            const size_t lengthBytes = length & 0x7F;
            if (size_ - position_ - 2 < lengthBytes) {
                return std::nullopt;
            }
            length = 0;
            for (size_t i = 0; i < lengthBytes; ++i) {
                length = length << 8 | data_[position_ + 2 + i];
            }
            // A length the short form or a shorter long form could hold is
            // not DER.
            if (length < (lengthBytes == 1 ? 0x80u : 0x100u)) {
                return std::nullopt;
            }
            header += lengthBytes;
        } else if (length >= 0x80) {
            return std::nullopt;
        }
        if (size_ - position_ - header < length) {
            return std::nullopt;
        }
        const uint8_t* value = data_ + position_ + header;
        position_ += header + length;
        return Bytes(value, value + length);
    }
    bool atEnd() const { return position_ == size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

std::optional<uint32_t> unsignedValue(const std::optional<Bytes>& integer, size_t maxSize) {
    // A set top bit would make the DER integer negative. The callers' maxSize is at most 4, so the
    // value fits 32 bits.
    if (!integer || integer->empty() || integer->size() > maxSize || ((*integer)[0] & 0x80) != 0) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (uint8_t byte : *integer) {
        value = value << 8 | byte;
    }
    return value;
}

Bytes integerBytes(uint32_t value) {
    Bytes out;
    // Runs at least once, so that 0 gives one zero byte.
    do {
        out.insert(out.begin(), static_cast<uint8_t>(value));
        value >>= 8;
    } while (value != 0);
    // A leading zero keeps the number positive: 200 becomes 00 C8, while 2000 stays 07 D0.
    if ((out[0] & 0x80) != 0) {
        out.insert(out.begin(), 0);
    }
    return out;
}

}  // namespace

Bytes hash(const Bytes& data) {
    const icrypto::Gost28147 cipher(icrypto::kSboxHashCryptoPro);
    icrypto::Gost3411 digest(cipher, Bytes(kHashBlock, 0));
    digest.update(data);
    return digest.final(false);
}

Bytes hmac(const Bytes& key, const Bytes& data) {
    // A key longer than one block is replaced by its hash; a shorter one is padded below to 32
    // bytes, and one of exactly 32 is used as it is.
    Bytes block = key.size() > kHashBlock ? hash(key) : key;
    block.resize(kHashBlock, 0);
    Bytes inner(kHashBlock);
    Bytes outer(kHashBlock);
    for (size_t i = 0; i < kHashBlock; ++i) {
        inner[i] = block[i] ^ 0x36;
        outer[i] = block[i] ^ 0x5C;
    }
    utils::wipe(block);
    inner.insert(inner.end(), data.begin(), data.end());
    Bytes innerHash = hash(inner);
    utils::wipe(inner);
    outer.insert(outer.end(), innerHash.begin(), innerHash.end());
    Bytes result = hash(outer);
    utils::wipe(outer);
    return result;
}

PseKeys::~PseKeys() {
    utils::wipe(encryption);
    utils::wipe(integrity);
}

// The trailing 1 or 2 makes two independent keys from the same pair of secrets. The same mk and
// kek give the same keys each time, which is what lets a stored key be read after its PSE is
// loaded again.
PseKeys derivePseKeys(const Bytes& mk, const Bytes& kek) {
    const Bytes e{1};
    const Bytes m{2};
    return {hmac(kek, concat({&mk, &e})), hmac(kek, concat({&mk, &m}))};
}

// Layout: marker, 4 bytes of kind, 8 of IV, the encrypted key, 32 of MAC. A 32-byte key makes 77
// bytes, a 64-byte key 109.
Bytes encodeRaw(const PseKeys& keys, const KeyKind& kind, const Bytes& privateKey) {
    const Bytes iv = qs::getRandom(kIvSize);
    const EncodingKeys encoding = encodingKeys(keys, {}, iv);
    Bytes out{kRawMarker};
    const Bytes header = kindBytes(kind);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), iv.begin(), iv.end());
    const Bytes cipherText = crypt(encoding.encryption, iv, privateKey);
    out.insert(out.end(), cipherText.begin(), cipherText.end());
    // Taken over marker, kind, IV and cipher text, so changing any of them is noticed on reading.
    const Bytes mac = hmac(encoding.integrity, out);
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
}

size_t privateKeySize(const KeyKind& kind) {
    return kind.algorithm == CCOM_ALG_GOST3410_2012_512 ? 2 * kPrivateKeySize : kPrivateKeySize;
}

std::optional<Bytes> decodeRaw(const PseKeys& keys, const Bytes& encoded, KeyKind& kind) {
    // Five bytes are the marker and the kind, which kindFrom reads next.
    if (encoded.size() < 5 || encoded[0] != kRawMarker) {
        return std::nullopt;
    }
    // The kind is not yet authenticated here; it only predicts the size, and the exact comparison
    // keeps the slices below within the data.
    const size_t bodySize = 1 + 4 + kIvSize + privateKeySize(kindFrom(encoded.data() + 1));
    if (encoded.size() != bodySize + kMacSize) {
        return std::nullopt;
    }
    const Bytes body(encoded.begin(), encoded.begin() + bodySize);
    const Bytes mac(encoded.begin() + bodySize, encoded.end());
    const Bytes iv(encoded.begin() + 5, encoded.begin() + 5 + kIvSize);
    const EncodingKeys encoding = encodingKeys(keys, {}, iv);
    if (!utils::equalInConstantTime(hmac(encoding.integrity, body), mac)) {
        return std::nullopt;
    }
    // Written only after the MAC matched, so a failed call leaves the caller's kind alone.
    kind = kindFrom(encoded.data() + 1);
    return crypt(encoding.encryption, iv, Bytes(body.begin() + 5 + kIvSize, body.end()));
}

Bytes encodeWithPassword(const PseKeys& keys, const KeyKind& kind, const Bytes& privateKey,
                         const std::string& password) {
    const Bytes salt = qs::getRandom(kSaltSize);
    const Bytes iv = qs::getRandom(kIvSize);
    Bytes pwKey = passwordKey(password, salt, kIterations);
    const EncodingKeys encoding = encodingKeys(keys, pwKey, iv);
    utils::wipe(pwKey);
    Bytes body;
    appendTlv(body, kIntegerTag, {kFormatVersion});
    appendTlv(body, kIntegerTag, integerBytes(kind.algorithm));
    appendTlv(body, kIntegerTag, integerBytes(static_cast<uint32_t>(kind.curve)));
    appendTlv(body, kOctetStringTag, salt);
    appendTlv(body, kIntegerTag, integerBytes(kIterations));
    appendTlv(body, kOctetStringTag, iv);
    appendTlv(body, kOctetStringTag, crypt(encoding.encryption, iv, privateKey));
    // The argument is computed before appendTlv touches body, so the MAC covers the fields up to
    // and including the cipher text but not its own element. decodeWithPassword has to cut at the
    // same place.
    appendTlv(body, kOctetStringTag, hmac(encoding.integrity, body));
    Bytes out;
    appendTlv(out, kSequenceTag, body);
    return out;
}

std::optional<Bytes> decodeWithPassword(const PseKeys& keys, const Bytes& encoded,
                                        const std::string& password, KeyKind& kind) {
    TlvReader outer(encoded.data(), encoded.size());
    const auto body = outer.next(kSequenceTag);
    if (!body || !outer.atEnd()) {
        return std::nullopt;
    }
    TlvReader reader(body->data(), body->size());
    // The fields must be read in the order they were written. A missing one shows up as an empty
    // optional, and all are judged together below.
    const auto version = unsignedValue(reader.next(kIntegerTag), 1);
    const auto algorithm = unsignedValue(reader.next(kIntegerTag), 4);
    const auto curve = unsignedValue(reader.next(kIntegerTag), 1);
    const auto salt = reader.next(kOctetStringTag);
    const auto iterations = unsignedValue(reader.next(kIntegerTag), 3);
    const auto iv = reader.next(kOctetStringTag);
    const auto cipherText = reader.next(kOctetStringTag);
    // The MAC element is 2 header bytes and 32 of value. On a short body the subtraction wraps,
    // but the offset is used only after the checks have found a 32-byte MAC ending the body.
    const size_t macOffset = body->size() - (2 + kMacSize);
    const auto mac = reader.next(kOctetStringTag);
    // An empty version compares unequal to the constant, so it is refused too. The iteration bound
    // is applied before the password key is computed, because that work grows with the count; it
    // also makes the cast to 16 bits lossless.
    if (version != kFormatVersion || !algorithm || !curve || !salt || !iterations ||
        *iterations == 0 || *iterations > kMaxIterations || !iv || iv->size() != kIvSize ||
        !cipherText ||
        cipherText->size() != privateKeySize({*algorithm, static_cast<int32_t>(*curve)}) || !mac ||
        mac->size() != kMacSize || !reader.atEnd()) {
        return std::nullopt;
    }
    Bytes pwKey = passwordKey(password, *salt, static_cast<uint16_t>(*iterations));
    const EncodingKeys encoding = encodingKeys(keys, pwKey, *iv);
    utils::wipe(pwKey);
    const Bytes macked(body->begin(), body->begin() + static_cast<ptrdiff_t>(macOffset));
    if (!utils::equalInConstantTime(hmac(encoding.integrity, macked), *mac)) {
        return std::nullopt;
    }
    kind = {*algorithm, static_cast<int32_t>(*curve)};
    return crypt(encoding.encryption, *iv, *cipherText);
}

// Each 32-byte block hashes fresh system randomness, the pool and a counter, so 64 bytes take two
// blocks and 40 take two with the tail cut off. The pool is only read: a caller who wants it to
// move on must replace it, as ccom_pse::stir does.
Bytes randomBytes(const Bytes& pool, size_t count) {
    Bytes out;
    uint32_t counter = 0;
    while (out.size() < count) {
        Bytes input = qs::getRandom(kHashBlock);
        input.insert(input.end(), pool.begin(), pool.end());
        input.insert(input.end(),
                     {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                      static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)});
        Bytes block = hash(input);
        utils::wipe(input);
        out.insert(out.end(), block.begin(), block.end());
        ++counter;
    }
    out.resize(count);
    return out;
}

}  // namespace ccom_impl
