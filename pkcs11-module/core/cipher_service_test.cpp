/*
 * Exercises Cipher through its public calls: a test adds keys to the key registry, binds the
 * cipher to one of them with init, then checks statuses, byte counts and whether the key can still
 * be removed. The fixtures hold one cipher, which is bound again and again, and a list of keys to
 * remove at the end. The registry is reached through one global call, so a cipher has to release
 * its key before that key can go. One test calls the mode factory directly, and two compare
 * results with OpenSSL: ciphertext for the GOST gamma mode, decryption for RSA.
 */
#include "pkcs11-module/core/cipher_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <span>

#include "pkcs11-module/core/cipher_factory.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/rsa_context.h"
#include "pkcs11-module/testing/rsa_test_keys.h"
#include "pki/crypto/gost_engine_peer.h"

namespace cipher_service_test {

namespace {

using namespace kamvo;

// Fixture for the ciphers other than RSA. Test bodies go through bind() and encrypt() and reach
// for handle_ itself where they need decryption or a chosen buffer.
class CipherServiceTest : public ::testing::Test {
protected:
    // The cipher goes first: while it is bound it holds a reference, and remove() would answer
    // kCoreKeyInUse and leave the key in the registry for the tests that follow.
    void TearDown() override {
        handle_.reset();
        for (CryptoHandle key : keys_) {
            keyRegistry().remove(key);
        }
    }

    // Adds a key of pseudo-random bytes and notes it for TearDown. A test that removes a key
    // itself also takes it out of keys_. initialCount is where the key's byte counter starts, so a
    // test can begin just short of a data limit.
    CryptoHandle key(uint8_t type, uint32_t length, uint32_t initialCount = 0) {
        std::vector<uint8_t> bytes(length);
        for (auto& b : bytes) {
            b = static_cast<uint8_t>(rng_());
        }
        KeyMaterial material(type, bytes);
        material.initialCount = initialCount;
        const CryptoHandle handle = keyRegistry().add(material).value();
        EXPECT_NE(handle, 0u);
        keys_.push_back(handle);
        return handle;
    }

    // Binds handle_ and returns the status of init. sboxSet matters to GOST 28147-89 alone, since
    // init reads parameterSet for no other cipher here.
    Status bind(uint32_t cipher, uint32_t mode, CryptoHandle keyHandle, uint32_t ivLength,
                uint32_t sboxSet = 3) {
        const std::vector<uint8_t> iv(std::max<uint32_t>(ivLength, 1), 0x17);
        // A length of 0 is passed as a null, empty span, which ECB ignores and Magma and
        // Kuznyechik leave to the context in CBC and OFB. The last two members serve RSA and stay
        // empty.
        return handle_->init({cipher,
                              sboxSet,
                              mode,
                              keyHandle,
                              std::span(ivLength == 0 ? nullptr : iv.data(), ivLength),
                              0,
                              {}});
    }

    // Encrypts length bytes of a fixed pattern. The count in written means bytes produced only
    // when data was processed: crypt first stores the input length there, so a call refused
    // outright reports the full length although nothing was written.
    Status encrypt(size_t length, size_t* written = nullptr) {
        std::vector<uint8_t> in(length, 0x5A);
        std::vector<uint8_t> out(length);
        size_t count = 0;
        const Status status = handle_->encrypt(in, out.data(), &count);
        if (written != nullptr) {
            *written = count;
        }
        return status;
    }

    // A key the registry does not know yields a default KeyCounter rather than a failure.
    uint64_t counterOf(CryptoHandle keyHandle) {
        return keyRegistry().counter(keyHandle).value_or(KeyCounter{}).bytes;
    }

    // Whether decrypting what was just encrypted gives the data back: a
    // mode with a context per direction starts both from the IV, one whose
    // key stream serves both ways runs on past the encryption.
    bool decryptionRestartsFromTheIv() {
        // 32 bytes are whole blocks for both the 8- and the 16-byte ciphers, so ECB and CBC accept
        // them. With one context, decrypt falls back to the encryptor and applies key stream bytes
        // 32 to 63 to data made with bytes 0 to 31, so the result differs from the input. A
        // counted key is charged 64 bytes in all.
        const std::vector<uint8_t> in(32, 0x5A);
        std::vector<uint8_t> middle(32);
        std::vector<uint8_t> back(32);
        size_t count = 0;
        EXPECT_EQ(handle_->encrypt(in, middle.data(), &count), kStatusOk);
        EXPECT_EQ(handle_->decrypt(middle, back.data(), &count), kStatusOk);
        return back == in;
    }

    std::unique_ptr<Cipher> handle_ = makeCipher();
    std::vector<CryptoHandle> keys_;
    // The seed is fixed, so a test gets the same key bytes on each run; an extra key() call
    // changes the bytes of the keys made after it.
    std::mt19937 rng_{4358};
};

// The cipher x mode matrix with its IV rules.
TEST_F(CipherServiceTest, BindingFollowsTheModeAndIvMatrix) {
    const CryptoHandle gost = key(kKeyGost28147, 32);
    const CryptoHandle magma = key(kKeyMagma, 32);
    const CryptoHandle kuznyechik = key(kKeyKuznyechik, 32);
    const CryptoHandle aes128 = key(kKeyAes128, 16);
    const CryptoHandle des3 = key(kKeyDes3, 24);
    // The IV lengths sit on both sides of each rule in checkIv. Magma has 8-byte blocks: CTR wants
    // 8 / 2 = 4 bytes, CFB at least 8 (12 passes, 4 does not), CBC a multiple of 8 (24 passes, 12
    // does not). Kuznyechik has 16-byte blocks, so 24 fails in OFB. AES and DES3 want exactly one
    // block. An unknown key and one of the wrong type give the same status here, unlike RSA.
    struct Case {
        uint32_t cipher;
        CryptoHandle key;
        uint32_t mode;
        uint32_t ivLength;
        Status expected;
        // Read only for bindings that succeed: true for CTR and OFB, where both directions share
        // one key stream.
        bool oneContext;
    } cases[] = {
        {kCipherGost28147, gost, kModeEcb, 0, kStatusOk, false},
        {kCipherGost28147, gost, kModeCtr, 8, kStatusOk, true},
        {kCipherGost28147, gost, kModeCtr, 16, kCoreBadArgument, false},
        {kCipherGost28147, gost, kModeCfb, 8, kStatusOk, false},
        {kCipherGost28147, gost, kModeCbc, 8, kCoreBadMode, false},
        {kCipherGost28147, gost, kModeOfb, 8, kCoreBadMode, false},
        {kCipherMagma, magma, kModeCtr, 4, kStatusOk, true},
        {kCipherMagma, magma, kModeCtr, 8, kCoreBadArgument, false},
        {kCipherMagma, magma, kModeCfb, 12, kStatusOk, false},
        {kCipherMagma, magma, kModeCfb, 4, kCoreBadArgument, false},
        {kCipherMagma, magma, kModeCbc, 24, kStatusOk, false},
        {kCipherMagma, magma, kModeCbc, 12, kCoreBadArgument, false},
        {kCipherMagma, magma, kModeCbc, 0, kCoreBadHandle, false},  // refused by the context
        {kCipherMagma, magma, kModeOfb, 16, kStatusOk, true},
        {kCipherKuznyechik, kuznyechik, kModeCtr, 8, kStatusOk, true},
        {kCipherKuznyechik, kuznyechik, kModeCfb, 32, kStatusOk, false},
        {kCipherKuznyechik, kuznyechik, kModeOfb, 24, kCoreBadArgument, false},
        {kCipherKuznyechik, kuznyechik, kModeOfb, 0, kCoreBadHandle, false},
        {kCipherAes128, aes128, kModeCbc, 16, kStatusOk, false},
        {kCipherAes128, aes128, kModeCtr, 16, kStatusOk, true},
        {kCipherAes128, aes128, kModeCfb, 8, kCoreBadArgument, false},
        {kCipherAes128, aes128, kModeOfb, 0, kCoreBadArgument, false},
        {kCipherDes3, des3, kModeOfb, 8, kStatusOk, true},
        {kCipherDes3, des3, kModeCbc, 16, kCoreBadArgument, false},
        {kCipherDes3, des3, 6, 8, kCoreBadMode, false},
        // The key must suit the cipher; AES also checks the length.
        {kCipherAes192, aes128, kModeEcb, 0, kCoreWrongKeyType, false},
        {kCipherMagma, gost, kModeEcb, 0, kCoreWrongKeyType, false},
        {kCipherDes3, 999999, kModeEcb, 0, kCoreWrongKeyType, false},
        // An id that names no cipher.
        {7, des3, kModeEcb, 0, kCoreUnsupported, false},
    };
    for (const auto& c : cases) {
        const auto what = ::testing::Message()
                          << "cipher " << c.cipher << " mode " << c.mode << " iv " << c.ivLength;
        // All cases reuse one cipher, so a successful binding also replaces the one before it. A
        // wrong status ends the test, because the checks below need the cipher bound as the case
        // says.
        ASSERT_EQ(bind(c.cipher, c.mode, c.key, c.ivLength), c.expected) << what;
        if (c.expected != kStatusOk) {
            continue;
        }
        EXPECT_EQ(decryptionRestartsFromTheIv(), !c.oneContext) << what;
        // The refusal proves that the binding holds its reference, and it also keeps the key in
        // the registry for the later cases that use it.
        EXPECT_EQ(keyRegistry().remove(c.key), kCoreKeyInUse) << what;
    }
    // S-box sets run from 1 to 8; set 9 is refused before the key is looked up.
    EXPECT_EQ(bind(kCipherGost28147, kModeCtr, gost, 8, 9), kCoreBadArgument);
}

TEST_F(CipherServiceTest, UnboundHandlesRefuseAndRebindingReleasesTheOldKey) {
    // The cipher has not been bound yet, so its cipher id is 0 and crypt stops before it looks for
    // a context.
    EXPECT_EQ(encrypt(8), kCoreUnsupported);
    const CryptoHandle first = key(kKeyMagma, 32);
    const CryptoHandle second = key(kKeyMagma, 32);
    ASSERT_EQ(bind(kCipherMagma, kModeEcb, first, 0), kStatusOk);
    EXPECT_EQ(keyRegistry().remove(first), kCoreKeyInUse);
    ASSERT_EQ(bind(kCipherMagma, kModeEcb, second, 0), kStatusOk);
    // Binding to the second key dropped the reference to the first, which can therefore be removed
    // now.
    EXPECT_EQ(keyRegistry().remove(first), kStatusOk);
    // key() appends, so the front entry is the first key, already gone from the registry.
    keys_.erase(keys_.begin());
    // A failed binding leaves the handle unbound, its key released.
    EXPECT_EQ(bind(kCipherMagma, kModeCtr, second, 8), kCoreBadArgument);
    // Magma in CTR wants a 4-byte IV, and init checks the IV after it has unbound the cipher. The
    // earlier ECB binding is therefore lost, and the second key is free to be removed.
    EXPECT_EQ(encrypt(8), kCoreUnsupported);
    EXPECT_EQ(keyRegistry().remove(second), kStatusOk);
    keys_.clear();
}

TEST_F(CipherServiceTest, GostKeysStopAtTheirDataLimit) {
    // The limit for GOST 28147-89 is 0x400000 bytes, so this key has 10 left.
    const CryptoHandle gost = key(kKeyGost28147, 32, 0x400000 - 10);
    ASSERT_EQ(bind(kCipherGost28147, kModeCtr, gost, 8), kStatusOk);
    size_t written = 0;
    // 100 bytes would cross the limit, so crypt cuts the request to the 10 that remain, processes
    // them and still answers kCoreDataLimit. The output is usable up to the returned count.
    EXPECT_EQ(encrypt(100, &written), kCoreDataLimit);
    EXPECT_EQ(written, 10u);
    // The counter now equals the limit, and from there even one byte is refused.
    EXPECT_EQ(encrypt(1), kCoreDataLimit);
    EXPECT_EQ(bind(kCipherGost28147, kModeCfb, gost, 8), kCoreDataLimit);
    // ECB is not counted, so a spent key still binds and encrypts in it, and the counter checked
    // below stays where the gamma mode left it.
    ASSERT_EQ(bind(kCipherGost28147, kModeEcb, gost, 0), kStatusOk);
    EXPECT_EQ(encrypt(16, &written), kStatusOk);
    EXPECT_EQ(counterOf(gost), 0x400000u);

    // With the counter off the request goes through whole and the counter
    // restarts at 0.
    const CryptoHandle free = key(kKeyGost28147, 32, 0x400000 - 10);
    // This has to come before the binding: init copies the counter-off flag into the context as
    // its key meshing setting, while crypt reads the flag afresh from the registry on each call.
    ASSERT_EQ(keyRegistry().disableCounter(free), kStatusOk);
    // The counter stands 10 below the limit here. That matters even with counting off, because
    // init and crypt test for a reached limit without looking at the flag.
    ASSERT_EQ(bind(kCipherGost28147, kModeCtr, free, 8), kStatusOk);
    EXPECT_EQ(encrypt(100, &written), kStatusOk);
    EXPECT_EQ(written, 100u);
    EXPECT_EQ(counterOf(free), 0u);

    // A refused request still counts.
    const CryptoHandle magma = key(kKeyMagma, 32);
    ASSERT_EQ(bind(kCipherMagma, kModeCbc, magma, 8), kStatusOk);
    // CBC takes whole blocks and nothing pads, so 15 bytes are refused by the context. By then
    // crypt has already charged them to the key.
    EXPECT_EQ(encrypt(15), kCoreBadDataLength);
    EXPECT_EQ(counterOf(magma), 15u);

    // Kuznyechik stops at 25 * 2^32 bytes.
    const CryptoHandle kuznyechik = key(kKeyKuznyechik, 32);
    // Moves the counter without encrypting anything. 25 steps of 2^32 - 1 give 25 * 2^32 - 25, and
    // the 9 added below leave exactly 16 bytes, one Kuznyechik block.
    for (int i = 0; i < 25; ++i) {
        keyRegistry().count(kuznyechik, 0xFFFFFFFF, false);
    }
    keyRegistry().count(kuznyechik, 9, false);
    ASSERT_EQ(counterOf(kuznyechik), (25ull << 32) - 16);
    ASSERT_EQ(bind(kCipherKuznyechik, kModeCtr, kuznyechik, 8), kStatusOk);
    // Of the 32 bytes requested, the 16 that remain are processed, which brings the counter to the
    // limit and makes the next binding fail.
    EXPECT_EQ(encrypt(32, &written), kCoreDataLimit);
    EXPECT_EQ(written, 16u);
    EXPECT_EQ(bind(kCipherKuznyechik, kModeCtr, kuznyechik, 8), kCoreDataLimit);
}

// Calls makeCipherMode without a Cipher around it. The refused combinations below are ones init
// turns away earlier with its own checks, so here it is the factory's answers that are tested.
TEST_F(CipherServiceTest, ModeFactoryRefusesAndModesCheckTheOutputLength) {
    uint8_t buffer[16] = {};
    const uint8_t key[16] = {};
    Result<std::unique_ptr<CipherMode>> ecb =
        makeCipherMode({.cipherId = kCipherAes128,
                        .mode = kModeEcb,
                        .direction = CipherDirection::kEncrypt,
                        .key = key,
                        .iv = {},
                        .sbox = nullptr,
                        .meshing = false,
                        .cfbSegment = 0});
    ASSERT_TRUE(ecb.ok());
    // An 8-byte output for 16 bytes of input. Cipher cannot cause this status, as crypt passes an
    // output span as long as the input.
    EXPECT_EQ(ecb.value()->process(buffer, std::span(buffer, 8)).status(), kCoreBufferTooSmall);
    // The context still works after the refusal, and input and output may be the same buffer.
    const Result<size_t> written = ecb.value()->process(buffer, buffer);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written.value(), 16u);
    EXPECT_EQ(makeCipherMode({.cipherId = kCipherAes128,
                              .mode = 6,
                              .direction = CipherDirection::kEncrypt,
                              .key = key,
                              .iv = {},
                              .sbox = nullptr,
                              .meshing = false,
                              .cfbSegment = 0})
                  .status(),
              kCoreBadMode);
    EXPECT_EQ(makeCipherMode({.cipherId = kCipherGost28147,
                              .mode = kModeCbc,
                              .direction = CipherDirection::kEncrypt,
                              .key = key,
                              .iv = {},
                              .sbox = gost28147SboxSet(1),
                              .meshing = false,
                              .cfbSegment = 0})
                  .status(),
              kCoreBadMode);
    // Id 4 lies in the gap between Kuznyechik (3) and AES-128 (9).
    EXPECT_EQ(makeCipherMode({.cipherId = 4,
                              .mode = kModeEcb,
                              .direction = CipherDirection::kEncrypt,
                              .key = key,
                              .iv = {},
                              .sbox = nullptr,
                              .meshing = false,
                              .cfbSegment = 0})
                  .status(),
              kCoreUnsupported);
}

// Each direction has its own CBC context, so the chaining of one must not be disturbed by calls to
// the other. The second half decrypts correctly only if both contexts kept their state across the
// interleaved calls.
TEST_F(CipherServiceTest, EncryptAndDecryptAlternateOnOneHandle) {
    const CryptoHandle kuznyechik = key(kKeyKuznyechik, 32);
    // The 32-byte IV is two Kuznyechik blocks; CBC accepts any non-zero multiple of 16.
    ASSERT_EQ(bind(kCipherKuznyechik, kModeCbc, kuznyechik, 32), kStatusOk);
    std::vector<uint8_t> plain(64, 0x33);
    std::vector<uint8_t> cipher(64);
    std::vector<uint8_t> back(64);
    size_t length = 0;
    ASSERT_EQ(handle_->encrypt(std::span<const uint8_t>(plain.data(), 32), cipher.data(), &length),
              kStatusOk);
    ASSERT_EQ(handle_->decrypt(std::span<const uint8_t>(cipher.data(), 32), back.data(), &length),
              kStatusOk);
    ASSERT_EQ(handle_->encrypt(std::span<const uint8_t>(plain.data() + 32, 32), cipher.data() + 32,
                               &length),
              kStatusOk);
    ASSERT_EQ(handle_->decrypt(std::span<const uint8_t>(cipher.data() + 32, 32), back.data() + 32,
                               &length),
              kStatusOk);
    EXPECT_EQ(back, plain);
}

TEST(CipherServiceIntegration, GostCounterModeMatchesTheEngineThroughTheService) {
    ASSERT_NE(gostpeer::engine(), nullptr) << "the OpenSSL GOST engine does not load";
    Bytes keyBytes(32, 0x21);
    Bytes iv(8, 0x42);
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 13);
    }
    // The 3 here is the key's own parameter. The cipher takes its S-box set from the 3 in the
    // binding below and does not compare the two.
    CryptoHandle key =
        keyRegistry().add({kKeyGost28147, std::span(keyBytes.data(), 32), 3}).value();
    ASSERT_NE(key, 0u);
    ASSERT_EQ(keyRegistry().disableCounter(key), kStatusOk);  // counter off: key meshing on
    auto handle = makeCipher();
    ASSERT_EQ(handle->init({kCipherGost28147, 3, kModeCtr, key, std::span(iv.data(), 8), 0, {}}),
              kStatusOk);
    Bytes out(data.size());
    size_t length = 0;
    // The data is split at 1000 bytes, just before the key meshing step after 1024, so the context
    // has to carry its position into the second call. The total of 3000 bytes crosses the step at
    // 2048 as well. The engine gets all the data in one piece.
    ASSERT_EQ(handle->encrypt(std::span<const uint8_t>(data.data(), 1000), out.data(), &length),
              kStatusOk);
    ASSERT_EQ(handle->encrypt(std::span<const uint8_t>(data.data() + 1000, 2000), out.data() + 1000,
                              &length),
              kStatusOk);
    EXPECT_EQ(out, gostpeer::cipher(NID_gost89_cnt, keyBytes, iv, data));
    // Releases the reference; otherwise the removal below would answer kCoreKeyInUse.
    handle.reset();
    EXPECT_EQ(keyRegistry().remove(key), kStatusOk);
}

// RSA bindings: the key is the private exponent, its parameter the exponent
// code; the modulus comes with the binding.
class CipherServiceRsa : public ::testing::Test {
protected:
    // As in the other fixture, the cipher has to release its key before the keys can be removed.
    void TearDown() override {
        handle_.reset();
        for (CryptoHandle key : keys_) {
            keyRegistry().remove(key);
        }
    }

    // Registers an exponent with its code as the key's parameter, which initRsa compares with the
    // code in the binding. Another type gives a key that is refused for its type.
    CryptoHandle privateKey(const std::vector<uint8_t>& exponent, uint8_t code,
                            uint8_t type = kKeyRsa) {
        const CryptoHandle handle = keyRegistry().add({type, exponent, code}).value();
        EXPECT_NE(handle, 0u);
        keys_.push_back(handle);
        return handle;
    }

    Status bind(uint32_t cipher, uint32_t code, uint32_t mode, CryptoHandle key, uint32_t hashCode,
                const std::vector<uint8_t>& modulus) {
        return handle_->init({cipher, code, mode, key, {}, hashCode, modulus});
    }

    // The plaintext is shorter than the input block, so the buffer is cut to the reported length.
    // After a failure that length is just the input's, and the message is returned empty instead.
    Status decrypt(const std::vector<uint8_t>& input, std::vector<uint8_t>* message = nullptr) {
        std::vector<uint8_t> out(input.size());
        size_t length = 0;
        const Status status =
            handle_->decrypt(std::span<const uint8_t>(input), out.data(), &length);
        if (message != nullptr) {
            out.resize(status == kStatusOk ? length : 0);
            *message = out;
        }
        return status;
    }

    std::unique_ptr<Cipher> handle_ = makeCipher();
    std::vector<CryptoHandle> keys_;
};

// Made-up numbers: an odd 1024-bit modulus and an exponent below it.
std::vector<uint8_t> madeUpNumber(size_t length, uint8_t top, uint8_t last) {
    // The numbers are big-endian: top decides the bit length (0xC7 fills all 1024 bits of 128
    // bytes, 0x47 only 1023) and last decides whether the number is odd.
    std::vector<uint8_t> bytes(length, 0x5B);
    bytes.front() = top;
    bytes.back() = last;
    return bytes;
}

TEST_F(CipherServiceRsa, BindingRefusals) {
    const auto modulus = madeUpNumber(128, 0xC7, 0x01);
    const auto exponent = madeUpNumber(128, 0x33, 0x21);
    const CryptoHandle key = privateKey(exponent, kRsaExponent65537);
    const CryptoHandle key3 = privateKey(exponent, kRsaExponent3);
    const CryptoHandle shortKey = privateKey(madeUpNumber(127, 0x33, 0x21), kRsaExponent65537);
    const CryptoHandle aes = privateKey(madeUpNumber(32, 1, 1), kRsaExponent65537, kKeyAes256);
    const auto shortModulus = madeUpNumber(127, 0xC7, 0x01);
    const auto narrowModulus = madeUpNumber(128, 0x47, 0x01);  // 1023 bits
    // The first four cases fail on the hash code, the exponent code, the key lookup and the key
    // type, which initRsa checks before it unbinds; the other refusals come after that. The cipher
    // id also fixes the length: kCipherRsa1024 + 1 means 1280 bits, so it wants 160 bytes where
    // key and modulus have 128.
    struct Case {
        uint32_t cipher;
        uint32_t code;
        uint32_t mode;
        CryptoHandle key;
        uint32_t hashCode;
        const std::vector<uint8_t>& modulus;
        Status expected;
        bool keepsOldBinding;  // refused before the handle is touched
    } const cases[] = {
        {kCipherRsa1024, kRsaExponent65537, kModeRsaOaep, key, 16, modulus, kCoreUnsupported, true},
        {kCipherRsa1024, 47, kModeRsaOaep, key, 17, modulus, kCoreBadArgument, true},
        {kCipherRsa1024, kRsaExponent65537, kModeRsaOaep, 999999, 17, modulus, kCoreUnknownKey,
         true},
        {kCipherRsa1024, kRsaExponent65537, kModeRsaOaep, aes, 17, modulus, kCoreWrongKeyType,
         true},
        {kCipherRsa1024, kRsaExponent65537, kModeRsaOaep, key3, 17, modulus, kCoreWrongKeyType,
         false},
        {kCipherRsa1024, kRsaExponent65537, kModeRsaOaep, shortKey, 17, modulus, kCoreWrongKeyType,
         false},
        {kCipherRsa1024, kRsaExponent65537, kModeRsaOaep, key, 17, shortModulus, kCoreWrongKeyType,
         false},
        {kCipherRsa1024 + 1, kRsaExponent65537, kModeRsaOaep, key, 17, modulus, kCoreWrongKeyType,
         false},
        {kCipherRsa1024, kRsaExponent65537, kModeRsaOaep, key, 17, narrowModulus, kCoreBadArgument,
         false},
        {kCipherRsa1024, kRsaExponent65537, kModeCbc, key, 0, modulus, kCoreBadMode, false},
        {kCipherRsa1024, kRsaExponent3, kModeRsaPkcs1v15, key3, 0, modulus, kStatusOk, false},
    };
    for (const auto& c : cases) {
        const auto what = ::testing::Message() << "cipher " << c.cipher << " code " << c.code
                                               << " mode " << c.mode << " hash " << c.hashCode;
        // Each case starts from a good binding to key, so what the previous case left behind has
        // no influence.
        ASSERT_EQ(bind(kCipherRsa1024, kRsaExponent65537, kModeRsaPkcs1v15, key, 0, modulus),
                  kStatusOk)
            << what;
        EXPECT_EQ(bind(c.cipher, c.code, c.mode, c.key, c.hashCode, c.modulus), c.expected) << what;
        // Refused before the cipher is touched, the old binding stays (RSA
        // refuses to encrypt); later, the cipher is left unbound, which
        // released its key.
        const uint8_t block[128] = {};
        uint8_t out[128];
        size_t length = 0;
        // Encryption serves as a probe, since it fails for RSA in either state: kCoreBadMode means
        // bound but without an encryptor, kCoreUnsupported means unbound.
        const Status encrypted = handle_->encrypt(std::span(block), out, &length);
        if (c.expected == kStatusOk) {
            EXPECT_EQ(encrypted, kCoreBadMode) << what;
            EXPECT_EQ(keyRegistry().remove(key3), kCoreKeyInUse) << what;
        } else if (c.keepsOldBinding) {
            EXPECT_EQ(encrypted, kCoreBadMode) << what;
            EXPECT_EQ(keyRegistry().remove(key), kCoreKeyInUse) << what;
        } else {
            // No remove() here: with the binding gone it would succeed and take away a key that
            // later cases bind.
            EXPECT_EQ(encrypted, kCoreUnsupported) << what;
        }
    }
}

TEST_F(CipherServiceRsa, RequestsTheBindingCannotServe) {
    const auto modulus = madeUpNumber(128, 0xC7, 0x01);
    const CryptoHandle key = privateKey(madeUpNumber(128, 0x33, 0x21), kRsaExponent65537);
    const std::vector<uint8_t> zero(128, 0x00);
    // Encryption is not offered, and the input is one whole block.
    ASSERT_EQ(bind(kCipherRsa1024, kRsaExponent65537, kModeRsaPkcs1v15, key, 0, modulus),
              kStatusOk);
    uint8_t out[128];
    size_t length = 0;
    EXPECT_EQ(handle_->encrypt(std::span<const uint8_t>(zero.data(), 128), out, &length),
              kCoreBadMode);
    // One byte short of the 128-byte block.
    EXPECT_EQ(decrypt(std::vector<uint8_t>(127, 0x00)), kCoreDataInvalid);
    // The modulus itself is out of range, as an RSA input has to be smaller than the modulus.
    EXPECT_EQ(decrypt(modulus), kCoreDataInvalid);
    // OAEP without a hash binds but cannot decrypt; SHA-512 needs more than
    // 1024 bits.
    ASSERT_EQ(bind(kCipherRsa1024, kRsaExponent65537, kModeRsaOaep, key, 0, modulus), kStatusOk);
    EXPECT_EQ(decrypt(zero), kCoreDataInvalid);
    ASSERT_EQ(bind(kCipherRsa1024, kRsaExponent65537, kModeRsaOaep, key, 19, modulus), kStatusOk);
    // OAEP needs 2 * 64 + 2 = 130 bytes besides the message with SHA-512, more than the 128 of
    // this modulus. The binding does not check this, so it shows at the first decryption.
    EXPECT_EQ(decrypt(zero), kCoreBadDataLength);
    // The integer library refuses an even modulus: its code -4 on the
    // private operation's base.
    auto even = modulus;
    even.back() = 0x02;
    // Binding succeeds because the parity of the modulus is not checked there; the refusal comes
    // with the private operation.
    ASSERT_EQ(bind(kCipherRsa1024, kRsaExponent65537, kModeRsaPkcs1v15, key, 0, even), kStatusOk);
    EXPECT_EQ(decrypt(zero), statusOf(0x80000A02));
}

// Adds nothing to the fixture but a suite name of its own for the test against OpenSSL.
class CipherServiceRsaIntegration : public CipherServiceRsa {};

TEST_F(CipherServiceRsaIntegration, OpenSslCiphertextsDecrypt) {
    struct Case {
        uint32_t bits;
        uint32_t exponent;
        uint8_t code;
        uint32_t mode;
        uint32_t hashCode;
        const EVP_MD* md;
    } const cases[] = {
        {1024, 65537, kRsaExponent65537, kModeRsaPkcs1v15, 0, nullptr},
        {2048, 3, kRsaExponent3, kModeRsaPkcs1v15, 0, nullptr},
        {1024, 3, kRsaExponent3, kModeRsaOaep, 15, EVP_sha1()},
        {1280, 65537, kRsaExponent65537, kModeRsaOaep, 17, EVP_sha256()},
        {1536, 10001, kRsaExponent10001, kModeRsaOaep, 18, EVP_sha384()},
        {1792, 3, kRsaExponent3, kModeRsaOaep, 19, EVP_sha512()},
        {2048, 65537, kRsaExponent65537, kModeRsaOaep, 19, EVP_sha512()},
    };
    for (const auto& c : cases) {
        const auto what = ::testing::Message() << c.bits << " bits, e " << c.exponent << ", mode "
                                               << c.mode << ", hash " << c.hashCode;
        const auto& rsa = rsapeer::rsaTestKey(c.bits, c.exponent);
        const CryptoHandle key = privateKey(rsa.privateExponent, c.code);
        // The ids step by 256 bits: 1536 gives kCipherRsa1024 + 2, that is 25.
        ASSERT_EQ(bind(kCipherRsa1024 + (c.bits - 1024) / 256, c.code, c.mode, key, c.hashCode,
                       rsa.modulus),
                  kStatusOk)
            << what;
        const size_t k = rsa.modulus.size();
        // Bytes the padding takes: 11 for PKCS #1 v1.5, twice the hash length plus 2 for OAEP.
        // With 1024 bits and SHA-1 that is 42, leaving 128 - 42 = 86 for the longest message. The
        // case list has to keep k above this, or the subtraction below wraps around.
        const size_t overhead = c.md == nullptr ? 11 : 2 * EVP_MD_get_size(c.md) + 2;
        // The shortest and the longest message the padding allows; OAEP
        // also carries an empty one.
        std::vector<size_t> lengths = {1, k - overhead};
        if (c.md != nullptr) {
            lengths.push_back(0);
        }
        for (size_t length : lengths) {
            std::vector<uint8_t> message(length);
            for (size_t i = 0; i < length; ++i) {
                message[i] = static_cast<uint8_t>(i * 7 + length);
            }
            auto cipher = rsapeer::opensslEncrypt(
                rsa, c.md == nullptr ? RSA_PKCS1_PADDING : RSA_PKCS1_OAEP_PADDING, c.md, message);
            std::vector<uint8_t> back;
            ASSERT_EQ(decrypt(cipher, &back), kStatusOk) << what << ", length " << length;
            EXPECT_EQ(back, message) << what << ", length " << length;
            if (c.md != nullptr) {
                // One flipped bit changes the whole decrypted block, which OAEP detects through
                // its hash and padding. PKCS #1 v1.5 is left out because its padding carries no
                // such check and a changed block could still parse.
                cipher[k / 2] ^= 0x04;
                EXPECT_EQ(decrypt(cipher), kCoreDataInvalid) << what << ", length " << length;
            }
        }
    }
}

}  // namespace

}  // namespace cipher_service_test
