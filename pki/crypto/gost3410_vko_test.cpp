// VKO GOST R 34.10-2012: RFC 7836's example and the agreements of OpenSSL's
// GOST engine on every 2012 parameter set.

#include "pki/crypto/gost3410_vko.h"

#include <gtest/gtest.h>

#include "pki/crypto/gost_engine_peer.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "pki/crypto/gost3410.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/testing/test_hex.h"

namespace gost3410_vko_test {

namespace {

using testhex::fromHex;
// Test vectors are written as hex text; this wraps the shared decoder so that the cases below stay
// short.
Bytes hex(std::string_view text) {
    return fromHex(text);
}

// The RFC prints numbers least significant byte first.
Bytes reversed(Bytes bytes) {
    // The parameter is a copy, so the caller's bytes keep their order.
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// Joins the coordinates as x followed by y in one buffer, the form in which gostVko2012 is handed
// the other side's key. peerAgreement lays out its public key the same way.
Bytes publicKeyOf(const icrypto::Gost3410PublicKeyXY& point) {
    Bytes key = point.x;
    key.insert(key.end(), point.y.begin(), point.y.end());
    return key;
}

// RFC 7836, appendix B: the 512-bit test of id-tc26-gost-3410-12-512-paramSetA,
// both sides, both hashes.
TEST(GostVko2012, Rfc7836Example) {
    // Index 1 is the set that the engine test below pairs with the name "A".
    const icrypto::Gost3410EC512Params params(1);
    // The UKM goes in as printed. The private keys are turned round instead, because they are
    // passed most significant byte first.
    const Bytes ukm = hex("1d80603c8544c727");
    const Bytes x =
        reversed(hex("c990ecd972fce84ec4db022778f50fcac726f46708384b8d458304962d7147f8"
                     "c2db41cef22c90b102f2968404f9b9be6d47c79692d81826b32b8daca43cb667"));
    const Bytes y =
        reversed(hex("48c859f7b6f11585887cc05ec6ef1390cfea739b1a18c0d4662293ef63b79e3b"
                     "8014070b44918590b4b996acfea4edfbbbcccc8c06edd8bf5bda92a51392d0db"));
    const Bytes qx = publicKeyOf(icrypto::gost3410PublicKey512(params, x));
    const Bytes qy = publicKeyOf(icrypto::gost3410PublicKey512(params, y));
    const Bytes kek256 = hex("c9a9a77320e2cc559ed72dce6f47e2192ccea95fa648670582c054c0ef36c221");
    const Bytes kek512 =
        hex("79f002a96940ce7bde3259a52e015297adaad84597a0d205b50e3e1719f97bfa"
            "7ee1d2661fa9979a5aa235b558a7e6d9f88f982dd63fc35a8ec0dd5e242d3bdf");
    // The keys are crossed: x works with qy and y with qx, and both sides must reach one KEK. The
    // last argument is the KEK's length in bytes and also decides the hash: the 64-byte result
    // starts 79f0, not c9a9, so it is no extension of the 32-byte one.
    EXPECT_EQ(icrypto::gostVko2012(params, x, qy, ukm, 32), kek256);
    EXPECT_EQ(icrypto::gostVko2012(params, y, qx, ukm, 32), kek256);
    EXPECT_EQ(icrypto::gostVko2012(params, x, qy, ukm, 64), kek512);
    EXPECT_EQ(icrypto::gostVko2012(params, y, qx, ukm, 64), kek512);

    // Flipping the lowest bit of y's last byte while x stays gives a pair that is no longer a
    // point of the curve.
    Bytes offCurve = qy;
    offCurve.back() ^= 1;
    EXPECT_THROW(icrypto::gostVko2012(params, x, offCurve, ukm, 32), icrypto::Gost3410VerifyError);
    // A zero private key is reported by a different exception type than a bad point, UKM or
    // length.
    EXPECT_THROW(icrypto::gostVko2012(params, Bytes(64, 0), qy, ukm, 32), icrypto::InvalidPassword);
    EXPECT_THROW(icrypto::gostVko2012(params, x, qy, Bytes(17, 1), 32),
                 icrypto::Gost3410VerifyError);
    // 48 is neither of the two KEK lengths, 32 and 64.
    EXPECT_THROW(icrypto::gostVko2012(params, x, qy, ukm, 48), icrypto::Gost3410VerifyError);
}

// One deleter with an overload per OpenSSL handle type, so the same struct serves the unique_ptrs
// of keys, contexts and numbers.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
    void operator()(BIGNUM* number) const { BN_free(number); }
};

// What the engine test feeds to gostVko2012 and expects back. The private key is one big-endian
// number, the public key is x then y, and kek is the engine's own result.
struct PeerAgreement {
    Bytes privateKey;
    Bytes publicKey;
    Bytes kek;
};

// Writes the number big-endian with zeros in front up to exactly size bytes. A 31-byte number in a
// 32-byte field gets one leading 00; without the padding, y would start at the wrong offset in the
// joined public key. A number too large for the field makes BN_bn2binpad return -1, which fails
// the check.
Bytes padded(const BIGNUM* number, size_t size) {
    Bytes bytes(size);
    gostpeer::check(
        BN_bn2binpad(number, bytes.data(), static_cast<int>(size)) == static_cast<int>(size),
        "BN_bn2binpad");
    return bytes;
}

// A key of OpenSSL's on the set and the engine's agreement of it with itself
// under the UKM.
PeerAgreement peerAgreement(int nid, const char* paramset, size_t size, const Bytes& ukm) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyFree> generate(EVP_PKEY_CTX_new_id(nid, gostpeer::engine()));
    gostpeer::check(EVP_PKEY_keygen_init(generate.get()), "keygen init");
    // The control call can return a negative value as well as 0 on failure, so the result is
    // reduced to 1 or 0 before the check. The set has to be chosen after keygen_init and before
    // the key is made.
    gostpeer::check(EVP_PKEY_CTX_ctrl_str(generate.get(), "paramset", paramset) > 0 ? 1 : 0,
                    "paramset");
    // The null pointer tells EVP_PKEY_keygen to allocate the key; the unique_ptr then takes
    // ownership.
    EVP_PKEY* made = nullptr;
    gostpeer::check(EVP_PKEY_keygen(generate.get(), &made), "keygen");
    std::unique_ptr<EVP_PKEY, PkeyFree> key(made);
    // A borrowed pointer into key, which must outlive it.
    const auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key.get()));
    std::unique_ptr<BIGNUM, PkeyFree> x(BN_new());
    std::unique_ptr<BIGNUM, PkeyFree> y(BN_new());
    gostpeer::check(
        EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x.get(),
                                        y.get(), nullptr),
        "public point");
    PeerAgreement agreement{padded(EC_KEY_get0_private_key(ec), size), padded(x.get(), size), {}};
    const Bytes yBytes = padded(y.get(), size);
    agreement.publicKey.insert(agreement.publicKey.end(), yBytes.begin(), yBytes.end());

    std::unique_ptr<EVP_PKEY_CTX, PkeyFree> derive(EVP_PKEY_CTX_new(key.get(), gostpeer::engine()));
    gostpeer::check(EVP_PKEY_derive_init(derive.get()), "derive init");
    // The key is its own peer, so a single key pair is enough and the caller needs just one
    // private and one public key to repeat the agreement.
    gostpeer::check(EVP_PKEY_derive_set_peer(derive.get(), key.get()), "derive peer");
    // The control takes the UKM as hex text, high digit first: the byte 0x08 becomes "08".
    std::string ukmHex;
    for (const uint8_t byte : ukm) {
        static constexpr char kDigits[] = "0123456789abcdef";
        ukmHex += kDigits[byte >> 4];
        ukmHex += kDigits[byte & 15];
    }
    gostpeer::check(EVP_PKEY_CTX_ctrl_str(derive.get(), "ukmhex", ukmHex.c_str()) > 0 ? 1 : 0,
                    "ukm");
    // The first derive call has no buffer and reports the length needed; the second fills the
    // buffer and updates length to what it wrote, hence the second resize.
    size_t length = 0;
    gostpeer::check(EVP_PKEY_derive(derive.get(), nullptr, &length), "derive length");
    agreement.kek.resize(length);
    gostpeer::check(EVP_PKEY_derive(derive.get(), agreement.kek.data(), &length), "derive");
    agreement.kek.resize(length);
    return agreement;
}

// The engine's agreement of 2012 keys is VKO_GOSTR3410_2012_256.
TEST(GostVko2012, AgreesWithTheGostEngineOnEveryParameterSet) {
    if (gostpeer::engine() == nullptr) {
        GTEST_SKIP() << "skip condition no-gost-engine: the GOST engine is not installed";
    }
    const Bytes ukm = hex("0102030405060708");
    // The engine picks a set by its short name and our side by OID, so each row ties the two
    // together.
    const struct {
        const char* paramset;
        const char* oid;
    } sets256[] = {{"TCA", "1.2.643.7.1.2.1.1.1"},
                   {"TCB", "1.2.643.7.1.2.1.1.2"},
                   {"TCC", "1.2.643.7.1.2.1.1.3"},
                   {"TCD", "1.2.643.7.1.2.1.1.4"}};
    for (const auto& set : sets256) {
        SCOPED_TRACE(set.paramset);
        const PeerAgreement peer = peerAgreement(NID_id_GostR3410_2012_256, set.paramset, 32, ukm);
        const icrypto::Gost3410ECParams params(*icrypto::gost3410CurveIndexByOid(set.oid));
        EXPECT_EQ(icrypto::gostVko2012(params, peer.privateKey, peer.publicKey, ukm, 32), peer.kek);
    }
    // The index starts at 1, and the empty entry 0 of paramset keeps the names in line with it.
    for (unsigned index = 1; index <= 3; ++index) {
        const char* paramset[] = {"", "A", "B", "C"};
        SCOPED_TRACE(paramset[index]);
        const PeerAgreement peer =
            peerAgreement(NID_id_GostR3410_2012_512, paramset[index], 64, ukm);
        const icrypto::Gost3410EC512Params params(index);
        // Keys here are 64 bytes, yet the KEK asked for is still 32, to match the engine.
        EXPECT_EQ(icrypto::gostVko2012(params, peer.privateKey, peer.publicKey, ukm, 32), peer.kek);
    }
}

}  // namespace

}  // namespace gost3410_vko_test
