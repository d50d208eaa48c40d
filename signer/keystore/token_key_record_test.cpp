/*
 * Tests two record types against fixed bytes. TokenKeyRecord is built from binary records, XML and
 * plain values, and its output is compared with hex text, so a moved field or a changed dictionary
 * code shows at once. KeyMetaInfo is tested for the blocks it refuses and for setters that leave
 * the rest of its 64-byte header alone. The binary token cases share kParamSets and mostly start
 * from kRecord, which they copy and then lengthen, shorten or damage.
 */
#include "signer/keystore/token_key_record.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/algorithm_entries.h"
#include "common/base64.h"
#include "common/code_pages.h"
#include "common/hex.h"
#include "common/shared_constants.h"
#include "pki/x509_errors.h"
#include "signer/keystore/key_meta_info.h"
#include "signer/records/crypto_types.h"
#include "signer/records/provider_errors.h"

namespace token_key_record_test {

namespace {

// Code 1 is a 256-bit set and code 2 a 512-bit one. The gaps are used too: code 9 and the
// CryptoPro-B set must stay out of this map, because tests below expect them to fail.
const TokenKeyRecord::ParamSetMap kParamSets{
    {1, std::string(oid::kGost3410_2001CryptoProAParamSet)},
    {2, std::string(oid::kGost3410_12_512ParamSetA)},
};

// systemId 5, externalKeyId 42, parameter set 1, alias "A".
const Bytes kRecord = utils::fromHex("0005000000000000002A0141");

TEST(TokenKeyRecord, NewFormatReadsAndWritesTheSameBytes) {
    const TokenKeyRecord record(7, kRecord, kParamSets, "rutoken", false);
    EXPECT_EQ(record.systemId(), 5);
    EXPECT_EQ(record.externalKeyId(), 42u);
    EXPECT_EQ(record.paramIndex(), 1);
    EXPECT_EQ(record.alias(), "A");
    EXPECT_EQ(record.keyNumber(), 7);
    EXPECT_EQ(record.paramsOid(), oid::kGost3410_2001CryptoProAParamSet);
    // Nothing in the record names an algorithm. Code 1 leads to the CryptoPro-A set, and without
    // the Zembra flag that set is taken to mean the 2012 algorithm of 256 bits.
    EXPECT_EQ(record.signAlgorithm(),
              Algorithm(algorithms::kGost3410_2012_256WithGost3411_2012_256));
    EXPECT_EQ(record.cryptoType(), "rutoken");
    EXPECT_EQ(TokenKeyRecord::serialize(record, TokenKeyRecord::Form::kNew), kRecord);

    // Big-endian numbers over their whole width.
    const Bytes wide = utils::fromHex("FFFE0102030405060708014142");
    const TokenKeyRecord numbers(1, wide, kParamSets, "rutoken", false);
    EXPECT_EQ(numbers.systemId(), 0xFFFE);
    // All eight bytes differ, so a swapped or lost one would change the number.
    EXPECT_EQ(numbers.externalKeyId(), 0x0102030405060708u);
    EXPECT_EQ(TokenKeyRecord::serialize(numbers, TokenKeyRecord::Form::kNew), wide);
}

TEST(TokenKeyRecord, MalformedNewFormatRecordsAreRefused) {
    try {
        // Eleven bytes end with the parameter code and leave no byte for the alias, one short of
        // the minimum of 12.
        TokenKeyRecord(1, Bytes(kRecord.begin(), kRecord.end() - 1), kParamSets, "rutoken", false);
        ADD_FAILURE() << "11 bytes were read";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Размер данных ключа слишком мал");
    }
    EXPECT_THROW(TokenKeyRecord(1, Bytes{}, kParamSets, "rutoken", false), std::invalid_argument);
    // A code the device's map lacks leaves no algorithm to sign with.
    Bytes unknownCode = kRecord;
    // Byte 10 is the parameter code. With 9 the OID stays empty, and the algorithm lookup that
    // depends on it throws.
    unknownCode[10] = 9;
    EXPECT_THROW(TokenKeyRecord(1, unknownCode, kParamSets, "rutoken", false),
                 UnsupportedAlgorithm);
}

TEST(TokenKeyRecord, AliasDictionaryTakesLongWordsFirst) {
    struct Case {
        const char* alias;
        const char* encodedHex;  // cp1251 with codes
    };
    // Matching is case-sensitive: "Ключ" keeps its four letters because only the lower-case word
    // has a code, while the space and quote before А become BE and the quote and space after it
    // BF. In "Генеральный" the whole of "енеральный" becomes BC before "ен" or "ал" can split it.
    const Case cases[] = {
        // Г, лавный, space, б, ухгалтер.
        {"Главный бухгалтер", "C37F20E1B7"},
        {"Генеральный директор", "C3BC20E4B6"},
        // Within a group the earlier entry wins: "то" before "ст".
        {"сто", "F115"},
        {"Ключ \"А\" ", "CAEBFEF7BEC0BF"},
        {"Key 1", "4B65792031"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alias);
        const std::string cp1251 = utils::utf8ToCp1251(c.alias);
        const std::string encoded = encodeTokenAlias(cp1251);
        EXPECT_EQ(utils::toHex(Bytes(encoded.begin(), encoded.end())), c.encodedHex);
        // Decoding is compared in cp1251, before any conversion to UTF-8, so a failure here points
        // at the dictionary alone.
        EXPECT_EQ(decodeTokenAlias(encoded), cp1251);
    }
    // Through a whole record: the alias comes back as UTF-8.
    const TokenKeyRecord made(
        "Главный бухгалтер", 1, 2, 3, Algorithm(algorithms::kGost3410_2001WithGost3411_94),
        std::string(oid::kGost3410_2001CryptoProAParamSet), kParamSets, "rutoken");
    // This form carries no algorithm, so the one given above is not in the bytes and plays no part
    // when they are read again.
    const Bytes bytes = TokenKeyRecord::serialize(made, TokenKeyRecord::Form::kNew);
    // Skipping the 11 bytes of ids and parameter code leaves the alias, whose 17 characters take 5
    // bytes.
    EXPECT_EQ(utils::toHex(Bytes(bytes.begin() + 11, bytes.end())), "C37F20E1B7");
    EXPECT_EQ(TokenKeyRecord(3, bytes, kParamSets, "rutoken", false).alias(), "Главный бухгалтер");
}

TEST(TokenKeyRecord, ZembraVariantCarriesTheAlgorithmIndex) {
    struct Case {
        uint8_t index;
        AlgorithmEntry algorithm;
    };
    const Case cases[] = {
        {0, algorithms::kGost3410_2001},
        {1, algorithms::kGost3410_2012_256WithGost3411_2012_256},
        {2, algorithms::kGost3410_2012_512WithGost3411_2012_512},
    };
    // The parameter code stays 1, a 256-bit set, in each case. That the 512-bit algorithm still
    // comes back for index 2 shows that the trailing byte alone decides.
    for (const Case& c : cases) {
        Bytes bytes = kRecord;
        bytes.push_back(c.index);
        const TokenKeyRecord record(bytes, kParamSets, std::string(cryptotype::kZembra));
        EXPECT_EQ(record.signAlgorithm(), Algorithm(c.algorithm)) << int(c.index);
        EXPECT_EQ(record.keyNumber(), KeyRecord::kNoKeyNumber);
        EXPECT_EQ(TokenKeyRecord::serialize(record, TokenKeyRecord::Form::kZembra), bytes);
    }
    // Index 3 is the first one past the table's three entries.
    Bytes three = kRecord;
    three.push_back(3);
    EXPECT_THROW(TokenKeyRecord(three, kParamSets, "qzm"), UnknownAlgorithm);
    // kRecord has 12 bytes, but this constructor takes the last, 41, as the index. The 11 that
    // remain are refused as too short before the index is looked at.
    EXPECT_THROW(TokenKeyRecord(kRecord, kParamSets, "qzm"), std::invalid_argument);
    EXPECT_THROW(TokenKeyRecord(Bytes{}, kParamSets, "qzm"), std::invalid_argument);

    // Form 2 of a 2012-512 key appends 02; a key outside the list has no index.
    const TokenKeyRecord made("A", 5, 42, 1,
                              Algorithm(algorithms::kGost3410_2012_512WithGost3411_2012_512),
                              std::string(oid::kGost3410_12_512ParamSetA), kParamSets, "qzm");
    // The expected bytes are 0005 for the system id, eight bytes ending in 2A for 42, 02 for the
    // parameter set, 41 for the alias "A" and 02 for the algorithm index.
    EXPECT_EQ(utils::toHex(TokenKeyRecord::serialize(made, TokenKeyRecord::Form::kZembra)),
              "0005000000000000002A024102");
    // An RSA algorithm passes this constructor, which looks up only the parameter set. The failure
    // comes when the Zembra form searches for an index.
    const TokenKeyRecord rsa("A", 5, 42, 1, Algorithm(algorithms::kSha256WithRsa),
                             std::string(oid::kGost3410_2001CryptoProAParamSet), kParamSets, "qzm");
    EXPECT_THROW(TokenKeyRecord::serialize(rsa, TokenKeyRecord::Form::kZembra),
                 UnsupportedAlgorithm);
    // The key-information form needs a code for its parameter set.
    EXPECT_THROW(
        TokenKeyRecord("A", 5, 42, 1, Algorithm(algorithms::kGost3410_2001),
                       std::string(oid::kGost3410_2001CryptoProBParamSet), kParamSets, "qzm"),
        Gost3410ECParamsUnsupported);
}

TEST(TokenKeyRecord, OldFormatXmlNamesItsParameterSet) {
    struct Case {
        const char* xml;
        uint16_t systemId;
        uint64_t externalKeyId;
        uint8_t keyNumber;
        const char* paramsOid;
        uint8_t paramIndex;
        // Kept apart from paramsOid because the two can differ: the name "other" sets the
        // algorithm but leaves the OID empty and the index 0.
        bool hasAlgorithm;
    };
    // The first case tests the edges: 70000 is cut to 4464 and 258 to 2, the external id is the
    // largest 64-bit number, and the spaces around the alias are expected to be gone. Cases
    // without a System element expect a system id of 0.
    const Case cases[] = {
        {R"(<k ALIAS=" Key "><System ID="70000"/><Key ID="18446744073709551615" EXT_ID="258">)"
         R"(<algorithm PARAMS_NAME="id-GostR3410-2001-CryptoPro-B-ParamSet"/></Key></k>)",
         70000 & 0xFFFF, 18446744073709551615ULL, 2, "1.2.643.2.2.35.2", 1, true},
        {R"(<k ALIAS="Key"><Key ID="1" EXT_ID="1"><algorithm )"
         R"(PARAMS_NAME="id-GostR3410-2001-CryptoPro-A-ParamSet"/></Key></k>)",
         0, 1, 1, "1.2.643.2.2.35.1", 2, true},
        {R"(<k ALIAS="Key"><Key ID="1" EXT_ID="1"><algorithm )"
         R"(PARAMS_NAME="id-GostR3410-2001-CryptoPro-C-ParamSet"/></Key></k>)",
         0, 1, 1, "1.2.643.2.2.35.3", 3, true},
        {R"(<k ALIAS="Key"><Key ID="1" EXT_ID="1"><algorithm )"
         R"(PARAMS_NAME="id-GostR3410-2001-TestParamSet"/></Key></k>)",
         0, 1, 1, "1.2.643.2.2.35.0", 4, true},
        {R"(<k ALIAS="Key"><Key ID="1" EXT_ID="1"><algorithm PARAMS_NAME="other"/></Key></k>)", 0,
         1, 1, "", 0, true},
        // Not an element first: the algorithm is left unset.
        {R"(<k ALIAS="Key"><Key ID="1" EXT_ID="1">text<algorithm )"
         R"(PARAMS_NAME="id-GostR3410-2001-TestParamSet"/></Key></k>)",
         0, 1, 1, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(c.xml), tinyxml2::XML_SUCCESS);
        const TokenKeyRecord record(*document.RootElement());
        EXPECT_EQ(record.alias(), "Key");
        EXPECT_EQ(record.cryptoType(), "umarv2key");
        EXPECT_EQ(record.systemId(), c.systemId);
        EXPECT_EQ(record.externalKeyId(), c.externalKeyId);
        EXPECT_EQ(record.keyNumber(), c.keyNumber);
        EXPECT_EQ(record.paramsOid(), c.paramsOid);
        EXPECT_EQ(record.paramIndex(), c.paramIndex);
        EXPECT_EQ(record.signAlgorithm() == Algorithm(algorithms::kGost3410_2001), c.hasAlgorithm);
    }
    // A missing attribute reads as empty text and so fails like the letter x, as an invalid
    // argument; too many digits fail as out of range. In the second row ID converts well, and the
    // error comes from the absent EXT_ID.
    const std::pair<const char*, const char*> malformed[] = {
        {R"(<k><Key EXT_ID="1"/></k>)", "invalid stoull argument"},
        {R"(<k><Key ID="1"/></k>)", "invalid stoi argument"},
        {R"(<k><System ID="x"/></k>)", "invalid stoi argument"},
        {R"(<k><System ID="99999999999"/></k>)", "stoi argument out of range"},
        {R"(<k><Key ID="99999999999999999999" EXT_ID="1"/></k>)", "stoull argument out of range"},
    };
    for (const auto& [xml, error] : malformed) {
        SCOPED_TRACE(xml);
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(xml), tinyxml2::XML_SUCCESS);
        // std::invalid_argument and std::out_of_range both derive from std::logic_error, so one
        // handler serves every row and the text tells them apart.
        try {
            TokenKeyRecord record(*document.RootElement());
            ADD_FAILURE() << "read";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), error);
        }
    }
}

// A block needs at least 64 bytes and the lower-case letters "umvf" in front. The test breaks one
// condition at a time: 63 bytes with the letters in place, then 64 bytes with a capital U.
TEST(KeyMetaInfo, BlocksShorterThan64BytesOrWithoutMagicAreRefused) {
    Bytes block(64, 0);
    std::copy_n("umvf", 4, block.begin());
    Bytes shortBlock(block.begin(), block.end() - 1);
    EXPECT_THROW(KeyMetaInfo(shortBlock, false), AccessDenied);
    Bytes noMagic = block;
    noMagic[0] = 'U';
    EXPECT_THROW(KeyMetaInfo(noMagic, false), AccessDenied);
    // With true as the second argument the same short block is not refused: the result equals a
    // default-made KeyMetaInfo.
    EXPECT_EQ(KeyMetaInfo(shortBlock, true).block(), KeyMetaInfo().block());

    // Each byte set here answers to its own getter: 4 to maxAttempts, 5 to failedAttempts and 38
    // to cryptoType, where 2 means "ccom341".
    block[4] = 3;
    block[5] = 1;
    block[38] = 2;
    const KeyMetaInfo read(block, false);
    EXPECT_EQ(read.maxAttempts(), 3);
    EXPECT_EQ(read.failedAttempts(), 1);
    EXPECT_TRUE(read.hasPassword());
    EXPECT_EQ(read.cryptoType(), "ccom341");
    // The payload starts after the 64-byte header, so a block of exactly that size has none.
    EXPECT_TRUE(read.data().empty());
    // As Base64 text, both ways.
    const Bytes text = read.toBytes();
    EXPECT_EQ(std::string(text.begin(), text.end()), utils::base64Encode(block));
    EXPECT_EQ(KeyMetaInfo(std::string(text.begin(), text.end()), false).block(), block);

    block[38] = 4;
    EXPECT_THROW(KeyMetaInfo(block, false).cryptoType(), UnknownCryptoType);
}

TEST(KeyMetaInfo, SettersKeepTheHeaderAndReplaceThePayload) {
    KeyMetaInfo meta;
    EXPECT_EQ(meta.block().size(), 64u);
    EXPECT_FALSE(meta.hasPassword());
    EXPECT_EQ(meta.cryptoType(), "ccom33");
    meta.setMaxAttempts(10);
    meta.setFailedAttempts(2);
    meta.setPasswordHash(Bytes(32, 0xAB));
    meta.setCryptoType("ccom35");
    // Copied after the setters have run and before any payload is added, so the comparisons below
    // show that setData leaves the header untouched. Ten bytes of payload make 74 in all, and
    // empty data brings the block back to 64.
    const Bytes header(meta.block().begin(), meta.block().begin() + 64);
    meta.setData(Bytes(10, 0x5A));
    EXPECT_EQ(meta.block().size(), 74u);
    EXPECT_EQ(Bytes(meta.block().begin(), meta.block().begin() + 64), header);
    EXPECT_EQ(meta.data(), Bytes(10, 0x5A));
    meta.setData({});
    EXPECT_EQ(meta.block(), header);
    EXPECT_EQ(meta.passwordHash(), Bytes(32, 0xAB));
    EXPECT_EQ(meta.maxAttempts(), 10);
    EXPECT_EQ(meta.failedAttempts(), 2);
    EXPECT_EQ(meta.cryptoType(), "ccom35");

    try {
        // The hash field takes 32 bytes, as set above; a hash one byte short is refused.
        meta.setPasswordHash(Bytes(31, 0));
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Некорректная длина хеша");
    }
    // Only the failure is pinned down here, not its type, whereas the wholly unknown name below
    // must give UnknownCryptoType.
    EXPECT_THROW(meta.setCryptoType("ccom"), std::exception);
    EXPECT_THROW(meta.setCryptoType("no such type"), UnknownCryptoType);
}

}  // namespace

}  // namespace token_key_record_test
