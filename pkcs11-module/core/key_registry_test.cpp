#include "pkcs11-module/core/key_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "pkcs11-module/core/service_handles.h"

namespace {

using namespace kamvo;

CryptoHandle importKey(uint32_t length, uint8_t type = kKeyGost28147) {
    std::vector<uint8_t> key(length);
    for (uint32_t i = 0; i < length; ++i) {
        key[i] = static_cast<uint8_t>(i + 1);
    }
    CryptoHandle handle = 0;
    EXPECT_EQ(cryptoKeyImport(key.data(), length, type, 0, &handle), kCoreOk);
    return handle;
}

// A registered object the test keeps for itself.
ServiceObject unowned(int* object) {
    return ServiceObject(object, [](void*) {});
}

uint64_t counterOf(CryptoHandle handle) {
    uint64_t counter = 0;
    EXPECT_EQ(cryptoKeyGet(handle, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, &counter,
                           nullptr, nullptr),
              kCoreOk);
    return counter;
}

uint8_t counterOffOf(CryptoHandle handle) {
    uint8_t off = 0;
    cryptoKeyGet(handle, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &off);
    return off;
}

TEST(CryptoRegistryTest, OneCounterNumbersEveryKindOfHandle) {
    int object = 0;
    const CryptoHandle* cell = registryAdd(kCipherList, unowned(&object));
    ASSERT_NE(cell, nullptr);
    const CryptoHandle cipher = *cell;
    const CryptoHandle key = importKey(32);
    EXPECT_EQ(key, cipher + 1);

    // A number of another list is unknown here.
    RegistryEntry* node = nullptr;
    EXPECT_EQ(registryFind(kDigestList, cipher, &node), kCoreBadHandle);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(registryTake(kMacList, cipher), nullptr);
    ASSERT_EQ(registryFind(kCipherList, cipher, &node), kCoreOk);
    EXPECT_EQ(node->object.get(), &object);
    EXPECT_EQ(node->keyHandle, 0u);
    EXPECT_EQ(&node->handle, cell);

    EXPECT_NE(registryTake(kCipherList, cipher), nullptr);
    EXPECT_EQ(registryFind(kCipherList, cipher, &node), kCoreBadHandle);
    EXPECT_EQ(cryptoKeyDestroy(key), kCoreOk);
}

TEST(CryptoKeyRegistryTest, ReferencesHoldTheKeyUntilReleased) {
    const CryptoHandle key = importKey(32);
    ASSERT_EQ(cryptoKeyAddRef(key), kCoreOk);
    EXPECT_EQ(cryptoKeyRemove(key), kCoreKeyInUse);
    uint8_t type = 0;
    EXPECT_EQ(cryptoKeyGet(key, &type, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                           nullptr),
              kCoreOk);
    EXPECT_EQ(type, kKeyGost28147);
    ASSERT_EQ(cryptoKeyRelease(key), kCoreOk);
    EXPECT_EQ(cryptoKeyRemove(key), kCoreOk);
    EXPECT_EQ(cryptoKeyRemove(key), kCoreUnknownKey);
    EXPECT_EQ(cryptoKeyAddRef(key), kCoreUnknownKey);
    EXPECT_EQ(cryptoKeyRelease(key), kCoreUnknownKey);
    EXPECT_EQ(cryptoKeyUpdate(key, nullptr, 0, nullptr, 0, 1, 0, 0), kCoreUnknownKey);
}

TEST(CryptoKeyRegistryTest, CopiesBeyondTheKeyReadAsZeros) {
    const CryptoHandle key = importKey(24, kKeyDes3);
    uint8_t copy[32];
    uint32_t length = 0;
    ASSERT_EQ(cryptoKeyGet(key, nullptr, copy, 32, &length, nullptr, 0, nullptr, nullptr, nullptr,
                           nullptr),
              kCoreOk);
    EXPECT_EQ(length, 24u);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(copy[i], i < 24 ? i + 1 : 0) << i;
    }
    // More than the 256-byte arrays hold is refused, on the way in and out.
    EXPECT_EQ(cryptoKeyGet(key, nullptr, copy, 257, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                           nullptr),
              kCoreBadArgument);
    std::vector<uint8_t> tooLong(257, 1);
    CryptoHandle refused = 0;
    EXPECT_EQ(cryptoKeyImport(tooLong.data(), 257, kKeyGenericSecret, 0, &refused),
              kCoreBadArgument);
    EXPECT_EQ(
        cryptoKeyAdd(&refused, kKeyGenericSecret, tooLong.data(), 16, tooLong.data(), 257, 0, 0),
        kCoreBadArgument);
    EXPECT_EQ(cryptoKeyImport(tooLong.data(), 256, kKeyGenericSecret, 0, &refused), kCoreOk);
    EXPECT_EQ(cryptoKeyDestroy(refused), kCoreOk);
    EXPECT_EQ(cryptoKeyDestroy(key), kCoreOk);
}

TEST(CryptoKeyRegistryTest, CountingFollowsTheCounterOffFlag) {
    CryptoHandle key = 0;
    const uint8_t bytes[32] = {};
    // The counter is 64 bits wide.
    ASSERT_EQ(cryptoKeyAdd(&key, kKeyGost28147, bytes, 32, nullptr, 0, 0xFFFFFFFF, 1), kCoreOk);
    ASSERT_EQ(cryptoKeyUpdate(key, nullptr, 0, nullptr, 0, 1, 0, 0), kCoreOk);
    EXPECT_EQ(counterOf(key), 0x100000000ull);

    // With the flag set, a counted update restarts the counter at 0; an
    // update that then passes 0 (as the MAC service does) counts from there.
    ASSERT_EQ(cryptoKeyDisableCounter(key), kCoreOk);
    EXPECT_EQ(counterOffOf(key), 1);
    EXPECT_EQ(counterOf(key), 0x100000000ull);
    ASSERT_EQ(cryptoKeyUpdate(key, nullptr, 0, nullptr, 0, 100, 0, 0), kCoreOk);
    EXPECT_EQ(counterOf(key), 0u);
    EXPECT_EQ(counterOffOf(key), 0);
    ASSERT_EQ(cryptoKeyUpdate(key, nullptr, 0, nullptr, 0, 50, 0, 0), kCoreOk);
    EXPECT_EQ(counterOf(key), 50u);

    // A byte count of 0 only stores the flag.
    ASSERT_EQ(cryptoKeyDisableCounter(key), kCoreOk);
    ASSERT_EQ(cryptoKeyUpdate(key, nullptr, 0, nullptr, 0, 0, 0, 0), kCoreOk);
    EXPECT_EQ(counterOf(key), 50u);
    EXPECT_EQ(counterOffOf(key), 0);

    // New key bytes replace the old ones and the parameter.
    const uint8_t next[16] = {9, 9, 9};
    ASSERT_EQ(cryptoKeyUpdate(key, next, 16, nullptr, 0, 0, 7, 0), kCoreOk);
    uint8_t copy[32];
    uint8_t parameter = 0;
    uint32_t length = 0;
    cryptoKeyGet(key, nullptr, copy, 32, &length, nullptr, 0, nullptr, nullptr, &parameter,
                 nullptr);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(parameter, 7);
    EXPECT_EQ(copy[0], 9);
    EXPECT_EQ(copy[16], 0);
    EXPECT_EQ(cryptoKeyDestroy(key), kCoreOk);
}

// Threads that make and drop handles at once get distinct numbers and leave
// every list consistent.
TEST(CryptoRegistryTest, ConcurrentCallersGetDistinctHandles) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::vector<CryptoHandle>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &taken] {
            int object = 0;
            const uint8_t bytes[32] = {};
            for (int i = 0; i < kRounds; ++i) {
                const CryptoHandle* cell = registryAdd(kCipherList, unowned(&object));
                ASSERT_NE(cell, nullptr);
                const CryptoHandle cipher = *cell;
                CryptoHandle key = 0;
                ASSERT_EQ(cryptoKeyImport(bytes, 32, kKeyMagma, 0, &key), kCoreOk);
                taken[t].push_back(cipher);
                taken[t].push_back(key);
                ASSERT_EQ(cryptoKeyAddRef(key), kCoreOk);
                ASSERT_EQ(cryptoKeyRelease(key), kCoreOk);
                ASSERT_NE(registryTake(kCipherList, cipher), nullptr);
                ASSERT_EQ(cryptoKeyRemove(key), kCoreOk);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<CryptoHandle> all;
    for (const auto& list : taken) {
        all.insert(all.end(), list.begin(), list.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.size(), size_t{2 * kThreads * kRounds});
}

}  // namespace
