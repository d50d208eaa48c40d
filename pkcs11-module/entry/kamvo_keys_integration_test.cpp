// Secret keys of the built module through pcscd and vpcd: ciphertexts the
// module makes decrypt with `openssl enc` and the reverse, with IVs the
// module draws from the simulated token.

#include "pki/crypto/gost_engine_peer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/testing/openssl_pbkdf2_test_support.h"
#include "tests/cards/kamvo_card.h"
#include "tests/cards/pcscd_service.h"
#include "tests/cards/vpcd_client.h"
#include "tests/support/test_support.h"

namespace kamvo_keys_integration_test {

namespace {

// Checks the module's secret-key ciphers against the openssl command line, in both directions and
// for five ciphers. Both sides hold the same 32-byte key without passing it on: passwordKey has
// the module derive it by PBKDF2, and keyBytes derives it with OpenSSL from the same password,
// salt and iteration count. The fixture inserts the simulated card, loads the module and opens the
// one session that the login, the key derivation and crypt all use. The test encrypts on one side
// and decrypts on the other, then reads the card's transcript to see what the IVs cost.
const std::string kModule = KAMVO_MODULE_PATH;
constexpr char kPassword[] = "integration";
constexpr char kSalt[] = "integration salt";
constexpr CK_ULONG kIterations = 2;

class KamvoKeysIntegration : public ::testing::Test {
protected:
    // The reader has to be seen empty before the card goes in, or a card left from an earlier test
    // could pass for this one. The module is loaded last, when pcscd already reports the card, so
    // the slot list below can show its token from the first call.
    void SetUp() override {
        cards::PcscdService& service = cards::PcscdService::instance();
        reader_ = service.readerName(client_.port());
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader_, false));
        client_.insert();
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader_, true));
        module_ = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
        const auto getList =
            reinterpret_cast<CK_C_GetFunctionList>(dlsym(module_, "C_GetFunctionList"));
        ASSERT_EQ(getList(&p11_), CKR_OK);
        ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID ids[8];
        // Room for eight slots on the way in, the number of slots written on the way out. CK_TRUE
        // asks for slots with a token, so one is expected.
        CK_ULONG count = 8;
        ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
        ASSERT_EQ(count, 1u);
        ASSERT_EQ(p11_->C_OpenSession(ids[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session_),
                  CKR_OK);
    }
    // GoogleTest calls this even when an ASSERT ended SetUp early, hence the null checks.
    // C_Finalize goes before dlclose because p11_ points to functions inside the module.
    void TearDown() override {
        if (p11_ != nullptr) {
            p11_->C_Finalize(nullptr);
        }
        if (module_ != nullptr) {
            dlclose(module_);
        }
        client_.remove();
        EXPECT_TRUE(cards::PcscdService::waitForCard(reader_, false));
    }

    CK_OBJECT_HANDLE passwordKey(CK_KEY_TYPE keyType, const Bytes& gostParams = {}) {
        static const std::string password = kPassword;
        static const std::string salt = kSalt;
        CK_KAMVO_PBKD2_PARAMS parameters =
            kamvo::testing::pbkdf2Parameters(password, salt, kIterations);
        CK_MECHANISM mechanism{CKM_PKCS5_PBKD2, &parameters, sizeof parameters};
        CK_BBOOL reset = CK_TRUE;
        std::vector<CK_ATTRIBUTE> templ = {{CKA_KEY_TYPE, &keyType, sizeof keyType},
                                           {CKA_HAS_RESET, &reset, 1}};
        if (!gostParams.empty()) {
            // The attribute holds a bare pointer to the caller's bytes, so they must live until
            // C_GenerateKey returns; the cast is needed because pValue is not const.
            templ.push_back(
                {CKA_GOST28147_PARAMS, const_cast<uint8_t*>(gostParams.data()), gostParams.size()});
        }
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(p11_->C_GenerateKey(session_, &mechanism, templ.data(), templ.size(), &key),
                  CKR_OK);
        return key;
    }
    // The mechanism comes by value, but its parameter still points to the caller's IV buffer. That
    // is how an IV made during an encryption reaches the test, which passes the same buffer on to
    // the decryption.
    Bytes crypt(bool encrypt, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const Bytes& data) {
        EXPECT_EQ(encrypt ? p11_->C_EncryptInit(session_, &mechanism, key)
                          : p11_->C_DecryptInit(session_, &mechanism, key),
                  CKR_OK);
        // As long as the input, since no cipher here pads: 2064 bytes go in and 2064 come out.
        Bytes out(data.size());
        CK_ULONG length = out.size();
        auto* input = const_cast<CK_BYTE_PTR>(data.data());
        EXPECT_EQ(encrypt ? p11_->C_Encrypt(session_, input, data.size(), out.data(), &length)
                          : p11_->C_Decrypt(session_, input, data.size(), out.data(), &length),
                  CKR_OK);
        out.resize(length);
        return out;
    }
    // `openssl enc` over a file; the engine is loaded for the GOST ciphers.
    Bytes opensslEnc(const std::string& cipher, bool encrypt, const Bytes& iv, const Bytes& data) {
        testsupport::writeFile(folder_ / "in.bin", data);
        // The engine's GOST 28147-89 CFB takes its parameter set from the
        // configuration only.
        testsupport::writeFile(folder_ / "gost.cnf",
                               testsupport::bytesOf("openssl_conf = main\n[main]\nengines = e\n"
                                                    "[e]\ngost = g\n[g]\nengine_id = gost\n"
                                                    "CRYPT_PARAMS = id-Gost28147-89-CryptoPro-"
                                                    "A-ParamSet\n"));
        // True unless the name begins with aes: rfind from position 0 can match only there, giving
        // 0 for aes-256-cbc and npos for magma-ctr.
        const bool gost = cipher.rfind("aes", 0) != 0;
        const auto result = testsupport::runCommand(
            "OPENSSL_CONF='" + (folder_ / "gost.cnf").string() + "' openssl enc " +
            (gost ? "-engine gost " : "") + (encrypt ? "-e" : "-d") + " -" + cipher +
            " -nopad -K " + utils::toHex(keyBytes()) + " -iv " + utils::toHex(iv) + " -in '" +
            (folder_ / "in.bin").string() + "' -out '" + (folder_ / "out.bin").string() + "' 2>&1");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return testsupport::readFile(folder_ / "out.bin");
    }
    static const Bytes& keyBytes() {
        static const Bytes bytes = kamvo::testing::opensslPbkdf2(NID_id_GostR3411_2012_256,
                                                                 kPassword, kSalt, kIterations, 32);
        return bytes;
    }

    cards::KamvoCard card_;
    cards::VpcdClient client_{card_, cards::PcscdService::instance().firstPort()};
    std::string reader_;
    void* module_ = nullptr;
    CK_FUNCTION_LIST_PTR p11_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
    testsupport::TemporaryFolder folder_;
};

TEST_F(KamvoKeysIntegration, ModuleCiphertextsAndOpensslEncAgree) {
    ASSERT_NE(gostpeer::engine(), nullptr);
    CK_UTF8CHAR pin[] = "12345678";
    ASSERT_EQ(p11_->C_Login(session_, CKU_USER, pin, 8), CKR_OK);
    const Bytes cryptoProA = oid::Der(oid::kGost28147CryptoProAParamSet).bytes();
    // 2064 bytes are 129 blocks of 16, so CBC works without padding. They also pass 1024 and 2048,
    // the points where CryptoPro key meshing changes the key, so a side that did not mesh would
    // differ.
    Bytes data(2048 + 16);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    struct Case {
        const char* cipher;  // of openssl enc
        CK_KEY_TYPE keyType;
        CK_MECHANISM_TYPE encrypt;  // the module makes the IV
        CK_MECHANISM_TYPE decrypt;
        size_t ivLength;
    };
    const Case cases[] = {
        {"kuznyechik-cbc", CKK_KUZNYECHIK, CKM_KAMVO_KUZNYECHIK_CBC_GENIV_ENCRYPT,
         CKM_KAMVO_KUZNYECHIK_CBC_GENIV_DECRYPT, 16},
        {"gost89", CKK_GOST28147, CKM_KAMVO_GOST28147_CFB_GENIV_ENCRYPT,
         CKM_KAMVO_GOST28147_CFB_GENIV_DECRYPT, 8},
        {"magma-ctr", CKK_KAMVO_MAGMA, CKM_KAMVO_MAGMA_CTR_GENIV_ENCRYPT,
         CKM_KAMVO_MAGMA_CTR_GENIV_DECRYPT, 4},
        {"kuznyechik-ctr", CKK_KUZNYECHIK, CKM_KAMVO_KUZNYECHIK_CTR_GENIV_ENCRYPT,
         CKM_KAMVO_KUZNYECHIK_CTR_GENIV_DECRYPT, 8},
    };
    // Cleared after the login, so that the count below covers the four cases alone.
    card_.clearTranscript();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cipher);
        // The engine's gost89 is CFB with the CryptoPro-A set and key meshing.
        const CK_OBJECT_HANDLE key =
            passwordKey(c.keyType, c.keyType == CKK_GOST28147 ? cryptoProA : Bytes{});
        Bytes iv(c.ivLength, 0);
        const Bytes ciphertext = crypt(true, {c.encrypt, iv.data(), iv.size()}, key, data);
        EXPECT_NE(iv, Bytes(c.ivLength, 0));
        EXPECT_EQ(opensslEnc(c.cipher, false, iv, ciphertext), data);
        const Bytes theirs = opensslEnc(c.cipher, true, iv, data);
        EXPECT_EQ(crypt(false, {c.decrypt, iv.data(), iv.size()}, key, theirs), data);
    }
    // Sixteen IV bytes seeded the session's generator with one 48-byte GET
    // CHALLENGE; the later IVs came from it.
    const auto sent = card_.transcriptHex();
    // Matches the four header bytes whatever length follows, so a second request of another size
    // would be counted too. The length is checked next: 0x30 is 48.
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const std::string& c) { return c.rfind("00840000", 0) == 0; }),
              1);
    EXPECT_NE(std::find(sent.begin(), sent.end(), "0084000030"), sent.end());

    // Unlike in the cases above, the IV is the caller's here and no length is given for the key;
    // the agreement with aes-256-cbc shows that the module derived all 32 bytes.
    const CK_OBJECT_HANDLE aes = passwordKey(CKK_AES);
    Bytes iv(16, 0x5C);
    const Bytes ciphertext = crypt(true, {CKM_AES_CBC, iv.data(), iv.size()}, aes, data);
    EXPECT_EQ(opensslEnc("aes-256-cbc", false, iv, ciphertext), data);
    EXPECT_EQ(crypt(false, {CKM_AES_CBC, iv.data(), iv.size()}, aes,
                    opensslEnc("aes-256-cbc", true, iv, data)),
              data);
}

}  // namespace

}  // namespace kamvo_keys_integration_test
