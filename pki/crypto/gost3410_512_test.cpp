// GOST R 34.10-2012 with 512-bit keys: the published example of the
// standard (RFC 7091, appendix A.2). The engine's tc26 sets are in
// gost3410_peer_test.cpp.

#include "pki/crypto/gost3410.h"

#include <gtest/gtest.h>

#include "pki/crypto/icrypto_errors.h"
#include "pki/testing/gost3410_test_support.h"

namespace icrypto {
namespace gost3410_512_test {

namespace {

using testing::hexBytes;
using testing::ScriptedRandom;

const Bytes kExampleKey = hexBytes(
    "0BA6048AADAE241BA40936D47756D7C93091A0E8514669700EE7508E508B1020"
    "72E8123B2200A0563322DAD2827E2714A2636B7BFD18AADFC62967821FA18DD4");
const Bytes kExampleQx = hexBytes(
    "115DC5BC96760C7B48598D8AB9E740D4C4A85A65BE33C1815B5C320C854621DD"
    "5A515856D13314AF69BC5B924C8B4DDFF75C45415C1D9DD9DD33612CD530EFE1");
const Bytes kExampleQy = hexBytes(
    "37C7C90CD40B0F5621DC3AC1B751CFA0E2634FA0503B3D52639F5D7FB72AFD61"
    "EA199441D943FFE7F0C70A2759A3CDB84C114E1F9339FDF27F35ECA93677BEEC");
const Bytes kExampleDigest = hexBytes(
    "3754F3CFACC9E0615C4F4A7C4D8DAB531B09B6F9C170C533A71D147035B0C591"
    "7184EE536593F4414339976C647C5D5A407ADEDB1D560C4FC6777D2972075B8C");
const Bytes kExampleNonce = hexBytes(
    "0359E7F4B1410FEACC570456C6801496946312120B39D019D455986E364F3658"
    "86748ED7A44B3E794434006011842286212273A6D14CF70EA3AF71BB1AE679F1");
const Bytes kExampleSignature = hexBytes(
    "2F86FA60A081091A23DD795E1E3C689EE512A3C82EE0DCC2643C78EEA8FCACD3"
    "5492558486B20F1C9EC197C90699850260C93BCBCD9C5C3317E19344E173AE36"
    "1081B394696FFE8E6585E7A9362D26B6325F56778AADBC081C0BFBE933D52FF5"
    "823CE288E8C4F362526080DF7F70CE406A6EEB1F56919CB92A9853BDE73E5B4A");

Bytes concat(const Bytes& left, const Bytes& right) {
    Bytes out = left;
    out.insert(out.end(), right.begin(), right.end());
    return out;
}

TEST(Gost3410Signature512, PublishedExampleSignsAndVerifies) {
    Gost3410EC512Params params(0);
    Gost3410PublicKeyXY key = gost3410PublicKey512(params, kExampleKey);
    EXPECT_EQ(key.x, kExampleQx);
    EXPECT_EQ(key.y, kExampleQy);

    ScriptedRandom random;
    random.queue(kExampleNonce);
    Gost3410Signature512 signer(params, kExampleKey, random);
    EXPECT_EQ(signer.sign(kExampleDigest), kExampleSignature);

    Gost3410Signature512 verifier(params, concat(kExampleQx, kExampleQy));
    EXPECT_TRUE(verifier.verify(kExampleDigest, kExampleSignature));
    Bytes changed = kExampleSignature;
    changed[100] ^= 0x01;
    EXPECT_FALSE(verifier.verify(kExampleDigest, changed));
    EXPECT_FALSE(verifier.verify(kExampleDigest,
                                 Bytes(kExampleSignature.begin(), kExampleSignature.end() - 1)));
}

TEST(Gost3410Signature512, RefusesKeysOutsideTheirRanges) {
    Gost3410EC512Params params(1);
    ScriptedRandom random;
    EXPECT_THROW(Gost3410Signature512(params, Bytes(64, 0), random), Gost3410Error);
    EXPECT_THROW(Gost3410Signature512(params, Bytes(64, 0xFF), random), Gost3410Error);
    EXPECT_THROW(Gost3410Signature512(params, Bytes(32, 1), random), Gost3410Error);
    EXPECT_THROW(gost3410PublicKey512(params, Bytes(64, 0)), InvalidPassword);
    Bytes offCurve = concat(kExampleQx, kExampleQy);
    EXPECT_THROW(Gost3410Signature512(params, offCurve), Gost3410VerifyError);
}

}  // namespace

}  // namespace gost3410_512_test
}  // namespace icrypto
