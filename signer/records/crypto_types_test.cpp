/*
 * Checks the registry's constant tables against a second, hand-written copy of what they should
 * answer. One table of type ids drives the protocol, store-kind, chip and short-name lookups
 * together, and the tests after it pin full names, list order, list sizes, exact algorithm
 * matching and the two exception types. The message catalog's language is shared state that some
 * tests switch in mid-run, so the fixture sets it to Russian around each test. A change to the
 * registry's data has to be repeated here, order included.
 */
#include "signer/records/crypto_types.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/algorithm_entries.h"
#include "common/message_catalog.h"

namespace {

using crypto::SupportedSignAlgorithm;

// Exception texts follow the catalog language, and two tests leave it changed or switch it several
// times. Setting it both before and after keeps a test independent of what ran earlier.
class CryptoTypes : public ::testing::Test {
protected:
    void SetUp() override { setCatalogLanguage(kLanguageRussian); }
    void TearDown() override { setCatalogLanguage(kLanguageRussian); }
};

// Every type id the shared constants name, with what the registry knows of it.
struct TypeRow {
    const char* id;
    // 0, 1 or 2, or -1 for an id without a protocol. A named type can still have -1, as
    // "messagepro" does.
    int32_t protocol;
    // Compared as a vector, so the order counts: {7, 1, 5, 3} and {1, 3, 5, 7} would not be equal.
    std::vector<int32_t> kinds;
    // Empty where no chip type is known, which includes "umarv2key" and "qzm" although their
    // protocol is 0.
    const char* chipType;
    const char* shortName;  // null: no name row
};

// Built on the first call and kept for the whole run, so the returned reference stays valid.
const std::vector<TypeRow>& typeRows() {
    static const std::vector<TypeRow> rows = {
        {"cryptopro", 2, {2}, "", "КриптоПро CSP"},
        {"signalcom", 2, {4}, "", "Signal-COM CSP"},
        {"vipnet", 2, {8}, "", "ViPNet CSP"},
        {"microsoft", 2, {}, "", "Microsoft CSP"},
        {"messagepro", -1, {6}, "", "Message-PRO"},
        {"ccom", 1, {7, 1, 5, 3}, "", "Крипто-КОМ 3.2"},
        {"ccom33", 1, {7, 1, 5, 3}, "", "Крипто-КОМ 3.3"},
        {"ccom33_40_41", 1, {7, 1, 5, 3}, "", "Крипто-КОМ 3.3"},
        {"ccom34", 1, {7, 1, 5, 3}, "", "Крипто-КОМ 3.4"},
        {"ccom341", 1, {7, 1, 5, 3}, "", "Крипто-КОМ 3.4"},
        {"ccom35", 1, {7, 1, 5, 3}, "", "Крипто-КОМ 3.5"},
        {"crc", 1, {1, 5}, "", "Крипто-Си 1.0"},
        {"crc2", 1, {1, 5}, "", "Крипто-Си 2.0"},
        {"agava", 1, {1, 5}, "", "Агава-С"},
        {"std", 1, {1, 5}, "", ""},
        {"umarv2key", 0, {0}, "", "uMarv 2 Key"},
        {"rutoken", 0, {0}, "RUTOKEN_ECP-101", "Рутокен ЭЦП"},
        {"rutoken_2", 0, {0}, "RUTOKEN_ECP_2-401", "Рутокен ЭЦП 2.0"},
        {"rutoken_2100", 0, {0}, "RUTOKEN_ECP_2-402", "Рутокен ЭЦП 2.0 2100"},
        {"rutoken_3000", 0, {0}, "RUTOKEN_ECP_2-403", "Рутокен ЭЦП 2.0 3000"},
        {"rutoken_3", 0, {0}, "RUTOKEN_ECP_3-501", "Рутокен ЭЦП 3.0"},
        {"rutoken_3220", 0, {0}, "RUTOKEN_ECP_3-502", "Рутокен ЭЦП 3.0 3220"},
        {"mskey5", 0, {0}, "MSKEY_K-201", "MS_KEY K"},
        {"kamvo", 0, {0}, "MSKEY_K-202", "MS_KEY K – КАМВО"},
        {"jacarta", 0, {0}, "JACARTA_GOST-301", "JaCarta ГОСТ"},
        {"jacarta_2", 0, {0}, "JACARTA_GOST-303", "JaCarta ГОСТ - Криптотокен 2"},
        {"cryptokenep", 0, {0}, "JACARTA_GOST-302", "Криптотокен ЭП"},
        {"lumvex_1", 0, {0}, "ST19-005", "Люмвекс"},
        {"qzm", 0, {3}, "", "Зембра QUOLT"},
        {"dorvel", -1, {}, "", nullptr},
        {"lumvex_2", -1, {}, "", nullptr},
        {"rutoken_pinpad", -1, {}, "", nullptr},
        {"antifraud_terminal", -1, {}, "", nullptr},
        {"RuToken", -1, {}, "", nullptr},
        {"", -1, {}, "", nullptr},
    };
    return rows;
}

// Walks every row and takes one of two paths: a named id must pass all lookups, an unnamed one
// must still answer the protocol, kind and chip lookups with -1, an empty list and an empty text,
// and throw only where a name or a rule is needed. The "RuToken" row shows that lookups are
// case-sensitive.
TEST_F(CryptoTypes, TablesAnswerEveryTypeId) {
    for (const auto& row : typeRows()) {
        // Adds the id to a failure's output; the expectations below do not stop the loop, so
        // several rows can fail in one run.
        SCOPED_TRACE(row.id);
        EXPECT_EQ(crypto::getKeyStoreProtocol(row.id), row.protocol);
        EXPECT_EQ(crypto::getKeyStoreTypesByCrypto(row.id), row.kinds);
        EXPECT_EQ(crypto::getChipType(row.id), row.chipType);
        // Null and empty differ here: "std" has an empty short name but does have a name row, so
        // it takes this branch and must not throw.
        if (row.shortName != nullptr) {
            EXPECT_EQ(crypto::getCryptoShortName(row.id), row.shortName);
            EXPECT_NO_THROW(crypto::checkCryptoType(row.id));
            EXPECT_NO_THROW(crypto::getSupportedSignAlgorithms(row.id));
        } else {
            EXPECT_THROW(crypto::getCryptoShortName(row.id), UnknownCryptoType);
            EXPECT_THROW(crypto::getCryptoName(row.id), UnknownCryptoType);
            EXPECT_THROW(crypto::checkCryptoType(row.id), UnknownCryptoType);
            // No rule and no name: the unsupported-type error cannot be made.
            EXPECT_THROW(crypto::getSupportedSignAlgorithms(row.id), UnknownCryptoType);
        }
    }
}

TEST_F(CryptoTypes, FullNamesKeepTheirQuotesAndDashes) {
    EXPECT_EQ(crypto::getCryptoName("cryptopro"), "СКЗИ \"КриптоПро CSP\"");
    EXPECT_EQ(crypto::getCryptoName("kamvo"), "СКЗИ \"MS_KEY K\" \u2013 \"КАМВО\" Исп.8.1.1");
    EXPECT_EQ(crypto::getCryptoName("rutoken_3220"),
              "СКЗИ \"Рутокен ЭЦП 3.0\" (вариант исполнения 5)");
    // An empty full name is a valid answer, not an unknown type; it later selects the message
    // without a name.
    EXPECT_EQ(crypto::getCryptoName("std"), "");
    EXPECT_EQ(crypto::getCryptoName("qzm"), "Зембра QUOLT");
}

TEST_F(CryptoTypes, HardwareTypesKeepTheirOrder) {
    const std::vector<std::string_view> expected = {
        "kamvo",        "umarv2key",   "rutoken",      "rutoken_2", "rutoken_2100",
        "rutoken_3000", "rutoken_3",   "rutoken_3220", "mskey5",    "jacarta",
        "lumvex_1",     "cryptokenep", "jacarta_2"};
    EXPECT_EQ(crypto::hardwareKeyStoreTypes(), expected);
    // "qzm" shares protocol 0 with the hardware types but is not one of them, so the protocol
    // alone does not tell the group.
    EXPECT_FALSE(crypto::isHardwareKeyStoreType("qzm"));
}

TEST_F(CryptoTypes, ChipTypePadsTheVersionToThreeDigits) {
    EXPECT_EQ(crypto::formatChipType("ST19", 5), "ST19-005");
    EXPECT_EQ(crypto::formatChipType("RUTOKEN_ECP", 101), "RUTOKEN_ECP-101");
    // Three digits are a minimum: 5 becomes "005", while 12345 is not cut.
    EXPECT_EQ(crypto::formatChipType("X", 12345), "X-12345");
    // Without a chip id the version is dropped too, so the result is not "-101".
    EXPECT_EQ(crypto::formatChipType("", 101), "");
}

SupportedSignAlgorithm record(const AlgorithmEntry& entry, const char* paramsOid) {
    return {Algorithm(entry), paramsOid};
}

// Sizes catch a lost or doubled entry in any listed type; the spot checks on "kamvo" then pin the
// order. Of its 30 entries, index 24 is plain RSA and index 29, the last, is SHA-512 with RSA and
// has no parameter set.
TEST_F(CryptoTypes, SupportedAlgorithmListsHaveTheirSizesAndOrder) {
    const struct {
        const char* id;
        size_t size;
    } sizes[] = {
        {"cryptopro", 45}, {"messagepro", 45},   {"qzm", 45},      {"signalcom", 7},
        {"rutoken", 21},   {"std", 21},          {"lumvex_1", 21}, {"ccom", 21},
        {"kamvo", 30},     {"rutoken_3220", 30}, {"ccom35", 24},   {"jacarta_2", 2},
        {"microsoft", 5},
    };
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.id);
        EXPECT_EQ(crypto::getSupportedSignAlgorithms(s.id).size(), s.size);
    }
    const auto kamvo = crypto::getSupportedSignAlgorithms("kamvo");
    EXPECT_EQ(kamvo.front().signAlgorithm, Algorithm(algorithms::kGost3410_2012_256));
    EXPECT_EQ(kamvo.front().paramsOid, "1.2.643.2.2.35.1");
    EXPECT_EQ(kamvo[24].signAlgorithm, Algorithm(algorithms::kRsaEncryption));
    EXPECT_EQ(kamvo.back().signAlgorithm, Algorithm(algorithms::kSha512WithRsa));
    EXPECT_EQ(kamvo.back().paramsOid, "");
}

// Both halves of the pair must match, and the answer depends on the type: "jacarta_2" accepts GOST
// 2012-256 with set 1.2.643.2.2.35.1, while "std" refuses the same pair. An RSA algorithm combined
// with a GOST set is refused even where the algorithm alone is supported, as the "rutoken_2" rows
// show.
TEST_F(CryptoTypes, SignAlgorithmSupportMatchesAlgorithmAndParameterSetExactly) {
    namespace a = algorithms;
    const struct {
        const char* id;
        SupportedSignAlgorithm algorithm;
        bool supported;
    } cases[] = {
        {"jacarta_2", record(a::kGost3410_2012_256, "1.2.643.7.1.2.1.1.1"), false},
        {"jacarta_2", record(a::kGost3410_2012_256, "1.2.643.2.2.35.1"), true},
        {"microsoft", record(a::kSha224WithRsa, ""), false},
        {"microsoft", record(a::kSha256WithRsa, ""), true},
        {"rutoken_2", record(a::kSha224WithRsa, ""), true},
        {"rutoken_2", record(a::kSha224WithRsa, "1.2.643.2.2.35.1"), false},
        {"signalcom", record(a::kGost3410_2012_512, "1.2.643.7.1.2.1.2.1"), true},
        {"signalcom", record(a::kGost3410_2012_512, "1.2.643.7.1.2.1.2.2"), false},
        {"std", record(a::kGost3410_2001, "1.2.840.10045.3.1.7"), true},
        {"std", record(a::kGost3410_2012_256, "1.2.643.2.2.35.1"), false},
        {"ccom35", record(a::kGost3410_2012_512WithGost3411_2012_512, "1.2.643.7.1.2.1.2.3"), true},
    };
    for (const auto& c : cases) {
        // Ids repeat between cases, so the trace also carries the algorithm name and the parameter
        // set.
        SCOPED_TRACE(std::string(c.id) + " " + c.algorithm.signAlgorithm.name() + " " +
                     c.algorithm.paramsOid);
        EXPECT_EQ(crypto::isSignAlgorithmSupported(c.id, c.algorithm), c.supported);
    }
}

// An id with neither a rule nor a name makes the query throw; it does not answer false.
TEST_F(CryptoTypes, UnknownTypeEndsInUnknownCryptoType) {
    try {
        crypto::isSignAlgorithmSupported("lumvex_2", record(algorithms::kGost3410_2001, ""));
        // Without this, a call that returned normally would let the test pass.
        FAIL() << "no error";
    } catch (const UnknownCryptoType& e) {
        EXPECT_STREQ(e.code(), "CP-008002");
        // The exception was thrown while the catalog was Russian, yet its text is expected in
        // English: this type looks the text up when asked.
        setCatalogLanguage(kLanguageEnglish);
        EXPECT_STREQ(e.what(), "Unknown crypto type");
    }
}

TEST_F(CryptoTypes, UnsupportedCryptoTypeNamesTheTypeOrNot) {
    setCatalogLanguage(kLanguageEnglish);
    try {
        UnsupportedCryptoType::raise("rutoken");
    } catch (const UnsupportedCryptoType& e) {
        EXPECT_EQ(e.cryptoType(), "rutoken");
        // The full name brings its own quotes, which stand unescaped inside the quotes of the
        // message.
        EXPECT_STREQ(e.what(), "Crypto type \"СКЗИ \"РУТОКЕН ЭЦП\"\" is unsupported");
        setCatalogLanguage(kLanguageRussian);
        // Made in English, it stays English.
        EXPECT_STREQ(e.what(), "Crypto type \"СКЗИ \"РУТОКЕН ЭЦП\"\" is unsupported");
    }
    // The message and the expected catalog text must be made in the same language to compare
    // equal.
    setCatalogLanguage(kLanguageRussian);
    try {
        UnsupportedCryptoType::raise("std");
    } catch (const UnsupportedCryptoType& e) {
        // "std" has an empty full name, so the message that names no type is used.
        EXPECT_EQ(e.what(), providerMessages.textString("CP-008036"));
    }
    // With no name row there is nothing to put in the message, so the other exception type comes
    // out.
    EXPECT_THROW(UnsupportedCryptoType::raise("dorvel"), UnknownCryptoType);
}

}  // namespace
