/*
 * Drives the PKCS#11 signing calls against a simulated card and compares what comes back with
 * independent peers: the GOST engine for signatures, and OpenSSL's HMAC and CMAC for keyed
 * checksums. The fixture logs in and generates one 256-bit and one 512-bit key pair, and the tests
 * share its session and those keys. A test opens an operation with signInit and finishes it with
 * sign or signInParts, or with raw C_Sign calls where buffer lengths matter. As a session holds
 * one signing operation at a time, a later signInit that succeeds also shows that the previous
 * operation has ended.
 */
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/hex.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/testing/gost_peer_test_support.h"
#include "pkcs11-module/testing/module_fixture_test_support.h"
#include "pki/crypto/gost3413_cmac_peer.h"

namespace kamvo {
namespace signing_functions_test {

namespace {

using testing::derTlv;
using testing::engineVerifies;
using testing::joined;
using testing::ModuleTest;

constexpr CK_ATTRIBUTE_TYPE kGost512Params = CKA_GOSTR3410_512_PARAMS;

// Takes the content octets of an object identifier in hex, without tag or length; derTlv adds
// both, so "550403" becomes 06 03 55 04 03.
Bytes oid(const char* hex) {
    return derTlv(0x06, utils::fromHex(hex));
}

// Builds a DER SET of attributes, each a SEQUENCE of a type identifier and a SET holding one
// value. With digestTwice the same digest attribute appears twice, which gives well-formed DER
// that the checked mechanisms must still refuse.
Bytes signedAttributes(bool digestTwice) {
    const auto attribute = [](const char* type, const Bytes& value) {
        return derTlv(0x30, joined({oid(type), derTlv(0x31, value)}));
    };
    // The digest is 32 filler bytes and matches no real content. The 512-bit checked mechanism is
    // given the same attributes and is expected to sign them.
    const Bytes digest = attribute("2A864886F70D010904", derTlv(0x04, Bytes(32, 0xAB)));
    // Joining an empty Bytes adds nothing, so the set holds two attributes without the repeat and
    // three with it.
    return derTlv(0x31, joined({attribute("2A864886F70D010903", oid("2A864886F70D010701")), digest,
                                digestTwice ? digest : Bytes{}}));
}

// A CertificationRequestInfo for the key value (X ‖ Y little-endian).
Bytes requestInfo(const Bytes& value, const Bytes& paramSet) {
    // The key value and parameter set are wrapped as given, so a caller can build a request for a
    // key other than the one that signs.
    const Bytes spki = testing::gostSubjectPublicKeyInfo(value, paramSet);
    // The subject is the smallest usable name: one relative name with one attribute, whose value
    // is the single letter k.
    const Bytes subject =
        derTlv(0x30, derTlv(0x31, derTlv(0x30, joined({oid("550403"), derTlv(0x0C, Bytes{'k'})}))));
    // The order is fixed by PKCS#10: version 0, subject, public key, then the attributes under
    // context tag 0, here empty but still present.
    return derTlv(0x30, joined({derTlv(0x02, Bytes{0}), subject, spki, derTlv(0xA0, {})}));
}

// Gives each test a logged-in session and two fresh card key pairs. Its helpers return the PKCS#11
// code instead of asserting on it, so that tests can also expect refusals.
class Signing : public ModuleTest {
protected:
    // Both handles of a generated pair, with the public value and parameter set read back from the
    // module. The value is two coordinates long, 64 or 128 bytes, which is also the length of a
    // signature by that key.
    struct CardKey {
        CK_OBJECT_HANDLE privateKey = 0;
        CK_OBJECT_HANDLE publicKey = 0;
        Bytes value;
        Bytes paramSet;
    };

    // The order matters: the base class prepares the module before a session is opened, and the
    // user logs in before the key pairs are generated. A failed login returns here, before any key
    // is generated.
    void SetUp() override {
        ModuleTest::SetUp();
        session_ = open();
        ASSERT_EQ(C_Login(session_, CKU_USER, testing::pinBytes(testing::kUserPin),
                          testing::pinLength(testing::kUserPin)),
                  CKR_OK);
        key256_ = generate(CKM_GOSTR3410_KEY_PAIR_GEN, CKA_GOSTR3410_PARAMS);
        key512_ = generate(CKM_GOSTR3410_512_KEY_PAIR_GEN, kGost512Params);
    }

    // Reads an attribute in the usual two calls: with a null pointer the module reports the
    // length, and the second call fills a buffer of exactly that size. EXPECT is used since ASSERT
    // cannot return from a function that yields a value.
    Bytes attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE query{type, nullptr, 0};
        EXPECT_EQ(C_GetAttributeValue(session_, object, &query, 1), CKR_OK);
        Bytes bytes(query.ulValueLen);
        query.pValue = bytes.data();
        EXPECT_EQ(C_GetAttributeValue(session_, object, &query, 1), CKR_OK);
        return bytes;
    }

    // The key type comes from the mechanism alone, as the templates just grant verifying and
    // signing. The parameter set attribute differs between the 256-bit and 512-bit keys, so the
    // caller names it.
    CardKey generate(CK_MECHANISM_TYPE type, CK_ATTRIBUTE_TYPE paramsAttribute) {
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE publicTemplate[] = {{CKA_VERIFY, &yes, 1}};
        CK_ATTRIBUTE privateTemplate[] = {{CKA_SIGN, &yes, 1}};
        CK_MECHANISM mechanism{type, nullptr, 0};
        CardKey key;
        EXPECT_EQ(C_GenerateKeyPair(session_, &mechanism, publicTemplate, 1, privateTemplate, 1,
                                    &key.publicKey, &key.privateKey),
                  CKR_OK);
        key.value = attribute(key.publicKey, CKA_VALUE);
        key.paramSet = attribute(key.publicKey, paramsAttribute);
        return key;
    }

    // The parameter is taken by value because CK_MECHANISM wants a pointer to non-const data. An
    // empty one is passed as null with length 0, which mechanisms that take no parameter require.
    CK_RV signInit(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes parameter = {}) {
        CK_MECHANISM mechanism{type, parameter.empty() ? nullptr : parameter.data(),
                               parameter.size()};
        return C_SignInit(session_, &mechanism, key);
    }

    // Needs an operation opened by signInit. The 256-byte buffer exceeds the longest signature
    // here, 128 bytes, so CKR_BUFFER_TOO_SMALL does not get in the way. On failure the signature
    // is emptied, so filler cannot pass for a result.
    CK_RV sign(Bytes data, Bytes* signature) {
        signature->assign(256, 0);
        CK_ULONG length = signature->size();
        const CK_RV rv = C_Sign(session_, data.data(), data.size(), signature->data(), &length);
        signature->resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    // Feeds the data in two halves, the second taking the odd byte: 7 bytes go in as 3 and 4. An
    // update that fails returns at once without C_SignFinal, and leaves the signature argument as
    // it was.
    CK_RV signInParts(Bytes data, Bytes* signature) {
        const size_t half = data.size() / 2;
        CK_RV rv = C_SignUpdate(session_, data.data(), half);
        if (rv == CKR_OK) {
            rv = C_SignUpdate(session_, data.data() + half, data.size() - half);
        }
        if (rv != CKR_OK) {
            return rv;
        }
        signature->assign(256, 0);
        CK_ULONG length = signature->size();
        rv = C_SignFinal(session_, signature->data(), &length);
        signature->resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    CK_SESSION_HANDLE session_ = 0;
    CardKey key256_;
    CardKey key512_;
};

// Signs with the raw-hash and the hashing mechanisms of both key sizes and lets the engine judge
// the results, so a mistake shared by the module's own signing and verifying code would still
// show.
TEST_F(Signing, CardSignaturesVerifyWithTheEngine) {
    Bytes message(300);
    for (size_t i = 0; i < message.size(); ++i) {
        // The cast wraps past 255, so byte 256 is 0 again.
        message[i] = static_cast<uint8_t>(i);
    }
    // Each digest serves twice: as the data of the raw-hash mechanisms and as the reference hash
    // for those that hash the message themselves.
    const Bytes streebog256 = gostpeer::digest(NID_id_GostR3411_2012_256, message);
    const Bytes streebog512 = gostpeer::digest(NID_id_GostR3411_2012_512, message);
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        const CardKey* key;
        Bytes data;
        Bytes digest;
        bool inParts;
    };
    const Case cases[] = {
        {CKM_GOSTR3410, &key256_, streebog256, streebog256, false},
        {CKM_GOSTR3410_WITH_GOSTR3411_12_256, &key256_, message, streebog256, false},
        {CKM_GOSTR3410_WITH_GOSTR3411_12_256, &key256_, message, streebog256, true},
        {CKM_GOSTR3410_512, &key512_, streebog512, streebog512, false},
        {CKM_GOSTR3410_WITH_GOSTR3411_12_512, &key512_, message, streebog512, false},
        {CKM_GOSTR3410_WITH_GOSTR3411_12_512, &key512_, message, streebog512, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.mechanism << " parts " << c.inParts);
        ASSERT_EQ(signInit(c.mechanism, c.key->privateKey), CKR_OK);
        Bytes signature;
        ASSERT_EQ(c.inParts ? signInParts(c.data, &signature) : sign(c.data, &signature), CKR_OK);
        EXPECT_EQ(signature.size(), c.key->value.size());
        EXPECT_TRUE(engineVerifies(c.key->value, c.key->paramSet, c.digest, signature));
        // The halves exchanged no longer verify.
        const size_t half = signature.size() / 2;
        // Swaps the two numbers of the signature, bytes 0 to 31 with 32 to 63 for the shorter key.
        // The refusal below proves that the engine helper is sensitive to their order, so the
        // success above pins that order.
        std::rotate(signature.begin(), signature.begin() + static_cast<long>(half),
                    signature.end());
        EXPECT_FALSE(engineVerifies(c.key->value, c.key->paramSet, c.digest, signature));
    }
}

// Looks at the exchange with the card itself, with recognisable byte patterns in both directions,
// to pin the byte order the other tests see just as a valid signature.
TEST_F(Signing, TheCardGetsTheHashReversedAndItsHalvesComeBackSwapped) {
    Bytes hash(32);
    for (size_t i = 0; i < hash.size(); ++i) {
        hash[i] = static_cast<uint8_t>(i);
    }
    Bytes answer(64);
    for (size_t i = 0; i < answer.size(); ++i) {
        answer[i] = static_cast<uint8_t>(0x80 + i);
    }
    // The prepared answer is 64 known bytes followed by status 9000, so no real signature is
    // computed in this test.
    card_.answer("002A9E9A", utils::toHex(answer) + "9000");
    // Drops the commands of login and key generation, so the search below covers this signature
    // alone.
    card_.clearTranscript();
    ASSERT_EQ(signInit(CKM_GOSTR3410, key256_.privateKey), CKR_OK);
    Bytes signature;
    ASSERT_EQ(sign(hash, &signature), CKR_OK);
    Bytes reversed(hash.rbegin(), hash.rend());
    // 20 is the command's data length in hex, 32 bytes, and the hash follows with its last byte
    // first: 1F, 1E, down to 00.
    std::string expected = "002A9E9A20" + utils::toHex(reversed);
    // The comparison is on text, so the expected command is brought to upper case like the
    // transcript.
    std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
    const auto commands = card_.transcriptHex();
    EXPECT_NE(std::find(commands.begin(), commands.end(), expected), commands.end());
    // The card's answer runs 80 to 9F, then A0 to BF; the caller must get A0 to BF first and 80 to
    // 9F after it.
    Bytes swapped(answer.begin() + 32, answer.end());
    swapped.insert(swapped.end(), answer.begin(), answer.begin() + 32);
    EXPECT_EQ(signature, swapped);
}

// Walks one session through length queries, short buffers and refused starts. The steps build on
// each other: each relies on whether the one before kept the signing operation or ended it.
TEST_F(Signing, LengthsParametersAndRefusals) {
    const Bytes hash(32, 0x11);
    ASSERT_EQ(signInit(CKM_GOSTR3410, key256_.privateKey), CKR_OK);
    // The second start is refused without harming the first, whose operation serves the calls that
    // follow.
    EXPECT_EQ(signInit(CKM_GOSTR3410, key256_.privateKey), CKR_OPERATION_ACTIVE);
    CK_ULONG length = 0;
    Bytes data = hash;
    // A null output buffer asks for the length alone and keeps the operation open.
    EXPECT_EQ(C_Sign(session_, data.data(), data.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 64u);
    // One byte short of 64. The call must report the needed length and keep the operation, so the
    // caller can retry with a larger buffer.
    Bytes out(63);
    length = out.size();
    EXPECT_EQ(C_Sign(session_, data.data(), data.size(), out.data(), &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 64u);
    // A missing length pointer is refused without ending the operation either, as the successful
    // sign below shows.
    EXPECT_EQ(C_Sign(session_, data.data(), data.size(), out.data(), nullptr), CKR_ARGUMENTS_BAD);
    Bytes signature;
    EXPECT_EQ(sign(hash, &signature), CKR_OK);
    EXPECT_EQ(signature.size(), 64u);

    // The raw-hash mechanisms take their hash in one part.
    ASSERT_EQ(signInit(CKM_GOSTR3410, key256_.privateKey), CKR_OK);
    // The failed update ends the operation, which is why C_SignFinal then finds none.
    EXPECT_EQ(C_SignUpdate(session_, data.data(), data.size()), CKR_FUNCTION_FAILED);
    out.resize(64);
    length = out.size();
    EXPECT_EQ(C_SignFinal(session_, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

    ASSERT_EQ(signInit(CKM_GOSTR3410_512, key512_.privateKey), CKR_OK);
    EXPECT_EQ(C_Sign(session_, data.data(), data.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    // A 32-byte hash is no 512-bit hash: the card command is not sent.
    out.resize(128);
    length = out.size();
    // The exact code is left open. The failure must also end the operation, or the first refusal
    // below would report CKR_OPERATION_ACTIVE instead of its own code.
    EXPECT_NE(C_Sign(session_, data.data(), data.size(), out.data(), &length), CKR_OK);

    struct Refusal {
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
        Bytes parameter;
        CK_RV expected;
    };
    // In order: a parameter where none is allowed, a key of the other size in both directions, a
    // public key handle, a digest mechanism and a key generation mechanism.
    const Refusal refusals[] = {
        {CKM_GOSTR3410, key256_.privateKey, Bytes(4, 1), CKR_MECHANISM_PARAM_INVALID},
        {CKM_GOSTR3410, key512_.privateKey, {}, CKR_MECHANISM_INVALID},
        {CKM_GOSTR3410_512, key256_.privateKey, {}, CKR_MECHANISM_INVALID},
        {CKM_GOSTR3410, key256_.publicKey, {}, CKR_KEY_HANDLE_INVALID},
        {CKM_SHA256, key256_.privateKey, {}, CKR_MECHANISM_INVALID},
        {CKM_GOSTR3410_KEY_PAIR_GEN, key256_.privateKey, {}, CKR_MECHANISM_INVALID},
    };
    for (const Refusal& r : refusals) {
        // No refused start may leave an operation behind, since it would change the code of the
        // next row; the C_Sign after the loop checks this for the last one.
        EXPECT_EQ(signInit(r.mechanism, r.key, r.parameter), r.expected) << std::hex << r.mechanism;
    }
    EXPECT_EQ(C_SignInit(session_, nullptr, key256_.privateKey), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_Sign(session_, data.data(), data.size(), out.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);
}

// A card answer that does not fit the key must not reach the caller's buffer, whether it is too
// long or too short.
TEST_F(Signing, CardAnswersOfAnotherLengthAreDeviceErrors) {
    for (const size_t answerLength : {size_t{128}, size_t{62}}) {
        // Two hex digits make a byte, so the string is twice the answer length: 128 bytes would
        // suit a 512-bit key, and 62 is two short of the 64 expected.
        card_.answer("002A9E9A", std::string(2 * answerLength, 'A') + "9000");
        ASSERT_EQ(signInit(CKM_GOSTR3410, key256_.privateKey), CKR_OK);
        // The buffer is larger than the length passed in, so that a 128-byte answer copied in full
        // would land in memory the test can inspect instead of overrunning it.
        Bytes out(200, 0x5C);
        CK_ULONG length = 64;
        Bytes hash(32, 0x22);
        EXPECT_EQ(C_Sign(session_, hash.data(), hash.size(), out.data(), &length),
                  CKR_DEVICE_ERROR);
        // Checks all 200 bytes, so a partial copy within the permitted 64 is caught as well.
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5C; }));
    }
    // A card status that reports a failure is mapped to a PKCS#11 code of its own, not to the
    // general device error used for bad lengths.
    card_.answer("002A9E9A", "6982");
    ASSERT_EQ(signInit(CKM_GOSTR3410, key256_.privateKey), CKR_OK);
    Bytes out(64);
    CK_ULONG length = out.size();
    Bytes hash(32, 0x22);
    EXPECT_EQ(C_Sign(session_, hash.data(), hash.size(), out.data(), &length),
              CKR_USER_NOT_LOGGED_IN);
}

// The checked mechanisms hash and sign the data after looking at its structure. Those whose names
// end in _2 are given certification requests here, the others signed attributes.
TEST_F(Signing, CheckedMechanismsSignOnlyAttributesAndRequestsForTheKey) {
    const Bytes attributes = signedAttributes(false);
    const Bytes ownRequest = requestInfo(key256_.value, key256_.paramSet);
    const Bytes ownRequest512 = requestInfo(key512_.value, key512_.paramSet);
    // A request of the right size and parameter set for the 256-bit key but with another key
    // value: the first 64 bytes of the 512-bit key's 128, or filler if that value has an
    // unexpected length.
    const Bytes otherRequest = requestInfo(
        key512_.value.size() == 128 ? Bytes(key512_.value.begin(), key512_.value.begin() + 64)
                                    : Bytes(64, 1),
        key256_.paramSet);
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        const CardKey* key;
        Bytes data;
        CK_RV expected;
    };
    // Expected codes from 0x80000000 up lie in the range PKCS#11 leaves to vendors. The refused
    // inputs are a repeated attribute, a request for another key, a request for a key of another
    // size, bytes that are not DER, and one stray byte after valid attributes.
    const Case cases[] = {
        {CKM_KAMVO_CHECKED_GOSTR3410_256, &key256_, attributes, CKR_OK},
        {CKM_KAMVO_CHECKED_GOSTR3410_256_2, &key256_, ownRequest, CKR_OK},
        {CKM_KAMVO_CHECKED_GOSTR3410_512, &key512_, attributes, CKR_OK},
        {CKM_KAMVO_CHECKED_GOSTR3410_512_2, &key512_, ownRequest512, CKR_OK},
        {CKM_KAMVO_CHECKED_GOSTR3410_256, &key256_, signedAttributes(true), 0x80006A80},
        {CKM_KAMVO_CHECKED_GOSTR3410_256_2, &key256_, otherRequest, 0x80006A95},
        {CKM_KAMVO_CHECKED_GOSTR3410_256_2, &key256_, ownRequest512, 0x8000699B},
        {CKM_KAMVO_CHECKED_GOSTR3410_512, &key512_, Bytes{'n', 'o', 't', ' ', 'D', 'E', 'R'},
         CKR_ARGUMENTS_BAD},
        {CKM_KAMVO_CHECKED_GOSTR3410_256, &key256_, joined({attributes, Bytes{0}}), 0x80006A80},
    };
    for (const Case& c : cases) {
        // The same code is expected either way. In parts, neither half is a complete structure, so
        // the check has to cover the data as a whole.
        for (const bool inParts : {false, true}) {
            SCOPED_TRACE(::testing::Message() << std::hex << c.mechanism << " parts " << inParts);
            ASSERT_EQ(signInit(c.mechanism, c.key->privateKey), CKR_OK);
            Bytes signature;
            ASSERT_EQ(inParts ? signInParts(c.data, &signature) : sign(c.data, &signature),
                      c.expected);
            if (c.expected != CKR_OK) {
                // Nothing is left to verify, and the next signInit proves that the refusal closed
                // the operation.
                continue;
            }
            const int hash =
                c.key == &key512_ ? NID_id_GostR3411_2012_512 : NID_id_GostR3411_2012_256;
            // The engine is given the hash of the data exactly as passed in, so the check must not
            // alter what gets signed.
            EXPECT_TRUE(engineVerifies(c.key->value, c.key->paramSet,
                                       gostpeer::digest(hash, c.data), signature));
        }
    }
}

// Compares HMAC-SHA256 with OpenSSL's and the GOST 28147-89 MAC with the peer's, then checks that
// a key's attributes can rule it out for MACs.
TEST_F(Signing, MacsAndHmacsInOneOrSeveralParts) {
    const Bytes keyValue(32, 0x4B);
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    CK_KEY_TYPE gost = CKK_GOST28147;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    // GOST 28147-89 keys name the CryptoPro-A set, the engine's.
    Bytes cryptoProA = oid("2A850302021F01");
    // The GOST parameter set is last in the template so that the count alone can drop it: 5
    // entries for a GOST key, 4 for a generic secret.
    const auto secretKey = [&](CK_KEY_TYPE* type, CK_BBOOL* encrypt) {
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &secret, sizeof secret},
                                {CKA_KEY_TYPE, type, sizeof *type},
                                {CKA_ENCRYPT, encrypt, 1},
                                {CKA_VALUE, const_cast<uint8_t*>(keyValue.data()), 32},
                                {CKA_GOST28147_PARAMS, cryptoProA.data(), cryptoProA.size()}};
        return addSessionObject(session_, templ, *type == CKK_GOST28147 ? 5 : 4);
    };
    const CK_OBJECT_HANDLE hmacKey = secretKey(&generic, &yes);
    // 100 bytes are twelve 8-byte blocks and 4 bytes more, so the GOST MAC has to deal with an
    // incomplete last block.
    Bytes message(100, 0x61);
    Bytes expected(32);
    unsigned int expectedLength = 0;
    HMAC(EVP_sha256(), keyValue.data(), 32, message.data(), message.size(), expected.data(),
         &expectedLength);
    ASSERT_EQ(signInit(CKM_SHA256_HMAC, hmacKey), CKR_OK);
    Bytes single;
    ASSERT_EQ(sign(message, &single), CKR_OK);
    EXPECT_EQ(single, expected);
    ASSERT_EQ(signInit(CKM_SHA256_HMAC, hmacKey), CKR_OK);
    Bytes parts;
    ASSERT_EQ(signInParts(message, &parts), CKR_OK);
    EXPECT_EQ(parts, expected);

    const CK_OBJECT_HANDLE macKey = secretKey(&gost, &yes);
    ASSERT_EQ(signInit(CKM_GOST28147_MAC, macKey), CKR_OK);
    CK_ULONG length = 0;
    // The length query gives 4 bytes, and the operation stays open for the sign call below.
    EXPECT_EQ(C_Sign(session_, message.data(), message.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 4u);
    Bytes mac;
    ASSERT_EQ(sign(message, &mac), CKR_OK);
    EXPECT_EQ(mac, gostpeer::mac(keyValue, message));
    // Differs from the accepted key just in CKA_ENCRYPT being false, so that attribute decides
    // whether a key may compute this MAC.
    EXPECT_EQ(signInit(CKM_GOST28147_MAC, secretKey(&gost, &no)), CKR_KEY_TYPE_INCONSISTENT);
}

// The GOST R 34.13-2015 MACs through C_Sign and C_Verify, in one call and in
// parts, equal the leading bytes of OpenSSL's CMAC over the same cipher, the
// empty message too (its padded block under K2).
TEST_F(Signing, KuznyechikAndMagmaMacsAreCmacsFromTheEmptyMessageOn) {
    // Stops here when the peer library cannot be had, since there would be nothing to compare
    // with.
    ASSERT_NE(gostpeer::cmacLibrary(), nullptr);
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE;
    const Bytes keyValue =
        utils::fromHex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
    // Each MAC is half a cipher block: 8 of Kuznyechik's 16 bytes and 4 of Magma's 8.
    const struct {
        CK_KEY_TYPE keyType;
        CK_MECHANISM_TYPE mechanism;
        const char* peer;
        size_t macLength;
    } macs[] = {{CKK_KUZNYECHIK, CKM_KUZNYECHIK_MAC, "kuznyechik-cbc", 8},
                {CKK_KAMVO_MAGMA, CKM_MAGMA_MAC, "magma-cbc", 4}};
    for (const auto& m : macs) {
        CK_KEY_TYPE keyType = m.keyType;
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &secret, sizeof secret},
                                {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                {CKA_ENCRYPT, &yes, 1},
                                {CKA_VALUE, const_cast<uint8_t*>(keyValue.data()), 32}};
        const CK_OBJECT_HANDLE key = addSessionObject(session_, templ, std::size(templ));
        // CMAC treats a complete last block differently from a padded one. Size 16 ends on a full
        // block for both ciphers, while 0, 1 and 17 need padding.
        for (const size_t size : {size_t{0}, size_t{1}, size_t{16}, size_t{17}}) {
            SCOPED_TRACE(std::string(m.peer) + " " + std::to_string(size));
            const Bytes data(size, 0x5A);
            Bytes expected = gostpeer::cmac(m.peer, keyValue, data);
            // The peer returns the whole CMAC; the module's MAC is its leading bytes.
            expected.resize(m.macLength);
            // A pointer that is not null, for the empty message.
            CK_BYTE_PTR input = const_cast<CK_BYTE_PTR>(size == 0 ? keyValue.data() : data.data());
            ASSERT_EQ(signInit(m.mechanism, key), CKR_OK);
            Bytes mac(16);
            CK_ULONG length = mac.size();
            ASSERT_EQ(C_Sign(session_, input, size, mac.data(), &length), CKR_OK);
            // Cutting the buffer to the reported length makes the comparison check the length as
            // well as the bytes.
            mac.resize(length);
            EXPECT_EQ(mac, expected);
            ASSERT_EQ(signInit(m.mechanism, key), CKR_OK);
            // For size 0 this is an update without data, which must succeed and leave the
            // operation ready for C_SignFinal.
            ASSERT_EQ(C_SignUpdate(session_, input, size), CKR_OK);
            Bytes parts(16);
            length = parts.size();
            ASSERT_EQ(C_SignFinal(session_, parts.data(), &length), CKR_OK);
            parts.resize(length);
            EXPECT_EQ(parts, expected);
            CK_MECHANISM mechanism{m.mechanism, nullptr, 0};
            ASSERT_EQ(C_VerifyInit(session_, &mechanism, key), CKR_OK);
            // Verifies the peer's value, not the module's own, so signing and verifying are each
            // tied to the peer.
            EXPECT_EQ(C_Verify(session_, input, size, expected.data(), expected.size()), CKR_OK);
        }
    }
}

// A session closed, or the module finalised, halfway through a digest, an
// encryption, a MAC, a card signature or a verification leaves nothing
// behind: the sanitizer build's leak checker sees the operations' crypto
// objects and key references go with their sessions.
TEST_F(Signing, ClosingOrFinalisingMidOperationLeavesNothingBehind) {
    const Bytes keyValue(32, 0x4B);
    Bytes iv(8, 0x11);
    Bytes data(40, 0x61);
    // The key is created in the session that will use it, so it is a further object the module has
    // to release along with that session.
    const auto secretKey = [&](CK_SESSION_HANDLE session, CK_KEY_TYPE type) {
        static const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        static const CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE templ[] = {
            {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&secret), sizeof secret},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_ENCRYPT, const_cast<CK_BBOOL*>(&yes), 1},
            {CKA_SIGN, const_cast<CK_BBOOL*>(&yes), 1},
            {CKA_VALUE, const_cast<uint8_t*>(keyValue.data()), keyValue.size()}};
        return addSessionObject(session, templ, 5);
    };
    // One kind of operation. Its start function opens it, feeds it data once and returns without
    // finishing; if opening fails, that code is returned instead.
    struct Family {
        const char* name;
        std::function<CK_RV(CK_SESSION_HANDLE)> start;
    };
    const Family families[] = {
        {"digest",
         [&](CK_SESSION_HANDLE session) {
             CK_MECHANISM mechanism{CKM_GOSTR3411_12_256, nullptr, 0};
             const CK_RV rv = C_DigestInit(session, &mechanism);
             return rv != CKR_OK ? rv : C_DigestUpdate(session, data.data(), data.size());
         }},
        {"cipher",
         [&](CK_SESSION_HANDLE session) {
             CK_MECHANISM mechanism{CKM_KAMVO_GOST28147_CNT, iv.data(), iv.size()};
             const CK_RV rv = C_EncryptInit(session, &mechanism, secretKey(session, CKK_GOST28147));
             Bytes out(data.size());
             CK_ULONG length = out.size();
             return rv != CKR_OK
                        ? rv
                        : C_EncryptUpdate(session, data.data(), data.size(), out.data(), &length);
         }},
        {"MAC",
         [&](CK_SESSION_HANDLE session) {
             CK_MECHANISM mechanism{CKM_SHA256_HMAC, nullptr, 0};
             const CK_RV rv =
                 C_SignInit(session, &mechanism, secretKey(session, CKK_GENERIC_SECRET));
             return rv != CKR_OK ? rv : C_SignUpdate(session, data.data(), data.size());
         }},
        {"sign",
         [&](CK_SESSION_HANDLE session) {
             CK_MECHANISM mechanism{CKM_GOSTR3410_WITH_GOSTR3411_12_256, nullptr, 0};
             const CK_RV rv = C_SignInit(session, &mechanism, key256_.privateKey);
             return rv != CKR_OK ? rv : C_SignUpdate(session, data.data(), data.size());
         }},
        {"verify",
         [&](CK_SESSION_HANDLE session) {
             CK_MECHANISM mechanism{CKM_GOSTR3410_WITH_GOSTR3411_12_256, nullptr, 0};
             const CK_RV rv = C_VerifyInit(session, &mechanism, key256_.publicKey);
             return rv != CKR_OK ? rv : C_VerifyUpdate(session, data.data(), data.size());
         }},
    };
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        const CK_SESSION_HANDLE session = open();
        ASSERT_EQ(family.start(session), CKR_OK);
        // Closing must succeed with the operation still unfinished.
        EXPECT_EQ(C_CloseSession(session), CKR_OK);
    }
    // The module has few sessions to give: one runs all but the MAC, each
    // in its own direction, and a second the MAC, which signs too.
    const CK_SESSION_HANDLE sessions[] = {open(), open()};
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        // A MAC and a card signature both occupy the signing operation of a session, so sharing
        // one would give CKR_OPERATION_ACTIVE. The name is compared as a std::string because two
        // character pointers would be compared by address.
        ASSERT_EQ(family.start(sessions[family.name == std::string("MAC") ? 1 : 0]), CKR_OK);
    }
    // All five operations are open at this point, so finalising has to release them itself.
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    // The fixture finalises once more after the test.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
}

}  // namespace

}  // namespace signing_functions_test
}  // namespace kamvo
