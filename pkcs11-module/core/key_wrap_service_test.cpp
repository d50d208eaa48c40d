/*
 * Exercises wrapping one registry key under another in three modes, and the GOST 28147-89 wrap
 * beneath them. Keys enter the registry through a scoped holder, are wrapped and unwrapped by
 * handle, and are read back as bytes for comparison. The expected blob is built separately: the
 * KEK is derived by its own call and handed to the bare wrap, so a mode passes only if it equals
 * derivation plus wrap. Refusals are checked by status, starting from a call that would otherwise
 * succeed.
 */
#include "pkcs11-module/core/key_wrap_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "pkcs11-module/core/gost28147_sbox_set.h"
#include "pkcs11-module/core/hmac_kdf.h"
#include "pkcs11-module/core/key_registry.h"

namespace key_wrap_service_test {

namespace {

using namespace kamvo;

// Keeps a key in the registry for one scope. The handle stays valid until the end of the test, and
// the destructor takes the key out so that tests do not see each other's keys.
struct Key {
    CryptoHandle handle = 0;
    Key(const Bytes& bytes, uint8_t type) {
        handle = keyRegistry().add({type, bytes}).value();
        EXPECT_NE(handle, 0u);
    }
    ~Key() { keyRegistry().remove(handle); }
};

Bytes bytesOf(CryptoHandle handle, uint8_t* type = nullptr) {
    const std::optional<KeyCopy> copy = keyRegistry().copy(handle);
    EXPECT_TRUE(copy.has_value());
    // EXPECT_TRUE records the failure but lets the test run on, so a missing copy must return here
    // before it is dereferenced.
    if (!copy) {
        return {};
    }
    if (type != nullptr) {
        *type = copy->type;
    }
    return Bytes(copy->bytes().begin(), copy->bytes().end());
}

Bytes counting(size_t size, uint8_t from) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        b[i] = static_cast<uint8_t>(from + i);
    }
    return b;
}

const Bytes kUkm = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Every mode round-trips; each is the plain wrap under its derived KEK;
// any changed byte of the blob is caught.
TEST(KeyWrapServiceTest, ModesRoundTripAndCatchChanges) {
    const Key kek(counting(32, 0x40), kKeyGost28147);
    const Bytes secret = counting(24, 0x90);
    const Key key(secret, kKeyDes3);
    Bytes padded = secret;
    padded.resize(32);  // a 3DES key goes as its 24 bytes and 8 zeros
    for (uint32_t mode : {kWrapPlain, kWrapCryptoPro, kWrapKdfTree}) {
        // 44 bytes are the 8 of the UKM, the 32 of the encrypted key and the 4 of the MAC.
        Bytes blob(44);
        uint32_t length = 44;
        const KeyWrapping wrapping{mode, 3, kek.handle};
        ASSERT_EQ(cryptoWrapKey(wrapping, key.handle, kUkm, blob.data(), &length), kStatusOk);
        EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 8), kUkm);

        Bytes kekUsed = counting(32, 0x40);
        if (mode != kWrapPlain) {
            // Derives by a separate call the KEK that the wrap is expected to derive for itself.
            // Plain mode skips this and uses the KEK's own bytes.
            const Result<CryptoHandle> derived =
                cryptoKeyDerive(kek.handle, {mode == kWrapCryptoPro ? 8u : 3u, 3, kUkm, 1});
            ASSERT_TRUE(derived.ok());
            kekUsed = bytesOf(derived.value());
            // The derived key is a registry entry of its own with no scoped holder, so it is
            // removed once its bytes are copied.
            keyRegistry().remove(derived.value());
        }
        uint8_t expected[44];
        ASSERT_EQ(gost28147KeyWrap(gost28147SboxSet(3), kekUsed.data(), padded.data(), kUkm.data(),
                                   expected),
                  kStatusOk);
        EXPECT_EQ(blob, Bytes(expected, expected + 44)) << mode;

        // The blob does not say what kind of key it holds: a 3DES key went in, and the new key
        // takes the type the caller names, with all 32 padded bytes.
        const Result<CryptoHandle> unwrapped = cryptoUnwrapKey(wrapping, blob, kKeyKuznyechik);
        ASSERT_TRUE(unwrapped.ok());
        uint8_t type = 0;
        EXPECT_EQ(bytesOf(unwrapped.value(), &type), padded);
        EXPECT_EQ(type, kKeyKuznyechik);
        keyRegistry().remove(unwrapped.value());

        for (size_t at : {0u, 20u, 43u}) {
            Bytes changed = blob;
            changed[at] ^= 0x01;
            EXPECT_EQ(cryptoUnwrapKey(wrapping, changed, kKeyGost28147).status(),
                      kCoreUnwrapMacMismatch)
                << mode << " byte " << at;
        }
    }
}

TEST(KeyWrapServiceTest, Refusals) {
    const Key kek(counting(32, 1), kKeyGost28147);
    const Key aes128(counting(16, 2), kKeyAes128);
    const Key kuznyechik(counting(32, 3), kKeyKuznyechik);
    uint8_t blob[45] = {};
    uint32_t length = 45;
    // The length has to be exactly 44. Even 45, which has room to spare, is refused, and the
    // needed size is written back.
    EXPECT_EQ(cryptoWrapKey({kWrapPlain, 1, kek.handle}, kuznyechik.handle, kUkm, blob, &length),
              kCoreBufferTooSmall);
    EXPECT_EQ(length, 44u);
    // Each row departs from a valid call in one thing only, so its status can come from nothing
    // else.
    const struct {
        uint32_t mode;
        uint32_t sboxSet;
        CryptoHandle kek;
        CryptoHandle key;
        uint32_t ukmLength;
        Status status;
    } cases[] = {
        {kWrapPlain, 1, kek.handle, aes128.handle, 8, kCoreWrongKeyType},
        {kWrapPlain, 1, kuznyechik.handle, kuznyechik.handle, 8, kCoreWrongKeyType},
        {0x23, 1, kek.handle, kuznyechik.handle, 8, kCoreUnsupported},
        {kWrapPlain, 9, kek.handle, kuznyechik.handle, 8, kCoreBadArgument},
        {kWrapPlain, 1, kek.handle, kuznyechik.handle, 7, kCoreBadArgument},
        {kWrapPlain, 1, 0xFFFFFFF0, kuznyechik.handle, 8, kCoreUnknownKey},
        {kWrapPlain, 1, kek.handle, 0xFFFFFFF0, 8, kCoreUnknownKey},
    };
    for (const auto& c : cases) {
        // Set again for each row, since a call may overwrite it, and to the exact size, so that
        // the length check cannot hide the status under test.
        length = 44;
        EXPECT_EQ(cryptoWrapKey({c.mode, c.sboxSet, c.kek}, c.key,
                                std::span(kUkm).first(c.ukmLength), blob, &length),
                  c.status)
            << c.mode << " " << c.sboxSet << " " << c.ukmLength;
    }
    // One byte short of a whole blob is a bad argument, not a MAC mismatch.
    EXPECT_EQ(cryptoUnwrapKey({kWrapPlain, 1, kek.handle}, std::span(blob, 43), 1).status(),
              kCoreBadArgument);
}

// RFC 4357's wrap on its own: the record carries the UKM, unwraps to the key,
// and a change anywhere in it is caught by the MAC with nothing written.
TEST(KeyWrapServiceTest, Gost28147WrapRoundTripsAndChecksItsMac) {
    const Bytes kek(32, 0x4B);
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) {
        // The cast keeps the low byte: i = 23 gives 256, stored as 0.
        key[i] = static_cast<uint8_t>(11 * i + 3);
    }
    const Bytes ukm = {1, 2, 3, 4, 5, 6, 7, 8};
    const SboxRows sbox = gost28147SboxSet(3);
    uint8_t wrapped[kGost28147WrappedSize];
    ASSERT_EQ(gost28147KeyWrap(sbox, kek.data(), key.data(), ukm.data(), wrapped), kStatusOk);
    EXPECT_TRUE(std::equal(ukm.begin(), ukm.end(), wrapped));
    Bytes unwrapped(32);
    ASSERT_EQ(gost28147KeyUnwrap(sbox, kek.data(), wrapped, unwrapped.data()), kStatusOk);
    EXPECT_EQ(unwrapped, key);
    for (size_t changed : {0u, 20u, 43u}) {  // UKM, encrypted key, MAC
        uint8_t damaged[kGost28147WrappedSize];
        std::memcpy(damaged, wrapped, sizeof damaged);
        damaged[changed] ^= 1;
        // The 0xEE filling would show any byte written to the output before the MAC was found
        // wrong.
        Bytes untouched(32, 0xEE);
        EXPECT_EQ(gost28147KeyUnwrap(sbox, kek.data(), damaged, untouched.data()),
                  kCoreUnwrapMacMismatch)
            << changed;
        EXPECT_EQ(untouched, Bytes(32, 0xEE));
    }
}

}  // namespace

}  // namespace key_wrap_service_test
