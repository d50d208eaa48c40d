// The CryptoPro key wrap and VKO GOST R 34.10-2001: round trips, the MAC's
// protection and the agreement's symmetry. Their interplay with another
// implementation is checked by the CMS envelopes OpenSSL opens and makes.

#include <gtest/gtest.h>

#include "common/random.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost28147_keywrap.h"
#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost3410_vko.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/crypto/prng.h"

namespace gost_key_transport_test {

namespace {

using icrypto::sboxSetRows;

TEST(CryptoProKeyWrap, UnwrapsWhatItWrapsAndRefusesAnyChangedPart) {
    const auto rows = sboxSetRows(icrypto::kSboxCryptoProA);
    const Bytes kek = qs::getRandom(32);
    const Bytes key = qs::getRandom(32);
    const Bytes ukm = qs::getRandom(8);
    const icrypto::WrappedKey wrapped = icrypto::cryptoProWrapKey(rows, kek, key, ukm);
    ASSERT_EQ(wrapped.encryptedKey.size(), 32u);
    ASSERT_EQ(wrapped.mac.size(), 4u);
    EXPECT_NE(wrapped.encryptedKey, key);
    EXPECT_EQ(icrypto::cryptoProUnwrapKey(rows, kek, ukm, wrapped), key);

    // The diversified KEK is not the KEK: a plain wrap under it differs.
    uint8_t plainEncrypted[32];
    uint8_t plainMac[4];
    icrypto::gost28147WrapKey(rows, kek.data(), key.data(), ukm.data(), plainEncrypted, plainMac);
    EXPECT_NE(Bytes(plainEncrypted, plainEncrypted + 32), wrapped.encryptedKey);

    icrypto::WrappedKey badMac = wrapped;
    badMac.mac[0] ^= 1;
    icrypto::WrappedKey badKey = wrapped;
    badKey.encryptedKey[31] ^= 0x80;
    Bytes otherUkm = ukm;
    otherUkm[7] ^= 1;
    EXPECT_TRUE(icrypto::cryptoProUnwrapKey(rows, kek, ukm, badMac).empty());
    EXPECT_TRUE(icrypto::cryptoProUnwrapKey(rows, kek, ukm, badKey).empty());
    EXPECT_TRUE(icrypto::cryptoProUnwrapKey(rows, kek, otherUkm, wrapped).empty());
    EXPECT_TRUE(
        icrypto::cryptoProUnwrapKey(sboxSetRows(icrypto::kSboxCryptoProB), kek, ukm, wrapped)
            .empty());
}

struct KeyPair {
    Bytes privateKey;
    Bytes publicKey;
};

KeyPair makeKeyPair(const icrypto::Gost3410ECParams& params) {
    for (;;) {
        Bytes candidate = qs::getRandom(32);
        try {
            const auto point = icrypto::gost3410PublicKey(params, candidate);
            Bytes publicKey = point.x;
            publicKey.insert(publicKey.end(), point.y.begin(), point.y.end());
            return {candidate, publicKey};
        } catch (const icrypto::InvalidPassword&) {
        }
    }
}

TEST(GostVko2001, BothSidesAgreeAndTheUkmChangesTheKey) {
    const icrypto::Gost3410ECParams params(1);  // CryptoPro-A
    const KeyPair alice = makeKeyPair(params);
    const KeyPair bob = makeKeyPair(params);
    const Bytes ukm = qs::getRandom(8);
    const Bytes kek = icrypto::gostVko2001(params, alice.privateKey, bob.publicKey, ukm);
    ASSERT_EQ(kek.size(), 32u);
    EXPECT_EQ(icrypto::gostVko2001(params, bob.privateKey, alice.publicKey, ukm), kek);
    Bytes otherUkm = ukm;
    otherUkm[0] ^= 1;
    EXPECT_NE(icrypto::gostVko2001(params, alice.privateKey, bob.publicKey, otherUkm), kek);
}

TEST(GostVko2001, RefusesKeysThatAreNotKeys) {
    const icrypto::Gost3410ECParams params(1);
    const KeyPair pair = makeKeyPair(params);
    Bytes offCurve = pair.publicKey;
    offCurve.back() ^= 1;
    const Bytes ukm(8, 1);
    EXPECT_THROW(icrypto::gostVko2001(params, pair.privateKey, offCurve, ukm),
                 icrypto::Gost3410VerifyError);
    EXPECT_THROW(icrypto::gostVko2001(params, Bytes(32, 0), pair.publicKey, ukm),
                 icrypto::InvalidPassword);
    EXPECT_THROW(icrypto::gostVko2001(params, Bytes(32, 0xFF), pair.publicKey, ukm),
                 icrypto::InvalidPassword);
}

}  // namespace

}  // namespace gost_key_transport_test
