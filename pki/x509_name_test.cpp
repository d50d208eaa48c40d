#include "pki/x509_name.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "common/shared_constants.h"
#include "pki/der.h"

namespace x509_name_test {

namespace {

constexpr uint8_t kUtf8 = 0x0C;
constexpr uint8_t kNumeric = 0x12;
constexpr uint8_t kPrintable = 0x13;
constexpr uint8_t kT61 = 0x14;
constexpr uint8_t kUniversal = 0x1C;
constexpr uint8_t kBmp = 0x1E;
constexpr std::string_view kOrganization = "2.5.4.10";

Bytes attribute(std::string_view type, uint8_t tag, const Bytes& value) {
    return der::encodeSequence({der::encodeOid(type), der::encodeTagged(tag, value)});
}

Bytes text(std::string_view value) {
    return Bytes(value.begin(), value.end());
}

// One RDN's SET as written, its attributes in the order given (DER or not).
Bytes rdn(const std::vector<Bytes>& attributes) {
    Bytes body;
    for (const Bytes& each : attributes) {
        body.insert(body.end(), each.begin(), each.end());
    }
    return der::encodeTagged(der::kSet, body);
}

Bytes name(const std::vector<Bytes>& rdns) {
    return der::encodeSequence(rdns);
}

Bytes commonName(uint8_t tag, const Bytes& value) {
    return name({rdn({attribute(oid::kCommonName, tag, value)})});
}

// OpenSSL's own comparison, the reference.
bool sameForOpenSsl(const Bytes& left, const Bytes& right) {
    const auto read = [](const Bytes& der) {
        const unsigned char* at = der.data();
        return std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>(
            d2i_X509_NAME(nullptr, &at, static_cast<long>(der.size())), &X509_NAME_free);
    };
    const auto leftName = read(left);
    const auto rightName = read(right);
    EXPECT_TRUE(leftName && rightName);
    return leftName && rightName && X509_NAME_cmp(leftName.get(), rightName.get()) == 0;
}

TEST(X509NameTest, NamesCompareAsOpenSslComparesThem) {
    const Bytes testCa = commonName(kUtf8, text("Test CA"));
    const Bytes cyrillic = commonName(kUtf8, text("Тест"));
    const Bytes organization = attribute(kOrganization, kUtf8, text("Bank"));
    const Bytes person = attribute(oid::kCommonName, kUtf8, text("Ivanov"));
    const struct {
        const char* name;
        Bytes left;
        Bytes right;
        bool same;
    } cases[] = {
        {"same DER", testCa, testCa, true},
        {"PrintableString and UTF8String", commonName(kPrintable, text("Test CA")), testCa, true},
        {"letter case", commonName(kUtf8, text("TEST ca")), testCa, true},
        {"white space at the ends and inside", commonName(kPrintable, text(" Test \t  CA  ")),
         testCa, true},
        {"BMPString", commonName(kBmp, utils::fromHex("0422043504410442")), cyrillic, true},
        {"UniversalString",
         commonName(kUniversal, utils::fromHex("00000054000000650000007300000074"
                                               "000000200000004300000041")),
         testCa, true},
        {"T61String as Latin-1", commonName(kT61, utils::fromHex("E9")),
         commonName(kUtf8, text("é")), true},
        {"Cyrillic case is kept", commonName(kUtf8, text("тест")), cyrillic, false},
        {"another text", commonName(kUtf8, text("Test CA 2")), testCa, false},
        {"NumericString keeps its type", commonName(kNumeric, text("123")),
         commonName(kPrintable, text("123")), false},
        {"another attribute type", name({rdn({attribute(kOrganization, kUtf8, text("Test CA"))})}),
         testCa, false},
        {"a SET's attributes in any order", name({rdn({person, organization})}),
         name({rdn({organization, person})}), true},
        {"one RDN of two and two RDNs", name({rdn({organization, person})}),
         name({rdn({organization}), rdn({person})}), false},
        {"RDNs in another order", name({rdn({organization}), rdn({person})}),
         name({rdn({person}), rdn({organization})}), false},
        {"empty names", utils::fromHex("3000"), utils::fromHex("3000"), true},
        {"empty and not", utils::fromHex("3000"), testCa, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(x509name::sameName(each.left, each.right), each.same);
        EXPECT_EQ(x509name::sameName(each.right, each.left), each.same);
        EXPECT_EQ(sameForOpenSsl(each.left, each.right), each.same);
    }
}

TEST(X509NameTest, UnreadableNamesCompareAsDer) {
    // A UTF8String that is no UTF-8, and bytes that are no Name.
    const Bytes badText = commonName(kUtf8, utils::fromHex("C3"));
    const Bytes notAName = utils::fromHex("0401AA");
    EXPECT_FALSE(x509name::canonicalForm(badText));
    EXPECT_FALSE(x509name::canonicalForm(notAName));
    EXPECT_TRUE(x509name::sameName(badText, badText));
    EXPECT_FALSE(x509name::sameName(badText, commonName(kUtf8, utils::fromHex("C4"))));
    EXPECT_TRUE(x509name::isEmptyName(utils::fromHex("3000")));
    EXPECT_FALSE(x509name::isEmptyName(notAName));
    EXPECT_FALSE(x509name::isEmptyName(commonName(kUtf8, text("x"))));
}

}  // namespace

}  // namespace x509_name_test
