/*
 * Compares the MAC service with OpenSSL and its GOST engine, and pins down its data limits, its
 * statuses and its hold on keys. A scoped registry key and a small wrapper that feeds data in
 * pieces serve the tests. The limit tests first move a key's counter close to its limit, then
 * watch what one update takes and what it leaves in the counter. Declaration order matters: a MAC
 * declared after its key is destroyed first and so releases the key before the key's holder
 * removes it.
 */
#include "pkcs11-module/core/mac_service.h"

// The GOST engine is reached through the deprecated engine API.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <memory>
#include <random>
#include <span>

#include "pkcs11-module/core/key_registry.h"
#include "pki/crypto/gost_engine_peer.h"
#include "pki/testing/test_hex.h"

namespace mac_service_test {

namespace {

using namespace kamvo;
using testhex::ascii;

// A key in the registry for the length of a test.
struct Key {
    CryptoHandle handle = 0;
    Key(const Bytes& bytes, uint8_t type) {
        handle = keyRegistry().add({type, bytes}).value();
        EXPECT_NE(handle, 0u);
    }
    // The result is ignored, so a test may remove the key itself beforehand.
    ~Key() { keyRegistry().remove(handle); }
    uint64_t counter() const { return keyRegistry().counter(handle).value_or(KeyCounter{}).bytes; }
    void setCounter(uint64_t value) const {
        // The counter moves only forward, in 32-bit steps.
        keyRegistry().disableCounter(handle);
        // Counting with the flag false switches the counter back on. The call leaves it at 0, not
        // 1: otherwise the limit test below would see 15 bytes taken instead of 16.
        keyRegistry().count(handle, 1, false);
        // The largest value used here, (25 << 32) - 16, takes 25 full steps of 0xFFFFFFFF and a
        // last one of 9.
        for (uint64_t left = value; left != 0;) {
            const auto step = static_cast<uint32_t>(std::min<uint64_t>(left, 0xFFFFFFFF));
            keyRegistry().count(handle, step, false);
            left -= step;
        }
    }
};

// A MAC of the service and the data it is fed in pieces.
struct TestMac {
    std::unique_ptr<kamvo::Mac> handle = makeMac();
    // The cuts are rising end offsets into the data, not piece lengths. For 9 bytes and cuts of 3
    // and 4 the pieces are 3, 1 and 5 bytes long.
    Bytes over(const Bytes& data, std::vector<size_t> cuts = {}) {
        size_t from = 0;
        cuts.push_back(data.size());
        for (size_t to : cuts) {
            EXPECT_EQ(
                handle->update(std::span<const uint8_t>(data.data() + from, to - from), nullptr),
                kStatusOk);
            from = to;
        }
        // Room for the longest results, the 64 bytes of Streebog-512 and SHA-512.
        uint8_t out[64];
        uint32_t length = sizeof out;
        EXPECT_EQ(handle->final(out, &length), kStatusOk);
        return Bytes(out, out + length);
    }
};

TEST(MacServiceIntegration, BlockMacsAndHmacsMatchOpenSsl) {
    ASSERT_NE(gostpeer::engine(), nullptr);
    // The engine's parameter set has to match set 3, which init gets below, or the GOST 28147-89
    // MACs would differ.
    gostpeer::setCipherParams("1.2.643.2.2.31.1");
    // A fixed seed gives the same keys and data on every run, so a mismatch can be reproduced.
    std::mt19937 random(28147);
    // 9 bytes are one 8-byte block and a remainder, and less than one Kuznyechik block; 64 are
    // whole blocks of either size; 3000 go past two KiB boundaries, where the key is meshed.
    for (size_t size : {9u, 64u, 1000u, 3000u}) {
        Bytes keyBytes(32);
        Bytes data(size);
        for (auto& b : keyBytes)
            b = static_cast<uint8_t>(random());
        for (auto& b : data)
            b = static_cast<uint8_t>(random());
        const std::vector<size_t> cuts = {size / 3, size / 2};

        // The engine meshes the key every KiB, as a type-1 key does whose
        // counter is off.
        Key gost(keyBytes, kKeyGost28147);
        keyRegistry().disableCounter(gost.handle);
        TestMac gostMac;
        ASSERT_EQ(gostMac.handle->init(kMacGost28147, 3, gost.handle), kStatusOk);
        EXPECT_EQ(gostMac.over(data, cuts), gostpeer::mac(keyBytes, data)) << size;

        Key magma(keyBytes, kKeyMagma);
        TestMac magmaMac;
        ASSERT_EQ(magmaMac.handle->init(kMacMagma, 0, magma.handle), kStatusOk);
        EXPECT_EQ(magmaMac.over(data, cuts), gostpeer::macWith(NID_magma_mac, keyBytes, data, 4))
            << size;

        Key kuznyechik(keyBytes, kKeyKuznyechik);
        TestMac kuznyechikMac;
        ASSERT_EQ(kuznyechikMac.handle->init(kMacKuznyechik, 0, kuznyechik.handle), kStatusOk);
        EXPECT_EQ(kuznyechikMac.over(data, cuts),
                  gostpeer::macWith(NID_kuznyechik_mac, keyBytes, data, 8))
            << size;

        // The plain numbers 14 to 19 are the MAC types from MD5 to SHA-512. They check that the
        // service's run of types lines up with the right hashes, which one shifted id would break.
        const struct {
            uint32_t type;
            uint32_t parameter;
            const EVP_MD* md;
        } hmacs[] = {
            {kMacHmacGost3411_2012, 38,
             ENGINE_get_digest(gostpeer::engine(), NID_id_GostR3411_2012_256)},
            {kMacHmacGost3411_2012, 39,
             ENGINE_get_digest(gostpeer::engine(), NID_id_GostR3411_2012_512)},
            {14, 0, EVP_md5()},
            {15, 0, EVP_sha1()},
            {16, 0, EVP_sha224()},
            {17, 0, EVP_sha256()},
            {18, 0, EVP_sha384()},
            {19, 0, EVP_sha512()},
        };
        Key secret(keyBytes, kKeyGenericSecret);
        for (const auto& h : hmacs) {
            TestMac mac;
            ASSERT_EQ(mac.handle->init(h.type, h.parameter, secret.handle), kStatusOk);
            Bytes theirs(64);
            unsigned int length = 0;
            HMAC(h.md, keyBytes.data(), 32, data.data(), data.size(), theirs.data(), &length);
            // OpenSSL reports the true length, and trimming to it makes the comparison cover the
            // length as well as the bytes.
            theirs.resize(length);
            EXPECT_EQ(mac.over(data, cuts), theirs) << h.type << " " << h.parameter;
        }
    }
}

// The update that reaches a key's limit MACs the part below it, lowers the
// processed count and is refused, as is every update after it.
TEST(MacServiceTest, DataLimitsRefuseTheCallThatReachesThem) {
    const Bytes keyBytes(32, 7);
    const Bytes data(32, 1);
    // startBelow is how far under its limit the counter begins, and taken is how much of a 32-byte
    // update still fits. The row starting at 0 has its counter exactly on the limit: the update
    // takes nothing, yet is handled as a cut.
    const struct {
        uint32_t type;
        uint8_t keyType;
        uint64_t limit;
        uint64_t startBelow;
        uint32_t taken;
    } cases[] = {
        {kMacGost28147, kKeyGost28147, 0x400000, 16, 16},
        {kMacGost28147, kKeyGost28147, 0x400000, 0, 0},
        {kMacMagma, kKeyMagma, 0x400000, 16, 16},
        {kMacKuznyechik, kKeyKuznyechik, 25ull << 32, 16, 16},
    };
    for (const auto& c : cases) {
        Key key(keyBytes, c.keyType);
        key.setCounter(c.limit - c.startBelow);
        TestMac mac;
        ASSERT_EQ(mac.handle->init(c.type, 1, key.handle), kStatusOk);
        size_t processed = 32;
        EXPECT_EQ(mac.handle->update(std::span<const uint8_t>(data.data(), 32), &processed),
                  kCoreDataLimit);
        EXPECT_EQ(processed, c.taken);
        // Starting 16 below, the 16 bytes taken bring the counter to the limit, and the extra one
        // that marks the cut brings it past.
        EXPECT_EQ(key.counter(), c.limit + 1);
        // A single byte is enough to show that the key is closed, since the counter now stands
        // above the limit.
        EXPECT_EQ(mac.handle->update(std::span<const uint8_t>(data.data(), 1), nullptr),
                  kCoreDataLimit);
    }
    // An HMAC counts nothing.
    Key secret(keyBytes, kKeyGost28147);
    TestMac hmac;
    ASSERT_EQ(hmac.handle->init(17, 0, secret.handle), kStatusOk);
    // One byte more than the GOST 28147-89 limit, under a key of that very type: the limit goes
    // with the kind of MAC, not with the type of the key.
    const Bytes big(0x400000 + 1, 2);
    EXPECT_EQ(hmac.handle->update(std::span<const uint8_t>(big), nullptr), kStatusOk);
    EXPECT_EQ(secret.counter(), 0u);
}

TEST(MacServiceTest, CounterOffRestartsTheCount) {
    Key key(Bytes(32, 3), kKeyGost28147);
    key.setCounter(0x400000 - 8);
    // Only 8 bytes were left under the limit, so the 100 bytes below would be cut if the old count
    // still applied.
    keyRegistry().disableCounter(key.handle);
    TestMac mac;
    ASSERT_EQ(mac.handle->init(kMacGost28147, 1, key.handle), kStatusOk);
    const Bytes data(100, 5);
    EXPECT_EQ(mac.handle->update(std::span<const uint8_t>(data.data(), 100), nullptr), kStatusOk);
    EXPECT_EQ(key.counter(), 0u);  // the flag's first update clears the counter
    // The MAC leaves the flag on: past the limit in one piece and in many,
    // the key is neither cut nor stopped.
    const Bytes large(0x400000 + 16, 5);
    size_t processed = static_cast<uint32_t>(large.size());
    EXPECT_EQ(mac.handle->update(std::span<const uint8_t>(large.data(), processed), &processed),
              kStatusOk);
    EXPECT_EQ(processed, large.size());
    // Three pieces of 0x200000 add up to 0x600000, beyond the limit of 0x400000, though each alone
    // is below it.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mac.handle->update(std::span<const uint8_t>(large.data(), 0x200000), nullptr),
                  kStatusOk);
    }
    EXPECT_EQ(key.counter(), 0u);
}

TEST(MacServiceTest, BindingFinalAndReferences) {
    Key gost(Bytes(32, 1), kKeyGost28147);
    Key other(Bytes(40, 2), kKeyGenericSecret);
    TestMac mac;
    EXPECT_EQ(mac.handle->init(kMacMagma, 0, gost.handle), kCoreWrongKeyType);
    EXPECT_EQ(mac.handle->init(kMacGost28147, 9, gost.handle), kCoreBadArgument);
    EXPECT_EQ(mac.handle->init(kMacHmacGost3411_2012, 40, gost.handle), kCoreBadArgument);
    // Type 6 lies in the gap between the GOST HMAC types and those that start at 13.
    EXPECT_EQ(mac.handle->init(6, 0, gost.handle), kCoreUnsupported);
    EXPECT_EQ(mac.handle->init(17, 0, 0xFFFFFFF0), kCoreUnknownKey);
    // The same unknown handle gets a different status from the line above, because a block MAC
    // reports a missing key as one of the wrong type.
    EXPECT_EQ(mac.handle->init(kMacGost28147, 1, 0xFFFFFFF0), kCoreWrongKeyType);
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(mac.handle->update(std::span<const uint8_t>(data, 3), nullptr),
              kCoreUnsupported);  // still unbound

    ASSERT_EQ(mac.handle->init(kMacGost28147, 1, gost.handle), kStatusOk);
    // The bound MAC's reference makes the registry refuse, and the key stays usable for the update
    // that follows.
    EXPECT_EQ(keyRegistry().remove(gost.handle), kCoreKeyInUse);
    EXPECT_EQ(mac.handle->update(std::span<const uint8_t>(data, 3), nullptr), kStatusOk);
    uint8_t out[8];
    // One byte less than the MAC needs. The refused call corrects the length to 4 and does not end
    // the MAC, so the next call succeeds with the same variable.
    uint32_t length = 3;
    EXPECT_EQ(mac.handle->final(out, &length), kCoreBufferTooSmall);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(mac.handle->final(out, &length), kStatusOk);
    EXPECT_EQ(length, 4u);

    // Re-binding drops the old reference; destroying drops the new one.
    ASSERT_EQ(mac.handle->init(kMacHmacGost3411_94, 1, other.handle), kStatusOk);
    EXPECT_EQ(keyRegistry().remove(other.handle), kCoreKeyInUse);
    auto second = makeMac();
    ASSERT_EQ(second->init(kMacGost28147, 1, gost.handle), kStatusOk);
    second.reset();
    // Succeeds only if both references are gone: the first MAC's through its re-binding, the
    // second's through its destruction.
    EXPECT_EQ(keyRegistry().remove(gost.handle), kStatusOk);
}

}  // namespace

}  // namespace mac_service_test
