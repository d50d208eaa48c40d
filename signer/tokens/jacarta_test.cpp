#include "signer/tokens/jacarta.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/algorithm_entries.h"
#include "common/hex.h"
#include "common/shared_constants.h"
#include "pki/crypto/gost3411.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/provider_errors.h"
#include "tests/cards/gost_card_key.h"
#include "tests/cards/in_process_cards.h"
#include "tests/cards/jacarta_card.h"
#include "tests/cards/token_card_rules.h"
#include "tests/cards/transcript_matchers.h"

namespace jacarta_test {

namespace {

using cards::countStarting;
using cards::JaCartaCard;

constexpr const char* kReader = "Aladdin R.D. JaCartaGOST 00 00";
const Algorithm kGost2001(algorithms::kGost3410_2001);
const std::string kParamsA(oid::kGost3410_2001CryptoProAParamSet);
const Bytes kPin = {'1', '2', '3', '4'};

std::string hexOf(const Bytes& bytes) {
    return utils::toHex(bytes);
}

// The attribute command prefix for an object and tag.
std::string attributeCommand(const std::string& head, uint8_t number, const Bytes& tag) {
    return head + "0600" + hexOf(Bytes{number}) + hexOf(tag);
}

class JaCartaTest : public ::testing::Test {
protected:
    void SetUp() override { card().setPin(kPin); }

    std::shared_ptr<JaCarta> open() {
        readers_ = std::make_unique<cards::InProcessCards>(
            std::vector<std::pair<std::string, cards::VirtualCard*>>{{kReader, card_.get()}});
        auto token = std::make_shared<JaCarta>(kReader);
        if (token->hasPin()) {
            token->setPin(u"1234");
        }
        return token;
    }

    KeyStore::Key createKey(JaCarta& token, const std::string& alias,
                            const std::u16string& password = u"key password") {
        return token.createNewKey(alias, 1, kGost2001, kParamsA, "", password);
    }

    void replaceCard() {
        readers_.reset();
        card_ = std::make_unique<JaCartaCard>();
    }
    JaCartaCard& card() { return *card_; }

    std::unique_ptr<JaCartaCard> card_ = std::make_unique<JaCartaCard>();
    std::unique_ptr<cards::InProcessCards> readers_;
};

TEST_F(JaCartaTest, ConstructionNamesTheTokenOrRefusesAnUnusableApplet) {
    struct Case {
        const char* name;
        std::function<void(JaCartaCard&)> prepare;
        std::string expected;
    };
    const Case cases[] = {
        {"initialised", [](JaCartaCard&) {}, "4A43000012345678 pin"},
        {"no PIN", [](JaCartaCard& c) { c.setPin(std::nullopt); }, "4A43000012345678 no pin"},
        {"not initialised", [](JaCartaCard& c) { c.setInitialised(false); }, "not initialised"},
        {"applet missing", [](JaCartaCard& c) { c.answer("00A40400", "6A82"); }, "not formatted"},
        {"short state", [](JaCartaCard& c) { c.answer("80151000", "00000000000000000000009000"); },
         "not formatted"},
    };
    for (const Case& test : cases) {
        JaCartaCard card;
        card.setPin(kPin);
        test.prepare(card);
        cards::InProcessCards readers({{kReader, &card}});
        std::string outcome;
        try {
            JaCarta token(kReader);
            outcome = token.id() + (token.hasPin() ? " pin" : " no pin");
            EXPECT_EQ(token.typeId(), "jacarta");
            EXPECT_EQ(token.version(), 301);
        } catch (const DeviceNotInitialized&) {
            outcome = "not initialised";
        } catch (const apdu::CardNotFormatted&) {
            outcome = "not formatted";
        }
        EXPECT_EQ(outcome, test.expected) << test.name;
    }
}

TEST_F(JaCartaTest, OperationsSendTheAppletCommandsInOrder) {
    auto token = open();
    const auto first = createKey(*token, "first");
    const std::string login = "00A40400 80151000 80102000";
    const std::string logout = "80151000 80152000";
    const std::string readRecord = attributeCommand("80132000", 1, jacarta::kKeyRecordTag);
    struct Case {
        const char* name;
        std::function<void()> run;
        std::vector<std::string> expected;
    };
    const auto split = [](const std::string& text) {
        std::vector<std::string> parts;
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find(' ', at);
            parts.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return parts;
    };
    const auto join = [&](std::initializer_list<std::string> pieces) {
        std::vector<std::string> all;
        for (const auto& piece : pieces) {
            const auto parts = split(piece);
            all.insert(all.end(), parts.begin(), parts.end());
        }
        return all;
    };
    const Case cases[] = {
        {"key list", [&] { token->updateKeysInfo(); },
         join({login, "80111000", readRecord, logout})},
        {"signature", [&] { token->sign(first, {Bytes{'d'}}, false); },
         join({login, attributeCommand("80132000", 1, jacarta::kPasswordCounterTag),
               attributeCommand("80132000", 1, jacarta::kPasswordHashTag), "80141000220001",
               logout})},
        {"key generation", [&] { createKey(*token, "second"); },
         join({login, "80111000", "8011200001",
               "801330000A0003" + hexOf(jacarta::kPasswordCounterTag),
               "80133000280003" + hexOf(jacarta::kPasswordHashTag), "80133000", "80111000",
               readRecord, attributeCommand("80132000", 3, jacarta::kKeyRecordTag), logout})},
        {"PIN change", [&] { token->changePin(u"5678"); },
         join({login, "80101000", "80102000", logout})},
    };
    for (const Case& test : cases) {
        card().clearTranscript();
        test.run();
        const auto sent = card().transcriptHex();
        ASSERT_EQ(sent.size(), test.expected.size()) << test.name;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].rfind(test.expected[i], 0), 0u)
                << test.name << ": command " << i << " is " << sent[i] << ", expected "
                << test.expected[i];
        }
        EXPECT_FALSE(card().sessionOpen()) << test.name;
    }
    EXPECT_EQ(card().attribute(1, jacarta::kKeyRecordTag).value().at(0), 1);
}

TEST_F(JaCartaTest, ANewKeyTakesTheSmallestFreeOddNumber) {
    struct Case {
        std::vector<uint8_t> keys;
        uint8_t expected;
    };
    for (const Case& test : {Case{{}, 1}, Case{{1, 3, 7}, 5}, Case{{3}, 1}}) {
        replaceCard();
        card().setPin(kPin);
        for (const uint8_t n : test.keys) {
            card().addKeyPair(n);
        }
        auto token = open();
        const auto key = createKey(*token, "new");
        EXPECT_EQ(key->keyNumber(), test.expected);
        EXPECT_EQ(token->keys().size(), 1u);
        EXPECT_EQ(card().attribute(test.expected, jacarta::kPasswordCounterTag), (Bytes{16, 0}));
    }
}

TEST_F(JaCartaTest, AKeyPairNumberedOtherThanPredictedIsADeviceError) {
    auto token = open();
    card().answer("80112000", "00099000");
    try {
        createKey(*token, "k");
        FAIL() << "no error";
    } catch (const DeviceError& e) {
        EXPECT_EQ(e.statusWord(), 0);
    }
}

TEST_F(JaCartaTest, KeyPasswordCounterOnTheCard) {
    struct Case {
        const char* name;
        Bytes counter;
        std::u16string password;
        Bytes expectedCounter;
        std::string expected;
    };
    const Case cases[] = {
        {"right at 15", {16, 15}, u"key password", {16, 0}, "ok"},
        {"wrong at 15", {16, 15}, u"wrong", {16, 16}, "blocked"},
        {"wrong at 0", {16, 0}, u"wrong", {16, 1}, "15 left"},
        {"already blocked", {16, 16}, u"key password", {16, 16}, "blocked"},
        {"right at 0", {16, 0}, u"key password", {16, 0}, "ok"},
    };
    auto token = open();
    const auto key = createKey(*token, "k");
    for (const Case& test : cases) {
        card().setAttribute(1, jacarta::kPasswordCounterTag, test.counter);
        card().clearTranscript();
        std::string outcome = "ok";
        try {
            token->setKeyPassword(key, test.password);
        } catch (const KeyBlocked&) {
            outcome = "blocked";
        } catch (const InvalidPassword& e) {
            outcome = std::to_string(e.attemptsLeft()) + " left";
        }
        EXPECT_EQ(outcome, test.expected) << test.name;
        EXPECT_EQ(card().attribute(1, jacarta::kPasswordCounterTag), test.expectedCounter)
            << test.name;
        const bool written = countStarting(card().transcriptHex(), "80133000") != 0;
        EXPECT_EQ(written, test.counter != test.expectedCounter) << test.name;
    }
    // A key without its password attributes.
    card().putObject(1, JaCartaCard::kPrivateKey,
                     {{jacarta::kKeyRecordTag, *card().attribute(1, jacarta::kKeyRecordTag)}});
    EXPECT_THROW(token->setKeyPassword(key, u"key password"), AccessDenied);
}

TEST_F(JaCartaTest, PinChecksAndATokenWithoutPin) {
    auto token = open();
    token->forgetPin();
    try {
        token->setPin(u"0000");
        FAIL() << "wrong PIN accepted";
    } catch (const InvalidPassword& e) {
        EXPECT_EQ(e.attemptsLeft(), 9);
    }
    card().setPinTries(10, 10);
    EXPECT_THROW(token->setPin(u"1234"), PinBlocked);

    replaceCard();
    auto bare = open();
    ASSERT_FALSE(bare->hasPin());
    card().clearTranscript();
    createKey(*bare, "no pin");
    const auto sent = card().transcriptHex();
    EXPECT_EQ(countStarting(sent, "8010"), 0u);
    EXPECT_EQ(countStarting(sent, "80152000"), 0u);
}

TEST_F(JaCartaTest, SignaturesVerifyWithOpenSslAndOnTheCard) {
    auto token = open();
    const auto key = createKey(*token, "signer");
    const Bytes data = {'d', 'o', 'c'};
    const Bytes signature = token->sign(key, {data}, false).at(0);
    const Bytes publicKey = token->getPublicKey(key).gostKey();
    const auto peer = cards::GostCardKey::fromPublic('A', publicKey);
    EXPECT_TRUE(peer.verify(cards::gostHash94(data), cards::swappedHalves(signature)));

    const auto objectsBefore = card().objects().size();
    card().clearTranscript();
    EXPECT_TRUE(token->verifySign(data, signature, publicKey, kGost2001, kParamsA, false));
    Bytes flipped = signature;
    flipped[5] ^= 1;
    EXPECT_FALSE(token->verifySign(data, flipped, publicKey, kGost2001, kParamsA, false));
    EXPECT_EQ(card().objects().size(), objectsBefore);
    EXPECT_EQ(countStarting(card().transcriptHex(), "801220000102"), 2u);
    EXPECT_EQ(countStarting(card().transcriptHex(), "80123000"), 2u);

    // A temporary object an interrupted run left is reused, then deleted.
    card().putObject(0x90, JaCartaCard::kPublicKey,
                     {{jacarta::kTemporaryTag, jacarta::kTemporaryTag}});
    card().clearTranscript();
    EXPECT_TRUE(token->verifySign(data, signature, publicKey, kGost2001, kParamsA, false));
    EXPECT_EQ(countStarting(card().transcriptHex(), "80122000"), 0u);
    EXPECT_EQ(countStarting(card().transcriptHex(), "80123000020090"), 1u);
    EXPECT_EQ(card().objects().count(0x90), 0u);
}

TEST_F(JaCartaTest, DeletingAKeyRemovesBothObjects) {
    auto token = open();
    const auto key = createKey(*token, "gone");
    createKey(*token, "kept");
    token->deleteKey(key);
    const auto objects = card().objects();
    EXPECT_EQ(objects.count(1), 0u);
    EXPECT_EQ(objects.count(2), 0u);
    EXPECT_EQ(objects.count(3), 1u);
    ASSERT_EQ(token->keys().size(), 1u);
    EXPECT_THROW(token->signByCert(X509(), {}, false), FunctionNotImplemented);
}

TEST(JaCartaAnswers, AnswersShorterThanTheirCountOrLengthAreRefused) {
    struct Case {
        const char* name;
        std::function<void()> parse;
        bool refused;
    };
    const Case cases[] = {
        {"list of two with one", [] { jacarta::parseObjectList(utils::fromHex("000002000101")); },
         true},
        {"list header cut", [] { jacarta::parseObjectList(utils::fromHex("0000")); }, true},
        {"list of one", [] { jacarta::parseObjectList(utils::fromHex("000001000101")); }, false},
        {"attribute of 10 with 3",
         [] { jacarta::parseAttributeAnswer(utils::fromHex("0001C0C0C0C0000A010203")); }, true},
        {"attribute header cut",
         [] { jacarta::parseAttributeAnswer(utils::fromHex("0001C0C0C0C000")); }, true},
        {"attribute of 2",
         [] { jacarta::parseAttributeAnswer(utils::fromHex("0001C0C0C0C000020102")); }, false},
    };
    for (const Case& test : cases) {
        try {
            test.parse();
            EXPECT_FALSE(test.refused) << test.name;
        } catch (const DeviceError& e) {
            EXPECT_TRUE(test.refused) << test.name;
            EXPECT_EQ(e.statusWord(), 0) << test.name;
        }
    }
    EXPECT_EQ(jacarta::parseObjectList(utils::fromHex("000002000101000402")).at(1).number, 4);
}

}  // namespace

}  // namespace jacarta_test
