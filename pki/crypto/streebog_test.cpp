#include "pki/crypto/streebog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "pki/crypto/gost_engine_peer.h"
#include "pki/testing/test_hex.h"

namespace streebog_test {

namespace {

using icrypto::streebogDigest;
using testhex::fromHex;

Bytes reversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// The examples as the standard prints them: numbers most significant byte
// first, so both message and hash read reversed in memory order.
TEST(StreebogTest, PublishedExamplesHoldInReversedByteOrder) {
    const std::string m1 =
        "323130393837363534333231303938373635343332313039383736353433323130393837363534333231"
        "303938373635343332313039383736353433323130";
    const std::string m2 =
        "fbe2e5f0eee3c820fbeafaebef20fffbf0e1e0f0f520e0ed20e8ece0ebe5f0f2f120fff0eeec20f120fa"
        "f2fee5e2202ce8f6f3ede220e8e6eee1e8f0f2d1202ce8f0f2e5e220e5d1";
    struct Case {
        const std::string& message;
        size_t size;
        const char* hash;
    } cases[] = {
        {m1, 64,
         "486f64c1917879417fef082b3381a4e211c324f074654c38823a7b76f830ad00fa1fbae42b1285c0352f2275"
         "24bc9ab16254288dd6863dccd5b9f54a1ad0541b"},
        {m1, 32, "00557be5e584fd52a449b16b0251d05d27f94ab76cbaa6da890b59d8ef1e159d"},
        {m2, 64,
         "28fbc9bada033b1460642bdcddb90c3fb3e56c497ccd0f62b8a2ad4935e85f037613966de4ee00531ae60f3b"
         "5a47f8dae06915d5f2f194996fcabf2622e6881e"},
        {m2, 32, "508f7e553c06501d749a66fc28c6cac0b005746d97537fa85d9e40904efed29d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(streebogDigest(c.size, reversed(fromHex(c.message))), reversed(fromHex(c.hash)))
            << c.size << " " << c.message.substr(0, 8);
    }
}

TEST(StreebogTest, SplitUpdatesEqualOneUpdate) {
    std::mt19937 random(7);
    Bytes data(300);
    for (auto& b : data) {
        b = static_cast<uint8_t>(random());
    }
    for (size_t size : {32u, 64u}) {
        const Bytes whole = streebogDigest(size, data);
        for (size_t first : {0u, 1u, 63u, 64u, 65u, 200u}) {
            icrypto::StreebogState state;
            icrypto::streebogInit(state, size);
            icrypto::streebogUpdate(state, data.data(), first);
            icrypto::streebogUpdate(state, data.data() + first, data.size() - first);
            Bytes digest(size);
            icrypto::streebogFinal(state, digest.data());
            EXPECT_EQ(digest, whole) << size << " split at " << first;
            // The state starts the next message with the same size.
            icrypto::streebogUpdate(state, data.data(), data.size());
            icrypto::streebogFinal(state, digest.data());
            EXPECT_EQ(digest, whole);
        }
    }
}

TEST(StreebogIntegration, MatchesTheGostEngineOnRandomMessages) {
    ASSERT_NE(gostpeer::engine(), nullptr) << "the OpenSSL GOST engine does not load";
    std::mt19937 random(2012);
    for (size_t length : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 1000u, 4099u}) {
        Bytes data(length);
        for (auto& b : data) {
            b = static_cast<uint8_t>(random());
        }
        EXPECT_EQ(streebogDigest(32, data), gostpeer::digest(NID_id_GostR3411_2012_256, data))
            << length;
        EXPECT_EQ(streebogDigest(64, data), gostpeer::digest(NID_id_GostR3411_2012_512, data))
            << length;
    }
}

}  // namespace

}  // namespace streebog_test
