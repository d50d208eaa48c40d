#include "host/update/update_signature.h"

#include <gtest/gtest.h>

#include "common/algorithm_entries.h"
#include "host/update/update_test_signing.h"
#include "pki/cms_signed_data.h"

namespace {

using updatetest::UpdateSigner;

// The same CMS with its first signer changed by edit.
template <typename Edit>
Bytes withFirstSigner(const Bytes& signature, Edit edit) {
    const SignedData container(signature, cmsformat::kSignerIssuer);
    auto signers = container.signerInfos();
    const SignerInfo& s = signers.front();
    Bytes value = s.signature();
    Algorithm signatureAlgorithm = s.signatureAlgorithm();
    edit(value, signatureAlgorithm);
    signers.front() = SignerInfo(s.serial(), value, s.signedAttributes(), signatureAlgorithm,
                                 s.digestAlgorithm(), s.certificate());
    return SignedData(signers, cmsformat::kSignerIssuer).encode(false);
}

TEST(UpdateSignature, OnlyOpenSslsPlainRsaSignatureOfTheseBytesByThisKeyPasses) {
    const UpdateSigner& signer = UpdateSigner::instance();
    const Bytes archive = testsupport::randomBytes(70000, 40);
    const Bytes good = signer.sign(archive);
    ASSERT_TRUE(verifyUpdateSignature(signer.certificate(), archive, good));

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
         withFirstSigner(good, [](Bytes& value, Algorithm&) { value.pop_back(); }),
         signer.certificate()},
        {"signature one bit off", archive,
         withFirstSigner(good, [](Bytes& value, Algorithm&) { value[100] ^= 0x10; }),
         signer.certificate()},
        {"sha256WithRSAEncryption named as the signature algorithm", archive,
         withFirstSigner(good,
                         [](Bytes&, Algorithm& a) { a = Algorithm(algorithms::kSha256WithRsa); }),
         signer.certificate()},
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
