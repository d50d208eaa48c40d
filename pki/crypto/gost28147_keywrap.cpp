#include "pki/crypto/gost28147_keywrap.h"

#include <cstring>
#include <stdexcept>

#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost28147_rounds.h"
#include "pki/crypto/secure_wipe.h"

namespace icrypto {

namespace {

// Records on the stack, wiped when they go.
template <typename Record>
class StackRecord {
public:
    StackRecord() = default;
    ~StackRecord() { wipeMemory(&record_, sizeof record_); }
    StackRecord(const StackRecord&) = delete;
    StackRecord& operator=(const StackRecord&) = delete;
    Record* get() { return &record_; }

private:
    Record record_{};
};

class Sbox : public StackRecord<SboxRecord> {
public:
    explicit Sbox(Gost28147SboxRows rows) { sboxInitRows(get(), rows); }
};

void keyMac(const SboxRecord* sbox, const uint8_t* kek, const uint8_t* ukm, const uint8_t* key,
            uint8_t* mac) {
    StackRecord<MacRecord> record;
    uint8_t first[kGost28147BlockSize];
    for (size_t i = 0; i < sizeof first; ++i) {
        first[i] = ukm[i] ^ key[i];
    }
    macInit(record.get(), sbox, kek);
    macUpdate(record.get(), first, sizeof first);
    macUpdate(record.get(), key + kGost28147BlockSize, kGost28147KeySize - kGost28147BlockSize);
    macFinal(record.get(), mac);
    wipeMemory(first, sizeof first);
}

void ecb(const SboxRecord* sbox, const uint8_t* kek, bool decrypt, const uint8_t* input,
         uint8_t* output) {
    uint32_t words[8];
    uint32_t roundKeys[32];
    detail::loadKey(kek, words);
    if (decrypt) {
        detail::expandDecryptionKeys(words, roundKeys);
    } else {
        detail::expandEncryptionKeys(words, roundKeys);
    }
    gost28147CryptBlocks(sbox->tables, roundKeys, input, output,
                         kGost28147KeySize / kGost28147BlockSize);
    wipeMemory(words, sizeof words);
    wipeMemory(roundKeys, sizeof roundKeys);
}

}  // namespace

void gost28147DiversifyKek(Gost28147SboxRows rows, const uint8_t* kek, const uint8_t* ukm,
                           uint8_t* out) {
    Sbox sbox(rows);
    uint8_t current[kGost28147KeySize];
    std::memcpy(current, kek, sizeof current);
    for (int round = 0; round < 8; ++round) {
        // S1 sums the key words whose UKM bit is set, S2 the others.
        uint32_t withBit = 0;
        uint32_t withoutBit = 0;
        for (int word = 0; word < 8; ++word) {
            const uint32_t k = detail::loadLe32(current + 4 * word);
            ((ukm[round] >> word) & 1 ? withBit : withoutBit) += k;
        }
        uint8_t iv[kGost28147BlockSize];
        detail::storeLe32(iv, withBit);
        detail::storeLe32(iv + 4, withoutBit);
        StackRecord<CfbRecord> cfb;
        cfbInit(cfb.get(), sbox.get(), iv, current, false, false);
        cfbCrypt(cfb.get(), current, current, sizeof current);
    }
    std::memcpy(out, current, sizeof current);
    wipeMemory(current, sizeof current);
}

void gost28147WrapKey(Gost28147SboxRows rows, const uint8_t* kek, const uint8_t* key,
                      const uint8_t* ukm, uint8_t* encrypted, uint8_t* mac) {
    Sbox sbox(rows);
    keyMac(sbox.get(), kek, ukm, key, mac);
    ecb(sbox.get(), kek, false, key, encrypted);
}

bool gost28147UnwrapKey(Gost28147SboxRows rows, const uint8_t* kek, const uint8_t* ukm,
                        const uint8_t* encrypted, const uint8_t* mac, uint8_t* key) {
    Sbox sbox(rows);
    uint8_t plain[kGost28147KeySize];
    uint8_t check[kGost28147MacSize];
    ecb(sbox.get(), kek, true, encrypted, plain);
    keyMac(sbox.get(), kek, ukm, plain, check);
    // Constant-time comparison: the MAC is the only integrity check.
    uint8_t difference = 0;
    for (size_t i = 0; i < sizeof check; ++i) {
        difference |= static_cast<uint8_t>(check[i] ^ mac[i]);
    }
    const bool matches = difference == 0;
    if (matches) {
        std::memcpy(key, plain, sizeof plain);
    }
    wipeMemory(plain, sizeof plain);
    return matches;
}

WrappedKey cryptoProWrapKey(Gost28147SboxRows rows, const Bytes& kek, const Bytes& key,
                            const Bytes& ukm) {
    if (kek.size() != kGost28147KeySize || key.size() != kGost28147KeySize ||
        ukm.size() != kGost28147UkmSize) {
        throw std::invalid_argument("GOST 28147-89 key wrap: wrong key or UKM size");
    }
    uint8_t diversified[kGost28147KeySize];
    gost28147DiversifyKek(rows, kek.data(), ukm.data(), diversified);
    WrappedKey wrapped{Bytes(kGost28147KeySize), Bytes(kGost28147MacSize)};
    gost28147WrapKey(rows, diversified, key.data(), ukm.data(), wrapped.encryptedKey.data(),
                     wrapped.mac.data());
    wipeMemory(diversified, sizeof diversified);
    return wrapped;
}

Bytes cryptoProUnwrapKey(Gost28147SboxRows rows, const Bytes& kek, const Bytes& ukm,
                         const WrappedKey& wrapped) {
    if (kek.size() != kGost28147KeySize || ukm.size() != kGost28147UkmSize ||
        wrapped.encryptedKey.size() != kGost28147KeySize ||
        wrapped.mac.size() != kGost28147MacSize) {
        return {};
    }
    uint8_t diversified[kGost28147KeySize];
    gost28147DiversifyKek(rows, kek.data(), ukm.data(), diversified);
    Bytes key(kGost28147KeySize);
    const bool matches = gost28147UnwrapKey(
        rows, diversified, ukm.data(), wrapped.encryptedKey.data(), wrapped.mac.data(), key.data());
    wipeMemory(diversified, sizeof diversified);
    if (!matches) {
        return {};
    }
    return key;
}

}  // namespace icrypto
