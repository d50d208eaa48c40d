#include "pkcs11-module/objects/session_operations.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/objects/operation_contexts.h"

namespace kamvo {
namespace {

// An operation's core objects live exactly as long as the operation holds
// its direction: a new start, an end or the session's end frees them, and
// nothing else does. A bound MAC shows it through the reference it holds
// on its key.
TEST(SessionOperations, EachDirectionOwnsOneOperationAndItsCoreObjects) {
    const std::vector<uint8_t> keyBytes(32, 0x3C);
    const CryptoHandle key = keyRegistry().add({kKeyKuznyechik, keyBytes}).value();
    SessionOperations operations;
    auto first = digestOperationNew();
    operations.start(Direction::Digest, std::move(first));
    auto mac = macOperationNew();
    ASSERT_EQ(mac->mac->init(kMacKuznyechik, 0, key), kStatusOk);
    operations.start(Direction::Sign, std::move(mac));
    EXPECT_EQ(keyRegistry().remove(key), kCoreKeyInUse);

    EXPECT_TRUE(operations.active(Direction::Sign));
    EXPECT_NE(operations.find<MacOperation>(Direction::Sign), nullptr);
    EXPECT_EQ(operations.find<SignOperation>(Direction::Sign), nullptr);
    EXPECT_EQ(operations.find<MacOperation>(Direction::Verify), nullptr);
    EXPECT_FALSE(operations.active(Direction::Verify));

    auto second = digestOperationNew();
    const DigestOperation* secondDigest = second.get();
    operations.start(Direction::Digest, std::move(second));
    EXPECT_EQ(operations.find<DigestOperation>(Direction::Digest), secondDigest);
    EXPECT_EQ(keyRegistry().remove(key), kCoreKeyInUse);

    operations.start(Direction::Sign, std::make_unique<SignOperation>());
    EXPECT_NE(operations.find<SignOperation>(Direction::Sign), nullptr);
    EXPECT_EQ(keyRegistry().remove(key), kStatusOk);

    operations.end(Direction::Sign);
    EXPECT_FALSE(operations.active(Direction::Sign));
    operations.endAll();
    EXPECT_FALSE(operations.active(Direction::Digest));
}

}  // namespace
}  // namespace kamvo
