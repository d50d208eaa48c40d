/*
 * Checks the digest service against published test vectors and against OpenSSL, with its GOST
 * engine supplying the GOST hashes. A small fixture owns one Digest, feeds it messages in pieces
 * and collects the result, expecting success at each step. Refusals are tested through the raw
 * handle instead, because there the status itself is the result. Several tests reuse one handle
 * across inits and finals, so state left over from an earlier message would show up as a wrong
 * digest.
 */
#include "pkcs11-module/core/digest_service.h"

#include <gtest/gtest.h>

#include <random>
#include <span>

#include "pkcs11-module/core/hash_context.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost_engine_peer.h"
#include "pki/testing/test_hex.h"

namespace digest_service_test {

namespace {

using namespace kamvo;
using testhex::ascii;
using testhex::fromHex;
using testhex::toHex;

// Passed to every init for simplicity; among the hash ids only 4 reads a start vector, the others
// ignore both it and its length.
const uint8_t kZeroStart[32] = {};

class DigestService {
public:
    DigestService() : handle_(makeDigest()) {}

    Status init(uint32_t id, uint32_t parameter = 0, uint32_t startLength = 32) {
        return handle_->init(id, parameter, kZeroStart, startLength);
    }

    // The data in pieces split at the given offsets.
    Bytes digest(const Bytes& data, std::vector<size_t> splits = {}) {
        // The splits must be ascending and within the data, since to - from is unsigned. The total
        // size is appended as the last offset, so a 32-byte message with splits {1, 16} goes in as
        // 1, 15 and 16 bytes, and no splits means one update with everything, even when that is
        // zero bytes.
        size_t from = 0;
        splits.push_back(data.size());
        for (size_t to : splits) {
            EXPECT_EQ(handle_->update(std::span<const uint8_t>(data.data() + from, to - from)),
                      kStatusOk);
            from = to;
        }
        return final();
    }

    Bytes final() {
        // Sized for the longest digest, then cut to the length the service reports, so a wrong
        // length also fails the comparison in the caller.
        Bytes out(kDigestMaxSize);
        uint32_t length = 0;
        EXPECT_EQ(handle_->final(out.data(), &length), kStatusOk);
        out.resize(length);
        return out;
    }

    // For calls expected to fail, which digest() and final() would report as test failures.
    Digest* handle() { return handle_.get(); }

private:
    std::unique_ptr<Digest> handle_;
};

Bytes reversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

TEST(DigestServiceTest, PublishedExamplesThroughTheService) {
    const Bytes twoBlocks = ascii("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    const Bytes m1 = ascii("012345678901234567890123456789012345678901234567890123456789012");
    struct Case {
        uint32_t id;
        // 0 where the hash id takes no parameter.
        uint32_t parameter;
        Bytes message;
        std::string digest;
    } cases[] = {
        // RFC 5831, printed as the service writes them.
        {4, 1, ascii("This is message, length=32 bytes"),
         "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"},
        {4, 1, ascii("Suppose the original message has length = 50 bytes"),
         "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"},
        // RFC 6986 M1, its hash values reversed end for end.
        {5, 38, m1,
         toHex(reversed(
             fromHex("00557be5e584fd52a449b16b0251d05d27f94ab76cbaa6da890b59d8ef1e159d")))},
        {5, 39, m1,
         toHex(reversed(
             fromHex("486f64c1917879417fef082b3381a4e211c324f074654c38823a7b76f830ad00"
                     "fa1fbae42b1285c0352f227524bc9ab16254288dd6863dccd5b9f54a1ad0541b")))},
        {13, 0, ascii("abc"), "da853b0d3f88d99b30283a69e6ded6bb"},
        {14, 0, ascii("abc"), "900150983cd24fb0d6963f7d28e17f72"},
        // FIPS 180-4 and FIPS 202.
        {15, 0, twoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {16, 0, twoBlocks, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {17, 0, twoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {18, 0, ascii("abc"),
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
         "34c825a7"},
        {19, 0, ascii("abc"),
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
         "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {20, 43, twoBlocks,
         "04a371e84ecfb5b8b77cb48610fca8182dd457ce6f326a0fd3d7ec2f1e91636dee691fbe0c985302ba1b0d8d"
         "c78c086346b533b49c030d99a27daf1139d6e75e"},
        {20, 40, ascii("abc"), "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
    };
    DigestService service;
    for (const auto& c : cases) {
        // One handle serves hash after hash.
        ASSERT_EQ(service.init(c.id, c.parameter), kStatusOk) << c.id;
        // For the three bytes of "abc" the splits are {1, 1}, giving pieces of 1, 0 and 2 bytes,
        // so an empty update in mid-message is covered too. The 56-byte message goes in as 1, 27
        // and 28.
        EXPECT_EQ(toHex(service.digest(c.message, {1, c.message.size() / 2})), c.digest) << c.id;
    }
}

TEST(DigestServiceTest, Gost94HashWritesTheReverseOfTheService) {
    // Goes around the service and leaves out the fourth field of HashChoice, which choiceOf sets
    // to true. The expected value is the first digest of the table above, read from its last byte
    // to its first.
    Result<std::unique_ptr<HashContext>> hash =
        makeHash({HashAlgorithm::kGost3411_94, icrypto::sboxSetRows(0), kZeroStart});
    ASSERT_TRUE(hash.ok());
    const Bytes message = ascii("This is message, length=32 bytes");
    ASSERT_EQ(hash.value()->update(message.data(), message.size()), kStatusOk);
    Bytes digest(32);
    ASSERT_EQ(hash.value()->final(digest.data()), kStatusOk);
    EXPECT_EQ(toHex(digest), "faff37a615a816691cff3ef8b68ca247e09525f39f8119832eb81975d366c4b1");
}

TEST(DigestServiceTest, RefusalsAndRestarts) {
    DigestService service;
    // Lengths 31 and 33 enclose the one accepted, and set 9 and SHA-3 parameter 44 lie just past
    // their ranges. Parameter 40 is valid for id 20 but not for id 5, so each id must check its
    // own values.
    EXPECT_EQ(service.init(4, 1, 31), kCoreBadArgument);
    EXPECT_EQ(service.init(4, 1, 33), kCoreBadArgument);
    EXPECT_EQ(service.init(4, 9), kCoreBadArgument);
    EXPECT_EQ(service.init(5, 40), kCoreBadArgument);
    EXPECT_EQ(service.init(20, 44), kCoreBadArgument);
    EXPECT_EQ(service.init(6), kCoreUnsupported);
    // A failed init leaves the handle unbound.
    uint8_t out[kDigestMaxSize];
    uint32_t length = 0;
    EXPECT_EQ(service.handle()->final(out, &length), kCoreUnsupported);
    EXPECT_EQ(service.handle()->update(std::span<const uint8_t>(out, 1)), kCoreUnsupported);

    // Two finals in a row: the second is the empty message's digest.
    ASSERT_EQ(service.init(5, 38), kStatusOk);
    // The result is dropped; the call is there to leave a finished message behind. The two
    // arguments below may be evaluated in either order, which does not matter because both digest
    // the empty message.
    service.digest(ascii("abc"));
    EXPECT_EQ(service.final(), service.digest({}));
    // The empty message under the CryptoPro set, as the engine computes it.
    ASSERT_EQ(service.init(4, 7), kStatusOk);
    // Here the restart must also bring back the start vector, not just clear the buffered data.
    service.digest(ascii("abc"));
    EXPECT_EQ(toHex(service.final()),
              "3f25bc1fbbce27ca10fb1958f319473ae7e17482c3b53ecf47a7e2de8aabe4c8");
}

TEST(DigestServiceIntegration, MatchesOpenSslOnRandomMessagesAndSplits) {
    ASSERT_NE(gostpeer::engine(), nullptr) << "the OpenSSL GOST engine does not load";
    struct Peer {
        uint32_t id;
        uint32_t parameter;
        int nid;
    } peers[] = {
        {4, 7, NID_id_GostR3411_94},
        {5, 38, NID_id_GostR3411_2012_256},
        {5, 39, NID_id_GostR3411_2012_512},
        {14, 0, NID_md5},
        {17, 0, NID_sha256},
        {19, 0, NID_sha512},
        {20, 41, NID_sha3_256},
        {20, 42, NID_sha3_384},
    };
    // A fixed seed repeats the same messages and splits on each run, so a failure can be
    // reproduced.
    std::mt19937 random(3411);
    DigestService service;
    for (const auto& peer : peers) {
        // The short lengths lie on and around the 32-byte block of GOST R 34.11-94 and the 64-byte
        // block of Streebog, MD5 and SHA-256. 200 and 1500 go past the longer blocks of SHA-512
        // and SHA-3.
        for (size_t length : {0u, 31u, 32u, 33u, 64u, 65u, 200u, 1500u}) {
            Bytes data(length);
            for (auto& b : data) {
                b = static_cast<uint8_t>(random());
            }
            std::vector<size_t> splits;
            // An empty message has no offset to draw, and the remainder by zero would be
            // undefined. Sorting the two offsets meets the ascending order digest() needs; equal
            // ones give an empty middle piece.
            if (length > 0) {
                size_t a = random() % length;
                size_t b = random() % length;
                splits = {std::min(a, b), std::max(a, b)};
            }
            // The GOST digests are taken from the engine explicitly, the rest from OpenSSL's own
            // table.
            const EVP_MD* md = peer.id == 4 || peer.id == 5
                                   ? ENGINE_get_digest(gostpeer::engine(), peer.nid)
                                   : EVP_get_digestbynid(peer.nid);
            Bytes expected(EVP_MAX_MD_SIZE);
            unsigned int size = 0;
            EVP_Digest(data.data(), data.size(), expected.data(), &size, md, nullptr);
            expected.resize(size);
            ASSERT_EQ(service.init(peer.id, peer.parameter), kStatusOk);
            Bytes ours = service.digest(data, splits);
            // The engine gives GOST R 34.11-94 least significant byte first
            // as well.
            EXPECT_EQ(ours, expected) << peer.id << "/" << peer.parameter << " " << length;
        }
    }
}

}  // namespace

}  // namespace digest_service_test
