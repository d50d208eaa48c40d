#include "pki/public_key.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "common/hex.h"
#include "pki/der.h"

namespace public_key_test {

namespace {

using namespace algorithms;

Bytes counting(size_t size, uint8_t first = 1) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(PublicKey, GostKeysEncodeAsAnOctetStringInsideTheBitString) {
    EXPECT_EQ(PublicKey(counting(64)).encode(),
              concat({utils::fromHex("0343000440"), counting(64)}));
    EXPECT_EQ(PublicKey(counting(128)).encode(), concat({utils::fromHex("038184000481"
                                                                        "80"),
                                                         counting(128)}));
}

TEST(PublicKey, RsaKeysEncodeModulusAndMinimalExponent) {
    const RsaPublicKey rsa{utils::fromHex("7F0102"), 65537};
    EXPECT_EQ(rsa.exponentBytes(), utils::fromHex("010001"));
    EXPECT_EQ(utils::toHex(PublicKey(rsa).encode()), "030D00300A02037F01020203010001");
    // A modulus held without its sign byte is written positive.
    const RsaPublicKey high{utils::fromHex("C30102"), 3};
    EXPECT_EQ(utils::toHex(PublicKey(high).encode()), "030C003009020400C30102020103");
}

TEST(PublicKey, AlternativesAccessorsAndEquality) {
    const PublicKey gost(utils::fromHex("01020304"));
    const PublicKey rsa(RsaPublicKey{utils::fromHex("C3"), 3});
    EXPECT_TRUE(gost.isGost());
    EXPECT_FALSE(gost.isRsa());
    EXPECT_TRUE(gost.rsaKey().empty());
    EXPECT_TRUE(rsa.gostKey().empty());
    EXPECT_EQ(rsa.rsaKey().exponent, 3u);
    EXPECT_EQ(gost.reverseGostKey().gostKey(), utils::fromHex("02010403"));
    EXPECT_EQ(PublicKey(utils::fromHex("010203")).reverseGostKey().gostKey(),
              utils::fromHex("010302"));
    EXPECT_THROW(rsa.reverseGostKey(), std::logic_error);

    EXPECT_TRUE(PublicKey().empty());
    EXPECT_TRUE(PublicKey(RsaPublicKey{}).empty());
    EXPECT_NE(PublicKey(Bytes{}), PublicKey(RsaPublicKey{}));
    EXPECT_NE(rsa, PublicKey(RsaPublicKey{utils::fromHex("C3"), 65537}));
    EXPECT_EQ(gost, PublicKey(utils::fromHex("01020304")));
}

TEST(PublicKeyInfo, WritesTheGostParameterSequence) {
    const PublicKeyInfo gost2001(Algorithm(kGost3410_2001), "1.2.643.2.2.35.1", "1.2.643.2.2.30.1",
                                 PublicKey(counting(64)));
    EXPECT_EQ(
        gost2001.encode(),
        concat({utils::fromHex("3063301C06062A8503020213301206072A85030202230106072A850302021E01"
                               "0343000440"),
                counting(64)}));

    PublicKeyInfo info(Algorithm(kGost3410_2012_256), "1.2.643.7.1.2.1.1.2", "1.2.643.7.1.1.2.2",
                       PublicKey(counting(64)));
    // tc26 sets B, C and D are written without a digest parameter, set A with one.
    EXPECT_EQ(utils::toHex(info.encodeAlgorithmIdentifier()),
              "301706082A85030701010101300B06092A8503070102010102");
    info.paramsOid = "1.2.643.7.1.2.1.1.1";
    EXPECT_EQ(utils::toHex(info.encodeAlgorithmIdentifier()),
              "302106082A85030701010101301506092A8503070102010101"
              "06082A85030701010202");

    const PublicKeyInfo rsa(Algorithm(kRsaEncryption), "", "", PublicKey(RsaPublicKey{{0x7F}, 3}));
    EXPECT_EQ(utils::toHex(rsa.encode()),
              "301A300D06092A864886F70D0101010500"
              "030900300602017F020103");
}

TEST(PublicKeyInfo, LenientReaderDerivesTheDigestParameters) {
    const Bytes der =
        concat({utils::fromHex("3063301C06062A8503020213301206072A85030202230106072A8503"
                               "02021E00"
                               "0343000440"),
                counting(64)});
    const PublicKeyInfo info(der);
    EXPECT_EQ(info.algorithm.name(), "GOST R 34.10-2001");
    EXPECT_EQ(info.paramsOid, "1.2.643.2.2.35.1");
    EXPECT_EQ(info.digestParamsOid, "1.2.643.2.2.30.1");  // derived, not the .0 of the DER
    EXPECT_EQ(info.key.gostKey(), counting(64));
}

TEST(PublicKeyInfo, LenientReaderTakesRsaWithoutTheSignByte) {
    Bytes modulus = concat({Bytes{0x00, 0xC3}, counting(127)});
    const Bytes numbers =
        der::encodeSequence({der::encodeInteger(modulus), der::encodeInteger(65537)});
    const Bytes spki =
        der::encodeSequence({Algorithm(kRsaEncryption).encode(), der::encodeBitString(numbers, 0)});
    ASSERT_EQ(utils::toHex(Bytes(numbers.begin() + 3, numbers.begin() + 8)), "02818100C3");
    const PublicKeyInfo info(spki);
    EXPECT_EQ(info.algorithm.name(), "RSA encryption");
    EXPECT_TRUE(info.paramsOid.empty());
    ASSERT_EQ(info.key.rsaKey().modulus.size(), 128u);
    EXPECT_EQ(info.key.rsaKey().modulus.front(), 0xC3);
    EXPECT_EQ(info.key.rsaKey().exponent, 65537u);
    EXPECT_EQ(PublicKeyInfo(info.encode()).key, info.key);
}

TEST(PublicKeyInfo, LenientReaderKeepsWhatItReadBeforeAFailure) {
    const Bytes identifier = Algorithm(kGost3410_2012_256).encode();
    struct Case {
        const char* name;
        Bytes der;
        bool algorithmRead;
    };
    const Case cases[] = {
        {"not DER", utils::fromHex("DEADBEEF"), false},
        {"empty", Bytes{}, false},
        {"unknown key OID",
         utils::fromHex("300A3008060453040506"
                        "0500"),
         false},
        {"no key element", der::encodeSequence({identifier}), true},
        {"key is not a BIT STRING", der::encodeSequence({identifier, der::encodeNull()}), true},
        {"cut short", Bytes(identifier.begin(), identifier.end() - 1), false},
    };
    for (const Case& c : cases) {
        const PublicKeyInfo info(c.der);
        EXPECT_EQ(info.algorithm.empty(), !c.algorithmRead) << c.name;
        EXPECT_TRUE(info.key.empty()) << c.name;
    }
    // A cipher entry is found in the second table, and has no key.
    const PublicKeyInfo cipher(
        der::encodeSequence({Algorithm(kGost28147_89).encode(), der::encodeBitString({0x00}, 0)}));
    EXPECT_EQ(cipher.algorithm.name(), "GOST 28147-89");
    EXPECT_TRUE(cipher.digestParamsOid.empty());
    EXPECT_TRUE(cipher.key.empty());
}

TEST(PublicKeyInfo, LenientReaderTakesAGostKeyWrappedInASequence) {
    const Bytes wrapped = der::encodeSequence({der::encodeOctetString(counting(64))});
    const Bytes spki =
        der::encodeSequence({Algorithm(kGost3410_2001).encode(), der::encodeBitString(wrapped, 0)});
    const PublicKeyInfo info(spki);
    EXPECT_EQ(info.key.gostKey(), der::encodeOctetString(counting(64)));
}

}  // namespace

}  // namespace public_key_test
