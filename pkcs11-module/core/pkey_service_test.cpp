#include "pkcs11-module/core/pkey_service.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <string>

#include "pkcs11-module/core/ec_verify.h"
#include "pkcs11-module/core/gost94_verify.h"
#include "pkcs11-module/core/rsa_context.h"
#include "pkcs11-module/testing/rsa_test_keys.h"
#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost3410_params.h"
#include "pki/testing/gost3410_test_support.h"
#include "pki/testing/test_hex.h"

namespace kamvo {
namespace pkey_service_test {

namespace {

using testhex::fromHex;

// A public-key check, destroyed with the test.
class Handle {
public:
    Handle() : check_(makePublicKeyCheck()) {}

    PublicKeyCheck* get() const { return check_.get(); }

    Status verify(const Bytes& x, const Bytes& y, const Bytes& hash, const Bytes& signature) const {
        return check_->verify({x, y}, hash, signature);
    }

private:
    std::unique_ptr<PublicKeyCheck> check_;
};

Bytes flipped(Bytes bytes, size_t index) {
    bytes[index] ^= 0x01;
    return bytes;
}

// A value right-aligned in an ECDSA key field.
Bytes field(const Bytes& value) {
    Bytes out(kEcdsaFieldBytes - value.size(), 0);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes hashOf(const EVP_MD* md, const std::string& text) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &length, md, nullptr);
    out.resize(length);
    return out;
}

struct GostExample {
    const char* name;
    uint32_t algorithm;
    uint32_t set;
    const char* qx;
    const char* qy;
    const char* e;
    const char* signature;
};

// GOST R 34.10-2001 (RFC 5832 section 7) and GOST R 34.10-2012 (RFC 7091
// appendix A, whose 256-bit example is the same): e is the hash as a number.
const GostExample kGostExamples[] = {
    {"256", kPkeyGost256, 18, "7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B",
     "26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA",
     "2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5",
     "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493"
     "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40"},
    {"512", kPkeyGost512, 24,
     "115DC5BC96760C7B48598D8AB9E740D4C4A85A65BE33C1815B5C320C854621DD"
     "5A515856D13314AF69BC5B924C8B4DDFF75C45415C1D9DD9DD33612CD530EFE1",
     "37C7C90CD40B0F5621DC3AC1B751CFA0E2634FA0503B3D52639F5D7FB72AFD61"
     "EA199441D943FFE7F0C70A2759A3CDB84C114E1F9339FDF27F35ECA93677BEEC",
     "3754F3CFACC9E0615C4F4A7C4D8DAB531B09B6F9C170C533A71D147035B0C591"
     "7184EE536593F4414339976C647C5D5A407ADEDB1D560C4FC6777D2972075B8C",
     "2F86FA60A081091A23DD795E1E3C689EE512A3C82EE0DCC2643C78EEA8FCACD3"
     "5492558486B20F1C9EC197C90699850260C93BCBCD9C5C3317E19344E173AE36"
     "1081B394696FFE8E6585E7A9362D26B6325F56778AADBC081C0BFBE933D52FF5"
     "823CE288E8C4F362526080DF7F70CE406A6EEB1F56919CB92A9853BDE73E5B4A"},
};

TEST(PkeyServiceTest, PublishedGostExamplesVerify) {
    for (const GostExample& example : kGostExamples) {
        SCOPED_TRACE(example.name);
        Handle handle;
        ASSERT_EQ(handle.get()->setParams(example.algorithm, example.set), kStatusOk);
        Bytes x = fromHex(example.qx);
        Bytes y = fromHex(example.qy);
        Bytes e = fromHex(example.e);
        Bytes signature = fromHex(example.signature);
        EXPECT_EQ(handle.verify(x, y, e, signature), kStatusOk);
        EXPECT_EQ(handle.verify(x, y, e, flipped(signature, signature.size() - 1)),
                  kCoreSignatureInvalid);
        EXPECT_EQ(handle.verify(x, y, flipped(e, 3), signature), kCoreSignatureInvalid);
        // The same without the fixed-base table.
        const EcCurve* curve = gostCurveForSet(example.set);
        EXPECT_EQ(curve->verify({x.data(), y.data()}, e, signature, BaseTable::Unused), kStatusOk);
    }
}

struct DeterministicEcdsa {
    const char* curve;
    uint32_t set;
    const char* privateKey;
    // r ‖ s over "sample" with SHA-1, SHA-224, SHA-256, SHA-384, SHA-512.
    std::array<const char*, 5> signatures;
};

// RFC 6979 appendix A.2.3 to A.2.7.
const DeterministicEcdsa kRfc6979[] = {
    {"P-192",
     33,
     "6FAB034934E4C0FC9AE67F5B5659A9D7D1FEFD187EE09FD4",
     {"98C6BD12B23EAF5E2A2045132086BE3EB8EBD62ABF6698FF57A22B07DEA9530F"
      "8DE9471B1DC6624472E8E2844BC25B64",
      "A1F00DAD97AEEC91C95585F36200C65F3C01812AA60378F5E07EC1304C7C6C9D"
      "EBBE980B9692668F81D4DE7922A0F97A",
      "4B0B8CE98A92866A2820E20AA6B75B56382E0F9BFD5ECB55CCDB006926EA9565"
      "CBADC840829D8C384E06DE1F1E381B85",
      "DA63BF0B9ABCF948FBB1E9167F136145F7A20426DCC287D5C3AA2C960972BD7A"
      "2003A57E1C4C77F0578F8AE95E31EC5E",
      "4D60C5AB1996BD848343B31C00850205E2EA6922DAC2E4B83F6E837448F027A1"
      "BF4B34E796E32A811CBB4050908D8F67"}},
    {"P-224",
     34,
     "F220266E1105BFE3083E03EC7A3A654651F45E37167E88600BF257C1",
     {"22226F9D40A96E19C4A301CE5B74B115303C0F3A4FD30FC257FB57AC66D1CDD8"
      "3E3AF75605DD6E2FEFF196D30AA7ED7A2EDF7AF475403D69",
      "1CDFE6662DDE1E4A1EC4CDEDF6A1F5A2FB7FBD9145C12113E6ABFD3EA6694FD7"
      "718A21053F225D3F46197CA699D45006C06F871808F43EBC",
      "61AA3DA010E8E8406C656BC477A7A7189895E7E840CDFE8FF42307BABC814050"
      "DAB5D23770879494F9E0A680DC1AF7161991BDE692B10101",
      "0B115E5E36F0F9EC81F1325A5952878D745E19D7BB3EABFABA77E953830F34CC"
      "DFE826CCFDC81EB4129772E20E122348A2BBD889A1B1AF1D",
      "074BD1D979D5F32BF958DDC61E4FB4872ADCAFEB2256497CDAC30397A4CECA19"
      "6C3D5A1FF31027B33185DC8EE43F288B21AB342E5D8EB084"}},
    {"P-256",
     35,
     "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
     {"61340C88C3AAEBEB4F6D667F672CA9759A6CCAA9FA8811313039EE4A35471D32"
      "6D7F147DAC089441BB2E2FE8F7A3FA264B9C475098FDCF6E00D7C996E1B8B7EB",
      "53B2FFF5D1752B2C689DF257C04C40A587FABABB3F6FC2702F1343AF7CA9AA3F"
      "B9AFB64FDC03DC1A131C7D2386D11E349F070AA432A4ACC918BEA988BF75C74C",
      "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
      "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8",
      "0EAFEA039B20E9B42309FB1D89E213057CBF973DC0CFC8F129EDDDC800EF7719"
      "4861F0491E6998B9455193E34E7B0D284DDD7149A74B95B9261F13ABDE940954",
      "8496A60B5E9B47C825488827E0495B0E3FA109EC4568FD3F8D1097678EB97F00"
      "2362AB1ADBE2B8ADF9CB9EDAB740EA6049C028114F2460F96554F61FAE3302FE"}},
    {"P-384",
     36,
     "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D8"
     "96D5724E4C70A825F872C9EA60D2EDF5",
     {"EC748D839243D6FBEF4FC5C4859A7DFFD7F3ABDDF72014540C16D73309834FA3"
      "7B9BA002899F6FDA3A4A9386790D4EB2A3BCFA947BEEF4732BF247AC17F71676"
      "CB31A847B9FF0CBC9C9ED4C1A5B3FACF26F49CA031D4857570CCB5CA4424A443",
      "42356E76B55A6D9B4631C865445DBE54E056D3B3431766D0509244793C3F9366"
      "450F76EE3DE43F5A125333A6BE0601229DA0C81787064021E78DF658F2FBB0B0"
      "42BF304665DB721F077A4298B095E4834C082C03D83028EFBF93A3C23940CA8D",
      "21B13D1E013C7FA1392D03C5F99AF8B30C570C6F98D4EA8E354B63A21D3DAA33"
      "BDE1E888E63355D92FA2B3C36D8FB2CDF3AA443FB107745BF4BD77CB38916746"
      "32068A10CA67E3D45DB2266FA7D1FEEBEFDC63ECCD1AC42EC0CB8668A4FA0AB0",
      "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C"
      "81A648152E44ACF96E36DD1E80FABE4699EF4AEB15F178CEA1FE40DB2603138F"
      "130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8",
      "ED0959D5880AB2D869AE7F6C2915C6D60F96507F9CB3E047C0046861DA4A799C"
      "FE30F35CC900056D7C99CD7882433709512C8CCEEE3890A84058CE1E22DBC219"
      "8F42323CE8ACA9135329F03C068E5112DC7CC3EF3446DEFCEB01A45C2667FDD5"}},
    {"P-521",
     37,
     "00FAD06DAA62BA3B25D2FB40133DA757205DE67F5BB0018FEE8C86E1B68C7E75"
     "CAA896EB32F1F47C70855836A6D16FCC1466F6D8FBEC67DB89EC0C08B0E996B8"
     "3538",
     {"00343B6EC45728975EA5CBA6659BBB6062A5FF89EEA58BE3C80B619F322C8791"
      "0FE092F7D45BB0F8EEE01ED3F20BABEC079D202AE677B243AB40B5431D497C55"
      "D75D00E7B0E675A9B24413D448B8CC119D2BF7B2D2DF032741C096634D6D65D0"
      "DBE3D5694625FB9E8104D3B842C1B0E2D0B98BEA19341E8676AEF66AE4EBA3D5"
      "475D5D16",
      "01776331CFCDF927D666E032E00CF776187BC9FDD8E69D0DABB4109FFE1B5E2A"
      "30715F4CC923A4A5E94D2503E9ACFED92857B7F31D7152E0F8C00C15FF3D87E2"
      "ED2E0050CB5265417FE2320BBB5A122B8E1A32BD699089851128E360E620A30C"
      "7E17BA41A666AF126CE100E5799B153B60528D5300D08489CA9178FB610A2006"
      "C254B41F",
      "01511BB4D675114FE266FC4372B87682BAECC01D3CC62CF2303C92B352601265"
      "9D16876E25C7C1E57648F23B73564D67F61C6F14D527D54972810421E7D87589"
      "E1A7004A171143A83163D6DF460AAF61522695F207A58B95C0644D87E52AA1A3"
      "47916E4F7A72930B1BC06DBE22CE3F58264AFD23704CBB63B29B931F7DE6C9D9"
      "49A7ECFC",
      "01EA842A0E17D2DE4F92C15315C63DDF72685C18195C2BB95E572B9C5136CA4B"
      "4B576AD712A52BE9730627D16054BA40CC0B8D3FF035B12AE75168397F5D50C6"
      "745101F21A3CEE066E1961025FB048BD5FE2B7924D0CD797BABE0A83B66F1E35"
      "EEAF5FDE143FA85DC394A7DEE766523393784484BDF3E00114A1C857CDE1AA20"
      "3DB65D61",
      "00C328FAFCBD79DD77850370C46325D987CB525569FB63C5D3BC53950E6D4C5F"
      "174E25A1EE9017B5D450606ADD152B534931D7D4E8455CC91F9B15BF05EC36E3"
      "77FA00617CCE7CF5064806C467F678D3B4080D6F1CC50AF26CA209417308281B"
      "68AF282623EAA63E5B5C0723D8B8C37FF0777B1A20F8CCB1DCCC43997F1EE0E4"
      "4DA4A67A"}},
};

TEST(PkeyServiceTest, Rfc6979EcdsaExamplesVerify) {
    const EVP_MD* hashes[] = {EVP_sha1(), EVP_sha224(), EVP_sha256(), EVP_sha384(), EVP_sha512()};
    for (const DeterministicEcdsa& example : kRfc6979) {
        SCOPED_TRACE(example.curve);
        Bytes x(kEcdsaFieldBytes);
        Bytes y(kEcdsaFieldBytes);
        ASSERT_EQ(ecdsaDerivePublicKey(example.set, field(fromHex(example.privateKey)).data(),
                                       x.data(), y.data()),
                  kStatusOk);
        Handle handle;
        ASSERT_EQ(handle.get()->setParams(kPkeyEcdsa, example.set), kStatusOk);
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            Bytes hash = hashOf(hashes[i], "sample");
            Bytes signature = fromHex(example.signatures[i]);
            EXPECT_EQ(handle.verify(x, y, hash, signature), kStatusOk);
            EXPECT_EQ(handle.verify(x, y, hash, flipped(signature, 5)), kCoreSignatureInvalid);
            EXPECT_EQ(handle.verify(x, y, flipped(hash, 0), signature), kCoreSignatureInvalid);
        }
    }
}

TEST(PkeyServiceTest, EcdsaPublicPointDerivation) {
    // RFC 6979 A.2.5 prints the P-256 public key.
    Bytes d = field(fromHex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721"));
    Bytes x(kEcdsaFieldBytes, 0xEE);
    Bytes y(kEcdsaFieldBytes, 0xEE);
    ASSERT_EQ(ecdsaDerivePublicKey(35, d.data(), x.data(), y.data()), kStatusOk);
    EXPECT_EQ(x,
              field(fromHex("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6")));
    EXPECT_EQ(y,
              field(fromHex("7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299")));

    Bytes one = field(fromHex("01"));
    ASSERT_EQ(ecdsaDerivePublicKey(35, one.data(), x.data(), y.data()), kStatusOk);
    EXPECT_EQ(x,
              field(fromHex("6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296")));
    Bytes n = field(fromHex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"));
    EXPECT_EQ(ecdsaDerivePublicKey(35, n.data(), x.data(), y.data()), kCorePrivateScalarOutOfRange);
    Bytes zero(kEcdsaFieldBytes, 0);
    EXPECT_EQ(ecdsaDerivePublicKey(35, zero.data(), x.data(), y.data()),
              kCorePrivateScalarOutOfRange);
    EXPECT_EQ(ecdsaDerivePublicKey(31, one.data(), x.data(), y.data()), kCoreBadArgument);
}

TEST(PkeyServiceTest, EcdsaSignatureHalvesMayCarryZeroPadding) {
    const DeterministicEcdsa& p256 = kRfc6979[2];
    Bytes x(kEcdsaFieldBytes);
    Bytes y(kEcdsaFieldBytes);
    ASSERT_EQ(ecdsaDerivePublicKey(35, field(fromHex(p256.privateKey)).data(), x.data(), y.data()),
              kStatusOk);
    Handle handle;
    ASSERT_EQ(handle.get()->setParams(kPkeyEcdsa, 35), kStatusOk);
    Bytes hash = hashOf(EVP_sha256(), "sample");
    Bytes signature = fromHex(p256.signatures[2]);
    Bytes padded{0};
    padded.insert(padded.end(), signature.begin(), signature.begin() + 32);
    padded.push_back(0);
    padded.insert(padded.end(), signature.begin() + 32, signature.end());
    EXPECT_EQ(handle.verify(x, y, hash, padded), kStatusOk);
    EXPECT_EQ(handle.verify(x, y, hash, flipped(padded, 33)), kCoreSignatureInvalid);
    EXPECT_EQ(handle.verify(x, y, hash, Bytes(signature.begin(), signature.end() - 1)),
              kCoreSignatureInvalid);
    EXPECT_EQ(handle.verify(x, y, hash, Bytes(signature.begin(), signature.end() - 2)),
              kCoreSignatureInvalid);
}

TEST(PkeyServiceTest, GostKeysAndSignaturesOutsideTheirRanges) {
    const GostExample& example = kGostExamples[0];
    Handle handle;
    ASSERT_EQ(handle.get()->setParams(kPkeyGost256, 18), kStatusOk);
    Bytes x = fromHex(example.qx);
    Bytes y = fromHex(example.qy);
    Bytes e = fromHex(example.e);
    Bytes signature = fromHex(example.signature);
    Bytes p = fromHex("8000000000000000000000000000000000000000000000000000000000000431");
    Bytes q = fromHex("8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3");
    Bytes zero(32, 0);
    EXPECT_EQ(handle.verify(p, y, e, signature), kCoreGostKeyXOutOfRange);
    EXPECT_EQ(handle.verify(x, zero, e, signature), kCoreGostKeyYOutOfRange);
    EXPECT_EQ(handle.verify(x, p, e, signature), kCoreGostKeyYOutOfRange);
    EXPECT_EQ(handle.verify(x, flipped(y, 31), e, signature), kCoreGostKeyNotOnCurve);

    auto withHalves = [](const Bytes& r, const Bytes& s) {
        Bytes out = r;
        out.insert(out.end(), s.begin(), s.end());
        return out;
    };
    Bytes r(signature.begin(), signature.begin() + 32);
    Bytes s(signature.begin() + 32, signature.end());
    EXPECT_EQ(handle.verify(x, y, e, withHalves(zero, s)), kCoreSignatureInvalid);
    EXPECT_EQ(handle.verify(x, y, e, withHalves(r, zero)), kCoreSignatureInvalid);
    EXPECT_EQ(handle.verify(x, y, e, withHalves(q, s)), kCoreSignatureInvalid);
    EXPECT_EQ(handle.verify(x, y, e, withHalves(r, q)), kCoreSignatureInvalid);

    // A hash that is a multiple of q counts as 1: sign 1 with the shared
    // signer, verify with q as the hash.
    icrypto::Gost3410ECParams params(0);
    icrypto::testing::ScriptedRandom random;
    Bytes key = fromHex("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28");
    icrypto::Gost3410Signature signer(params, key, random);
    Bytes hashOne(32, 0);
    hashOne[31] = 1;
    Bytes overOne = signer.sign(hashOne);
    EXPECT_EQ(handle.verify(x, y, q, overOne), kStatusOk);
    EXPECT_EQ(handle.verify(x, y, zero, overOne), kStatusOk);
}

TEST(PkeyServiceTest, BindingsAndLengths) {
    Handle handle;
    EXPECT_EQ(handle.get()->setParams(9, 18), kCoreUnsupported);
    EXPECT_EQ(handle.get()->setParams(kPkeyGost256, 24), kCoreBadArgument);
    // A refused set leaves nothing to verify with.
    Bytes key(32, 1);
    EXPECT_EQ(handle.verify(key, key, key, Bytes(64, 1)), kCoreBadHandle);
    for (uint32_t set : {27u, 28u, 29u, 30u, 32u}) {
        EXPECT_EQ(handle.get()->setParams(kPkeyGost512, set), kCoreBadArgument) << set;
    }
    EXPECT_EQ(handle.get()->setParams(kPkeyEcdsa, 31), kCoreBadArgument);
    EXPECT_EQ(handle.get()->setParams(kPkeyGost94, 18), kCoreBadArgument);
    EXPECT_EQ(handle.get()->setParams(kPkeyRsa1024, 47), kCoreBadArgument);

    const GostExample& example = kGostExamples[0];
    ASSERT_EQ(handle.get()->setParams(kPkeyGost256, 18), kStatusOk);
    Bytes x = fromHex(example.qx);
    Bytes y = fromHex(example.qy);
    Bytes e = fromHex(example.e);
    Bytes signature = fromHex(example.signature);
    EXPECT_EQ(handle.verify(x, y, Bytes(e.begin(), e.end() - 1), signature), kCoreBadArgument);
    EXPECT_EQ(handle.verify(x, y, e, Bytes(signature.begin(), signature.end() - 1)),
              kCoreBadArgument);
    EXPECT_EQ(handle.verify(Bytes(x.begin(), x.end() - 1), y, e, signature), kCoreBadArgument);

    // Rebinding to ECDSA: the GOST key is no ECDSA key field.
    ASSERT_EQ(handle.get()->setParams(kPkeyEcdsa, 35), kStatusOk);
    EXPECT_EQ(handle.verify(x, y, e, signature), kCoreBadArgument);

    // RSA: the signature is as long as the modulus.
    ASSERT_EQ(handle.get()->setParams(kPkeyRsa1024 + 2, kRsaExponent10001), kStatusOk);
    Bytes modulus(192, 0xC5);
    EXPECT_EQ(handle.verify(modulus, {}, Bytes(32, 1), Bytes(256, 1)), kCoreBadArgument);

    Handle neverBound;
    EXPECT_NE(neverBound.get(), nullptr);
}

// OpenSSL's PKCS#1 v1.5 signatures through the service: the hash length names
// the digest; a length of no digest asks for the bytes themselves.
TEST(PkeyServiceIntegration, OpenSslRsaSignaturesVerifyAndFailAfterAFlippedByte) {
    struct Row {
        uint32_t algorithm;
        uint32_t exponent;
        uint32_t exponentCode;
    };
    const Row rows[] = {
        {kPkeyRsa1024, 3, kRsaExponent3},         {kPkeyRsa1024 + 1, 65537, kRsaExponent65537},
        {kPkeyRsa1024 + 2, 3, kRsaExponent3},     {kPkeyRsa1024 + 3, 65537, kRsaExponent65537},
        {kPkeyRsa2048, 65537, kRsaExponent65537},
    };
    const EVP_MD* digests[] = {EVP_sha1(),   EVP_sha224(), EVP_sha256(),
                               EVP_sha384(), EVP_sha512(), nullptr};
    for (const Row& row : rows) {
        const uint32_t bits = 1024 + 256 * (row.algorithm - kPkeyRsa1024);
        const rsapeer::RsaTestKey& key = rsapeer::rsaTestKey(bits, row.exponent);
        Handle handle;
        ASSERT_EQ(handle.get()->setParams(row.algorithm, row.exponentCode), kStatusOk);
        for (const EVP_MD* md : digests) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " +
                         (md != nullptr ? EVP_MD_get0_name(md) : "36 bytes as they are"));
            const Bytes hash = md != nullptr ? Bytes(static_cast<size_t>(EVP_MD_get_size(md)), 0x5C)
                                             : Bytes(36, 0xA7);
            Bytes signature = rsapeer::opensslSign(key, md, hash);
            EXPECT_EQ(handle.verify(key.modulus, {}, hash, signature), kStatusOk);
            EXPECT_EQ(handle.verify(key.modulus, {}, flipped(hash, 3), signature),
                      kCoreSignatureInvalid);
            EXPECT_NE(handle.verify(key.modulus, {}, hash, flipped(signature, 7)), kStatusOk);
        }
        EXPECT_EQ(handle.verify(Bytes(key.modulus.begin(), key.modulus.end() - 1), {}, Bytes(20, 1),
                                Bytes(bits / 8, 1)),
                  kCoreBadArgument)
            << "a modulus shorter than the algorithm's";
    }
}

}  // namespace

}  // namespace pkey_service_test
}  // namespace kamvo
