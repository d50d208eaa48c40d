#include "signer/keystore/ccom_key_container.h"

#include <gtest/gtest.h>

#include "pki/der.h"
#include "tests/support/test_support.h"

namespace ccom_key_container_test {

namespace {

using ccom::KeyContainer;

KeyContainer container(Bytes mk, Bytes masks, Bytes kek, Bytes rand) {
    KeyContainer c;
    c.mk = std::move(mk);
    c.masks = std::move(masks);
    c.kek = std::move(kek);
    c.rand = std::move(rand);
    return c;
}

Bytes octets(size_t count) {
    der::ElementList elements;
    for (size_t i = 0; i < count; ++i) {
        elements.push_back(der::encodeOctetString({static_cast<uint8_t>(i + 1)}));
    }
    return der::encodeSequence(elements);
}

TEST(CcomKeyContainerTest, RoundTripIsFourOctetStringsOpenSslCanRead) {
    const KeyContainer original = container({1, 2}, {3}, Bytes(262, 4), {});
    const Bytes der = original.encode();
    const KeyContainer decoded(der);
    EXPECT_EQ(decoded.mk, original.mk);
    EXPECT_EQ(decoded.masks, original.masks);
    EXPECT_EQ(decoded.kek, original.kek);
    EXPECT_TRUE(decoded.rand.empty());
    EXPECT_TRUE(decoded.isEmpty()) << "an empty part makes the container empty";

    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "container.der", der);
    const auto parsed = testsupport::runCommand("openssl asn1parse -inform DER -in " +
                                                testsupport::shellQuoted(folder / "container.der"));
    ASSERT_EQ(parsed.exitCode, 0) << parsed.output;
    EXPECT_NE(parsed.output.find("SEQUENCE"), std::string::npos);
    size_t strings = 0;
    for (size_t at = parsed.output.find("OCTET STRING"); at != std::string::npos;
         at = parsed.output.find("OCTET STRING", at + 1)) {
        ++strings;
    }
    EXPECT_EQ(strings, 4u) << parsed.output;
}

TEST(CcomKeyContainerTest, DecodingTable) {
    struct Case {
        const char* name;
        Bytes der;
        bool throws;
        bool empty;
    };
    Bytes withInteger =
        der::encodeSequence({der::encodeOctetString({1}), der::encodeInteger(uint64_t{2}),
                             der::encodeOctetString({3}), der::encodeOctetString({4})});
    const Case cases[] = {
        {"four parts", octets(4), false, false},
        {"three parts", octets(3), false, true},
        {"five parts", octets(5), false, true},
        {"an INTEGER element", withInteger, true, true},
        {"not a SEQUENCE", der::encodeOctetString({1}), true, true},
        {"an empty SEQUENCE", {0x30, 0x00}, true, true},
    };
    for (const auto& c : cases) {
        if (c.throws) {
            EXPECT_THROW(KeyContainer{c.der}, Asn1DecodingError) << c.name;
        } else {
            EXPECT_EQ(KeyContainer(c.der).isEmpty(), c.empty) << c.name;
        }
    }
}

TEST(CcomKeyContainerTest, ComparisonLeavesRandOut) {
    const KeyContainer base = container({1}, {2}, {3}, {4});
    EXPECT_FALSE(base != container({1}, {2}, {3}, {9, 9}));
    EXPECT_TRUE(base != container({1}, {2}, {7}, {4}));
    EXPECT_TRUE(base != container({1}, {8}, {3}, {4}));
    EXPECT_TRUE(base != container({0}, {2}, {3}, {4}));
}

TEST(CcomKeyContainerTest, ClearZeroesThePartsBeforeEmptyingThem) {
    KeyContainer c = container({1, 2, 3}, {4}, {5}, {6});
    const uint8_t* mk = c.mk.data();
    c.clear();
    EXPECT_TRUE(c.mk.empty() && c.masks.empty() && c.kek.empty() && c.rand.empty());
    // The storage is still the vector's own (empty keeps capacity).
    ASSERT_GE(c.mk.capacity(), 3u);
    EXPECT_EQ(mk[0] | mk[1] | mk[2], 0);
}

}  // namespace

}  // namespace ccom_key_container_test
