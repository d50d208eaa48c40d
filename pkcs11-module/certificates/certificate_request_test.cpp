/*
 * Makes PKCS#10 certificate requests with GOST key pairs generated in the PKCS#11 module, and
 * checks both what comes out and what is refused. A fixture logs the user in, generates keys and
 * wraps the two-call use of KamvoPKCS11_CreateCSR, first for the length and then for the data. The
 * tests search the DER for expected byte runs and let OpenSSL check the signature. Names and
 * values travel as flat string lists, so the counts passed are of strings, not of pairs. The
 * define has to stand above the OpenSSL headers, which read it when included.
 */
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/hex.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/testing/gost_peer_test_support.h"
#include "pkcs11-module/testing/module_fixture_test_support.h"

namespace kamvo {
namespace certificate_request_test {

namespace {

using testing::ModuleTest;

// Looks for the bytes at any offset without parsing the DER, so a needle should carry its tag and
// length to tell one field from another.
bool contains(const Bytes& haystack, const char* hex) {
    const Bytes needle = utils::fromHex(hex);
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// Checks the request's signature with its own key through the engine.
bool opensslVerifies(const Bytes& der) {
    gostpeer::engine();
    // d2i_X509_REQ moves the pointer it is given past what it has read, hence the separate
    // variable.
    const uint8_t* p = der.data();
    X509_REQ* request = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    if (request == nullptr) {
        return false;
    }
    // The key is borrowed from the request: it is not freed here and must not be used after
    // X509_REQ_free.
    EVP_PKEY* key = X509_REQ_get0_pubkey(request);
    // X509_REQ_verify can also return a negative value on error, so the result is compared with 1
    // and not taken as a truth value.
    const bool ok = key != nullptr && X509_REQ_verify(request, key) == 1;
    X509_REQ_free(request);
    return ok;
}

class CertificateRequest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        session_ = open();
        ASSERT_EQ(C_Login(session_, CKU_USER, testing::pinBytes(testing::kUserPin),
                          testing::pinLength(testing::kUserPin)),
                  CKR_OK);
    }

    // Returns the private key's handle; the public one is dropped, as requests are made from the
    // private key alone. With sign false the key may derive but not sign, which the refusal test
    // needs. EXPECT is used because ASSERT cannot leave a function that returns a value.
    CK_OBJECT_HANDLE generate(CK_MECHANISM_TYPE type, bool sign = true) {
        CK_BBOOL flag = sign ? CK_TRUE : CK_FALSE;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE publicTemplate[] = {{CKA_VERIFY, &yes, 1}};
        CK_ATTRIBUTE privateTemplate[] = {{CKA_SIGN, &flag, 1}, {CKA_DERIVE, &yes, 1}};
        CK_MECHANISM mechanism{type, nullptr, 0};
        CK_OBJECT_HANDLE publicKey = 0;
        CK_OBJECT_HANDLE privateKey = 0;
        EXPECT_EQ(C_GenerateKeyPair(session_, &mechanism, publicTemplate, 1, privateTemplate, 2,
                                    &publicKey, &privateKey),
                  CKR_OK);
        return privateKey;
    }

    // Asks for the length with a null buffer, then fills a buffer of that size. A refusal in the
    // first call is returned at once and leaves out untouched, so the refusal tests can share one
    // buffer. The last resize trims out to the length the second call reports.
    CK_RV create(CK_OBJECT_HANDLE key, std::vector<const char*> subject,
                 std::vector<const char*> extensions, Bytes* out,
                 std::vector<const char*> attributes = {}) {
        CK_ULONG length = 0;
        CK_RV rv = KamvoPKCS11_CreateCSR(session_, key, subject.data(), subject.size(),
                                         attributes.data(), attributes.size(), extensions.data(),
                                         extensions.size(), nullptr, &length);
        if (rv != CKR_OK) {
            return rv;
        }
        out->assign(length, 0);
        rv = KamvoPKCS11_CreateCSR(session_, key, subject.data(), subject.size(), attributes.data(),
                                   attributes.size(), extensions.data(), extensions.size(),
                                   out->data(), &length);
        out->resize(length);
        return rv;
    }

    CK_SESSION_HANDLE session_ = 0;
};

TEST_F(CertificateRequest, RequestsVerifyAndCarryTheGivenValues) {
    // The braces give both constants one type, without which the list's element type could not be
    // deduced if the macros differ.
    for (const CK_MECHANISM_TYPE type : {CK_MECHANISM_TYPE{CKM_GOSTR3410_KEY_PAIR_GEN},
                                         CK_MECHANISM_TYPE{CKM_GOSTR3410_512_KEY_PAIR_GEN}}) {
        SCOPED_TRACE(type);
        const CK_OBJECT_HANDLE key = generate(type);
        Bytes request;
        ASSERT_EQ(
            create(key, {"CN", "Test", "C", "RU", "", "skipped", "1.2.3.4", "x"},
                   {"keyUsage", "critical,digitalSignature,nonRepudiation", "subjectKeyIdentifier",
                    "OCTETSTRING:0102", "extKeyUsage", "DER:300A06082B06010505070302",
                    "certificatePolicies", "1.2.643.100.113.1"},
                   &request, {"1.2.840.113549.1.9.7", "secret"}),
            CKR_OK);
        EXPECT_TRUE(opensslVerifies(request));
        EXPECT_TRUE(contains(request, "0C0454657374"));                  // CN UTF8String
        EXPECT_TRUE(contains(request, "13025255"));                      // C PrintableString
        EXPECT_TRUE(contains(request, "06032A03040C0178"));              // unlisted OID
        // 01 01 FF is the critical flag, and 04 04 wraps the BIT STRING 03 02 06 C0: six unused
        // bits, with C0 setting bits 0 and 1 for digitalSignature and nonRepudiation.
        EXPECT_TRUE(contains(request, "0603551D0F0101FF0404030206C0"));  // keyUsage
        EXPECT_TRUE(contains(request, "0603551D0E040404020102"));        // SKI
        // The bytes given after "DER:" appear unchanged inside a 12-byte OCTET STRING (04 0C).
        EXPECT_TRUE(contains(request, "0603551D25040C300A06082B06010505070302"));
        EXPECT_TRUE(contains(request, "300A300806062A8503647101"));  // policies
        EXPECT_TRUE(contains(request, "0C06736563726574"));          // the attribute's value
        // Every call signs anew: the length query made a signature too.
        Bytes again;
        ASSERT_EQ(create(key, {"CN", "Test"}, {}, &again), CKR_OK);
        EXPECT_TRUE(opensslVerifies(again));
        Bytes altered = again;
        // The signature is the last field of a request, so the fifth byte from the end lies in it;
        // flipping one bit leaves the DER readable and must fail the check itself.
        altered[altered.size() - 5] ^= 1;
        EXPECT_FALSE(opensslVerifies(altered));
    }
}

TEST_F(CertificateRequest, RefusesArgumentsNamesAndKeys) {
    const CK_OBJECT_HANDLE key = generate(CKM_GOSTR3410_KEY_PAIR_GEN);
    Bytes out;
    // Short names are matched by case: "CN" is accepted elsewhere, "cn" is not.
    EXPECT_EQ(create(key, {"cn", "Test"}, {}, &out), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(create(key, {"CN", "Test"}, {"notAnExtension", "x"}, &out),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(create(key, {"CN", "Test"}, {"subjectAltName", "nothing"}, &out),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(create(key, {"CN", "Test"}, {}, &out, {"challenge", "x"}),
              CKR_ATTRIBUTE_VALUE_INVALID);
    // Three strings leave "C" without a value, which is a bad argument and not a bad value; so is
    // an empty subject.
    EXPECT_EQ(create(key, {"CN", "Test", "C"}, {}, &out), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(create(key, {}, {}, &out), CKR_ARGUMENTS_BAD);
    // Setting a high bit turns a good handle into one that names no key.
    EXPECT_EQ(create(key | 0x40000000, {"CN", "Test"}, {}, &out), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(create(generate(CKM_GOSTR3410_KEY_PAIR_GEN, false), {"CN", "Test"}, {}, &out),
              CKR_KEY_TYPE_INCONSISTENT);
    // Calls the function directly, since create() would size the buffer correctly. The call must
    // fail and still raise length from 10 to a larger size.
    const char* subject[] = {"CN", "Test"};
    CK_ULONG length = 10;
    Bytes small(10);
    EXPECT_EQ(KamvoPKCS11_CreateCSR(session_, key, subject, 2, nullptr, 0, nullptr, 0, small.data(),
                                    &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_GT(length, 10u);
}

// Each value in its string type's characters, the country a two-letter
// code, and dotted OIDs with large arcs written as they read.
TEST_F(CertificateRequest, ValuesFitTheirStringTypesAndOidsKeepLargeArcs) {
    const CK_OBJECT_HANDLE key = generate(CKM_GOSTR3410_KEY_PAIR_GEN);
    // The hyphen is what rules "123-456" out of a NumericString, which takes digits and spaces. An
    // OID's first arc is 0 to 2, and under 0 or 1 the second stays below 40: 1.40 would encode as
    // 1*40+40 = 80, the same as 2.0.
    const struct {
        const char* name;
        std::vector<const char*> subject;
        CK_RV expected;
    } cases[] = {
        {"printable", {"SERIALNUMBER", "AB-12 (x)"}, CKR_OK},
        {"@ is no printable character", {"SERIALNUMBER", "a@b"}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"e-mail in ASCII", {"E", "user@example.ru"}, CKR_OK},
        {"Cyrillic in an IA5String", {"E", "\xD0\xBF@example.ru"}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"digits", {"1.2.643.100.1", "1027700132195"}, CKR_OK},
        {"letters in a NumericString", {"1.2.643.100.3", "123-456"}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"two-letter country", {"C", "RU"}, CKR_OK},
        {"country as a word", {"C", "Russia"}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"country of digits", {"C", "12"}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"Cyrillic in a UTF8String", {"CN", "\xD0\x98\xD0\xB2"}, CKR_OK},
        {"first arc above 2", {"3.1", "x"}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"second arc of 40 under arc 1", {"1.40", "x"}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"empty arc", {"1..2", "x"}, CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_EQ(create(key, c.subject, {}, &out), c.expected);
    }
    // 1.2.16384.128 and 2.999.3: base 128 with the high groups first, the
    // first two arcs together (X.690 8.19; 2.999.3 is its own example).
    Bytes request;
    ASSERT_EQ(create(key, {"1.2.16384.128", "a", "2.999.3", "b"}, {}, &request), CKR_OK);
    // 1.2 gives 42 (2A), 16384 is 1*128*128 and gives 81 80 00, and 128 gives 81 00: six bytes in
    // all.
    EXPECT_TRUE(contains(request, "06062A8180008100"));
    // 2*40+999 = 1079 = 8*128+55, hence 88 37, and then 03.
    EXPECT_TRUE(contains(request, "0603883703"));
    EXPECT_TRUE(opensslVerifies(request));
}

}  // namespace

}  // namespace certificate_request_test
}  // namespace kamvo
