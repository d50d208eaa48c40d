/*
 * Pins down the free functions of namespace kamvo with fixed inputs and outputs; no MSKeyKKamvo is
 * constructed, so no reader or card takes part. A fixed-width serial field goes through
 * fullSerialOfField and its result on to keyStoreIdOfSerial, as one chain. The tries counter, the
 * cipher mechanisms and the key transport parameters are tested on their own, the last by
 * comparing raw memory words with the addresses and lengths of the test's own buffers.
 */
#include "signer/pkcs11/mskeyk_kamvo.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "common/algorithm_entries.h"
#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/provider_errors.h"

namespace mskeyk_kamvo_test {

namespace {

// Builds the field as a token reports it: 16 bytes, filled up with blanks and without a
// terminating zero. "12345" becomes five digits and eleven blanks; text beyond 16 bytes is cut
// off.
std::string fullSerial(const std::string& text) {
    CK_UTF8CHAR field[16];
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field));
    return kamvo::fullSerialOfField(field);
}

TEST(KamvoTokenInformation, SerialFieldsGiveTheFullSerialAndTheStoreId) {
    struct Case {
        std::string field;
        std::string serial;
        std::string id;  // empty: not formatted
    };
    // The third literal is split after \x1f because a hex escape takes in all hex digits that
    // follow, and the a and b of the text would count as such.
    const Case cases[] = {
        {"  00ab12cdef00  ", "00AB12CDEF00", "CDEF00"},
        {"KMV000000042", "KMV000000042", "000042"},
        // Control bytes count as blanks at both ends, not inside.
        {"\x01\x1f"
         "ab cd\tef\x20",
         "AB CD\tEF", " CD\tEF"},
        {"abcdef", "ABCDEF", "ABCDEF"},
        {"12345", "12345", ""},
        {"", "", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.field);
        const std::string serial = fullSerial(test.field);
        EXPECT_EQ(serial, test.serial);
        // The full serial of an unformatted card is still checked above; it is the store id that
        // needs six characters, so the five of "12345" must throw.
        if (test.id.empty()) {
            EXPECT_THROW(kamvo::keyStoreIdOfSerial(serial), apdu::CardNotFormatted);
        } else {
            EXPECT_EQ(kamvo::keyStoreIdOfSerial(serial), test.id);
        }
    }
}

TEST(KamvoTokenInformation, PinTriesAreBitsTwelveToFifteenOfTheFlags) {
    EXPECT_EQ(kamvo::pinTriesOfFlags(0x3000), 3);
    // Flags above bit 15 must be masked off after the shift: 0xA0002000 still gives 2.
    EXPECT_EQ(kamvo::pinTriesOfFlags(0xA0002000), 2);
    // Sets bits on both sides of the counter and none in it, so a mask one bit too wide or a wrong
    // shift shows up as a nonzero count.
    EXPECT_EQ(kamvo::pinTriesOfFlags(CKF_USER_PIN_TO_BE_CHANGED | 0xFFF), 0);
    EXPECT_EQ(kamvo::pinTriesOfFlags(0xFFFFF), 15);
}

// The numbers are the module's published mechanism values, written out here
// rather than taken from the header the code under test reads, so that a
// wrong number there fails.
TEST(KamvoMechanisms, ThreeCiphersAndNothingElse) {
    struct Case {
        AlgorithmEntry algorithm;
        CK_MECHANISM_TYPE encrypt;
        CK_MECHANISM_TYPE decrypt;
    };
    for (const Case& test : {Case{algorithms::kGost28147_89, 0xA3A00032, 0xA3A00042},
                             Case{algorithms::kGost3412_2015M, 0xA3A00034, 0xA3A00044},
                             Case{algorithms::kGost3412_2015K, 0xA3A00038, 0xA3A00048}}) {
        EXPECT_EQ(kamvo::encryptionMechanism(Algorithm(test.algorithm)), test.encrypt);
        EXPECT_EQ(kamvo::decryptionMechanism(Algorithm(test.algorithm)), test.decrypt);
    }
    // A signature algorithm and a digest: known entries, but no content ciphers.
    for (const AlgorithmEntry& other : {algorithms::kGost3410_2012_256, algorithms::kSha256}) {
        try {
            kamvo::encryptionMechanism(Algorithm(other));
            ADD_FAILURE() << other.name;
        } catch (const UnsupportedAlgorithm& e) {
            EXPECT_NE(std::string(e.what()).find(other.name), std::string::npos) << e.what();
        }
        EXPECT_THROW(kamvo::decryptionMechanism(Algorithm(other)), UnsupportedAlgorithm);
    }
}

// The module reads the block as twelve CK_ULONG-sized words in this order;
// each pointer/length pair must name the caller's own buffer.
TEST(KamvoKeyTransport, DerivationBlockFieldByField) {
    // Both asserts must hold for the copy into words below to make sense: no padding between the
    // members, and a pointer that fills exactly one word.
    static_assert(sizeof(CK_KAMVO_KEY_TRANSPORT_PARAMS) == 12 * sizeof(CK_ULONG));
    static_assert(sizeof(CK_BYTE_PTR) == sizeof(CK_ULONG));
    // The buffers differ in length (32, 4, 8 and 64 bytes), so a length paired with the wrong
    // pointer cannot pass unnoticed.
    GostKeyTransport record{Bytes(32, 0xE1), Bytes(4, 0x3A), "1.2.643.7.1.2.5.1.1", Bytes(8, 0x55)};
    Bytes paramSet = kamvo::kKeyWrapParamSetDer;
    Bytes peer(64, 0x77);
    const CK_KAMVO_KEY_TRANSPORT_PARAMS block = kamvo::deriveParams(record, paramSet, peer);

    CK_ULONG words[12];
    std::memcpy(words, &block, sizeof words);
    const auto address = [](Bytes& bytes) { return reinterpret_cast<CK_ULONG>(bytes.data()); };
    const CK_ULONG expected[12] = {1,
                                   address(peer),
                                   64,
                                   address(record.ukm),
                                   8,
                                   1,
                                   address(paramSet),
                                   11,
                                   address(record.encryptedKey),
                                   32,
                                   address(record.mac),
                                   4};
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(words[i], expected[i]) << "word " << i + 1;
    }
    // deriveParams takes the buffer by non-const reference; its content must come out unchanged.
    EXPECT_EQ(paramSet, oid::Der(oid::kGost28147ParamSetZ).bytes());
}

}  // namespace

}  // namespace mskeyk_kamvo_test
