#include "host/update/update_signature.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "pki/cms_signed_data.h"
#include "tests/support/update_test_signing.h"

namespace {

using updatetest::UpdateSigner;

// The same CMS with its first signer changed by edit.
template <typename Edit>
Bytes withFirstSigner(const Bytes& signature, Edit edit) {
    const SignedData container(signature, cmsformat::kSignerIssuer);
    auto signers = container.signerInfos();
    const SignerInfo& s = signers.front();
    Bytes value = s.signature();
    edit(value);
    signers.front() = SignerInfo(s.serial(), value, s.signedAttributes(), s.signatureAlgorithm(),
                                 s.digestAlgorithm(), s.certificate());
    return SignedData(signers, cmsformat::kSignerIssuer).encode(false);
}

// The signer's rsaEncryption (the last one in the CMS; the certificate's
// key comes before) turned into sha256WithRSAEncryption.
Bytes withSignerAlgorithmSha256WithRsa(Bytes signature) {
    const Bytes rsaEncryption{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    const auto found = std::find_end(signature.begin(), signature.end(), rsaEncryption.begin(),
                                     rsaEncryption.end());
    if (found != signature.end()) {
        *(found + static_cast<std::ptrdiff_t>(rsaEncryption.size()) - 1) = 0x0B;
    }
    return signature;
}

TEST(UpdateSignature, OnlyOpenSslsPlainRsaSignatureOfTheseBytesByThisKeyPasses) {
    const UpdateSigner& signer = UpdateSigner::instance();
    const Bytes archive = testsupport::randomBytes(70000, 40);
    const Bytes good = signer.sign(archive);
    ASSERT_TRUE(verifyUpdateSignature(signer.certificate(), archive, good));
    // The signer may be named by its key identifier as well.
    EXPECT_TRUE(
        verifyUpdateSignature(signer.certificate(), archive, signer.sign(archive, "", "-keyid")));

    Bytes changed = archive;
    changed[12345] ^= 0x01;
    const struct {
        const char* what;
        Bytes archive;
        Bytes signature;
        Bytes certificate;
    } refused[] = {
        {"changed archive", changed, good, signer.certificate()},
        {"RSASSA-PSS", archive, signer.sign(archive, "", "-keyopt rsa_padding_mode:pss"),
         signer.certificate()},
        {"no signed attributes, so no message digest", archive, signer.sign(archive, "", "-noattr"),
         signer.certificate()},
        {"a bad first signer before a good one", archive,
         signer.sign(archive, signer.otherSignerFirst()), signer.certificate()},
        {"signature one byte short", archive,
         withFirstSigner(good, [](Bytes& value) { value.pop_back(); }), signer.certificate()},
        {"signature one bit off", archive,
         withFirstSigner(good, [](Bytes& value) { value[100] ^= 0x10; }), signer.certificate()},
        {"sha256WithRSAEncryption named as the signature algorithm", archive,
         withSignerAlgorithmSha256WithRsa(good), signer.certificate()},
        {"not CMS", archive, testsupport::bytesOf("PK\x03\x04 not a signature"),
         signer.certificate()},
        {"empty signature", archive, Bytes{}, signer.certificate()},
        {"no certificate installed", archive, good, Bytes{}},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(verifyUpdateSignature(c.certificate, c.archive, c.signature)) << c.what;
    }
}

}  // namespace
