#include "pki/algorithm.h"

#include <gtest/gtest.h>

#include <map>

#include "common/hex.h"
#include "common/message_catalog.h"
#include "pki/algorithm_tables.h"
#include "pki/gost_params.h"
#include "pki/x509_errors.h"

namespace algorithm_test {

namespace {

using namespace algorithms;

Algorithm entry(const AlgorithmEntry& e) {
    return Algorithm(e);
}

Bytes hex(std::string_view text) {
    return utils::fromHex(text);
}

class AlgorithmRegistryInEnglish : public ::testing::Test {
protected:
    void SetUp() override { setCatalogLanguage(kLanguageEnglish); }
    void TearDown() override { setCatalogLanguage(kLanguageRussian); }
};

TEST(Algorithm, EncodesWithTheNullRuleOfItsName) {
    EXPECT_EQ(utils::toHex(entry(kSha256).encode()), "300B0609608648016503040201");
    EXPECT_EQ(utils::toHex(entry(kSha256).encode(true)), "300D06096086480165030402010500");
    EXPECT_EQ(utils::toHex(entry(kGost3410_2001).encode()),
              "300A06062A850302021305"
              "00");
    // RSA entries carry NULL although "SHA-1 with RSA Encryption" names SHA.
    EXPECT_EQ(utils::toHex(entry(kSha1WithRsa).encode()), "300D06092A864886F70D0101050500");
    EXPECT_EQ(utils::toHex(entry(kGost28147_89).encode()),
              "300A06062A850302021505"
              "00");
}

TEST(Algorithm, NameTestsAndEmptiness) {
    EXPECT_TRUE(entry(kSha1WithRsa).isRsa());
    EXPECT_TRUE(entry(kSha1WithRsa).isSha());
    EXPECT_FALSE(entry(kSha1WithRsa).isGost());
    EXPECT_TRUE(entry(kGostEcr3410).isGost());
    EXPECT_FALSE(entry(kGost3411_94).isSha());
    EXPECT_TRUE(Algorithm().empty());
    EXPECT_FALSE(Algorithm("", "1.2").empty());
}

TEST(Algorithm, EqualityIsByEncodingSoTheNameTakesPartThroughNull) {
    EXPECT_EQ(entry(kSha256), Algorithm("SHA256", "2.16.840.1.101.3.4.2.1"));
    EXPECT_EQ(entry(kGost3410_2001), Algorithm("another name", "1.2.643.2.2.19"));
    EXPECT_NE(entry(kSha256), Algorithm("", "2.16.840.1.101.3.4.2.1"));
    EXPECT_NE(entry(kSha256), entry(kSha512));
    EXPECT_EQ(Algorithm(), Algorithm());
}

TEST(AlgorithmLookup, PairingTablesTakeTheFirstRow) {
    struct Case {
        Algorithm (*lookup)(const Algorithm&);
        AlgorithmEntry argument;
        AlgorithmEntry expected;
    };
    const Case cases[] = {
        {findDigestAlgorithmBySignAlgorithm, kRsaEncryption, kSha1},
        {findDigestAlgorithmBySignAlgorithm, kGostEcr3410, kGost3411_94},
        {findDigestAlgorithmBySignAlgorithm, kGost3410_2012_512, kGost3411_2012_512},
        {findSignAlgorithmByDigestAlgorithm, kSha512, kSha512WithRsa},
        {findSignAlgorithmByDigestAlgorithm, kGost3411_2012_256,
         kGost3410_2012_256WithGost3411_2012_256},
        {findSignAlgorithmByDigestAlgorithm, kGost3411_94, kGost3410_2001},
        {findKeyAlgorithmBySignAlgorithm, kGostEcr3410, kGost3410_2001},
        {findKeyAlgorithmBySignAlgorithm, kSha384WithRsa, kRsaEncryption},
        {findKeyAlgorithmBySignAlgorithm, kGost3410_2012_512, kGost3410_2012_512},
    };
    for (const Case& c : cases) {
        const Algorithm found = c.lookup(entry(c.argument));
        EXPECT_EQ(found.name(), c.expected.name) << c.argument.name;
        EXPECT_EQ(found.oid(), c.expected.oid) << c.argument.name;
    }
}

TEST_F(AlgorithmRegistryInEnglish, TextLookupsNameWhatWasLookedUp) {
    EXPECT_EQ(findSignAlgorithmByOid("1.2.840.113549.1.1.1").name(), "RSA encryption");
    EXPECT_EQ(findDigestAlgorithmByOid("1.2.643.7.1.1.2.3").name(), "GOST R 34.11-2012-512");
    EXPECT_EQ(findSignAlgorithmByName("GOST ECR 3410").oid(), "1.3.6.1.4.1.5849.1.6.2");
    EXPECT_EQ(findEncryptAlgorithmByOid("1.2.643.7.1.1.5.2").name(), "GOST R 34.12-2015 K");
    try {
        findSignAlgorithmByOid("1.2.643.2.2.9");
        FAIL() << "a digest OID is no signature";
    } catch (const UnsupportedAlgorithm& e) {
        EXPECT_STREQ(e.what(), "Algorithm \"1.2.643.2.2.9\" is unsupported");
        EXPECT_EQ(e.algorithm(), "1.2.643.2.2.9");
    }
    EXPECT_THROW(findSignAlgorithmByName("sha-256 with rsa encryption"), UnsupportedAlgorithm);
    EXPECT_THROW(findEncryptAlgorithmByOid("1.2.643.2.2.19"), UnsupportedAlgorithm);
    EXPECT_STREQ(UnsupportedAlgorithm("").what(), "Unknown cryptographic algorithm");
    try {
        findDigestAlgorithmBySignAlgorithm(Algorithm("x", "1.2.3"));
        FAIL();
    } catch (const UnsupportedAlgorithm& e) {
        EXPECT_EQ(e.algorithm(), "1.2.3");
    }
}

TEST(AlgorithmLookup, ByIdentifier) {
    EXPECT_EQ(findDigestAlgorithmByIdentifier(hex("300B0609608648016503040201")).name(), "SHA256");
    EXPECT_EQ(findDigestAlgorithmByIdentifier(hex("300D06096086480165030402010500")).name(),
              "SHA256");
    EXPECT_EQ(findDigestAlgorithmByIdentifier(hex("300A06062A8503020209"
                                                  "0500"))
                  .name(),
              "GOST R 34.11-1994");

    const Bytes withNull =
        hex("300A06062A8503020203"
            "0500");
    const Bytes bareOid = hex("06062A8503020203");
    const Bytes withoutNull = hex("300806062A8503020203");
    EXPECT_EQ(findSignAlgorithmByIdentifier(withNull).name(), "GOST R 34.10-2001/GOST R 34.11-94");
    EXPECT_EQ(findSignAlgorithmByIdentifier(bareOid).name(), "GOST R 34.10-2001/GOST R 34.11-94");
    EXPECT_THROW(findSignAlgorithmByIdentifier(withoutNull), UnknownAlgorithm);
    EXPECT_THROW(findSignAlgorithmByIdentifier(hex("06062A8503020209")), UnknownAlgorithm);
    EXPECT_THROW(findDigestAlgorithmByIdentifier(Bytes{}), UnknownAlgorithm);
}

TEST(AlgorithmLookup, ShaByDigestSize) {
    const std::map<size_t, std::string> sizes = {
        {20, "SHA1"}, {28, "SHA224"}, {32, "SHA256"}, {48, "SHA384"}, {64, "SHA512"}};
    for (const auto& [size, name] : sizes) {
        EXPECT_EQ(findShaAlgorithmByDigestSize(Bytes(size)).name(), name);
    }
    EXPECT_THROW(findShaAlgorithmByDigestSize(Bytes(16)), UnknownAlgorithm);
}

TEST(GostParams, DigestParamsAndFamilies) {
    EXPECT_EQ(digestParamsOid(entry(kGostEcr3410)), "1.2.643.2.2.30.1");
    EXPECT_EQ(digestParamsOid(entry(kGost3410_2001WithGost3411_94)), "1.2.643.2.2.30.1");
    EXPECT_EQ(digestParamsOid(entry(kGost3410_2012_256)), "1.2.643.7.1.1.2.2");
    EXPECT_EQ(digestParamsOid(entry(kGost3410_2012_512)), "1.2.643.7.1.1.2.3");
    EXPECT_THROW(digestParamsOid(entry(kGost28147_89)), UnsupportedAlgorithm);
    EXPECT_EQ(gost3411ParamsOid(true), "1.2.643.2.2.30.0");
    EXPECT_EQ(gost3411ParamsOid(false), "1.2.643.2.2.30.1");

    EXPECT_TRUE(isGost2001Algorithm(entry(kGostEcr3410)));
    EXPECT_FALSE(isGost2001Algorithm(entry(kGost3411_94)));
    EXPECT_TRUE(isGost2001Family(entry(kGost3411_94)));
    EXPECT_TRUE(isGost2012_256Algorithm(entry(kGost3410_2012_256WithGost3411_2012_256)));
    EXPECT_TRUE(isGost2012_256Family(entry(kGost3411_2012_256)));
    EXPECT_FALSE(isGost2012_256Family(entry(kGost3411_2012_512)));
    EXPECT_TRUE(isGost2012_512Algorithm(entry(kGost3410_2012_512)));
    EXPECT_TRUE(isGost2012_512Family(entry(kGost3411_2012_512)));
    EXPECT_FALSE(isGost2012_512Family(entry(kSha512)));
}

TEST(GostParams, NamesWithinTheFamily) {
    EXPECT_EQ(gost3410ParamsNameByOid(entry(kGost3411_94), "1.2.643.2.2.35.1"),
              "id-GostR3410-2001-CryptoPro-A-ParamSet");
    EXPECT_EQ(gost3410ParamsNameByOid(entry(kGost3410_2012_256), "1.2.643.2.2.35.1"),
              "id-GostR3410-2012-256-CryptoPro-A-ParamSet");
    EXPECT_EQ(gost3410ParamsNameByOid(entry(kGost3410_2001), "1.2.840.10045.3.1.7"), "secp256r1");
    EXPECT_EQ(gost3410ParamsNameByOid(entry(kGost3410_2012_512), "1.2.643.7.1.2.1.2.3"),
              "id-tc26-gost-3410-12-512-paramSetC");
    // Outside the family, or no family: the OID itself.
    EXPECT_EQ(gost3410ParamsNameByOid(entry(kGost3410_2012_256), "1.2.643.2.2.35.0"),
              "1.2.643.2.2.35.0");
    EXPECT_EQ(gost3410ParamsNameByOid(entry(kSha256), "1.2.643.2.2.35.1"), "1.2.643.2.2.35.1");
}

TEST_F(AlgorithmRegistryInEnglish, KeySizes) {
    EXPECT_EQ(gost3410KeySize("1.2.643.7.1.2.1.2.3"), 512u);
    EXPECT_EQ(gost3410KeySize("1.2.840.10045.3.1.7"), 256u);
    EXPECT_EQ(gost3410KeySize("1.2.643.7.1.2.1.1.4"), 256u);
    EXPECT_EQ(gost3410KeySize("1.2.643.2.2.36.1"), 256u);
    EXPECT_THROW(gost3410KeySize(""), Gost3410ECParamsEmpty);
    try {
        gost3410KeySize("1.2.3");
        FAIL();
    } catch (const Gost3410ECParamsUnsupported& e) {
        EXPECT_STREQ(e.what(), "Algorithm params 1.2.3 is unsupported");
    }
}

TEST(GostParams, CompatibilityWithTheAllowedSets) {
    EXPECT_THROW(checkGost3410ParamsCompatible(entry(kGost3410_2012_256), "1.2.643.2.2.35.0"),
                 Gost3410ECParamsIncompatible);
    EXPECT_THROW(checkGost3410ParamsCompatible(entry(kGost3410_2012_256), "1.2.840.10045.3.1.7"),
                 Gost3410ECParamsIncompatible);
    EXPECT_NO_THROW(checkGost3410ParamsCompatible(entry(kGost3410_2012_256), "1.2.643.2.2.36.1"));
    EXPECT_NO_THROW(checkGost3410ParamsCompatible(entry(kGostEcr3410), "1.2.840.10045.3.1.7"));
    EXPECT_THROW(checkGost3410ParamsCompatible(entry(kGost3410_2001), "1.2.643.7.1.2.1.2.1"),
                 Gost3410ECParamsIncompatible);
    EXPECT_NO_THROW(checkGost3410ParamsCompatible(entry(kGost3410_2012_512WithGost3411_2012_512),
                                                  "1.2.643.7.1.2.1.2.2"));
    // The digest is no key entry, so it has no allowed sets.
    EXPECT_THROW(checkGost3410ParamsCompatible(entry(kGost3411_94), "1.2.643.2.2.35.1"),
                 Gost3410ECParamsIncompatible);
    EXPECT_NO_THROW(checkGost3410ParamsCompatible(entry(kRsaEncryption), "anything"));
    EXPECT_EQ(gost3410_2001Params.size() + gost3410_2012_256Params.size() +
                  gost3410_2012_512Params.size(),
              45u);
}

TEST(GostParams, StoreCodesRetryTheExchangeSetsUnderTheirCurves) {
    const std::map<uint8_t, std::string> codes = {
        {1, "1.2.643.2.2.35.1"}, {2, "1.2.643.2.2.35.2"}, {7, "1.2.643.2.2.35.1"}};
    EXPECT_EQ(findGost3410ParamsCode("1.2.643.2.2.35.1", codes), 1);
    EXPECT_EQ(findGost3410ParamsCode("1.2.643.2.2.36.0", codes), 1);
    try {
        findGost3410ParamsCode("1.2.643.2.2.36.1", codes);
        FAIL();
    } catch (const Gost3410ECParamsUnsupported& e) {
        EXPECT_EQ(e.paramsOid(), "1.2.643.2.2.35.3");
    }
    try {
        findGost3410ParamsCode("1.2.643.7.1.2.1.1.1", codes);
        FAIL();
    } catch (const Gost3410ECParamsUnsupported& e) {
        EXPECT_EQ(e.paramsOid(), "1.2.643.7.1.2.1.1.1");
    }
    EXPECT_THROW(findGost3410ParamsCode("", codes), Gost3410ECParamsEmpty);
}

TEST_F(AlgorithmRegistryInEnglish, ErrorTextsFollowTheLanguageWhenAsked) {
    const UnknownAlgorithm unknown;
    EXPECT_STREQ(unknown.what(), "Unknown cryptographic algorithm");
    EXPECT_STREQ(Gost3410ECParamsIncompatible().what(), "Invalid params of algorithm");
    EXPECT_STREQ(Gost3410ECParamsEmpty().what(), "Algorithm params are empty");
    EXPECT_STREQ(Gost3410ECParamsUnknown().what(), "Unknown algorithm params");
    setCatalogLanguage(kLanguageRussian);
    EXPECT_STREQ(unknown.what(), "Неизвестный криптографический алгоритм");
}

TEST(AlgorithmTables, AreBuiltFromTheRegistryEntries) {
    const auto inRegistry = [](const AlgorithmEntry& e) {
        return std::find(algorithmRegistry.begin(), algorithmRegistry.end(), e) !=
               algorithmRegistry.end();
    };
    for (const auto& [first, second] : digestSignatureTable) {
        EXPECT_TRUE(inRegistry(first) && inRegistry(second)) << second.name;
    }
    for (const auto& e : encryptionAlgorithms) {
        EXPECT_TRUE(inRegistry(e)) << e.name;
    }
}

}  // namespace

}  // namespace algorithm_test
