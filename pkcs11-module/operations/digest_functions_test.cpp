#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/hex.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/testing/module_fixture_test_support.h"
#include "pki/crypto/gost_engine_peer.h"

namespace kamvo {
namespace digest_functions_test {

namespace {

using testing::ModuleTest;

Bytes viaOpenssl(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
    out.resize(size);
    return out;
}

class Digests : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        session_ = open();
    }
    CK_RV init(CK_MECHANISM_TYPE type, void* parameter = nullptr, CK_ULONG length = 0) {
        CK_MECHANISM mechanism{type, parameter, length};
        return C_DigestInit(session_, &mechanism);
    }
    Bytes digestOf(CK_MECHANISM_TYPE type, Bytes data) {
        EXPECT_EQ(init(type), CKR_OK);
        Bytes out(64);
        CK_ULONG length = out.size();
        EXPECT_EQ(C_Digest(session_, data.data(), data.size(), out.data(), &length), CKR_OK);
        out.resize(length);
        return out;
    }
    CK_OBJECT_HANDLE addSecretKey(const CK_ATTRIBUTE* templ, CK_ULONG count) {
        return addSessionObject(session_, templ, count);
    }
    CK_SESSION_HANDLE session_ = 0;
};

TEST_F(Digests, EveryDigestEqualsOpensslSingleAndMultiPart) {
    Bytes message(1000);
    for (size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    const auto engineDigest = [&](int nid) { return gostpeer::digest(nid, message); };
    // Both give GOST R 34.11-94 least significant byte first.
    const Bytes gost94 = engineDigest(NID_id_GostR3411_94);
    struct Case {
        CK_MECHANISM_TYPE type;
        Bytes expected;
    };
    const Case cases[] = {
        {CKM_GOSTR3411, gost94},
        {CKM_GOSTR3411_12_256, engineDigest(NID_id_GostR3411_2012_256)},
        {CKM_GOSTR3411_12_512, engineDigest(NID_id_GostR3411_2012_512)},
        {CKM_MD5, viaOpenssl(EVP_md5(), message)},
        {CKM_SHA_1, viaOpenssl(EVP_sha1(), message)},
        {CKM_SHA224, viaOpenssl(EVP_sha224(), message)},
        {CKM_SHA256, viaOpenssl(EVP_sha256(), message)},
        {CKM_SHA384, viaOpenssl(EVP_sha384(), message)},
        {CKM_SHA512, viaOpenssl(EVP_sha512(), message)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(digestOf(c.type, message), c.expected) << std::hex << c.type;
        ASSERT_EQ(init(c.type), CKR_OK);
        ASSERT_EQ(C_DigestUpdate(session_, message.data(), 1), CKR_OK);
        ASSERT_EQ(C_DigestUpdate(session_, message.data() + 1, message.size() - 1), CKR_OK);
        Bytes out(64);
        CK_ULONG length = out.size();
        ASSERT_EQ(C_DigestFinal(session_, out.data(), &length), CKR_OK);
        out.resize(length);
        EXPECT_EQ(out, c.expected) << std::hex << c.type;
    }
    // MD2 (RFC 1319) is no longer in OpenSSL's default provider.
    const Bytes abc = {'a', 'b', 'c'};
    EXPECT_EQ(digestOf(CKM_MD2, abc), utils::fromHex("da853b0d3f88d99b30283a69e6ded6bb"));
}

TEST_F(Digests, LengthQueriesShortBuffersAndActiveOperations) {
    ASSERT_EQ(init(CKM_GOSTR3411_12_512), CKR_OK);
    EXPECT_EQ(init(CKM_SHA256), CKR_OPERATION_ACTIVE);
    Bytes data = {'a', 'b', 'c'};
    CK_ULONG length = 0;
    EXPECT_EQ(C_Digest(session_, data.data(), data.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 64u);
    Bytes out(63);
    length = out.size();
    EXPECT_EQ(C_Digest(session_, data.data(), data.size(), out.data(), &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(C_Digest(session_, data.data(), data.size(), out.data(), nullptr), CKR_ARGUMENTS_BAD);
    out.resize(64);
    length = out.size();
    // Still the first operation: a Streebog-512 digest.
    EXPECT_EQ(C_Digest(session_, data.data(), data.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(out, gostpeer::digest(NID_id_GostR3411_2012_512, data));
    EXPECT_EQ(C_Digest(session_, data.data(), data.size(), out.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_DigestUpdate(session_, data.data(), 1), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(init(CKM_SHA256), CKR_OK);
    EXPECT_EQ(C_Digest(session_, nullptr, 0, out.data(), &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_DigestFinal(session_, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(init(CKM_SHA256_HMAC), CKR_MECHANISM_INVALID);
    EXPECT_EQ(init(CKM_AES_CBC), CKR_MECHANISM_INVALID);
    CK_MECHANISM none{CKM_SHA256, nullptr, 0};
    EXPECT_EQ(C_DigestInit(CK_INVALID_HANDLE, &none), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Digests, Gost94StartValueIsThirtyTwoBytes) {
    const Bytes data = {'a', 'b', 'c'};
    const Bytes plain = digestOf(CKM_GOSTR3411, data);
    Bytes zero(32, 0);
    ASSERT_EQ(init(CKM_GOSTR3411, zero.data(), 32), CKR_OK);
    Bytes out(32);
    CK_ULONG length = out.size();
    Bytes copy = data;
    ASSERT_EQ(C_Digest(session_, copy.data(), copy.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(out, plain);
    EXPECT_EQ(init(CKM_GOSTR3411, zero.data(), 31), CKR_MECHANISM_PARAM_INVALID);
    Bytes other(32, 0x5A);
    ASSERT_EQ(init(CKM_GOSTR3411, other.data(), 32), CKR_OK);
    ASSERT_EQ(C_Digest(session_, copy.data(), copy.size(), out.data(), &length), CKR_OK);
    EXPECT_NE(out, plain);
}

// The standard parameter of CKM_GOSTR3411, the DER OID of the hash's
// parameter set, beside the module's 32-byte start value.
TEST_F(Digests, Gost94TakesItsParameterSetOid) {
    const std::string text = "This is message, length=32 bytes";
    const Bytes message(text.begin(), text.end());
    Bytes testSet = utils::fromHex("06072A850302021E00");
    Bytes cryptoProSet = utils::fromHex("06072A850302021E01");
    const auto digestWith = [&](Bytes& parameter) {
        EXPECT_EQ(init(CKM_GOSTR3411, parameter.data(), parameter.size()), CKR_OK);
        Bytes out(32);
        CK_ULONG length = out.size();
        Bytes copy = message;
        EXPECT_EQ(C_Digest(session_, copy.data(), copy.size(), out.data(), &length), CKR_OK);
        return out;
    };
    // RFC 5831's example under the test parameter set.
    EXPECT_EQ(digestWith(testSet),
              utils::fromHex("b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"));
    EXPECT_EQ(digestWith(cryptoProSet), digestOf(CKM_GOSTR3411, message));
    Bytes otherOid = utils::fromHex("06072A850302021F01");
    EXPECT_EQ(init(CKM_GOSTR3411, otherOid.data(), otherOid.size()), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(init(CKM_SHA256, testSet.data(), testSet.size()), CKR_MECHANISM_PARAM_INVALID);
}

TEST_F(Digests, DigestKeyTakesOnlyValuesThatMayLeave) {
    const Bytes value(32, 0x31);
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    const auto makeKey = [&](CK_BBOOL sensitive, CK_BBOOL extractable) {
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &secret, sizeof secret},
                                {CKA_KEY_TYPE, &generic, sizeof generic},
                                {CKA_SENSITIVE, &sensitive, 1},
                                {CKA_EXTRACTABLE, &extractable, 1},
                                {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
        return addSecretKey(templ, 5);
    };
    const CK_OBJECT_HANDLE open = makeKey(no, yes);
    ASSERT_EQ(init(CKM_SHA256), CKR_OK);
    ASSERT_EQ(C_DigestKey(session_, open), CKR_OK);
    Bytes out(32);
    CK_ULONG length = out.size();
    ASSERT_EQ(C_DigestFinal(session_, out.data(), &length), CKR_OK);
    EXPECT_EQ(out, viaOpenssl(EVP_sha256(), value));
    for (const CK_OBJECT_HANDLE closed : {makeKey(yes, yes), makeKey(no, no)}) {
        ASSERT_EQ(init(CKM_SHA256), CKR_OK);
        EXPECT_EQ(C_DigestKey(session_, closed), CKR_KEY_INDIGESTIBLE);
        EXPECT_EQ(C_DigestFinal(session_, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    }
    // A key held only by the crypto core has no value to digest.
    const uint32_t coreHandle = 5;
    CK_ULONG bits = 256;
    CK_ATTRIBUTE held[] = {{CKA_CLASS, &secret, sizeof secret},
                           {CKA_KEY_TYPE, &generic, sizeof generic},
                           {CKA_OBJECT_ID, const_cast<uint32_t*>(&coreHandle), 4},
                           {CKA_VALUE_BITS, &bits, sizeof bits}};
    const CK_OBJECT_HANDLE heldKey = addSecretKey(held, 4);
    ASSERT_EQ(init(CKM_SHA256), CKR_OK);
    EXPECT_EQ(C_DigestKey(session_, heldKey), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(C_DigestFinal(session_, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
}

// Zero pages mapped read-only and never written: however long the mapping,
// no memory is taken for it.
class ZeroPages {
public:
    explicit ZeroPages(size_t size)
        : size_(size),
          bytes_(
              mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {
        // Read faults of a huge-page mapping share the kernel's huge zero
        // page: a few thousand faults instead of a million, which cost most
        // of the test's time on a virtual machine. Where the kernel declines,
        // the pages fault one by one as before.
        if (mapped()) {
            madvise(bytes_, size_, MADV_HUGEPAGE);
        }
    }
    ZeroPages(const ZeroPages&) = delete;
    ZeroPages& operator=(const ZeroPages&) = delete;
    ~ZeroPages() {
        if (mapped()) {
            munmap(bytes_, size_);
        }
    }
    bool mapped() const { return bytes_ != MAP_FAILED; }
    CK_BYTE_PTR data() const { return static_cast<CK_BYTE_PTR>(bytes_); }
    CK_ULONG size() const { return size_; }

private:
    size_t size_;
    void* bytes_;
};

// SHA-256 of 4 GiB and 16 zero bytes (4294967312), computed once outside the
// test, where two tools agree on it:
//   head -c 4294967312 /dev/zero | sha256sum
//   head -c 4294967312 /dev/zero | openssl dgst -sha256
// Computing it again here would take as long as the digest under test.
constexpr char kSha256OfFourGibibytesAnd16Zeros[] =
    "c9ba558deac72399fff967fdfc68515435742944d335a1cd9d2530bf1dde723f";

// 4 GiB and 16 bytes in one call, a length a 32-bit count cuts to 16: each
// road of the GOST 28147-89 MAC stops at its key's data limit rather than
// MACing the first 16 bytes, and SHA-256 digests them all. The digest of
// 4 GiB takes seconds even in a plain build, and far longer under a
// sanitizer, which takes the refusals alone.
TEST_F(Digests, MoreThanFourGibibytesInOneCallAreNeverCut) {
    const ZeroPages zeros((size_t{1} << 32) + 16);
    ASSERT_TRUE(zeros.mapped());
    const Bytes keyValue(32, 0x4B);
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE gost = CKK_GOST28147;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &secret, sizeof secret},
                            {CKA_KEY_TYPE, &gost, sizeof gost},
                            {CKA_ENCRYPT, &yes, 1},
                            {CKA_VALUE, const_cast<uint8_t*>(keyValue.data()), 32}};
    CK_MECHANISM mac{CKM_GOST28147_MAC, nullptr, 0};
    CK_BYTE signature[4] = {};
    CK_ULONG signatureLength = sizeof signature;
    const struct {
        const char* name;
        CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
        std::function<CK_RV()> call;
    } roads[] = {
        {"C_Sign", C_SignInit,
         [&] { return C_Sign(session_, zeros.data(), zeros.size(), signature, &signatureLength); }},
        {"C_SignUpdate", C_SignInit,
         [&] { return C_SignUpdate(session_, zeros.data(), zeros.size()); }},
        {"C_Verify", C_VerifyInit,
         [&] {
             return C_Verify(session_, zeros.data(), zeros.size(), signature, sizeof signature);
         }},
        {"C_VerifyUpdate", C_VerifyInit,
         [&] { return C_VerifyUpdate(session_, zeros.data(), zeros.size()); }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        // Each road with a key of its own: a spent key refuses before it
        // reads anything.
        ASSERT_EQ(road.init(session_, &mac, addSecretKey(templ, 4)), CKR_OK);
        EXPECT_EQ(road.call(), 0x1B5u);  // CKR_EXCEEDED_MAX_ITERATIONS of v2.40
    }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "skip condition sanitizer-build: the digest of 4 GiB is left to the plain build";
#endif
    ASSERT_EQ(init(CKM_SHA256), CKR_OK);
    Bytes digest(32);
    CK_ULONG length = digest.size();
    ASSERT_EQ(C_Digest(session_, zeros.data(), zeros.size(), digest.data(), &length), CKR_OK);
    EXPECT_EQ(digest, utils::fromHex(kSha256OfFourGibibytesAnd16Zeros));
}

}  // namespace

}  // namespace digest_functions_test
}  // namespace kamvo
