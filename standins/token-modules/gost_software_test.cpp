// The module's own digests give what OpenSSL and its GOST engine give, and
// its signature check takes the engine's byte orders.

#include "standins/token-modules/gost_software.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost_engine_peer.h"
#include "pki/crypto/prng.h"

namespace gost_software_test {

namespace {

Bytes sample(size_t size) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return data;
}

// The engine's digest, or OpenSSL's own for the SHA family.
Bytes peerDigest(int nid, const Bytes& data) {
    if (ENGINE_get_digest(gostpeer::engine(), nid) != nullptr) {
        return gostpeer::digest(nid, data);
    }
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_get_digestbynid(nid), nullptr);
    digest.resize(length);
    return digest;
}

TEST(VendorSoftwareDigest, GivesWhatOpenSslAndItsGostEngineGive) {
    if (gostpeer::engine() == nullptr) {
        GTEST_SKIP() << "skip condition no-gost-engine: no GOST engine";
    }
    const struct {
        vendor::DigestKind kind;
        int nid;
    } cases[] = {
        {vendor::DigestKind::Gost3411_94, NID_id_GostR3411_94},
        {vendor::DigestKind::Streebog256, NID_id_GostR3411_2012_256},
        {vendor::DigestKind::Streebog512, NID_id_GostR3411_2012_512},
        {vendor::DigestKind::Sha1, NID_sha1},
        {vendor::DigestKind::Sha256, NID_sha256},
        {vendor::DigestKind::Sha384, NID_sha384},
        {vendor::DigestKind::Sha512, NID_sha512},
    };
    const Bytes data = sample(1000);
    for (const auto& c : cases) {
        vendor::SoftwareDigest digest(c.kind);
        // In two pieces, as C_DigestUpdate hands them over.
        digest.update(Bytes(data.begin(), data.begin() + 333));
        digest.update(Bytes(data.begin() + 333, data.end()));
        const Bytes expected = peerDigest(c.nid, data);
        EXPECT_EQ(digest.finish(), expected) << c.nid;
        EXPECT_EQ(digest.size(), expected.size()) << c.nid;
    }
}

// A signature made by our signer, put into the engine's order (digest least
// significant byte first, s before r), is accepted; a changed digest, a
// changed signature, another set and a set letter outside A to C are not.
TEST(VendorSoftwareDigest, SignatureCheckTakesTheEnginesOrder) {
    const Bytes privateKey = sample(32);
    const icrypto::Gost3410ECParams params(2);
    const auto point = icrypto::gost3410PublicKey(params, privateKey);
    Bytes publicKey = point.x;
    publicKey.insert(publicKey.end(), point.y.begin(), point.y.end());
    const Bytes digest = sample(32);
    icrypto::Prng prng;
    icrypto::Gost3410Signature signer(params, privateKey, prng);
    const Bytes rs = signer.sign(Bytes(digest.rbegin(), digest.rend()));
    Bytes sr(rs.begin() + 32, rs.end());
    sr.insert(sr.end(), rs.begin(), rs.begin() + 32);

    EXPECT_TRUE(vendor::verifyGostSignature('B', publicKey, digest, sr));
    Bytes otherDigest = digest;
    otherDigest[0] ^= 1;
    EXPECT_FALSE(vendor::verifyGostSignature('B', publicKey, otherDigest, sr));
    Bytes otherSignature = sr;
    otherSignature[40] ^= 1;
    EXPECT_FALSE(vendor::verifyGostSignature('B', publicKey, digest, otherSignature));
    EXPECT_FALSE(vendor::verifyGostSignature('A', publicKey, digest, sr));
    EXPECT_FALSE(vendor::verifyGostSignature(0, publicKey, digest, sr));
}

}  // namespace

}  // namespace gost_software_test
