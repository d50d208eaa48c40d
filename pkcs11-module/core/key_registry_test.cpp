/*
 * Exercises the module-wide registry through its public calls: reference counting against removal,
 * size limits and zero padding, the byte counter with its off flag, and handle numbers under
 * concurrent use. The tests share that one registry, so each removes the keys it adds.
 */
#include "pkcs11-module/core/key_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "pkcs11-module/core/service_handles.h"

namespace key_registry_test {

namespace {

using namespace kamvo;

// Fills the key with 1, 2, 3 and so on, so a nonzero byte shows its own position and can't be
// mistaken for padding. This holds for lengths up to 255; the next byte would wrap to 0.
CryptoHandle importKey(uint32_t length, uint8_t type = kKeyGost28147) {
    std::vector<uint8_t> key(length);
    for (uint32_t i = 0; i < length; ++i) {
        key[i] = static_cast<uint8_t>(i + 1);
    }
    const CryptoHandle handle = keyRegistry().add({type, key}).value();
    EXPECT_NE(handle, 0u);
    return handle;
}

// A service object of no service, for the shared counter alone.
struct Probe : ServiceObject {};

// A missing key fails the test here, and the 0 returned only lets it carry on.
uint64_t counterOf(CryptoHandle handle) {
    const std::optional<KeyCounter> counter = keyRegistry().counter(handle);
    EXPECT_TRUE(counter.has_value());
    return counter ? counter->bytes : 0;
}

// Gives false for an unknown key as well as for one that is counting, so the checks for false
// below come after counterOf has shown that the key exists.
bool counterOffOf(CryptoHandle handle) {
    const std::optional<KeyCounter> counter = keyRegistry().counter(handle);
    return counter && counter->off;
}

TEST(CryptoKeyRegistryTest, ReferencesHoldTheKeyUntilReleased) {
    const CryptoHandle key = importKey(32);
    ASSERT_EQ(keyRegistry().addReference(key), kStatusOk);
    // A reference blocks removal only; the copy that follows still succeeds.
    EXPECT_EQ(keyRegistry().remove(key), kCoreKeyInUse);
    const std::optional<KeyCopy> copy = keyRegistry().copy(key);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->type, kKeyGost28147);
    ASSERT_EQ(keyRegistry().releaseReference(key), kStatusOk);
    EXPECT_EQ(keyRegistry().remove(key), kStatusOk);
    // Once removed, the number is unknown to each call that takes a handle, including a second
    // remove.
    EXPECT_EQ(keyRegistry().remove(key), kCoreUnknownKey);
    EXPECT_EQ(keyRegistry().addReference(key), kCoreUnknownKey);
    EXPECT_EQ(keyRegistry().releaseReference(key), kCoreUnknownKey);
    EXPECT_EQ(keyRegistry().count(key, 1, false), kCoreUnknownKey);
    EXPECT_FALSE(keyRegistry().copy(key).has_value());
    EXPECT_FALSE(keyRegistry().counter(key).has_value());
}

TEST(CryptoKeyRegistryTest, CopiesBeyondTheKeyReadAsZeros) {
    const CryptoHandle key = importKey(24, kKeyDes3);
    const std::optional<KeyCopy> copy = keyRegistry().copy(key);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->keyLength, 24u);
    // Reads 32 bytes of a 24-byte key: positions 0 to 23 hold 1 to 24, and 24 to 31 must be zero.
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(copy->key[i], i < 24 ? i + 1 : 0) << i;
    }
    // More than the 256-byte arrays hold is refused.
    const std::vector<uint8_t> tooLong(257, 1);
    EXPECT_EQ(keyRegistry().add({kKeyGenericSecret, tooLong}).status(), kCoreBadArgument);
    // The key part is a valid 16 bytes here, so only the 257-byte extra part can cause the
    // refusal.
    KeyMaterial longExtra(kKeyGenericSecret, std::span(tooLong).first(16));
    longExtra.extra = tooLong;
    EXPECT_EQ(keyRegistry().add(longExtra).status(), kCoreBadArgument);
    // Exactly 256 bytes is the largest size accepted, one less than the refused case above.
    const Result<CryptoHandle> full =
        keyRegistry().add({kKeyGenericSecret, std::span(tooLong).first(256)});
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(keyRegistry().remove(full.value()), kStatusOk);
    EXPECT_EQ(keyRegistry().remove(key), kStatusOk);
}

TEST(CryptoKeyRegistryTest, CountingFollowsTheCounterOffFlag) {
    const uint8_t bytes[32] = {};
    KeyMaterial material(kKeyGost28147, bytes, 1);
    // The largest 32-bit value: adding one byte must give 0x100000000, where a 32-bit counter
    // would wrap to 0.
    material.initialCount = 0xFFFFFFFF;
    const CryptoHandle key = keyRegistry().add(material).value();
    ASSERT_NE(key, 0u);
    // The counter is 64 bits wide.
    ASSERT_EQ(keyRegistry().count(key, 1, false), kStatusOk);
    EXPECT_EQ(counterOf(key), 0x100000000ull);

    // With the flag set, a counted update restarts the counter at 0; an
    // update that then passes 0 (as the MAC service does) counts from there.
    ASSERT_EQ(keyRegistry().disableCounter(key), kStatusOk);
    EXPECT_TRUE(counterOffOf(key));
    // Switching counting off passes a byte count of 0, so the total reached so far stays readable
    // until the next counted update.
    EXPECT_EQ(counterOf(key), 0x100000000ull);
    // These 100 bytes are not added, because the flag was still set when the call came in; the
    // same call clears it.
    ASSERT_EQ(keyRegistry().count(key, 100, false), kStatusOk);
    EXPECT_EQ(counterOf(key), 0u);
    EXPECT_FALSE(counterOffOf(key));
    ASSERT_EQ(keyRegistry().count(key, 50, false), kStatusOk);
    EXPECT_EQ(counterOf(key), 50u);

    // A byte count of 0 only stores the flag.
    ASSERT_EQ(keyRegistry().disableCounter(key), kStatusOk);
    // Clearing the flag with 0 bytes avoids the restart, so the 50 counted earlier survive.
    ASSERT_EQ(keyRegistry().count(key, 0, false), kStatusOk);
    EXPECT_EQ(counterOf(key), 50u);
    EXPECT_FALSE(counterOffOf(key));
    EXPECT_EQ(keyRegistry().copy(key)->parameter, 1);
    EXPECT_EQ(keyRegistry().remove(key), kStatusOk);
}

// Threads that make and drop service objects and keys at once get distinct
// numbers and leave the registry consistent.
TEST(CryptoRegistryTest, ConcurrentCallersGetDistinctHandles) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    // Sized before the threads start, and each thread appends only to its own inner vector, so no
    // lock is needed.
    std::vector<std::vector<CryptoHandle>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &taken] {
            const uint8_t bytes[32] = {};
            for (int i = 0; i < kRounds; ++i) {
                const auto probe = std::make_unique<Probe>();
                // Service objects and keys draw on the same counter, so both numbers go into the
                // list to be compared with each other.
                const CryptoHandle cipher = probe->number();
                const CryptoHandle key =
                    keyRegistry().add({kKeyMagma, std::span(bytes, 32)}).value();
                // A failed ASSERT in this lambda ends only this thread's work, not the test; the
                // missing entries then show up in the final size check.
                ASSERT_NE(key, 0u);
                taken[t].push_back(cipher);
                taken[t].push_back(key);
                ASSERT_EQ(keyRegistry().addReference(key), kStatusOk);
                ASSERT_EQ(keyRegistry().releaseReference(key), kStatusOk);
                ASSERT_EQ(keyRegistry().remove(key), kStatusOk);
            }
        });
    }
    // The lists may be read only after all threads have finished.
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<CryptoHandle> all;
    for (const auto& list : taken) {
        all.insert(all.end(), list.begin(), list.end());
    }
    // Sorting puts equal numbers side by side, where adjacent_find detects them.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // Two numbers per round, so 2 * 4 * 300 = 2400 in total.
    EXPECT_EQ(all.size(), size_t{2 * kThreads * kRounds});
}

}  // namespace

}  // namespace key_registry_test
