#include "signer/tokens/rutoken.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "common/algorithm_entries.h"
#include "common/shared_constants.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/provider_errors.h"
#include "tests/cards/gost_card_key.h"
#include "tests/cards/in_process_cards.h"
#include "tests/cards/rutoken_card.h"
#include "tests/cards/token_card_rules.h"
#include "tests/cards/transcript_matchers.h"

namespace rutoken_test {

namespace {

using cards::RuTokenCard;

constexpr const char* kReader = "Aktiv Rutoken ECP 00 00";
const Algorithm kGost2001(algorithms::kGost3410_2001);
const std::string kParamsA(oid::kGost3410_2001CryptoProAParamSet);
const std::u16string kPin = u"12345678";
const Bytes kKeyPassword = {'k', 'e', 'y'};

// A token whose card step the password-change test calls on its own.
class RuTokenSteps : public RuToken {
public:
    using RuToken::RuToken;
    using RuToken::setReferenceData;
};

class RuTokenTest : public ::testing::Test {
protected:
    std::shared_ptr<RuTokenSteps> open() {
        // The reader set in use goes first: it puts back the factory it
        // replaced when it goes.
        readers_.reset();
        readers_ = std::make_unique<cards::InProcessCards>(
            std::vector<std::pair<std::string, cards::VirtualCard*>>{{kReader, card_.get()}});
        auto token = std::make_shared<RuTokenSteps>(kReader);
        token->setPin(kPin);
        return token;
    }

    KeyStore::Key createKey(RuToken& token, const std::string& alias) {
        return token.createNewKey(alias, 1, kGost2001, kParamsA, "", u"key");
    }

    std::unique_ptr<RuTokenCard> card_ = std::make_unique<RuTokenCard>();
    std::unique_ptr<cards::InProcessCards> readers_;
};

TEST_F(RuTokenTest, ConstructionChecksTheStateAndNamesTheTokenBySerial) {
    struct Case {
        const char* name;
        std::function<void(RuTokenCard&)> prepare;
        std::string expected;
    };
    const Case cases[] = {
        {"ready", [](RuTokenCard&) {}, "0000012345"},
        {"largest serial",
         [](RuTokenCard& c) {
             c.setSerial({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
         },
         "4294967295"},
        {"not ready", [](RuTokenCard& c) { c.setState(0x18); }, "not initialised"},
        {"empty state", [](RuTokenCard& c) { c.answer("00CA0183", "9000"); }, "not initialised"},
        {"short serial",
         [](RuTokenCard& c) {
             c.setSerial({0, 0, 0, 0, 0, 0x30, 0x39});
         },
         "not formatted"},
    };
    for (const Case& test : cases) {
        RuTokenCard card;
        test.prepare(card);
        cards::InProcessCards readers({{kReader, &card}});
        std::string outcome;
        try {
            RuToken token(kReader);
            outcome = token.id();
            EXPECT_TRUE(token.hasPin());
            EXPECT_EQ(token.typeId(), "rutoken");
            EXPECT_EQ(token.chipType(), "RUTOKEN_ECP");
            EXPECT_EQ(token.version(), 101);
        } catch (const DeviceNotInitialized&) {
            outcome = "not initialised";
        } catch (const apdu::CardNotFormatted&) {
            outcome = "not formatted";
        }
        EXPECT_EQ(outcome, test.expected) << test.name;
    }
}

TEST_F(RuTokenTest, AFirstKeyCreatesItsObjectsTheKeyDfAndItsRecord) {
    auto token = open();
    card_->clearTranscript();
    const auto key = createKey(*token, "first");
    EXPECT_EQ(key->keyNumber(), 3);
    const auto sent = card_->transcriptHex();
    // The templates byte for byte: password object, the key pair's halves,
    // the key DF (missing on a new card), the key record.
    const std::vector<std::string> expected = {
        "80400000",
        "00200002083132333435363738",
        "00A4080C06100010006002",
        "00A40004",
        "00E0000027622580020020820210008302000386"
        "0F5FFF03030303000300000000000000850621"
        "0601AA0000",
        "00E0000027622580020020820210008302000386"
        "0F5FFF07070707000703030303030003850603"
        "2000AA0000",
        "00E0000027622580020040820210008302000386"
        "0F5F0707070707000703030303030003850613"
        "2000AA0000",
        "0046800340",
        "00A4080C08100010006005"
        "0003",
        "0024010009800200"
        "03A503"
        "6B6579",
        "0020008303"
        "6B6579",
        "00A4080C02D001",
        "00A4000C023F00",
        "00E000001F621D80020000820238008302D001860F5B03FF00030300FF00000000000000",
        "00A4080C04D001C003",
        "00E000001F621D8002",
        "00D60000",
        "80400000",
    };
    EXPECT_EQ(cards::missingInOrder(sent, expected), "");
    const std::string recordTemplate =
        "820201008302C003860F5B03030003030003"
        "00000000000000";
    const bool recordTemplateSent =
        std::any_of(sent.begin(), sent.end(), [&](const std::string& command) {
            return command.rfind("00E000001F621D8002", 0) == 0 &&
                   command.substr(22) == recordTemplate;
        });
    EXPECT_TRUE(recordTemplateSent);
    EXPECT_EQ(card_->filesIn({0x1000, 0x1000, 0x6005}), std::set<uint16_t>{3});
    EXPECT_EQ(card_->filesIn({0xD001}), std::set<uint16_t>{0xC003});
    EXPECT_EQ(token->keys().size(), 1u);
}

TEST_F(RuTokenTest, ANewKeyTakesTheSmallestFreeNumberFromThree) {
    struct Case {
        std::vector<uint8_t> keys;
        int expected;  // 0: the card is full
    };
    std::vector<uint8_t> all;
    for (uint8_t k = 3; k <= 31; ++k) {
        all.push_back(k);
    }
    for (const Case& test : {Case{{}, 3}, Case{{3, 4, 6}, 5}, Case{{4, 5}, 3}, Case{all, 0}}) {
        readers_.reset();
        card_ = std::make_unique<RuTokenCard>();
        for (const uint8_t k : test.keys) {
            card_->addKeyPair(k, 'A', kKeyPassword);
        }
        auto token = open();
        if (test.expected == 0) {
            EXPECT_THROW(createKey(*token, "new"), CardIsFull);
            continue;
        }
        EXPECT_EQ(createKey(*token, "new")->keyNumber(), test.expected);
    }
}

TEST_F(RuTokenTest, SignaturesVerifyWithOpenSslAndOnTheCard) {
    auto token = open();
    const auto key = createKey(*token, "signer");
    const Bytes data = {'d', 'a', 't', 'a'};
    const Bytes signature = token->sign(key, {data}, false).at(0);
    const Bytes publicKey = token->getPublicKey(key).gostKey();
    const auto peer = cards::GostCardKey::fromPublic('A', publicKey);
    EXPECT_EQ(publicKey, card_->publicKey(3));
    // Our signature is r then s; the engine takes s then r.
    EXPECT_TRUE(peer.verify(cards::gostHash94(data), cards::swappedHalves(signature)));

    EXPECT_TRUE(token->verifySign(data, signature, publicKey, kGost2001, kParamsA, false));
    Bytes flipped = signature;
    flipped[5] ^= 0x01;
    EXPECT_THROW(token->verifySign(data, flipped, publicKey, kGost2001, kParamsA, false),
                 apdu::rutoken::WrongSign);
}

TEST_F(RuTokenTest, WrongAndBlockedPasswordsAlwaysFail) {
    struct Case {
        const char* name;
        std::function<void(RuTokenCard&)> prepare;
        std::function<void(RuToken&, const KeyStore::Key&)> run;
        std::string expected;
    };
    const auto wrongPin = [](RuToken& token, const KeyStore::Key&) { token.setPin(u"0000"); };
    const auto sign = [](RuToken& token, const KeyStore::Key& key) {
        token.sign(key, {Bytes{'x'}}, false);
    };
    const Case cases[] = {
        {"wrong PIN, four tries", [](RuTokenCard& c) { c.setTries(2, 4); }, wrongPin, "tries 3"},
        {"wrong PIN, retry query silent",
         [](RuTokenCard& c) {
             c.on(cards::startsWithHex("00200002"),
                  [](auto&) { return cards::statusOnly(0x9000); });
             c.injectStatusWord(0x6300, cards::startsWithHex("0020000204"), 1);
         },
         wrongPin, "invalid"},
        {"blocked PIN", [](RuTokenCard& c) { c.setTries(2, 0); }, wrongPin, "PIN blocked"},
        {"wrong key password", [](RuTokenCard& c) { c.setTries(0x83, 2); },
         [](RuToken& token, const KeyStore::Key& key) {
             token.setKeyPassword(key, u"bad");
             token.sign(key, {Bytes{'x'}}, false);
         },
         "tries 1"},
        {"blocked key password", [](RuTokenCard& c) { c.setTries(0x83, 0); }, sign, "key blocked"},
    };
    for (const Case& test : cases) {
        readers_.reset();
        card_ = std::make_unique<RuTokenCard>();
        auto token = open();
        const auto key = createKey(*token, "key");
        ASSERT_EQ(key->keyNumber(), 3);
        test.prepare(*card_);
        std::string outcome = "no error";
        try {
            test.run(*token, key);
        } catch (const InvalidPassword& e) {
            outcome = e.attemptsLeft() >= 0 && test.expected != "invalid"
                          ? "tries " + std::to_string(e.attemptsLeft())
                          : "invalid";
        } catch (const PinBlocked&) {
            outcome = "PIN blocked";
        } catch (const KeyBlocked&) {
            outcome = "key blocked";
        }
        EXPECT_EQ(outcome, test.expected) << test.name;
    }
}

TEST_F(RuTokenTest, DeletionAndPasswordChangesFollowTheObjectsOnTheCard) {
    auto token = open();
    const auto key = createKey(*token, "doomed");
    const uint8_t k = key->keyNumber();
    // The record file is already gone: the three card objects still go.
    card_->withFiles([&](cards::CardFileSystem& files) {
        auto& records = files.find({0xD001})->children;
        records.clear();
    });
    token->deleteKey(key);
    EXPECT_TRUE(card_->filesIn({0x1000, 0x1000, 0x6001}).empty());
    EXPECT_TRUE(card_->filesIn({0x1000, 0x1000, 0x6002}).empty());
    EXPECT_TRUE(card_->filesIn({0x1000, 0x1000, 0x6005}).empty());
    EXPECT_TRUE(token->keys().empty());

    // A password object that went missing makes a change fail.
    const auto other = createKey(*token, "other");
    EXPECT_EQ(other->keyNumber(), k);
    card_->withFiles([&](cards::CardFileSystem& files) {
        files.find({0x1000, 0x1000, 0x6005})->children.clear();
    });
    {
        TokenLoginGuard login(token.get(), kPin);
        EXPECT_THROW(token->setReferenceData(k, u"new"), apdu::FileNotFound);
    }

    // The PIN itself changes on the card.
    token->changePin(u"87654321");
    RuToken again(kReader);
    EXPECT_THROW(again.setPin(kPin), InvalidPassword);
    EXPECT_NO_THROW(again.setPin(u"87654321"));
}

}  // namespace

}  // namespace rutoken_test
