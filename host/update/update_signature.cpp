#include "host/update/update_signature.h"

#include "common/algorithm_entries.h"
#include "pki/algorithm.h"
#include "pki/cms_signed_data.h"
#include "pki/crypto/rsa_pkcs1.h"
#include "pki/crypto/sha.h"
#include "pki/x509.h"

namespace {

// The sizes of RSA key the update check takes: a modulus of 128 to 4096
// bits and an exponent of at least 3.
constexpr size_t kMinModulusBytes = 16;
constexpr size_t kMaxModulusBytes = 512;
constexpr uint64_t kMinPublicExponent = 3;

bool verifyFirstSigner(const Bytes& certificate, const Bytes& archive, const Bytes& signature) {
    const SignedData container(signature, cmsformat::kSignerIssuer);
    const auto signers = container.signerInfos();
    if (signers.empty()) {
        return false;
    }
    const SignerInfo& signer = signers.front();
    if (!(signer.signatureAlgorithm() == Algorithm(algorithms::kRsaEncryption)) ||
        !(signer.digestAlgorithm() == Algorithm(algorithms::kSha256))) {
        return false;
    }
    icrypto::Sha256 archiveHash;
    const Bytes messageDigest = signer.messageDigest();
    if (messageDigest.empty() || archiveHash.digest(archive) != messageDigest) {
        return false;
    }

    const RsaPublicKey key = X509(certificate).rsaPublicKey();
    if (key.modulus.size() < kMinModulusBytes || key.modulus.size() > kMaxModulusBytes ||
        key.exponent < kMinPublicExponent) {
        return false;
    }
    // RFC 5652 signs the DER SET OF the signed attributes, not their [0].
    icrypto::Sha256 attributesHash;
    const Bytes signedDigest = attributesHash.digest(signer.signedAttributes().encode());
    return icrypto::pkcs1v15Verify(key.modulus, key.exponentBytes(), icrypto::Pkcs1Digest::sha256,
                                   signedDigest, signer.signature());
}

}  // namespace

bool verifyUpdateSignature(const Bytes& certificate, const Bytes& archive, const Bytes& signature) {
    try {
        return verifyFirstSigner(certificate, archive, signature);
    } catch (...) {
        return false;
    }
}
