#include "pkcs11-module/core/service_handles.h"

#include <gtest/gtest.h>
#include <span>

#include "common/bytes.h"
#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/mac_service.h"

namespace {

using namespace kamvo;

// C_Finalize releases the tables with handles still bound and halfway
// through a message; the leak checker of the sanitizer build sees whether
// their contexts went with them.
TEST(ServiceHandlesTest, ReleaseAllFreesTheContextsOfBoundHandles) {
    const Bytes keyBytes(32, 0x5A);
    const CryptoHandle key = keyRegistry().add({kKeyKuznyechik, keyBytes}).value();
    const uint8_t iv[16] = {};
    const uint8_t data[32] = {};

    CryptoHandle* digest = digestCreate();
    ASSERT_EQ(digestInit(digest, kHashGost3411_2012, kGost3411_2012_256, nullptr, 0), kCoreOk);
    ASSERT_EQ(digestUpdate(digest, std::span<const uint8_t>(data, sizeof data)), kCoreOk);
    CryptoHandle* cipher = cipherCreate();
    ASSERT_EQ(cipherInit(cipher, {kCipherKuznyechik, 0, kModeCbc, key, iv, 0, {}}), kCoreOk);
    size_t written = sizeof data;
    uint8_t out[32];
    ASSERT_EQ(cipherEncrypt(cipher, std::span<const uint8_t>(data, sizeof data), out, &written),
              kCoreOk);
    CryptoHandle* mac = macCreate();
    ASSERT_EQ(macInit(mac, kMacHmacGost3411_2012, 38, key), kCoreOk);
    ASSERT_EQ(macUpdate(mac, std::span<const uint8_t>(data, sizeof data), nullptr), kCoreOk);
    CryptoHandle numbers[] = {*digest, *cipher, *mac};

    registryReleaseAll();
    keyRegistry().releaseAll();

    EXPECT_EQ(digestUpdate(&numbers[0], std::span<const uint8_t>(data, 1)), kCoreBadHandle);
    EXPECT_EQ(cipherEncrypt(&numbers[1], std::span<const uint8_t>(data, 16), out, nullptr),
              kCoreBadHandle);
    EXPECT_EQ(macUpdate(&numbers[2], std::span<const uint8_t>(data, 1), nullptr), kCoreBadHandle);
}

}  // namespace
