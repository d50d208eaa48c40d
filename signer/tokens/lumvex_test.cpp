/*
 * Runs the display token against an in-process card that records the commands it gets and the
 * documents it shows. The fixture creates a key through the token, then builds a software peer
 * from its public key to check signatures independently. The transcript is cleared after that
 * setup, so the tests count just their own commands. Chunking, byte order, refusal and PIN
 * handling are each checked from the card's side as well as from the returned values.
 */
#include "signer/tokens/lumvex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "common/algorithm_entries.h"
#include "common/hex.h"
#include "common/shared_constants.h"
#include "pki/der.h"
#include "signer/records/provider_errors.h"
#include "tests/cards/gost_card_key.h"
#include "tests/cards/in_process_cards.h"
#include "tests/cards/transcript_matchers.h"
#include "tests/cards/umarv2key_card.h"

namespace lumvex_test {

namespace {

using cards::countStarting;

using Decision = cards::UMarv2KeyCard::Decision;

constexpr const char* kReader = "QUOLT Lumvex 00 00";

// Signed attributes whose DER is exactly size bytes.
pkcs9::Attributes attributesOfSize(size_t size) {
    // One filler cannot reach every size, because a DER length field grows from one byte to two at
    // 128: an octet string of 127 bytes encodes to 129, one of 128 to 131, and 130 is skipped. The
    // second value's 0 to 7 bytes fill such gaps.
    for (size_t second = 0; second < 8; ++second) {
        for (size_t first = 0; first < size; ++first) {
            pkcs9::Attributes attributes;
            attributes.addValue("1.2.840.113549.1.9.4", der::encodeOctetString(Bytes(first, 0xAB)));
            attributes.addValue("1.2.840.113549.1.9.5", der::encodeOctetString(Bytes(second, 1)));
            if (attributes.encode().size() == size) {
                return attributes;
            }
        }
    }
    throw std::logic_error("no attribute set of that size");
}

// Expects r and s of 32 bytes each. It exchanges the halves without touching the byte order inside
// them, unlike utils::reverseHalves.
Bytes swapHalves(const Bytes& signature) {
    Bytes out(signature.begin() + 32, signature.end());
    out.insert(out.end(), signature.begin(), signature.begin() + 32);
    return out;
}

class LumvexTest : public ::testing::Test {
protected:
    LumvexTest() {
        card_.enableDisplay();
        lumvex_ = std::make_shared<Lumvex>(kReader);
        key_ = lumvex_->createNewKey("signer", 1, Algorithm(algorithms::kGost3410_2001),
                                     std::string(oid::kGost3410_2001CryptoProAParamSet), "",
                                     u"password");
        peer_ = std::make_unique<cards::GostCardKey>(
            cards::GostCardKey::fromPublic('A', lumvex_->getPublicKey(key_).gostKey()));
        card_.clearTranscript();
    }

    // Declared before readers_, which holds its address, and before lumvex_, so the card is built
    // first and destroyed last.
    cards::UMarv2KeyCard card_;
    cards::InProcessCards readers_{{{kReader, &card_}}};
    std::shared_ptr<Lumvex> lumvex_;
    KeyStore::Key key_;
    std::unique_ptr<cards::GostCardKey> peer_;
};

TEST_F(LumvexTest, StreamsEachAttributeSetAndSignsWhatTheUserConfirmed) {
    EXPECT_EQ(lumvex_->typeId(), "lumvex_1");
    EXPECT_EQ(lumvex_->version(), 5);
    EXPECT_TRUE(lumvex_->isLumvexSignSupported());
    // The sizes sit on the chunk boundary: exactly one chunk, one byte over, and exactly two
    // chunks.
    const std::vector<pkcs9::Attributes> sets = {attributesOfSize(255), attributesOfSize(256),
                                                 attributesOfSize(510)};
    card_.scriptDecisions({Decision::kConfirm, Decision::kConfirm, Decision::kConfirm});
    const auto signedData = lumvex_->cmsSign(key_, sets, false);
    ASSERT_EQ(signedData.size(), 3u);
    const auto sent = card_.transcriptHex();
    // One match for three sets shows that the hash environment is set before the loop and not
    // again for each document.
    EXPECT_EQ(countStarting(sent, "0022C1AA068001118B0102"), 1u);
    EXPECT_EQ(countStarting(sent, "002A9EA0FF"), 2u);  // 256: 255 + 1; 510: 255 + 255
    EXPECT_EQ(countStarting(sent, "002A9E80FF"), 2u);  // 255 and the second half of 510
    EXPECT_EQ(countStarting(sent, "002A9E8001"), 1u);
    const auto shown = card_.shown();
    ASSERT_EQ(shown.size(), 3u);
    for (size_t i = 0; i < sets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shown[i], sets[i].encode());
        const Bytes signature = signedData[i].signerInfos().at(0).signature();
        EXPECT_TRUE(peer_->verify(cards::gostHash94(sets[i].encode()), swapHalves(signature)));
    }
}

TEST_F(LumvexTest, ReversesTheHalvesOfTheDevicesAnswer) {
    // The scripted answer is eight data bytes followed by status 9000, so the halves here are four
    // bytes long.
    card_.answer("002A9E80", "01020304050607089000");
    const auto signedData = lumvex_->cmsSign(key_, {attributesOfSize(40)}, false);
    EXPECT_EQ(utils::toHex(signedData.at(0).signerInfos().at(0).signature()), "0403020108070605");
}

TEST_F(LumvexTest, ARefusalCancelsWithTheEnvironmentRestored) {
    // The first set is confirmed and the second refused. The whole call throws, so the caller does
    // not get the first signature either.
    card_.scriptDecisions({Decision::kConfirm, Decision::kRefuse});
    EXPECT_THROW(lumvex_->cmsSign(key_, {attributesOfSize(40), attributesOfSize(41)}, false),
                 FunctionCanceled);
    const auto sent = card_.transcriptHex();
    ASSERT_FALSE(sent.empty());
    // The environment guard sends this restore command while the exception unwinds, which makes it
    // the last one on the card.
    EXPECT_EQ(sent.back(), "0022F300");
    EXPECT_EQ(card_.shown().size(), 2u);
    EXPECT_THROW(lumvex_->sign(key_, {{1, 2, 3}}, false), FunctionNotImplemented);
}

TEST_F(LumvexTest, FontSizeIsSetOnTheDeviceWithThePin) {
    EXPECT_TRUE(lumvex_->setLumvexSignFontSize(12));
    EXPECT_EQ(card_.fontSize(), 12);
    EXPECT_FALSE(lumvex_->setLumvexSignFontSize(100));

    lumvex_->changePin(u"1234");
    // Dropping the cached PIN leaves the next login nothing to present. PinRequired then comes
    // before any command is sent, as the empty transcript shows.
    lumvex_->forgetPin();
    card_.clearTranscript();
    EXPECT_THROW(lumvex_->setLumvexSignFontSize(14), PinRequired);
    EXPECT_TRUE(card_.transcript().empty());
}

}  // namespace

}  // namespace lumvex_test
