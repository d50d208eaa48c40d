/*
 * Builds DER values by hand, feeds each to a fresh reader and checks the walk's result apart from
 * the verdicts of the two matchers. The split matters because a well-formed value returns 0 even
 * when neither matcher accepts it. The first test covers lengths, nesting and cut input, the
 * second the request key, the third the signed attributes. The helpers at the top nest
 * tag-length-value pieces from the inside out, so the lengths of outer elements follow from their
 * contents.
 */
#include "pkcs11-module/operations/der_stream_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/hex.h"
#include "pkcs11-module/testing/der_build_test_support.h"

namespace kamvo {
namespace der_stream_reader_test {
namespace {

using testing::derTlv;
using testing::joined;

Bytes hex(const char* text) {
    return utils::fromHex(text);
}

Bytes oid(const char* contentHex) {
    return derTlv(0x06, hex(contentHex));
}

// A CertificationRequestInfo with a GOST R 34.10-2012 key.
Bytes requestInfo(const char* algorithmOid, const Bytes& keyBits, const Bytes& attributes) {
    const Bytes subject = derTlv(
        0x30,
        derTlv(0x31, derTlv(0x30, joined({oid("550403"), derTlv(0x0C, Bytes{'k', 'e', 'y'})}))));
    const Bytes algorithm = derTlv(
        0x30, joined({oid(algorithmOid),
                      derTlv(0x30, joined({oid("2A8503070102010101"), oid("2A85030701010202")}))}));
    const Bytes spki = derTlv(0x30, joined({algorithm, derTlv(0x03, keyBits)}));
    // Empty attributes still produce the element A0 00, which the request matcher needs in order
    // to complete.
    return derTlv(0x30, joined({derTlv(0x02, Bytes{0}), subject, spki, derTlv(0xA0, attributes)}));
}

Bytes attribute(const char* typeHex, const Bytes& value) {
    return derTlv(0x30, joined({oid(typeHex), derTlv(0x31, value)}));
}

const char* kContentType = "2A864886F70D010903";
const char* kMessageDigest = "2A864886F70D010904";
const char* kSigningTime = "2A864886F70D010905";

struct Fed {
    int32_t result;
    DerStreamReader reader;
};

// Returning the reader by value works because the matcher keeps the key in its own array and its
// callbacks point to tables with static lifetime.
Fed feed(const Bytes& value) {
    Fed fed{};
    derReaderInit(&fed.reader);
    fed.result = derReaderFeed(&fed.reader, value);
    return fed;
}

// The NULL ends up at a depth equal to levels: nested(2) is 30 04 30 02 05 00, with the NULL at
// depth 2.
Bytes nested(int levels) {
    Bytes value = derTlv(0x05, {});
    for (int i = 0; i < levels; ++i) {
        value = derTlv(0x30, value);
    }
    return value;
}

TEST(DerStreamReader, WalkAcceptsOnlyOneCompleteDerValue) {
    Bytes longForm = hex("30820080");
    longForm.resize(4 + 128, 0);
    // Only the tags are written; the zeros left in between serve as the NULLs' lengths.
    for (size_t i = 4; i < longForm.size(); i += 2) {
        longForm[i] = 0x05;  // 64 NULLs
    }
    struct Case {
        const char* name;
        Bytes value;
        int32_t expected;
    };
    // In the cut header case the outer length 3 leaves 1 after the first NULL, and a lone byte
    // cannot hold a header. In the child case 04 03 needs 5 bytes where the parent has 2. With
    // twenty levels the NULL sits at depth 20, the deepest allowed; one more level would have to
    // open an element there.
    const Case cases[] = {
        {"empty sequence", hex("3000"), 0},
        {"trailing byte", hex("300000"), 0},
        {"long form below 128", hex("3081050500050005"), kDerMalformed},
        {"long form of 128", longForm, 0},
        {"indefinite length", hex("308005000000"), kDerMalformed},
        {"five length bytes", hex("308500000000010500"), kDerMalformed},
        {"content cut short", hex("30050500"), kDerMalformed},
        {"header cut short", hex("3003050005"), kDerMalformed},
        {"child longer than parent", hex("30020403010203"), kDerMalformed},
        {"nothing", {}, kDerMalformed},
        {"twenty levels", nested(20), 0},
        {"twenty-one levels", nested(21), kDerMalformed},
    };
    for (const Case& c : cases) {
        Fed fed = feed(c.value);
        EXPECT_EQ(fed.result, c.expected) << c.name;
        EXPECT_FALSE(requestKeyComplete(&fed.reader.requestKeyMatcher)) << c.name;
        EXPECT_FALSE(signedAttributesComplete(&fed.reader.signedAttributesMatcher)) << c.name;
        // The second feed does not walk the bytes again: success turns into kDerFinished, while
        // kDerMalformed stays as it is.
        EXPECT_EQ(derReaderFeed(&fed.reader, c.value),
                  c.expected == 0 ? kDerFinished : kDerMalformed)
            << c.name;
    }
}

TEST(DerStreamReader, RequestMatcherKeepsTheRequestKey) {
    // Bytes counting from 1 to 64 make a key copied from the wrong offset show up in the
    // comparison.
    Bytes key(64);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(i + 1);
    }
    const Bytes bits256 = joined({hex("000440"), key});
    Bytes key512(128, 0x77);
    const Bytes bits512 = joined({hex("00048180"), key512});
    const Bytes attributes = attribute("2A864886F70D01090E", derTlv(0x30, {}));
    struct Case {
        const char* name;
        Bytes value;
        bool complete;
        uint32_t kind;
        Bytes key;
    };
    // The unknown algorithm completes with kind 0 and no key, so its short BIT STRING is not
    // checked. The wrong-size key makes a BIT STRING of 3 + 63 = 66 bytes where 67 are required.
    const Case cases[] = {
        {"256-bit key, empty attributes", requestInfo("2A85030701010101", bits256, {}), true, 2,
         key},
        {"with an attribute", requestInfo("2A85030701010101", bits256, attributes), true, 2, key},
        {"512-bit key", requestInfo("2A85030701010102", bits512, {}), true, 3, key512},
        {"512-bit key without OCTET STRING",
         requestInfo("2A85030701010102", joined({Bytes{0}, key512}), {}), true, 3, key512},
        {"GOST R 34.10-2001", requestInfo("2A8503020213", bits256, {}), true, 1, key},
        {"other algorithm", requestInfo("2A8648CE3D0201", hex("0004"), {}), true, 0, {}},
        {"256-bit key of the wrong size",
         requestInfo("2A85030701010101", joined({hex("000440"), Bytes(63, 1)}), {}),
         false,
         2,
         {}},
    };
    for (const Case& c : cases) {
        Fed fed = feed(c.value);
        ASSERT_EQ(fed.result, 0) << c.name;
        const ElementMatcher* matcher = &fed.reader.requestKeyMatcher;
        EXPECT_EQ(requestKeyComplete(matcher), c.complete) << c.name;
        EXPECT_FALSE(signedAttributesComplete(&fed.reader.signedAttributesMatcher)) << c.name;
        if (!c.complete) {
            continue;
        }
        EXPECT_EQ(requestKeyKind(matcher), c.kind) << c.name;
        uint32_t length = 0;
        // For kind 0 this is null with length 0, which gives an empty Bytes equal to the expected
        // one.
        const uint8_t* taken = requestPublicKey(matcher, &length);
        EXPECT_EQ(Bytes(taken, taken + length), c.key) << c.name;
    }
    // Without the attributes element the request is not complete.
    Bytes truncated = requestInfo("2A85030701010101", bits256, {});
    ASSERT_GT(truncated.size(), 4u);
    // Drops the closing A0 00 and then mends the outer length, so that the value stays well formed
    // and only the match fails. The content shrinks from 127 to 125 bytes, both within the single
    // length byte at index 1.
    truncated.erase(truncated.end() - 2, truncated.end());
    truncated[1] = static_cast<uint8_t>(truncated.size() - 2);
    Fed fed = feed(truncated);
    EXPECT_EQ(fed.result, 0);
    EXPECT_FALSE(requestKeyComplete(&fed.reader.requestKeyMatcher));
}

TEST(DerStreamReader, SignedAttributesNeedContentTypeAndDigestOnceEach) {
    // The value of this attribute is itself an OID, but at depth 3, where the matcher skips it.
    const Bytes type = attribute(kContentType, oid("2A864886F70D010701"));
    const Bytes digest = attribute(kMessageDigest, derTlv(0x04, Bytes(32, 0xAB)));
    const Bytes time = attribute(kSigningTime, derTlv(0x17, hex("3236313231343038303030305A")));
    struct Case {
        const char* name;
        Bytes value;
        bool complete;
        uint32_t flags;
    };
    // Flags are 2 for the content type plus 4 for the digest, so 6 means both were seen, in either
    // order.
    const Case cases[] = {
        {"type, time, digest", derTlv(0x31, joined({type, time, digest})), true, 6},
        {"digest, type", derTlv(0x31, joined({digest, type})), true, 6},
        {"type twice", derTlv(0x31, joined({type, type, digest})), false, 0},
        {"no digest", derTlv(0x31, joined({type, time})), false, 2},
        {"a SEQUENCE, not a SET", derTlv(0x30, joined({type, digest})), false, 0},
        {"trailing byte", joined({derTlv(0x31, joined({type, digest})), Bytes{0}}), false, 0},
    };
    for (const Case& c : cases) {
        Fed fed = feed(c.value);
        ASSERT_EQ(fed.result, 0) << c.name;
        const ElementMatcher* matcher = &fed.reader.signedAttributesMatcher;
        EXPECT_EQ(signedAttributesComplete(matcher), c.complete) << c.name;
        // For a failing case, 0 in the table means that the flags are not compared: the repeated
        // type, for one, leaves 2 behind when the matcher gives up.
        if (c.complete || c.flags != 0) {
            EXPECT_EQ(signedAttributesSeen(matcher), c.flags) << c.name;
        }
        EXPECT_FALSE(requestKeyComplete(&fed.reader.requestKeyMatcher)) << c.name;
    }
}

}  // namespace
}  // namespace der_stream_reader_test
}  // namespace kamvo
