/*
 * Runs KamvoPKCS11_VerifyCertificate on certificates from a generated test PKI and checks both the
 * return code and the reported index. The first test repeats its cases for three GOST algorithms
 * and compares the module's accept or reject with OpenSSL's; the second covers objects and lists
 * that cannot be loaded, altered signatures and bad arguments. Both go through real session
 * objects, so handles must be created in the session before a chain can name them. The last test
 * skips the PKCS#11 layer and feeds edited DER straight to decodeCertificate.
 */
#include "pkcs11-module/certificates/certificate_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/shared_codes.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/testing/module_fixture_test_support.h"
#include "tests/support/gost_test_pki.h"

namespace kamvo {
namespace certificate_chain_test {

namespace {

using testing::ModuleTest;

class CertificateChains : public ModuleTest {
protected:
    // The map is a function-local static, so the tests that use this fixture share one PKI per
    // algorithm instead of generating keys and certificates again.
    static std::map<std::string, std::unique_ptr<testsupport::GostTestPki>>& pkis() {
        static std::map<std::string, std::unique_ptr<testsupport::GostTestPki>> made;
        return made;
    }
    static const testsupport::GostTestPki& pki(const std::string& algorithm) {
        // operator[] inserts a null pointer on first use of an algorithm, which the check below
        // then fills. The returned reference stays good as the map grows, because the PKI itself
        // sits behind the unique_ptr.
        auto& made = pkis()[algorithm];
        if (!made) {
            made = std::make_unique<testsupport::GostTestPki>(algorithm);
        }
        return *made;
    }
    CK_OBJECT_HANDLE certificateObject(CK_SESSION_HANDLE session, const Bytes& der) {
        const CK_ULONG cls = CKO_CERTIFICATE;
        const CK_ULONG type = CKC_X_509;
        // An empty SEQUENCE stands as CKA_SUBJECT for whatever certificate is stored; the
        // verification reads only CKA_CLASS and CKA_VALUE of the object.
        const uint8_t subject[] = {0x30, 0x00};
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, const_cast<CK_ULONG*>(&cls), sizeof cls},
                                {CKA_CERTIFICATE_TYPE, const_cast<CK_ULONG*>(&type), sizeof type},
                                {CKA_SUBJECT, const_cast<uint8_t*>(subject), 2},
                                {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()}};
        CK_OBJECT_HANDLE handle = 0;
        // EXPECT_EQ and not ASSERT_EQ, since gtest's fatal assertions return from the function
        // without a value and cannot be used in one that returns a handle.
        EXPECT_EQ(C_CreateObject(session, templ, 4, &handle), CKR_OK);
        return handle;
    }
};

TEST_F(CertificateChains, AgreeWithOpensslVerify) {
    // Chains run from the certificate under test up to the last intermediate; the root is passed
    // apart, as the trusted certificate. In the last case "ee" is present but is no CA, so "leaf"
    // at index 0 is reported as having no issuer.
    const struct {
        const char* name;
        std::vector<std::string> chain;
        CK_RV expected;
        CK_ULONG index;
    } cases[] = {
        {"valid through the intermediate", {"ee", "inter"}, CKR_OK, 0},
        {"issued by the root", {"direct"}, CKR_OK, 0},
        {"revoked", {"revoked", "inter"}, chain_result::kCertificateRevoked, 0},
        {"expired", {"expired", "inter"}, chain_result::kCertificateOutOfDate, 0},
        {"altered signature", {"altered", "inter"}, chain_result::kCertificateBadSignature, 0},
        {"issuer missing", {"ee"}, chain_result::kIssuerNotFound, 0},
        {"issued by an end-entity certificate",
         {"leaf", "ee", "inter"},
         chain_result::kIssuerNotFound,
         0},
    };
    for (const char* algorithm : {"gost2001", "gost2012_256", "gost2012_512"}) {
        const testsupport::GostTestPki& certificates = pki(algorithm);
        const CK_SESSION_HANDLE session = open();
        CK_OBJECT_HANDLE root = certificateObject(session, certificates.der("root"));
        // Copies are kept in named variables because the arrays below hold plain pointers into
        // them, which must last for all the calls of this algorithm.
        Bytes rootCrl = certificates.crl("root");
        Bytes interCrl = certificates.crl("inter");
        CK_BYTE_PTR lists[] = {rootCrl.data(), interCrl.data()};
        CK_ULONG lengths[] = {rootCrl.size(), interCrl.size()};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(algorithm) + ": " + c.name);
            std::vector<CK_OBJECT_HANDLE> chain;
            for (const std::string& name : c.chain) {
                chain.push_back(certificateObject(session, certificates.der(name)));
            }
            // 99 is an index that no case expects, so a call that leaves it unwritten fails the
            // comparison, even where success should give 0.
            CK_ULONG index = 99;
            EXPECT_EQ(KamvoPKCS11_VerifyCertificate(session, chain.data(), chain.size(), &root, 1,
                                                    lists, lengths, 2, &index),
                      c.expected);
            EXPECT_EQ(index, c.index);
            // Where a chain has more than one certificate, its last one is "inter", which OpenSSL
            // gets as the untrusted intermediate.
            const std::string untrusted = c.chain.size() > 1 ? c.chain.back() : "";
            // Only the verdict is compared with OpenSSL, not the reason for a rejection or its
            // index.
            EXPECT_EQ(certificates.opensslAccepts(c.chain.front(), untrusted),
                      c.expected == CKR_OK);
        }
        C_CloseSession(session);
    }
}

TEST_F(CertificateChains, ReportWhereLoadingAndWalkingStop) {
    const testsupport::GostTestPki& certificates = pki("gost2012_256");
    const CK_SESSION_HANDLE session = open();
    CK_OBJECT_HANDLE root = certificateObject(session, certificates.der("root"));
    CK_OBJECT_HANDLE inter = certificateObject(session, certificates.der("inter"));
    CK_OBJECT_HANDLE altered = certificateObject(session, certificates.der("altered"));
    CK_OBJECT_HANDLE ee = certificateObject(session, certificates.der("ee"));
    // Well-formed DER, SEQUENCE { INTEGER 1 }, but not a certificate or a revocation list, so the
    // failure comes from the expected structure and not from broken lengths.
    const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
    CK_OBJECT_HANDLE undecodable = certificateObject(session, garbage);
    const CK_ULONG dataClass = CKO_DATA;
    CK_ATTRIBUTE dataTemplate[] = {
        {CKA_CLASS, const_cast<CK_ULONG*>(&dataClass), sizeof dataClass}};
    CK_OBJECT_HANDLE data = 0;
    ASSERT_EQ(C_CreateObject(session, dataTemplate, 1, &data), CKR_OK);

    // The intermediate's own signature altered: found at its place.
    {
        const Bytes interDer = certificates.der("inter");
        Bytes broken = interDer;
        // The signature is the last field of a certificate, so flipping one bit near the end
        // leaves the lengths and the public key intact. The object still decodes and still
        // verifies "ee"; only its own check against the root fails, hence index 1.
        broken[broken.size() - 3] ^= 0x10;
        CK_OBJECT_HANDLE brokenInter = certificateObject(session, broken);
        CK_OBJECT_HANDLE chain[] = {ee, brokenInter};
        CK_ULONG index = 0;
        EXPECT_EQ(
            KamvoPKCS11_VerifyCertificate(session, chain, 2, &root, 1, nullptr, nullptr, 0, &index),
            chain_result::kCertificateBadSignature);
        EXPECT_EQ(index, 1u);
    }
    Bytes empty;
    CK_BYTE_PTR noList[] = {empty.data()};
    CK_ULONG noLength[] = {0};
    Bytes junk = garbage;
    CK_BYTE_PTR junkList[] = {junk.data()};
    CK_ULONG junkLength[] = {junk.size()};
    // The index tells failures apart that share a code: a data object among the anchors gives its
    // place there, 1 for {root, data}, while an unknown anchor handle gives 0xFFFFFFFF, as does an
    // undecodable list.
    const struct {
        const char* name;
        std::vector<CK_OBJECT_HANDLE> chain;
        std::vector<CK_OBJECT_HANDLE> trusted;
        CK_BYTE_PTR* lists;
        CK_ULONG* lengths;
        CK_RV expected;
        CK_ULONG index;
    } cases[] = {
        {"a data object in the chain",
         {ee, data},
         {root},
         nullptr,
         nullptr,
         CKR_OBJECT_HANDLE_INVALID,
         1},
        {"a data object among the anchors",
         {ee},
         {root, data},
         nullptr,
         nullptr,
         CKR_OBJECT_HANDLE_INVALID,
         1},
        {"an unknown anchor",
         {ee},
         {root, 0x3FFFFFF0},
         nullptr,
         nullptr,
         CKR_OBJECT_HANDLE_INVALID,
         0xFFFFFFFF},
        {"an undecodable certificate",
         {ee, undecodable},
         {root},
         nullptr,
         nullptr,
         chain_result::kCertificateUndecodable,
         1},
        {"an undecodable list",
         {ee, inter},
         {root},
         junkList,
         junkLength,
         chain_result::kRevocationListUndecodable,
         0xFFFFFFFF},
        {"an empty list is ignored", {ee, inter}, {root}, noList, noLength, CKR_OK, 0},
        {"a self-signed root as its own chain",
         {root},
         {root},
         nullptr,
         nullptr,
         CKR_FUNCTION_REJECTED,
         0},
        {"an altered end-entity",
         {altered, inter},
         {root},
         nullptr,
         nullptr,
         chain_result::kCertificateBadSignature,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are const and the function takes non-const handle pointers, so each call works
        // on copies.
        auto chain = c.chain;
        auto trusted = c.trusted;
        CK_ULONG index = 99;
        EXPECT_EQ(KamvoPKCS11_VerifyCertificate(session, chain.data(), chain.size(), trusted.data(),
                                                trusted.size(), c.lists, c.lengths,
                                                c.lists != nullptr ? 1 : 0, &index),
                  c.expected);
        EXPECT_EQ(index, c.index);
    }
    // Calls refused before any certificate is loaded: no trusted certificate, a list count of 1
    // without arrays, and an unknown session. They also pass a null failedIndex, which is allowed.
    CK_OBJECT_HANDLE chain[] = {ee};
    EXPECT_EQ(
        KamvoPKCS11_VerifyCertificate(session, chain, 1, nullptr, 0, nullptr, nullptr, 0, nullptr),
        CKR_ARGUMENTS_BAD);
    EXPECT_EQ(
        KamvoPKCS11_VerifyCertificate(session, chain, 1, &root, 1, nullptr, nullptr, 1, nullptr),
        CKR_ARGUMENTS_BAD);
    EXPECT_EQ(KamvoPKCS11_VerifyCertificate(999, chain, 1, &root, 1, nullptr, nullptr, 0, nullptr),
              CKR_SESSION_HANDLE_INVALID);
}

// A CA certificate whose basicConstraints holds a one-byte pathLenConstraint
// (the fuzzing seed that found a negative one), with that byte replaced: RFC
// 5280 allows 0 and up, a negative length makes the certificate undecodable.
TEST(CertificatePathLength, NegativeLengthsAreMalformed) {
    // The seed is found relative to this source file, so the test needs the source tree at the
    // path it was compiled from. A missing file reads as empty and stops at the assertion after
    // the search.
    const auto seed = std::filesystem::path(__FILE__).parent_path() /
                      "../../tests/fuzz/corpus/kamvo_certificates/negative_path_length";
    std::ifstream file(seed, std::ios::binary);
    const Bytes der((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // SEQUENCE { BOOLEAN TRUE, INTEGER (one byte) }
    const Bytes constraints = {0x30, 0x06, 0x01, 0x01, 0xFF, 0x02, 0x01};
    // The pattern ends just before the value: 30 06 covers 01 01 FF (three bytes) and 02 01 plus
    // the one byte to be replaced.
    const auto at = std::search(der.begin(), der.end(), constraints.begin(), constraints.end());
    ASSERT_NE(at, der.end());
    const size_t lengthByte = static_cast<size_t>(at - der.begin()) + constraints.size();
    // The byte is a two's complement INTEGER: 0xFF is -1 and 0x80 is -128, while 0x7F is 127, the
    // largest that fits one byte. Changing it also spoils the signature, which does not matter as
    // only decoding is tested.
    const struct {
        uint8_t value;
        bool decodes;
    } cases[] = {{0xFF, false}, {0x80, false}, {0x00, true}, {0x01, true}, {0x7F, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.value));
        Bytes certificate = der;
        certificate[lengthByte] = c.value;
        EXPECT_EQ(decodeCertificate(certificate.data(), certificate.size()) != nullptr, c.decodes);
    }
}

}  // namespace

}  // namespace certificate_chain_test
}  // namespace kamvo
