#include "signer/provider/signed_attributes.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/hex.h"
#include "common/message_catalog.h"
#include "common/shared_constants.h"
#include "pki/crypto/sha.h"
#include "signer/testing/provider_test_support.h"
#include "tests/support/test_support.h"

namespace signed_attributes_test {

namespace {

using testsupport::EditableFakeStore;

TEST(EncodeAttributeValues, EachTagHasItsEncoding) {
    const struct {
        int32_t tag;
        std::string value;
        std::string expected;
    } cases[] = {
        {1, " TRUE ", "0101ff"},
        {1, "yes", "010100"},
        {2, "300", "0202012c"},
        {2, "0", "020100"},
        {4, "0a0B", "04020a0b"},
        {5, "ignored", "0500"},
        {6, "1.2.643", "06032a8503"},
        {12, "Да", "0c04d094d0b0"},
        {19, "ab", "13026162"},
        {22, "a@b", "1603614062"},
        {23, "200102030405Z", "170d3230303130323033303430355a"},
        {23, "20200102030405Z", "180f32303230303130323033303430355a"},  // text decides
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tag) + " " + c.value);
        const auto attributes = pkcs9::encodeAttributeValues({{"1.2.3.4", c.tag, c.value}});
        EXPECT_EQ(attributes.value("1.2.3.4"), utils::fromHex(c.expected));
    }
}

TEST(EncodeAttributeValues, RefusedEntries) {
    EXPECT_THROW(pkcs9::encodeAttributeValues({{std::string(oid::kMessageDigest), 4, "00"}}),
                 IncorrectPKCS9Attribute);
    EXPECT_THROW(pkcs9::encodeAttributeValues({{std::string(oid::kContentType), 6, "1.2"}}),
                 IncorrectPKCS9Attribute);
    EXPECT_THROW(pkcs9::encodeAttributeValues({{"1.2.3", 3, "00"}}), IncorrectPKCS9Attribute);
    EXPECT_THROW(pkcs9::encodeAttributeValues({{"1.2.3", 0, ""}}), IncorrectPKCS9Attribute);
    try {
        pkcs9::encodeAttributeValues({{"1.2.3", 2, ""}});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid stoull argument");
    }
    // A negative number is refused rather than wrapped around.
    try {
        pkcs9::encodeAttributeValues({{"1.2.3", 2, " -1"}});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid stoull argument");
    }
    try {
        pkcs9::encodeAttributeValues({{"1.2.3", 2, "18446744073709551616"}});
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoull argument out of range");
    }
}

// Texts that their tag cannot carry would be signed as invalid ASN.1; they
// are refused with the attribute's OID instead.
TEST(EncodeAttributeValues, TextsOutsideTheirTypeAreRefused) {
    const struct {
        int32_t tag;
        const char* value;
    } bad[] = {
        {19, "a@b"},
        {19, "a_b"},
        {19, "Ёж"},
        {19, "a*"},
        {18, "12a"},
        {18, "1-2"},
        {22, "Ёж"},
        {22, "caf\xC3\xA9"},
        {26, "a\tb"},
        {26, "Ё"},
        {23, "991301000000Z"},
        {23, "990230000000Z"},
        {23, "99010124000Z"},
        {23, "9901012400000Z"},
        {23, "2A0101000000Z"},
        {24, "20230229000000Z"},
        {24, "20241231240000Z"},
        {24, "20240101006000Z"},
        {24, "2024010100000 Z"},
        {23, "240101000000+"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(std::to_string(c.tag) + " " + c.value);
        try {
            pkcs9::encodeAttributeValues({{"1.2.3", 12, "fine"}, {"1.2.643.9", c.tag, c.value}});
            ADD_FAILURE() << "accepted";
        } catch (const InvalidSignedAttributeValue& e) {
            EXPECT_EQ(e.oid(), "1.2.643.9");
            EXPECT_STREQ(e.what(), libraryMessages.text("QS-006003"));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    // The edges of each set still pass.
    const struct {
        int32_t tag;
        const char* value;
    } good[] = {
        {19, "Aa0 '()+,-./:=?"}, {18, "0 9"},
        {22, "\x7F~@"},          {26, "~ !"},
        {23, "240229235960Z"},   {24, "20000229000000Z"},
        {24, "19991231235959Z"},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(std::to_string(c.tag) + " " + c.value);
        EXPECT_NO_THROW(pkcs9::encodeAttributeValues({{"1.2.3", c.tag, c.value}}));
    }
}

TEST(EncodeAttributeValues, OneOidGivesOneAttributeWithSeveralValues) {
    const auto attributes =
        pkcs9::encodeAttributeValues({{"1.2.3", 12, "one"}, {"1.2.3", 12, "two"}});
    ASSERT_EQ(attributes.items().size(), 1u);
    EXPECT_EQ(attributes.items().at("1.2.3").size(), 2u);
}

TEST(MakeContentIdentifier, PrefixTimeAndRandom) {
    const Bytes prefix = {0x01, 0x02};
    const Bytes first = makeContentIdentifier(prefix);
    const Bytes second = makeContentIdentifier(prefix);
    ASSERT_EQ(first.size(), 2u + 17u + 16u);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{0x01, 0x02, 0x18, 0x0F}));
    EXPECT_EQ(first.back() == second.back() &&
                  Bytes(first.end() - 16, first.end()) == Bytes(second.end() - 16, second.end()),
              false);
}

class SignedAttributesTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_->addMediumKey("alpha", Bytes(32, 0x21), 7);
        key_ = store_->findKeyByAlias("alpha", true);
    }

    std::vector<pkcs9::Attributes> generate(const std::vector<DataForSign>& items, bool isUMarv) {
        return generateSignedAttributes(store_, items, X509(), key_->digestAlgorithm(), Bytes{0x07},
                                        isUMarv);
    }

    // A CMS of our own over the content, attached or not.
    Bytes cmsOver(const Bytes& content, bool attached, bool isUMarv) {
        DataForSign item;
        item.data = content;
        item.attached = attached;
        item.signedAttributes.addContentIdentifier = true;
        const auto sets = generate({item}, isUMarv);
        return buildCmsResults(store_->cmsSign(key_, sets, isUMarv), {item}, isUMarv).at(0);
    }

    std::shared_ptr<EditableFakeStore> store_ = std::make_shared<EditableFakeStore>();
    KeyStore::Key key_;
};

TEST_F(SignedAttributesTest, ReadyDigestIsTakenAsItIs) {
    DataForSign item;
    item.data = Bytes(32, 0xAB);
    item.computeDigest = false;
    for (const bool isUMarv : {false, true}) {
        const auto sets = generate({item}, isUMarv);
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].value(oid::kMessageDigest), der::encodeOctetString(item.data));
        EXPECT_EQ(sets[0].value(oid::kContentType), der::encodeOid(oid::kCmsData));
    }
}

// A digest the host computed as the document arrived stands for the data
// only where it is the one the key's signature needs; any other is hashed.
TEST_F(SignedAttributesTest, AKnownDigestIsTakenOnlyWhereItIsTheKeysOwn) {
    DataForSign item;
    item.data = Bytes(1000, 0x42);
    const Bytes computed = generate({item}, false)[0].value(oid::kMessageDigest);
    const Bytes computedUMarv = generate({item}, true)[0].value(oid::kMessageDigest);
    const Bytes known(32, 0x5A);
    const std::string keyDigest = key_->digestAlgorithm().oid();
    const std::string cryptoPro(oid::kGost3411_94CryptoProParamSet);
    const struct {
        KnownDigest digest;
        bool isUMarv;
        Bytes expected;
    } cases[] = {
        {{keyDigest, cryptoPro, known}, false, der::encodeOctetString(known)},
        {{keyDigest, cryptoPro, known}, true, computedUMarv},
        {{"1.2.643.7.1.1.2.2", cryptoPro, known}, false, computed},
        {{keyDigest, std::string(oid::kGost3411_94TestParamSet), known}, false, computed},
    };
    for (const auto& c : cases) {
        item.knownDigest = c.digest;
        EXPECT_EQ(generate({item}, c.isUMarv)[0].value(oid::kMessageDigest), c.expected)
            << c.digest.algorithmOid << " " << c.digest.paramsOid << " " << c.isUMarv;
    }
}

// An RSA key digests with the hash the request names, and with SHA-256 when
// it names none, whichever way the key was chosen.
TEST_F(SignedAttributesTest, RsaKeyWithoutANamedHashDigestsWithSha256) {
    DataForSign item;
    item.data = testsupport::bytesOf("signed with an RSA key");
    const Algorithm rsaKeyDigest(algorithms::kSha256);
    const auto digestOf = [&](const DataForSign& wanted) {
        return generateSignedAttributes(store_, {wanted}, X509(), rsaKeyDigest, Bytes{}, false)
            .at(0)
            .value(oid::kMessageDigest);
    };
    EXPECT_EQ(digestOf(item), der::encodeOctetString(icrypto::Sha256().digest(item.data)));
    item.rsaHashAlgorithm = Algorithm(algorithms::kSha512);
    EXPECT_EQ(digestOf(item), der::encodeOctetString(icrypto::Sha512().digest(item.data)));
}

TEST_F(SignedAttributesTest, PageAttributesWinOverGeneratedOnes) {
    DataForSign item;
    item.data = {1, 2, 3};
    item.signedAttributes.addSigningTime = true;
    item.signedAttributes.addSigningCertificateV2 = true;  // no certificate: nothing
    item.signedAttributes.attributes = {{std::string(oid::kSigningTime), 23, "200102030405Z"}};
    const auto sets = generate({item}, false);
    EXPECT_EQ(sets[0].value(oid::kSigningTime), utils::fromHex("170d3230303130323033303430355a"));
    EXPECT_EQ(sets[0].items().count(std::string(oid::kSigningCertificateV2)), 0u);
    EXPECT_EQ(sets[0].items().count(std::string(oid::kContentIdentifier)), 0u);

    item.signedAttributes.attributes = {{std::string(oid::kMessageDigest), 4, "00"}};
    EXPECT_THROW(generate({item}, false), IncorrectPKCS9Attribute);
}

TEST_F(SignedAttributesTest, ContentIdentifiersAreFreshAndStartWithThePrefix) {
    DataForSign item;
    item.data = {1};
    item.signedAttributes.addContentIdentifier = true;
    const auto sets = generate({item, item}, false);
    const Bytes first = sets[0].value(oid::kContentIdentifier);
    const Bytes second = sets[1].value(oid::kContentIdentifier);
    EXPECT_NE(first, second);
    // OCTET STRING of prefix 07, then the GeneralizedTime element.
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 5), (Bytes{0x04, 0x22, 0x07, 0x18, 0x0F}));
}

TEST_F(SignedAttributesTest, ContentReferencesNameEachSigner) {
    const Bytes referenced = cmsOver({9, 9}, false, false);
    DataForSign item;
    item.data = {1};
    item.signedAttributes.cmsReferences = {referenced, referenced};
    const auto sets = generate({item}, false);
    // items() hands out a copy: keep the entry, not a reference into it.
    const auto references = sets[0].items().at("1.2.840.113549.1.9.16.2.10");
    EXPECT_EQ(references.size(), 1u);  // the same signer twice merges

    // A signer without content identifier cannot be referenced.
    DataForSign plain;
    plain.data = {2};
    const auto plainSets = generate({plain}, false);
    const Bytes unreferencable =
        buildCmsResults(store_->cmsSign(key_, plainSets, false), {plain}, false).at(0);
    item.signedAttributes.cmsReferences = {unreferencable};
    EXPECT_THROW(generate({item}, false), pkcs9::NoAttribute);
}

TEST_F(SignedAttributesTest, CoSigningAttachedContentMustMatch) {
    const Bytes content = {'a', 'b', 'c'};
    const Bytes attached = cmsOver(content, true, false);
    DataForSign item;
    item.data = content;
    item.attached = true;
    item.cmsSign = attached;
    const auto sets = generate({item}, false);
    const auto results = buildCmsResults(store_->cmsSign(key_, sets, false), {item}, false);
    const SignedData merged(results.at(0), 1);
    EXPECT_EQ(merged.signerInfos().size(), 2u);
    EXPECT_EQ(merged.content(), content);

    item.data = {'x'};
    try {
        generate({item}, false);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), providerMessages.textString("CP-011003"));
    }
    item.attached = false;  // a detached co-signature is not compared
    EXPECT_NO_THROW(generate({item}, false));
}

TEST_F(SignedAttributesTest, AttachedOnlyWhenTheDigestIsComputedHere) {
    DataForSign item;
    item.data = Bytes(32, 0x01);
    item.attached = true;
    item.computeDigest = false;
    const auto sets = generate({item}, true);
    const auto signedData = store_->cmsSign(key_, sets, true);
    EXPECT_TRUE(SignedData(buildCmsResults(signedData, {item}, true).at(0), 0).content().empty());
    EXPECT_THROW(buildCmsResults(signedData, {}, true), std::out_of_range);
}

}  // namespace

}  // namespace signed_attributes_test
