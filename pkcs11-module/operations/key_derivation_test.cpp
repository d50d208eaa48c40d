/*
 * Checks the module's GOST key derivation against a second implementation, the OpenSSL gost
 * engine, and against the numbers of RFC 7836. The agreement tests make one key pair through the
 * module and one through the engine, convert each public key to the other side's form and let both
 * sides derive. The results are compared as cipher blocks, or as bytes where the module lets the
 * value out. Key transport runs between two module keys, and the remaining tests cover refused
 * input and the public key object. The fixture makes its key pairs through the module's session,
 * while the free functions before it work on OpenSSL keys.
 */
#include "pki/crypto/gost_engine_peer.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>

#include "common/hex.h"
#include "pkcs11-module/testing/secret_key_test_support.h"
#include "tests/support/test_support.h"

namespace kamvo::testing {
namespace key_derivation_test {

namespace {

// Lets unique_ptr release keys with EVP_PKEY_free, so a test that stops at a failed ASSERT still
// frees them.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The two sides can agree only on one curve, so nid and paramset have to match what the module
// generates for that key size.
struct Curve {
    int nid;
    const char* paramset;
    // Bytes in one coordinate. A public key is two of them: 64 bytes for the 256-bit curve, 128
    // for the 512-bit one.
    size_t part;
};
const Curve k256{NID_id_GostR3410_2012_256, "B",
                 32};  // the default set of CKM_GOSTR3410_KEY_PAIR_GEN
const Curve k512{NID_id_GostR3410_2012_512, "A", 64};

// Makes a fresh key pair in the engine; the caller owns it through Pkey.
Pkey generatePkey(const Curve& curve) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(curve.nid, gostpeer::engine());
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    // The parameter set must be chosen after keygen_init and before keygen, because the new key
    // takes its curve from the context.
    EVP_PKEY_CTX_ctrl_str(ctx, "paramset", curve.paramset);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

// X then Y, each little-endian, as PKCS#11 carries GOST public keys.
Bytes publicLittleEndian(EVP_PKEY* key, size_t part) {
    // get0 lends the EC_KEY inside the EVP_PKEY, so it is not freed here and is valid only as long
    // as key is.
    const auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key));
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y,
                                    nullptr);
    Bytes out(2 * part);
    // The padded form always fills part bytes. A coordinate with leading zero bytes would
    // otherwise come out shorter, and the rest of its field would not be written as zeros.
    BN_bn2lebinpad(x, out.data(), static_cast<int>(part));
    BN_bn2lebinpad(y, out.data() + part, static_cast<int>(part));
    BN_free(x);
    BN_free(y);
    return out;
}

// A key of the curve holding the given point (the engine makes keys only
// by generating them).
Pkey withPublic(const Curve& curve, const Bytes& littleEndian) {
    // The generated pair supplies the engine's key type and the group. Its public point is
    // replaced below but its private number stays, so the two halves no longer belong together and
    // the result serves only as a peer or as a public key file.
    Pkey key = generatePkey(curve);
    auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(key.get()));
    BIGNUM* x = BN_lebin2bn(littleEndian.data(), static_cast<int>(curve.part), nullptr);
    BIGNUM* y =
        BN_lebin2bn(littleEndian.data() + curve.part, static_cast<int>(curve.part), nullptr);
    EC_POINT* point = EC_POINT_new(EC_KEY_get0_group(ec));
    // OpenSSL refuses coordinates that are not on the group's curve, so littleEndian has to come
    // from a key of the same parameter set.
    EC_POINT_set_affine_coordinates(EC_KEY_get0_group(ec), point, x, y, nullptr);
    // The EC_KEY keeps its own copy of the point, which is why the local one can be freed right
    // after.
    EC_KEY_set_public_key(ec, point);
    EC_POINT_free(point);
    BN_free(x);
    BN_free(y);
    return key;
}

// Derives on the engine's side with own's private key and peer's public key. The length of ukm
// picks the result: the tests expect 32 bytes for an 8-byte UKM and 64 bytes for a 32-byte one.
Bytes engineDerive(EVP_PKEY* own, EVP_PKEY* peer, const Bytes& ukm) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, gostpeer::engine());
    // Room for the longer of the two results; length goes in as the capacity and comes back as the
    // size written, to which the buffer is cut.
    Bytes out(64);
    size_t length = out.size();
    EVP_PKEY_derive_init(ctx);
    // The engine takes the UKM through the IV control. The two -1 values skip the checks of key
    // type and operation. The control needs an initialised context, so it follows derive_init, and
    // the UKM must be set before the derivation runs.
    EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(ukm.size()),
                      const_cast<uint8_t*>(ukm.data()));
    EVP_PKEY_derive_set_peer(ctx, peer);
    EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &length), 1);
    EVP_PKEY_CTX_free(ctx);
    out.resize(length);
    return out;
}

// Adds module key pairs, matching engine keys and a short form of C_DeriveKey to the secret key
// fixture, whose session and cipher helpers the tests use.
class KeyDerivation : public SecretKeyTest {
protected:
    struct CardKey {
        CK_OBJECT_HANDLE privateKey;
        Bytes publicKey;  // CKA_VALUE: X then Y, little-endian
    };
    // Generates a pair in the module and reads the public value at once, so the handle of the
    // public object need not be kept. No parameter set is named in the templates, so the curve is
    // the module's default for that size, which k256 and k512 have to equal.
    CardKey cardKey(bool is512) {
        CK_MECHANISM mechanism{is512 ? CKM_GOSTR3410_512_KEY_PAIR_GEN : CKM_GOSTR3410_KEY_PAIR_GEN,
                               nullptr, 0};
        const CK_BBOOL yes = CK_TRUE;
        // C_DeriveKey needs a base key that permits derivation, hence CKA_DERIVE on the private
        // half.
        CK_ATTRIBUTE privateTemplate[] = {{CKA_DERIVE, const_cast<CK_BBOOL*>(&yes), 1}};
        CK_ATTRIBUTE publicTemplate[] = {{CKA_VERIFY, const_cast<CK_BBOOL*>(&yes), 1}};
        CardKey key{};
        CK_OBJECT_HANDLE publicKey = 0;
        EXPECT_EQ(C_GenerateKeyPair(session_, &mechanism, publicTemplate, 1, privateTemplate, 1,
                                    &publicKey, &key.privateKey),
                  CKR_OK);
        // The value is the bare point without any encoding around it: 2 * 32 = 64 bytes or 2 * 64
        // = 128.
        key.publicKey.resize(is512 ? 128 : 64);
        CK_ATTRIBUTE value{CKA_VALUE, key.publicKey.data(), key.publicKey.size()};
        EXPECT_EQ(C_GetAttributeValue(session_, publicKey, &value, 1), CKR_OK);
        return key;
    }
    // A card key and a peer's key of the same size, each public key also in
    // the other side's form.
    struct Parties {
        CardKey card;
        Pkey peer;
        Bytes peerPublic;  // as PKCS#11 carries it
        Pkey cardPublic;   // for the engine
    };
    Parties parties(bool is512) {
        const Curve& curve = is512 ? k512 : k256;
        // The two converted keys start empty because each is computed from a member that must
        // exist first: peerPublic from peer, cardPublic from card.
        Parties made{cardKey(is512), generatePkey(curve), {}, nullptr};
        made.peerPublic = publicLittleEndian(made.peer.get(), curve.part);
        made.cardPublic = withPublic(curve, made.card.publicKey);
        return made;
    }
    // Derives with a template that holds nothing but the key type. Tests that need another
    // template, or none, call C_DeriveKey themselves.
    CK_RV derive(CK_MECHANISM_TYPE type, void* parameter, CK_ULONG length, CK_OBJECT_HANDLE base,
                 CK_KEY_TYPE keyType, CK_OBJECT_HANDLE* key) {
        CK_MECHANISM mechanism{type, parameter, length};
        CK_ATTRIBUTE templ = attribute(CKA_KEY_TYPE, &keyType, sizeof keyType);
        return C_DeriveKey(session_, &mechanism, base, &templ, 1, key);
    }
};

TEST_F(KeyDerivation, AgreedKeysEqualTheEngines) {
    // Every engine key below depends on the engine being loaded, so a null engine ends the test
    // here with a clear message.
    ASSERT_NE(gostpeer::engine(), nullptr);
    Bytes ukm = {0x1D, 0x80, 0x60, 0x3C, 0x85, 0x44, 0xC7, 0x27};
    for (const bool is512 : {false, true}) {
        SCOPED_TRACE(is512 ? "512" : "256");
        auto [card, peer, peerPublic, cardPublic] = parties(is512);
        // The engine computes from the opposite side, with the peer's private key and the card's
        // public key. Both directions of the agreement give the same secret, so neither private
        // key has to leave its owner.
        const Bytes shared = engineDerive(peer.get(), cardPublic.get(), ukm);
        ASSERT_EQ(shared.size(), 32u);
        CK_KAMVO_GOSTR3410_DERIVE_PARAMS parameters{CKD_NULL, peerPublic.data(), peerPublic.size(),
                                                    ukm.data(), ukm.size()};
        // One parameter block serves every key type. The derived key is used rather than read: a
        // block made with the module's handle must equal one made with the engine's 32 bytes.
        for (const CK_KEY_TYPE keyType : {CKK_GOST28147, CKK_AES, CKK_KUZNYECHIK}) {
            CK_OBJECT_HANDLE key = 0;
            ASSERT_EQ(derive(CKM_GOSTR3410_12_DERIVE, &parameters, sizeof parameters,
                             card.privateKey, keyType, &key),
                      CKR_OK);
            EXPECT_EQ(moduleBlock(keyType, key), opensslBlock(keyType, shared)) << keyType;
        }
        // 3DES takes the first 24 bytes, both ways.
        CK_OBJECT_HANDLE des3 = 0;
        ASSERT_EQ(derive(CKM_GOSTR3410_12_DERIVE, &parameters, sizeof parameters, card.privateKey,
                         CKK_DES3, &des3),
                  CKR_OK);
        Bytes iv(8, 0x71);
        // Three DES keys of 8 bytes each, so bytes 0 to 23 of the shared value are used and bytes
        // 24 to 31 are dropped.
        const Bytes desKey(shared.begin(), shared.begin() + 24);
        const Bytes ciphertext = opensslCipher(EVP_des_ede3_cbc(), desKey, iv, kBlock);
        EXPECT_EQ(encrypt({CKM_DES3_CBC, iv.data(), iv.size()}, des3, kBlock), ciphertext);
        EXPECT_EQ(decrypt({CKM_DES3_CBC, iv.data(), iv.size()}, des3, ciphertext), kBlock);

        if (!is512) {
            // openssl pkeyutl agrees with the engine in this process.
            testsupport::TemporaryFolder folder;
            const auto write = [&](const char* name, EVP_PKEY* key, bool privateKey) {
                BIO* bio = BIO_new_file((folder / name).c_str(), "w");
                privateKey
                    ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                    : PEM_write_bio_PUBKEY(bio, key);
                // Freeing the BIO flushes and closes the file, so the command started afterwards
                // reads complete PEM data.
                BIO_free(bio);
            };
            // The peer's key is written without a cipher, so the command does not stop to ask for
            // a passphrase. The card's side goes out as a public key only.
            write("peer.pem", peer.get(), true);
            write("card.pem", cardPublic.get(), false);
            // Error output is joined to the normal output so that a failed run shows its reason in
            // the assertion message. The raw result goes to a file, as binary bytes would not mix
            // with that text.
            const auto result = testsupport::runCommand(
                "openssl pkeyutl -derive -engine gost -inkey '" + (folder / "peer.pem").string() +
                "' -peerkey '" + (folder / "card.pem").string() + "' -pkeyopt ukmhex:" +
                utils::toHex(ukm) + " -out '" + (folder / "shared.bin").string() + "' 2>&1");
            ASSERT_EQ(result.exitCode, 0) << result.output;
            EXPECT_EQ(testsupport::readFile(folder / "shared.bin"), shared);
        }
    }
}

// RFC 7836's example of VKO_GOSTR3410_2012_256 (512-bit set A): the card
// holds d_A, the peer is Q_B; numbers little-endian as the RFC and PKCS#11
// give them.
TEST_F(KeyDerivation, AgreementFollowsRfc7836) {
    const CardKey card = cardKey(true);
    Bytes dA = utils::fromHex(
        "c990ecd972fce84ec4db022778f50fcac726f46708384b8d458304962d7147f8"
        "c2db41cef22c90b102f2968404f9b9be6d47c79692d81826b32b8daca43cb667");
    // The text starts with the lowest byte, c9, and setPrivateKey is given the opposite order:
    // after the reversal 67 comes first and c9 last. The peer's key qB is passed to the module as
    // it stands.
    std::reverse(dA.begin(), dA.end());
    // The low 30 bits of the handle give the key number on the card. Overwriting the private
    // number leaves card.publicKey stale, so this test must not use it from here on.
    card_.setPrivateKey(static_cast<int>(card.privateKey & 0x3FFFFFFF), dA);
    Bytes qB = utils::fromHex(
        "192fe183b9713a077253c72c8735de2ea42a3dbc66ea317838b65fa32523cd5e"
        "fca974eda7c863f4954d1147f1f2b25c395fce1c129175e876d132e94ed5a651"
        "04883b414c9b592ec4dc84826f07d0b6d9006dda176ce48c391e3f97d102e03b"
        "b598bf132a228a45f7201aba08fc524a2d77e43a362ab022ad4028f75bde3b79");
    Bytes ukm = utils::fromHex("1d80603c8544c727");
    CK_KAMVO_GOSTR3410_DERIVE_PARAMS parameters{CKD_NULL, qB.data(), qB.size(), ukm.data(),
                                                ukm.size()};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(derive(CKM_GOSTR3410_12_DERIVE, &parameters, sizeof parameters, card.privateKey,
                     CKK_GOST28147, &key),
              CKR_OK);
    // The 512-bit keys still agree on a 256-bit value, so 32 bytes are expected here.
    const Bytes kek =
        utils::fromHex("c9a9a77320e2cc559ed72dce6f47e2192ccea95fa648670582c054c0ef36c221");
    EXPECT_EQ(moduleBlock(CKK_GOST28147, key), opensslBlock(CKK_GOST28147, kek));
}

TEST_F(KeyDerivation, KeyTransportBetweenTwoCardKeys) {
    const CardKey sender = cardKey(false);
    const CardKey receiver = cardKey(false);
    // The sender fills in a UKM of its own when it gets zeros, and writes it back into this
    // buffer. Only the first pass starts from zeros; later passes send the value left by the one
    // before.
    Bytes ukm(8, 0);
    Bytes encrypted(32);
    Bytes mac(4);
    Bytes receiverPublic = receiver.publicKey;
    Bytes senderPublic = sender.publicKey;
    for (const CK_ULONG wrapMode : {0UL, 1UL, 2UL}) {
        SCOPED_TRACE(wrapMode);
        // The UKM, encrypted key and MAC are output buffers for the sender, so they must outlive
        // the call and hold the full 8, 32 and 4 bytes.
        CK_KAMVO_KEY_TRANSPORT_PARAMS send{CKD_NULL,
                                           receiverPublic.data(),
                                           receiverPublic.size(),
                                           ukm.data(),
                                           ukm.size(),
                                           wrapMode,
                                           nullptr,
                                           0,
                                           encrypted.data(),
                                           encrypted.size(),
                                           mac.data(),
                                           mac.size()};
        CK_OBJECT_HANDLE sent = 0;
        ASSERT_EQ(derive(CKM_KAMVO_KEY_TRANSPORT_SEND, &send, sizeof send, sender.privateKey,
                         CKK_KUZNYECHIK, &sent),
                  CKR_OK);
        EXPECT_NE(ukm, Bytes(8, 0));
        // The copy shares the buffers the sender has just filled, so the receiver reads its UKM,
        // encrypted key and MAC without any copying. Only the peer changes: the receiver needs the
        // sender's public key.
        CK_KAMVO_KEY_TRANSPORT_PARAMS receive = send;
        receive.pPublicData = senderPublic.data();
        CK_OBJECT_HANDLE received = 0;
        ASSERT_EQ(derive(CKM_KAMVO_KEY_TRANSPORT_RECEIVE, &receive, sizeof receive,
                         receiver.privateKey, CKK_KUZNYECHIK, &received),
                  CKR_OK);
        EXPECT_EQ(moduleBlock(CKK_KUZNYECHIK, received), moduleBlock(CKK_KUZNYECHIK, sent));

        // One flipped bit must make the receiver refuse. receive points at this same buffer, so it
        // sees the change without being rebuilt, and the next pass overwrites the damaged MAC.
        mac[1] ^= 0x10;
        CK_OBJECT_HANDLE none = 0;
        EXPECT_EQ(derive(CKM_KAMVO_KEY_TRANSPORT_RECEIVE, &receive, sizeof receive,
                         receiver.privateKey, CKK_KUZNYECHIK, &none),
                  CKR_WRAPPED_KEY_INVALID);
        EXPECT_EQ(none, 0u);
    }
}

TEST_F(KeyDerivation, Refusals) {
    const CardKey card = cardKey(false);
    Bytes peer = cardKey(false).publicKey;
    Bytes ukm(8, 0x33);
    Bytes encrypted(32);
    Bytes mac(8);
    // The valid parameters from which the cases depart in one point each: a 64-byte peer key, an
    // 8-byte UKM and no KDF.
    CK_KAMVO_GOSTR3410_DERIVE_PARAMS good{CKD_NULL, peer.data(), 64, ukm.data(), 8};
    CK_KAMVO_GOSTR3410_DERIVE_PARAMS shortUkm{CKD_NULL, peer.data(), 64, ukm.data(), 7};
    CK_KAMVO_GOSTR3410_DERIVE_PARAMS longPeer{CKD_NULL, peer.data(), 65, ukm.data(), 8};
    CK_KAMVO_GOSTR3410_DERIVE_PARAMS unknownKdf{5, peer.data(), 64, ukm.data(), 8};
    CK_KAMVO_KEY_TRANSPORT_PARAMS mode3{CKD_NULL, peer.data(),      64, ukm.data(), 8, 3, nullptr,
                                        0,        encrypted.data(), 32, mac.data(), 4};
    CK_KAMVO_KEY_TRANSPORT_PARAMS mac8 = mode3;
    // The copy goes back to a mode that is accepted, or the refusal could come from wrap mode 3
    // and say nothing about the MAC length.
    mac8.wrapMode = 0;
    mac8.ulMacLen = 8;
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        void* parameter;
        CK_ULONG length;
        CK_OBJECT_HANDLE base;
        CK_RV expected;
    };
    const Case cases[] = {
        {"a 7-byte UKM", CKM_GOSTR3410_12_DERIVE, &shortUkm, sizeof shortUkm, card.privateKey,
         CKR_ARGUMENTS_BAD},
        {"a 65-byte peer key", CKM_GOSTR3410_12_DERIVE, &longPeer, sizeof longPeer, card.privateKey,
         CKR_ARGUMENTS_BAD},
        {"an unknown KDF", CKM_GOSTR3410_12_DERIVE, &unknownKdf, sizeof unknownKdf, card.privateKey,
         CKR_ARGUMENTS_BAD},
        {"a parameter of another size", CKM_GOSTR3410_12_DERIVE, &good, sizeof good - 8,
         card.privateKey, CKR_MECHANISM_PARAM_INVALID},
        {"a public key as base", CKM_GOSTR3410_12_DERIVE, &good, sizeof good,
         card.privateKey | 0xC0000000UL, CKR_KEY_HANDLE_INVALID},
        {"wrap mode 3", CKM_KAMVO_KEY_TRANSPORT_SEND, &mode3, sizeof mode3, card.privateKey,
         CKR_ARGUMENTS_BAD},
        {"an 8-byte MAC", CKM_KAMVO_KEY_TRANSPORT_SEND, &mac8, sizeof mac8, card.privateKey,
         CKR_ARGUMENTS_BAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(derive(c.mechanism, c.parameter, c.length, c.base, CKK_GOST28147, &key),
                  c.expected);
        // A refused call must leave the caller's handle as it was, here 0.
        EXPECT_EQ(key, 0u);
    }
    CK_MECHANISM mechanism{CKM_GOSTR3410_12_DERIVE, &good, sizeof good};
    CK_OBJECT_HANDLE key = 0;
    const CK_BBOOL yes = CK_TRUE;
    // A valid attribute, but not the key type, which this mechanism cannot do without.
    CK_ATTRIBUTE noKeyType = attribute(CKA_ENCRYPT, &yes, 1);
    EXPECT_EQ(C_DeriveKey(session_, &mechanism, card.privateKey, &noKeyType, 1, &key),
              CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(C_DeriveKey(session_, &mechanism, card.privateKey, nullptr, 1, &key),
              CKR_ARGUMENTS_BAD);

    // The same parameters, key and mechanism succeed with a proper template, so the refusals above
    // come from what each case changed.
    EXPECT_EQ(
        derive(CKM_GOSTR3410_12_DERIVE, &good, sizeof good, card.privateKey, CKK_GOST28147, &key),
        CKR_OK);
}

// KEG, the keys of KExp15, equals the engine's from the peer's side (a
// 32-byte UKM asks it for KEG), each key size; its value stays in unless
// the template asks for it. Wrong lengths and templates are refused.
TEST_F(KeyDerivation, KegEqualsTheEngines) {
    Bytes ukm = utils::fromHex("0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20");
    for (const bool is512 : {false, true}) {
        SCOPED_TRACE(is512 ? "512" : "256");
        auto [card, peer, peerPublic, cardPublic] = parties(is512);
        const Bytes expected = engineDerive(peer.get(), cardPublic.get(), ukm);
        ASSERT_EQ(expected.size(), 64u);
        // The module takes the first 24 bytes of the UKM for a 256-bit key and the first 16 for a
        // 512-bit one, while the engine is handed all 32. The results still have to agree.
        const CK_ULONG ukmLength = is512 ? 16 : 24;
        CK_KAMVO_GOST_KEG_PARAMS parameters{peerPublic.data(), peerPublic.size(), ukm.data(),
                                            ukmLength};
        CK_KAMVO_GOST_KEG_PARAMS otherUkm = parameters;
        // Both lengths lie within the 32-byte buffer, so the refusal concerns the length alone: 16
        // for the 256-bit key, 24 for the 512-bit one.
        otherUkm.ulUKMLen = is512 ? 24 : 16;
        CK_KAMVO_GOST_KEG_PARAMS noUkm = parameters;
        noUkm.pUKM = nullptr;
        const struct {
            const char* name;
            CK_KAMVO_GOST_KEG_PARAMS* parameter;
            CK_ULONG length;
            CK_KEY_TYPE keyType;
            CK_RV expected;
        } cases[] = {
            {"KEG", &parameters, sizeof parameters, CKK_GENERIC_SECRET, CKR_OK},
            {"the other size's UKM", &otherUkm, sizeof otherUkm, CKK_GENERIC_SECRET,
             CKR_MECHANISM_PARAM_INVALID},
            {"no UKM", &noUkm, sizeof noUkm, CKK_GENERIC_SECRET, CKR_MECHANISM_PARAM_INVALID},
            {"a short parameter", &parameters, sizeof parameters - 8, CKK_GENERIC_SECRET,
             CKR_MECHANISM_PARAM_INVALID},
            {"a cipher key", &parameters, sizeof parameters, CKK_GOST28147,
             CKR_TEMPLATE_INCONSISTENT},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            CK_OBJECT_HANDLE key = 0;
            ASSERT_EQ(derive(CKM_GOST_KEG, c.parameter, c.length, card.privateKey, c.keyType, &key),
                      c.expected);
            if (c.expected != CKR_OK) {
                EXPECT_EQ(key, 0u);
                continue;
            }
            // The buffer is large enough for the whole 64-byte value, so the read fails for
            // sensitivity and not for lack of room.
            Bytes value(64);
            CK_ATTRIBUTE read{CKA_VALUE, value.data(), value.size()};
            EXPECT_EQ(C_GetAttributeValue(session_, key, &read, 1), CKR_ATTRIBUTE_SENSITIVE);
        }
        const CK_BBOOL no = CK_FALSE;
        // The template gives no key type, which KEG accepts, unlike CKM_GOSTR3410_12_DERIVE.
        CK_ATTRIBUTE readable = attribute(CKA_SENSITIVE, &no, 1);
        CK_MECHANISM mechanism{CKM_GOST_KEG, &parameters, sizeof parameters};
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(C_DeriveKey(session_, &mechanism, card.privateKey, &readable, 1, &key), CKR_OK);
        Bytes value(64);
        CK_ATTRIBUTE read{CKA_VALUE, value.data(), value.size()};
        ASSERT_EQ(C_GetAttributeValue(session_, key, &read, 1), CKR_OK);
        EXPECT_EQ(value, expected);
    }
}

TEST_F(KeyDerivation, PublicKeyObjectOfACardKey) {
    const CardKey card = cardKey(true);
    // The card key's own attributes come first; the template fills gaps.
    const char label[] = "other";
    const char start[] = "20261214";
    // The lengths 5 and 8 leave out the terminating zero of each string, since PKCS#11 values
    // carry their length separately.
    CK_ATTRIBUTE templ[] = {attribute(CKA_LABEL, label, 5), attribute(CKA_START_DATE, start, 8)};
    CK_MECHANISM mechanism{CKM_GOSTR3410_PUBLIC_KEY_DERIVE, nullptr, 0};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(C_DeriveKey(session_, &mechanism, card.privateKey, templ, 2, &key), CKR_OK);
    char readStart[8] = {};
    Bytes value(128);
    CK_OBJECT_CLASS cls = 0;
    // Starts as false, the opposite of what is expected, so a query that left it untouched would
    // fail the test.
    CK_BBOOL isPrivate = CK_FALSE;
    CK_ATTRIBUTE query[] = {{CKA_START_DATE, readStart, sizeof readStart},
                            {CKA_VALUE, value.data(), value.size()},
                            {CKA_CLASS, &cls, sizeof cls},
                            {CKA_PRIVATE, &isPrivate, 1}};
    ASSERT_EQ(C_GetAttributeValue(session_, key, query, 4), CKR_OK);
    // The start date shows a gap filled from the template, while the value below must be the card
    // key's own point. The length is given because readStart has no terminating zero.
    EXPECT_EQ(std::string(readStart, 8), start);
    EXPECT_EQ(value, card.publicKey);
    EXPECT_EQ(cls, CKO_PUBLIC_KEY);
    EXPECT_EQ(isPrivate, CK_TRUE);
    // The call that worked above is repeated without a place for the new handle, which must be
    // refused.
    EXPECT_EQ(C_DeriveKey(session_, &mechanism, card.privateKey, templ, 2, nullptr),
              CKR_ARGUMENTS_BAD);
}

}  // namespace

}  // namespace key_derivation_test
}  // namespace kamvo::testing
