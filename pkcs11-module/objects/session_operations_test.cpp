#include "pkcs11-module/objects/session_operations.h"

#include <gtest/gtest.h>

#include <memory>

#include "pkcs11-module/core/service_handles.h"
#include "pkcs11-module/objects/operation_contexts.h"

namespace kamvo {
namespace {

bool registered(uint32_t list, CryptoHandle handle) {
    RegistryEntry* entry = nullptr;
    return registryFind(list, handle, &entry) == kCoreOk;
}

// An operation's core context lives exactly as long as the operation holds
// its direction: a new start, an end or the session's end frees it, and
// nothing else does.
TEST(SessionOperations, EachDirectionOwnsOneOperationAndItsCoreContexts) {
    SessionOperations operations;
    auto first = digestOperationNew();
    const CryptoHandle firstDigest = *first->digest;
    operations.start(Direction::Digest, std::move(first));
    auto mac = macOperationNew();
    const CryptoHandle macContext = *mac->mac;
    operations.start(Direction::Sign, std::move(mac));

    EXPECT_TRUE(operations.active(Direction::Sign));
    EXPECT_NE(operations.find<MacOperation>(Direction::Sign), nullptr);
    EXPECT_EQ(operations.find<SignOperation>(Direction::Sign), nullptr);
    EXPECT_EQ(operations.find<MacOperation>(Direction::Verify), nullptr);
    EXPECT_FALSE(operations.active(Direction::Verify));

    auto second = digestOperationNew();
    const CryptoHandle secondDigest = *second->digest;
    operations.start(Direction::Digest, std::move(second));
    EXPECT_FALSE(registered(kDigestList, firstDigest));
    EXPECT_TRUE(registered(kDigestList, secondDigest));
    EXPECT_TRUE(registered(kMacList, macContext));

    operations.start(Direction::Sign, std::make_unique<SignOperation>());
    EXPECT_FALSE(registered(kMacList, macContext));
    EXPECT_NE(operations.find<SignOperation>(Direction::Sign), nullptr);

    operations.end(Direction::Sign);
    EXPECT_FALSE(operations.active(Direction::Sign));
    operations.endAll();
    EXPECT_FALSE(operations.active(Direction::Digest));
    EXPECT_FALSE(registered(kDigestList, secondDigest));
}

}  // namespace
}  // namespace kamvo
