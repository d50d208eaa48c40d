/*
 * Checks number and byte-layout rules that need no token object. One test carries a serial field
 * through its bytes to the decimal store id, and store ids back to the serial the module shows.
 * The other takes a derivation parameter block apart and tries RSA sizes on both sides of each
 * limit.
 */
#include "signer/pkcs11/rutoken_ecp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "common/hex.h"

namespace rutoken_ecp_test {

namespace {

// Blanks fill the rest of the 16 bytes, as the field has no terminator; text longer than 16 bytes
// is cut.
std::string serialOfField(const std::string& text) {
    CK_UTF8CHAR field[16];
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field));
    return utils::toHex(rutoken::serialBytesOfField(field));
}

TEST(RuTokenEcpIds, SerialFieldsBecomeStoreIdsAndModuleSerials) {
    struct Case {
        std::string field;
        std::string serialBytes;
        std::string id;
    };
    // The five-byte case shows that only the first four bytes count for the id: 0x01020304 is
    // 16909060.
    const Case cases[] = {
        {"00003039", "00003039", "0000012345"},
        // Seven digits read as eight with a leading zero.
        {"1a2b3c4", "01A2B3C4", "0027440068"},
        {"\x01\x02 ffffffff \x1f", "FFFFFFFF", "4294967295"},
        {"0102030405", "0102030405", "0016909060"},
        {"", "", "0000000000"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.field);
        const std::string serial = serialOfField(test.field);
        EXPECT_EQ(serial, test.serialBytes);
        EXPECT_EQ(rutoken::keyStoreIdOfSerialBytes(utils::fromHex(serial)), test.id);
    }
    EXPECT_EQ(rutoken::pkcs11SerialOfId("0000012345"), "00003039");
    EXPECT_EQ(rutoken::pkcs11SerialOfId("4294967295"), "FFFFFFFF");
    try {
        rutoken::pkcs11SerialOfId("serial");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid stoull argument");
    }
    EXPECT_THROW(rutoken::pkcs11SerialOfId("99999999999999999999999"), std::out_of_range);
}

TEST(RuTokenEcpIds, DerivationParametersAndRsaSizes) {
    const Bytes key(64, 0xAB);
    const Bytes ukm = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes params = rutoken::deriveParams(key, ukm);
    // These 84 bytes are the word 9 at offset 0, the word 64 at 4, the key from 8, the word 8 at
    // 72 and the UKM from 76.
    ASSERT_EQ(params.size(), 4u + 4u + 64u + 4u + 8u);
    EXPECT_EQ(Bytes(params.begin(), params.begin() + 8), (Bytes{9, 0, 0, 0, 64, 0, 0, 0}));
    EXPECT_EQ(Bytes(params.begin() + 8, params.begin() + 72), key);
    EXPECT_EQ(Bytes(params.begin() + 72, params.begin() + 76), (Bytes{8, 0, 0, 0}));
    EXPECT_EQ(Bytes(params.begin() + 76, params.end()), ukm);

    for (const uint32_t bits : {512u, 2048u, 4096u}) {
        EXPECT_NO_THROW(RuToken2::checkRsaKeyBits(bits)) << bits;
    }
    // 256 is below the minimum, 2000 is in range but lies between 7 * 256 and 8 * 256, and 4352 is
    // 17 * 256 but above the maximum.
    for (const uint32_t bits : {256u, 2000u, 4352u, 8192u}) {
        try {
            RuToken2::checkRsaKeyBits(bits);
            ADD_FAILURE() << bits << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Некорректные параметры модуля для RSA");
        }
    }
}

}  // namespace

}  // namespace rutoken_ecp_test
