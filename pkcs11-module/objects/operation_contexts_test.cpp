/*
 * Runs the operation setup against a session of the module fixture and its card: which key objects
 * are accepted for which use, who owns the core's keys, when a random generator is seeded again,
 * and what a digest start reports. The fixture opens one session per test, and its helpers take a
 * SessionGuard for each call and drop it on return. Key lifetimes are judged from outside, by
 * asking the key registry whether a handle is still there, and seeding is judged by counting the
 * commands in the card's transcript.
 */
#include "pkcs11-module/objects/operation_contexts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/mac_service.h"
#include "pkcs11-module/core/service_handles.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/mechanisms/mechanism_table.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/testing/module_fixture_test_support.h"

namespace kamvo {
namespace operation_contexts_test {

namespace {

using testing::keyRegistered;
using testing::ModuleTest;

// Counts the exact GET CHALLENGE command for 48 bytes; its last byte, 30, is 48 in hexadecimal and
// equals kSeedLength. A request for any other length would not be counted, so changing the seed
// length means changing this string.
size_t challengesSent(const cards::KamvoCard& card) {
    const auto commands = card.transcriptHex();
    return static_cast<size_t>(std::count_if(
        commands.begin(), commands.end(), [](const std::string& c) { return c == "0084000030"; }));
}

// Holds the open session that the helpers work on. SetUp of the base class has to run first, since
// open() relies on the module being ready.
class OperationContexts : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        session_ = open();
    }

    // Adds a session object and makes it a secret key unless the caller names a class, which lets
    // a case test an object of another class. The class constant is static because the attribute
    // only points at it.
    CK_OBJECT_HANDLE addKey(std::vector<CK_ATTRIBUTE> attributes) {
        static const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        if (std::none_of(attributes.begin(), attributes.end(),
                         [](const CK_ATTRIBUTE& a) { return a.type == CKA_CLASS; })) {
            attributes.insert(attributes.begin(),
                              {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&secret), sizeof secret});
        }
        return addSessionObject(session_, attributes.data(), attributes.size());
    }

    // Gives back the status alone. The resolved key is dropped on return, so tests that go on to
    // use a key call resolveSecretKey themselves.
    Status resolve(CK_OBJECT_HANDLE handle, CK_MECHANISM_TYPE mechanism, KeyUse use) {
        SessionGuard guard(session_);
        ResolvedKey key;
        return resolveSecretKey(guard.session(), guard.slot(), handle, mechanism, use, &key);
    }

    // Each call takes the session anew, so the generator and its byte count have to survive in the
    // session between calls for the seeding tests to pass.
    Status random(Generator which, CK_ULONG length, uint8_t* output) {
        SessionGuard guard(session_);
        return generateRandomFromCard(guard.session(), which, guard.slot()->token(), length,
                                      output);
    }

    CK_SESSION_HANDLE session_ = 0;
};

// The entry only points at the value, so keys and constants must stay alive until the object has
// been added.
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
    return {type, const_cast<void*>(value), length};
}

TEST_F(OperationContexts, KeyResolutionChecksObjectUseTypeAndSize) {
    static const CK_BBOOL yes = CK_TRUE;
    static const CK_BBOOL no = CK_FALSE;
    static const CK_KEY_TYPE gost = CKK_GOST28147;
    static const CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    static const CK_OBJECT_CLASS data = CKO_DATA;
    const std::vector<uint8_t> key32(32, 0x11);
    const std::vector<uint8_t> key256(256, 0x22);
    const std::vector<uint8_t> key257(257, 0x22);
    const std::vector<uint8_t> key513(513, 0x33);
    const std::vector<uint8_t> key31(31, 0x44);
    const CK_ULONG bits = 256;
    // Four bytes, of which the case below uses three as an object ID. Together with the bit length
    // this looks like a key held by the core, but an ID alone does not link an object to one.
    const uint32_t threeBytes = 0;
    struct Case {
        const char* name;
        std::vector<CK_ATTRIBUTE> attributes;
        CK_MECHANISM_TYPE mechanism;
        KeyUse use;
        Status expected;
    };
    // Three HMAC rows mark the size limits: 256 bytes is the largest key accepted, 257 is within
    // kMaxKeyValue but above what the registry holds, and 513 exceeds both. The MAC row without
    // the encryption right fails because a MAC is checked against that right. In the last row the
    // key itself would do, but the mechanism is refused before the key is looked at.
    const Case cases[] = {
        {"value key",
         {attribute(CKA_KEY_TYPE, &gost, sizeof gost), attribute(CKA_ENCRYPT, &yes, 1),
          attribute(CKA_VALUE, key32.data(), 32)},
         CKM_KAMVO_GOST28147_CNT,
         KeyUse::Encrypt,
         kStatusOk},
        {"no decrypt right",
         {attribute(CKA_KEY_TYPE, &gost, sizeof gost), attribute(CKA_ENCRYPT, &yes, 1),
          attribute(CKA_DECRYPT, &no, 1), attribute(CKA_VALUE, key32.data(), 32)},
         CKM_KAMVO_GOST28147_CNT,
         KeyUse::Decrypt,
         kCkr<CKR_KEY_TYPE_INCONSISTENT>},
        {"MAC needs encrypt",
         {attribute(CKA_KEY_TYPE, &gost, sizeof gost), attribute(CKA_ENCRYPT, &no, 1),
          attribute(CKA_VALUE, key32.data(), 32)},
         CKM_GOST28147_MAC,
         KeyUse::Mac,
         kCkr<CKR_KEY_TYPE_INCONSISTENT>},
        {"not a secret key",
         {attribute(CKA_CLASS, &data, sizeof data), attribute(CKA_ENCRYPT, &yes, 1)},
         CKM_KAMVO_GOST28147_CNT,
         KeyUse::Encrypt,
         kCkr<CKR_KEY_TYPE_INCONSISTENT>},
        {"513 bytes before any length rule",
         {attribute(CKA_KEY_TYPE, &generic, sizeof generic), attribute(CKA_ENCRYPT, &yes, 1),
          attribute(CKA_VALUE, key513.data(), 513)},
         CKM_SHA256_HMAC,
         KeyUse::Mac,
         kCkr<CKR_KEY_SIZE_RANGE>},
        {"HMAC key of 256 bytes",
         {attribute(CKA_KEY_TYPE, &generic, sizeof generic), attribute(CKA_ENCRYPT, &yes, 1),
          attribute(CKA_VALUE, key256.data(), 256)},
         CKM_SHA256_HMAC,
         KeyUse::Mac,
         kStatusOk},
        {"HMAC key above what the core holds",
         {attribute(CKA_KEY_TYPE, &generic, sizeof generic), attribute(CKA_ENCRYPT, &yes, 1),
          attribute(CKA_VALUE, key257.data(), 257)},
         CKM_SHA256_HMAC,
         KeyUse::Mac,
         kCkr<CKR_KEY_SIZE_RANGE>},
        {"wrong length for the cipher",
         {attribute(CKA_KEY_TYPE, &gost, sizeof gost), attribute(CKA_ENCRYPT, &yes, 1),
          attribute(CKA_VALUE, key31.data(), 31)},
         CKM_KAMVO_GOST28147_CNT,
         KeyUse::Encrypt,
         kCkr<CKR_KEY_SIZE_RANGE>},
        {"neither value nor core handle",
         {attribute(CKA_KEY_TYPE, &gost, sizeof gost), attribute(CKA_ENCRYPT, &yes, 1)},
         CKM_KAMVO_GOST28147_CNT,
         KeyUse::Encrypt,
         kCkr<CKR_KEY_TYPE_INCONSISTENT>},
        {"a CKA_OBJECT_ID names no core key",
         {attribute(CKA_KEY_TYPE, &gost, sizeof gost), attribute(CKA_ENCRYPT, &yes, 1),
          attribute(CKA_OBJECT_ID, &threeBytes, 3), attribute(CKA_VALUE_BITS, &bits, sizeof bits)},
         CKM_KAMVO_GOST28147_CNT,
         KeyUse::Encrypt,
         kCkr<CKR_KEY_TYPE_INCONSISTENT>},
        {"key type of another family",
         {attribute(CKA_KEY_TYPE, &generic, sizeof generic), attribute(CKA_ENCRYPT, &yes, 1),
          attribute(CKA_VALUE, key32.data(), 32)},
         CKM_KAMVO_GOST28147_CNT,
         KeyUse::Encrypt,
         kCkr<CKR_KEY_TYPE_INCONSISTENT>},
        {"a digest is no cipher",
         {attribute(CKA_KEY_TYPE, &gost, sizeof gost), attribute(CKA_ENCRYPT, &yes, 1),
          attribute(CKA_VALUE, key32.data(), 32)},
         CKM_PKCS5_PBKD2,
         KeyUse::Encrypt,
         kCkr<CKR_MECHANISM_INVALID>},
    };
    // Each case adds an object of its own and resolves it by its handle, so keys left over from
    // earlier cases do not influence the result.
    for (const Case& c : cases) {
        const CK_OBJECT_HANDLE handle = addKey(c.attributes);
        EXPECT_EQ(resolve(handle, c.mechanism, c.use), c.expected) << c.name;
    }
}

TEST_F(OperationContexts, CoreHeldKeyOutlivesItsMacOperations) {
    const std::vector<uint8_t> value(32, 0x5A);
    // The test puts the key into the registry itself, so it is also the one to remove it at the
    // end.
    const CryptoHandle coreKey =
        keyRegistry().add({kKeyKuznyechik, std::span(value.data(), 32)}).value();
    ASSERT_NE(coreKey, 0u);
    static const CK_BBOOL yes = CK_TRUE;
    static const CK_KEY_TYPE kuznyechik = CKK_KUZNYECHIK;
    const CK_ULONG bits = 256;
    const CK_OBJECT_HANDLE handle = addKey(
        {attribute(CKA_KEY_TYPE, &kuznyechik, sizeof kuznyechik), attribute(CKA_ENCRYPT, &yes, 1),
         attribute(CKA_OBJECT_ID, &coreKey, 4), attribute(CKA_VALUE_BITS, &bits, sizeof bits)});
    // The object stands for a key the module made: it holds the core key.
    const auto holdCoreKey = [&](CryptoHandle held) {
        SessionGuard guard(session_);
        Object* object = guard.session()->findObject(guard.slot(), handle);
        // A failed ASSERT returns only from this lambda, not from the test, which also requires
        // the lambda to return void.
        ASSERT_NE(object, nullptr);
        object->holdCoreKey(held);
    };
    // This call is what ties the object to the core key. The CKA_OBJECT_ID set above would not be
    // enough, as the resolution test shows.
    holdCoreKey(coreKey);
    // The second round proves that ending the first operation left the key usable, not merely
    // registered.
    for (int round = 0; round < 2; ++round) {
        SessionGuard guard(session_);
        ResolvedKey key;
        ASSERT_EQ(resolveSecretKey(guard.session(), guard.slot(), handle, CKM_KUZNYECHIK_MAC,
                                   KeyUse::Mac, &key),
                  kStatusOk);
        auto operation = macOperationNew();
        ASSERT_EQ(macOperationKeyFromResolved(operation.get(), CKM_KUZNYECHIK_MAC, key), kStatusOk);
        // The key came as a handle and not as a value, so the operation only borrows it.
        EXPECT_FALSE(operation->owned);
        EXPECT_EQ(operation->macLength, 8u);
        ASSERT_EQ(macOperationStart(operation.get()), kStatusOk);
        guard.session()->operations().start(Direction::Sign, std::move(operation));
        // Ending the operation is the moment at which an owned key would be removed; the check
        // that follows expects this one to be still there.
        guard.session()->operations().end(Direction::Sign);
        EXPECT_TRUE(keyRegistered(coreKey)) << round;
    }
    // The object gives up the handle before the key is removed, so it does not go on naming a key
    // that no longer exists.
    holdCoreKey(0);
    EXPECT_EQ(keyRegistry().remove(coreKey), kStatusOk);
}

// The operation's own keys can only go once its cipher and MAC have
// released them; the leak checker of the sanitizer build sees the rest.
TEST_F(OperationContexts, ClosingTheSessionReleasesEveryCoreObject) {
    CryptoHandle cipherKey = 0;
    CryptoHandle macKey = 0;
    {
        // The guard lives in this block so that the session is no longer held when C_CloseSession
        // is called below.
        SessionGuard guard(session_);
        const std::vector<uint8_t> value(32, 0x42);
        auto encrypt = cipherOperationNew(true);
        // The braces hold the mechanism, no parameter OID, a derived MAC key and the data limit
        // left on. Since the key comes as a value, both the cipher key and the MAC key belong to
        // the record.
        ASSERT_EQ(operationKeyFromValue(&encrypt->key,
                                        {CKM_KAMVO_KUZNYECHIK_CTR_MAC, nullptr, 0, true, false},
                                        value.data(), 32),
                  kStatusOk);
        const std::vector<uint8_t> iv(8, 0x01);
        ASSERT_EQ(cipherOperationStart(encrypt.get(), iv.data(), iv.size()), kStatusOk);
        // The 4-byte MAC is reserved for algorithm 2, so this mechanism gets 8.
        EXPECT_EQ(encrypt->macLength, 8u);
        // Both handles are copied out before the record moves into the session, as the pointer is
        // empty afterwards.
        cipherKey = encrypt->key.keyHandle;
        macKey = encrypt->key.macKeyHandle;
        guard.session()->operations().start(Direction::Encrypt, std::move(encrypt));

        // This record never gets a key and is never started, so closing the session also has to
        // cope with an operation that was only created.
        auto verifyMac = macOperationNew();
        guard.session()->operations().start(Direction::Verify, std::move(verifyMac));
        auto sign = std::make_unique<SignOperation>();
        sign->digest = digestOperationNew();
        ASSERT_EQ(digestOperationInit(sign->digest.get(), CKM_GOSTR3411_12_256, nullptr, 0),
                  kStatusOk);
        guard.session()->operations().start(Direction::Sign, std::move(sign));
    }
    // Without this check the expectations after closing would also hold for keys that had never
    // been registered.
    for (const CryptoHandle key : {cipherKey, macKey}) {
        EXPECT_TRUE(keyRegistered(key));
    }
    // Closing goes through the public call, so the whole path from the session down to the
    // destructors of its records is exercised.
    ASSERT_EQ(C_CloseSession(session_), CKR_OK);
    EXPECT_FALSE(keyRegistered(cipherKey));
    EXPECT_FALSE(keyRegistered(macKey));
}

TEST_F(OperationContexts, ModuleRandomSeedsOnceFromFortyEightCardBytes) {
    // Setting up the module and the session may have sent commands of its own, so counting starts
    // from an empty transcript.
    card_.clearTranscript();
    uint8_t first[16] = {};
    uint8_t second[16] = {};
    ASSERT_EQ(random(Generator::Iv, sizeof first, first), kStatusOk);
    EXPECT_EQ(challengesSent(card_), 1u);
    // The second draw is well within the budget and has to come from the same generator without
    // asking the card again.
    ASSERT_EQ(random(Generator::Iv, sizeof second, second), kStatusOk);
    EXPECT_EQ(challengesSent(card_), 1u);
    // Two draws from one seed must still differ; equal output would mean that the generator
    // restarted.
    EXPECT_NE(std::vector<uint8_t>(first, first + 16), std::vector<uint8_t>(second, second + 16));
    // The key generator is a generator of its own.
    ASSERT_EQ(random(Generator::Key, sizeof first, first), kStatusOk);
    EXPECT_EQ(challengesSent(card_), 2u);
    // Past the reseed mark the next draw seeds again.
    std::vector<uint8_t> large(kReseedAfter - 32);
    // Two draws of 16 bytes have used 32, so this request brings the count to exactly
    // kReseedAfter. The limit is inclusive, and no new challenge is expected.
    ASSERT_EQ(random(Generator::Iv, large.size(), large.data()), kStatusOk);
    EXPECT_EQ(challengesSent(card_), 2u);
    // Any further byte exceeds the budget, so these 64 bytes come from a newly seeded generator.
    // The draws for keys do not count here, since that generator has its own budget.
    ASSERT_EQ(random(Generator::Iv, 64, large.data()), kStatusOk);
    EXPECT_EQ(challengesSent(card_), 3u);
}

TEST_F(OperationContexts, ModuleRandomRefusesShortSeedsAndOversizedRequests) {
    uint8_t out[16] = {};
    // A card that answers GET CHALLENGE with fewer bytes than asked.
    card_.answer("0084000030", "0102039000");
    // Three bytes with a success status word are still a failure. The error from the challenge
    // reaches the caller unchanged, and no generator is seeded from the short answer.
    EXPECT_EQ(random(Generator::Iv, sizeof out, out), kCkr<CKR_DEVICE_ERROR>);
    card_.answer("0084000030", "9000");
    EXPECT_EQ(random(Generator::Iv, sizeof out, out), kCkr<CKR_DEVICE_ERROR>);
    // 96 hex digits make 48 bytes, followed by the success status word. The earlier failures leave
    // nothing behind that would stop a full answer from being accepted.
    card_.answer("0084000030", std::string(96, '7') + "9000");
    EXPECT_EQ(random(Generator::Iv, sizeof out, out), kStatusOk);
    std::vector<uint8_t> tooLarge(kReseedAfter + 1);
    // One byte above the budget is refused even though a new seed would be available, because a
    // single draw may not exceed the limit. Only the refusal matters here, not its exact status.
    EXPECT_NE(random(Generator::Iv, tooLarge.size(), tooLarge.data()), kStatusOk);
    EXPECT_NE(random(Generator::Iv, 16, nullptr), kStatusOk);
}

TEST_F(OperationContexts, DigestOperationSizesAndStartValue) {
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        uint32_t length;
        Status expected;
    };
    // The last two rows are refused, yet they expect a length of 512. digestOperationInit stores
    // the length before it checks the mechanism, so callers have to go by the status and not by
    // digestLength.
    const Case cases[] = {{CKM_MD2, 16, kStatusOk},
                          {CKM_MD5, 16, kStatusOk},
                          {CKM_SHA_1, 20, kStatusOk},
                          {CKM_SHA224, 28, kStatusOk},
                          {CKM_SHA256, 32, kStatusOk},
                          {CKM_SHA384, 48, kStatusOk},
                          {CKM_SHA512, 64, kStatusOk},
                          {CKM_GOSTR3411, 32, kStatusOk},
                          {CKM_GOSTR3411_12_256, 32, kStatusOk},
                          {CKM_GOSTR3411_12_512, 64, kStatusOk},
                          {CKM_PKCS5_PBKD2, 512, kCkr<CKR_MECHANISM_INVALID>},
                          {kMechanismTerminator, 512, kCkr<CKR_MECHANISM_INVALID>}};
    for (const Case& c : cases) {
        auto operation = digestOperationNew();
        // No parameter is given, so every digest that is accepted starts from a start value of 32
        // zero bytes.
        EXPECT_EQ(digestOperationInit(operation.get(), c.mechanism, nullptr, 0), c.expected)
            << c.mechanism;
        EXPECT_EQ(operation->digestLength, c.length) << c.mechanism;
    }
}

}  // namespace

}  // namespace operation_contexts_test
}  // namespace kamvo
