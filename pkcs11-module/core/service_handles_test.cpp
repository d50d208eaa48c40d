#include "pkcs11-module/core/service_handles.h"

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/mac_service.h"

namespace service_handles_test {

namespace {

using namespace kamvo;

// Keys and service objects draw from one counter: the key numbers that
// applications read in CKA_OBJECT_ID depend on every object made before.
TEST(ServiceObjects, KeysAndObjectsShareOneCounter) {
    const Bytes keyBytes(32, 0x5A);
    const std::unique_ptr<Digest> digest = makeDigest();
    const CryptoHandle key = keyRegistry().add({kKeyKuznyechik, keyBytes}).value();
    const std::unique_ptr<Cipher> cipher = makeCipher();
    const std::unique_ptr<Mac> mac = makeMac();
    EXPECT_EQ(key, digest->number() + 1);
    EXPECT_EQ(cipher->number(), key + 1);
    EXPECT_EQ(mac->number(), key + 2);
    EXPECT_EQ(keyRegistry().remove(key), kStatusOk);
}

// A cipher and a MAC hold references on their key, which cannot be removed
// until both are gone.
TEST(ServiceObjects, BoundObjectsReleaseTheirKeyWhenTheyGo) {
    const Bytes keyBytes(32, 0x5A);
    const CryptoHandle key = keyRegistry().add({kKeyKuznyechik, keyBytes}).value();
    const uint8_t iv[16] = {};
    std::unique_ptr<Cipher> cipher = makeCipher();
    ASSERT_EQ(cipher->init({kCipherKuznyechik, 0, kModeCbc, key, iv, 0, {}}), kStatusOk);
    std::unique_ptr<Mac> mac = makeMac();
    ASSERT_EQ(mac->init(kMacHmacGost3411_2012, 38, key), kStatusOk);
    EXPECT_EQ(keyRegistry().remove(key), kCoreKeyInUse);
    cipher.reset();
    EXPECT_EQ(keyRegistry().remove(key), kCoreKeyInUse);
    mac.reset();
    EXPECT_EQ(keyRegistry().remove(key), kStatusOk);
}

}  // namespace

}  // namespace service_handles_test
