/*
 * Runs the token against a virtual card inside the process and checks three things: what its calls
 * return or throw, which commands reach the card, and which files lie under D001 afterwards. The
 * fixture owns one card and the reader table that makes it reachable by name; a token finds the
 * card by that reader name, so the table has to exist before a token is made. Tests prepare card
 * files directly, open a token, clear the transcript and then look only at the commands of the
 * step under test. Table-driven tests build a card of their own for each case, so no state passes
 * between cases. The first-PIN fixture adds a card with one new key and two old lists, and reads
 * the result back through a second token.
 */
#include "signer/tokens/umarv2key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "common/algorithm_entries.h"
#include "common/gzip.h"
#include "common/hex.h"
#include "common/shared_constants.h"
#include "pki/crypto/gost3411.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/provider_errors.h"
#include "tests/cards/gost_card_key.h"
#include "tests/cards/in_process_cards.h"
#include "tests/cards/transcript_matchers.h"
#include "tests/cards/umarv2key_card.h"

namespace umarv2key_test {

namespace {

using cards::countStarting;
using cards::missingInOrder;

using cards::CardFile;
using cards::CardFileSystem;
using cards::UMarv2KeyCard;

// The version depends on the reader name as well as the chip text; in this reader the fixture's
// unchanged card is version 3.
constexpr const char* kReader = "UMARV2KEY Dorvel 00 00";
const Algorithm kGost2001(algorithms::kGost3410_2001);
const std::string kParamsA(oid::kGost3410_2001CryptoProAParamSet);

// What the token sends for a PIN or password: GOST R 34.11-94 (test
// parameters) of the UTF-16 big-endian text, first 8 bytes.
Bytes passwordHash(const std::u16string& text) {
    // The high byte goes first, so u"1234" is hashed as 00 31 00 32 00 33 00 34.
    Bytes bigEndian;
    for (const char16_t unit : text) {
        bigEndian.push_back(static_cast<uint8_t>(unit >> 8));
        bigEndian.push_back(static_cast<uint8_t>(unit));
    }
    Bytes hash = icrypto::gost3411Hash(bigEndian);
    hash.resize(8);
    return hash;
}

// Exchanges the first 32 bytes with the rest, so the input needs at least 32 bytes. For a 64-byte
// signature a second call undoes the first, which is why it serves both ways: token output for the
// peer to verify, and peer output for the token to verify.
Bytes swapHalves(const Bytes& signature) {
    Bytes out(signature.begin() + 32, signature.end());
    out.insert(out.end(), signature.begin(), signature.begin() + 32);
    return out;
}

// Turns text into the hex form that transcripts use: "first" becomes 6669727374.
std::string hexOf(std::string_view text) {
    return utils::toHex(Bytes(text.begin(), text.end()));
}

// A list with one key that passes the shape test: KEY and Key open and close in order, System and
// algorithm close themselves, and no attribute value holds "<", ">" or "/".
const std::string kOldList =
    "<KEY ALIAS=\"old one\"><System ID=\"1\"/><Key ID=\"5\" EXT_ID=\"40\"><algorithm "
    "PARAMS_NAME=\"id-GostR3410-2001-CryptoPro-A-ParamSet\"/></Key></KEY>";

// The alias replaces the seven characters "old one" unescaped, so it must hold no quotes or angle
// brackets.
Bytes oldList(const std::string& alias) {
    std::string text = kOldList;
    text.replace(text.find("old one"), 7, alias);
    return Bytes(text.begin(), text.end());
}

// As the card keeps a gzipped list: header bytes 3 to 9 zero.
Bytes gzippedList(const std::string& alias) {
    // The fill covers indexes 3 to 9 only; bytes 0 to 2 and everything from index 10 on stay as
    // the compressor wrote them.
    Bytes zipped = utils::gzipCompress(oldList(alias));
    std::fill(zipped.begin() + 3, zipped.begin() + 10, 0);
    return zipped;
}

class UMarv2KeyTest : public ::testing::Test {
protected:
    // Replaces the reader table, which keeps a plain pointer to the fixture's card. The card must
    // therefore outlive the table, and the token is usable only while this table stands.
    std::shared_ptr<UMarv2Key> open(const std::string& reader = kReader) {
        readers_ = std::make_unique<cards::InProcessCards>(
            std::vector<std::pair<std::string, cards::VirtualCard*>>{{reader, card_.get()}});
        return std::make_shared<UMarv2Key>(reader);
    }

    // Gives direct access to the files under D001, past the command interface, so that nothing
    // shows in the transcript. The directory must exist, because the result of find is
    // dereferenced unchecked.
    void onKeyDf(const std::function<void(CardFileSystem&, CardFile&)>& fn) {
        card().withFiles([&](CardFileSystem& files) { fn(files, *files.find({0xD001})); });
    }

    // Gives empty bytes both for an absent file and for an empty one; hasFile tells the two apart.
    Bytes fileContent(uint16_t fid) {
        Bytes content;
        onKeyDf([&](CardFileSystem&, CardFile& df) {
            if (CardFile* f = df.child(fid)) {
                content = f->content;
            }
        });
        return content;
    }
    Bytes fileFcp(uint16_t fid) {
        Bytes fcp;
        onKeyDf([&](CardFileSystem&, CardFile& df) {
            if (CardFile* f = df.child(fid)) {
                fcp = f->fcp;
            }
        });
        return fcp;
    }
    // Presence is judged by the FCP, so a file put on the card with an empty FCP would count as
    // absent.
    bool hasFile(uint16_t fid) { return !fileFcp(fid).empty(); }

    KeyStore::Key createKey(UMarv2Key& token, const std::string& alias,
                            const std::u16string& password = u"key password") {
        return token.createNewKey(alias, 1, kGost2001, kParamsA, "", password);
    }

    // A new card in the reader; tokens opened before lose theirs.
    void replaceCard() {
        // The table goes first, since it points to the card that the next line destroys.
        readers_.reset();
        card_ = std::make_unique<UMarv2KeyCard>();
    }
    UMarv2KeyCard& card() { return *card_; }

    // Declared before the reader table so that it is destroyed after it.
    std::unique_ptr<UMarv2KeyCard> card_ = std::make_unique<UMarv2KeyCard>();
    std::unique_ptr<cards::InProcessCards> readers_;
};

TEST_F(UMarv2KeyTest, ConstructionReadsSerialChipAndVersionByReader) {
    struct Case {
        const char* reader;
        std::function<void(UMarv2KeyCard&)> prepare;
        std::string expected;  // "id version" or the error
    };
    // Builds the answer to the chip command: 80, one length byte, the text and the status word.
    // "ST23" gives 80 04 53 54 32 33 90 00.
    const auto chip = [](std::string text) {
        return [text](UMarv2KeyCard& card) {
            card.answer("80FE0000", "80" + utils::toHex(Bytes{static_cast<uint8_t>(text.size())}) +
                                        hexOf(text) + "9000");
        };
    };
    // Leaves an empty A002 as the only first-list file. The case that uses it expects a normal
    // start, so the backup file alone is enough for the card to count as initialised, whatever it
    // holds.
    const auto onlyBackupList = [](UMarv2KeyCard& card) {
        card.withFiles([](CardFileSystem& files) {
            CardFile& df = *files.find({0xD001});
            std::erase_if(df.children, [](const auto& f) { return f->fid == 0xA001; });
            files.addEf(0xA002, {}, &df);
        });
    };
    // The same chip text maps to different versions by reader: ST23 is 4 in the UMARV2KEY reader,
    // 2 in the Feitian one and 14 in the OMNIKEY one. The Rutoken Magistra case also reorders the
    // serial: of 01020304050607 the first five bytes are reversed and the last two exchanged,
    // giving 05040302010706. Six data bytes in answer to 80FE0600 cannot hold the seven-byte
    // serial, hence CardNotFormatted.
    const Case cases[] = {
        {kReader, nullptr, "01020304050607 3"},
        {kReader, onlyBackupList, "01020304050607 3"},
        {kReader,
         [](UMarv2KeyCard& card) {
             card.withFiles([](CardFileSystem& f) {
                 f.format();
                 f.addDf(0xD001);
             });
         },
         "DeviceNotInitialized"},
        {"Rutoken Magistra 00 00", chip("XX"), "05040302010706 1"},
        {kReader, [](UMarv2KeyCard& card) { card.answer("80FE0600", "0102030405069000"); },
         "CardNotFormatted"},
        {kReader, chip("ST23"), "01020304050607 4"},
        {kReader, chip("AB12"), "UnknownDevice"},
        {"Feitian SCR301 00 00", chip("ST19"), "01020304050607 1"},
        {"Feitian SCR301 00 00", chip("ST23"), "01020304050607 2"},
        {"OMNIKEY CardMan 3121 00 00", chip("ST19"), "01020304050607 11"},
        {"OMNIKEY CardMan 3121 00 00", chip("ST23"), "01020304050607 14"},
        {"OMNIKEY CardMan 3121 00 00", chip("AB12"), "UnknownDevice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader + std::string(" ") + c.expected);
        UMarv2KeyCard card;
        if (c.prepare) {
            c.prepare(card);
        }
        const cards::InProcessCards readers({{c.reader, &card}});
        std::string outcome;
        // Success and the expected errors are folded into one string, so that every case needs a
        // single comparison. An exception of another type leaves the body and fails the test.
        try {
            UMarv2Key token(c.reader);
            outcome = token.id() + " " + std::to_string(token.version());
            EXPECT_EQ(token.typeId(), "umarv2key");
            EXPECT_FALSE(token.hasPin());
        } catch (const DeviceNotInitialized&) {
            outcome = "DeviceNotInitialized";
        } catch (const apdu::CardNotFormatted&) {
            outcome = "CardNotFormatted";
        } catch (const UnknownDevice&) {
            outcome = "UnknownDevice";
        }
        EXPECT_EQ(outcome, c.expected);
    }
}

TEST_F(UMarv2KeyTest, NewKeysGetNumbersObjectsAndRecordsByteForByte) {
    auto token = open();
    // Drops the commands of the constructor, so that the list below is matched against key
    // creation alone.
    card().clearTranscript();
    const auto first = createKey(*token, "first");
    // Key k takes two objects, its password in k-1 and its pair in k, so the first key on the card
    // is number 2 with objects 0001 and 0002.
    EXPECT_EQ(first->keyNumber(), 2);
    const Bytes hash = passwordHash(u"key password");
    // The record: system id 1, external id 0, code 2 (CryptoPro-A), alias.
    const std::string record =
        "0001"
        "0000000000000000"
        "02" +
        hexOf("first");
    // An empty result means that no listed command was missing or out of order. The order matters:
    // the password object is made and gets its hash, then the pair object is made, the password is
    // presented, the pair is generated, and only then is the record file C002 created and written.
    // The record here has 2 + 8 + 1 + 5 = 16 bytes, so both length bytes built from its size are
    // 10 hex.
    EXPECT_EQ(
        missingInOrder(
            card().transcriptHex(),
            {"00A4080C02D001", "00A4080C02D001", "00A40004", "00A40006",
             "00E000002362218201118302000186070"
             "0FF01000001FFA50F850100860102870101880101890110",
             "00440000020001", "0024010108" + utils::toHex(hash),
             "00E000002962278201118302000286"
             "0A00FF0101FFFFFF0101FFA51285012186010887010288010289010"
             "18E0102",
             "00440000020002", "0020000108" + utils::toHex(hash), "0046020024A6229420",
             "00A4080C04D001C002",
             "00E00000156213800200" + utils::toHex(Bytes{static_cast<uint8_t>(record.size() / 2)}) +
                 "8201018302C002860600FF000000FF",
             "0044000002C002",
             "00D60000" + utils::toHex(Bytes{static_cast<uint8_t>(record.size() / 2)}) + record}),
        "");
    // The next key takes the next free number; a long alias makes a record
    // whose size needs both bytes.
    const auto second = createKey(*token, std::string(289, 'x'));
    EXPECT_EQ(second->keyNumber(), 4);
    // The fixed part of a record takes 11 bytes; with 289 bytes of alias that is 300, or 012C in
    // the two size bytes of the FCP.
    EXPECT_EQ(utils::toHex(fileFcp(0xC004)).substr(0, 12), "62138002012C");
    EXPECT_EQ(fileContent(0xC004).size(), 300u);
    const auto keys = token->keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.at("first")->keyNumber(), 2);
}

TEST_F(UMarv2KeyTest, AFullCardRefusesANewKeyAfterTryingTheLastNumber) {
    // Secret objects 01 to 79 hex fill the directory. Odd numbers count as the next even one, so
    // 79 also takes 7A and the only number left to try is 7C.
    onKeyDf([](CardFileSystem& files, CardFile& df) {
        for (uint16_t fid = 0x01; fid <= 0x79; ++fid) {
            CardFile& object = files.addEf(fid, {}, &df);
            object.descriptor = 0x11;
            object.fcp = {
                0x62, 0x08, 0x82, 0x01, 0x11, 0x83, 0x02, 0x00, static_cast<uint8_t>(fid)};
        }
    });
    auto token = open();
    EXPECT_THROW(createKey(*token, "one too many"), CardIsFull);
    // The password object of number 7C was created before the refusal, and its key pair object was
    // not.
    EXPECT_TRUE(hasFile(0x007B));
    EXPECT_FALSE(hasFile(0x007C));
}

TEST_F(UMarv2KeyTest, SignaturesAndPublicKeysVerifyWithOpenSsl) {
    auto token = open();
    const auto key = createKey(*token, "signer");
    const Bytes publicKey = token->getPublicKey(key).gostKey();
    // The peer is built from the public key the token returns, so a wrong byte order in that key
    // would fail the checks below as surely as a wrong signature.
    const auto peer = cards::GostCardKey::fromPublic('A', publicKey);
    const Bytes data = {'d', 'o', 'c'};
    card().clearTranscript();
    const auto signatures = token->sign(key, {data, data}, false);
    ASSERT_EQ(signatures.size(), 2u);
    // The card got md_gost94's bytes: the token reversed its big-endian hash.
    const Bytes digest = cards::gostHash94(data);
    EXPECT_EQ(countStarting(card().transcriptHex(), "002A9E9A20" + utils::toHex(digest)), 2u);
    // What sign returns has its halves in the opposite order from the one the peer takes, so they
    // are exchanged first; the result of rawSign further down goes to the peer as it is.
    for (const Bytes& signature : signatures) {
        EXPECT_TRUE(peer.verify(digest, swapHalves(signature)));
    }
    // The raw signature is the engine's own order.
    const Bytes raw = token->rawSign(key, {data}, false, {}).at(0);
    EXPECT_TRUE(peer.verify(digest, raw));
}

TEST_F(UMarv2KeyTest, VerifySignLoadsEachPublicKeyOnceIntoTwoScratchObjects) {
    auto token = open();
    const Bytes data = {'s', 'i', 'g', 'n', 'e', 'd'};
    const Bytes digest = cards::gostHash94(data);
    std::vector<cards::GostCardKey> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(cards::GostCardKey::generate('A'));
    }
    const auto verify = [&](const cards::GostCardKey& peer, Bytes signature) {
        return token->verifySign(data, signature, peer.publicKey(), kGost2001, kParamsA, false);
    };
    // The token expects the half order that its own sign produces, so the peer's signature is
    // exchanged before it goes in.
    const Bytes good = swapHalves(peers[0].sign(digest));
    card().clearTranscript();
    EXPECT_TRUE(verify(peers[0], good));
    // One changed bit must give false and not an exception: a refusal by the card is an ordinary
    // result of the check.
    Bytes flipped = good;
    flipped[10] ^= 1;
    EXPECT_FALSE(verify(peers[0], flipped));
    // Two objects made for the first key, none for its second check.
    EXPECT_EQ(countStarting(card().transcriptHex(), "00E00000"), 2u);
    EXPECT_EQ(fileContent(0x007D), peers[0].publicKey());
    // The data length 64 hex is 100 bytes: 9A 20 and the digest take 34, and the other 66 are a
    // two-byte head and the 64-byte signature.
    EXPECT_EQ(missingInOrder(card().transcriptHex(), {"00A4090C02007D",
                                                      "00E000002C622A820111830200"
                                                      "7D",
                                                      "0022F300", "0022C1B60383017D",
                                                      "002A00A8649A20" + utils::toHex(digest)}),
              "");

    // Each further key replaces one of the two.
    for (size_t i = 1; i < peers.size(); ++i) {
        SCOPED_TRACE(i);
        // Cleared for each key, so that the counts of one deletion and one creation belong to this
        // key alone. Which of the two objects is replaced is left open; the new key only has to be
        // in one of them.
        card().clearTranscript();
        EXPECT_TRUE(verify(peers[i], swapHalves(peers[i].sign(digest))));
        EXPECT_EQ(countStarting(card().transcriptHex(), "00E40000"), 1u);
        EXPECT_EQ(countStarting(card().transcriptHex(), "00E00000"), 1u);
        EXPECT_TRUE(fileContent(0x007D) == peers[i].publicKey() ||
                    fileContent(0x007E) == peers[i].publicKey());
    }
}

TEST_F(UMarv2KeyTest, OldKeyListsPreferTheBackupAndTakeGzip) {
    struct Case {
        const char* name;
        Bytes a001;
        std::optional<Bytes> a002;
        std::vector<std::string> aliases;
    };
    Bytes notGzip = gzippedList("zipped");
    // Index 5 lies in the time field of a gzip header, where ordinary gzip data may hold any
    // value. The token takes only the header form the card writes, with zero there, so this list
    // yields no keys.
    notGzip[5] = 0x01;
    // The "empty backup" case holds "<<", which fails the shape test, so the reader falls back to
    // the first copy. Where the backup is absent and the first copy does not decode, the first
    // list adds no alias, yet the second list is still read.
    const Case cases[] = {
        {"backup wins", oldList("first copy"), oldList("backup"), {"backup"}},
        {"empty backup", oldList("first copy"), Bytes{'<', '<'}, {"first copy"}},
        {"gzip", gzippedList("zipped"), std::nullopt, {"zipped"}},
        {"sixth byte not 00", notGzip, std::nullopt, {}},
        {"xml declaration", utils::fromHex(hexOf("<?xml version=\"1.0\"?>")), std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UMarv2KeyCard card;
        card.withFiles([&](CardFileSystem& files) {
            CardFile& df = *files.find({0xD001});
            // Removes the files the card starts with, so that only the lists of this case can
            // supply keys.
            df.children.clear();
            files.addEf(0xA001, c.a001, &df);
            if (c.a002) {
                files.addEf(0xA002, *c.a002, &df);
            }
            files.addEf(0xA003, oldList("second list"), &df);
        });
        const cards::InProcessCards readers({{kReader, &card}});
        UMarv2Key token(kReader);
        token.updateKeysInfo();
        std::vector<std::string> aliases;
        for (const auto& [alias, key] : token.keys()) {
            aliases.push_back(alias);
        }
        std::vector<std::string> expected = c.aliases;
        expected.push_back("second list");
        // The aliases come out of the key map in order, so the expected ones are sorted too:
        // "zipped" has to move behind "second list".
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(aliases, expected);
    }
}

TEST(UMarv2KeyListShape, AcceptsNestedElementsAndRefusesBrokenOnes) {
    // The declaration case fails because "?" is not looked at: the declaration counts as an
    // opening tag that nothing closes. "<a/b>" fails because its slash is neither at the start nor
    // at the end of the tag, and "<a>></a>" because a ">" stands where no tag is open.
    const std::pair<const char*, bool> cases[] = {
        {"<a><b/></a>", true},
        {"<a>text</a>", true},
        {"<a x=\"1\"><b/><c>t</c></a>", true},
        {"<a>></a>", false},
        {"</a>", false},
        {"<a/b>", false},
        {"<?xml version=\"1.0\"?><a/>", false},
        {"<a>", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isWellShapedKeyList(Bytes(text, text + std::char_traits<char>::length(text))),
                  expected);
    }
}

class UMarv2KeyFirstPinTest : public UMarv2KeyTest {
protected:
    // A card without PIN: one key record, a plain first list (no backup), a
    // gzipped second list.
    std::shared_ptr<UMarv2Key> prepare() {
        onKeyDf([](CardFileSystem& files, CardFile& df) {
            df.children.clear();
            files.addEf(0xA001, oldList("plain"), &df);
            files.addEf(0xA003, gzippedList("zipped"), &df);
        });
        auto token = open();
        // Created through the token, so the card gets the password object 0001, the key pair 0002
        // and the record C002, still without a PIN.
        createKey(*token, "new");
        return token;
    }

    // A new token starts without a key map, so the aliases it reports come from the card and not
    // from what the changing token remembers. The PIN is cached first for the files that changePin
    // has already put under it.
    std::vector<std::string> aliasesOfFreshToken() {
        UMarv2Key token(kReader);
        token.cachePin(u"1234");
        token.updateKeysInfo();
        std::vector<std::string> aliases;
        for (const auto& [alias, key] : token.keys()) {
            aliases.push_back(alias);
        }
        return aliases;
    }

    static constexpr const char* kPinAccess = "860607FF7F7F7FFF";
};

TEST_F(UMarv2KeyFirstPinTest, RewritesEveryKeyFileUnderThePinKeepingItsBytes) {
    auto token = prepare();
    // Kept from before the change, because the file is deleted and created again and must come
    // back with the same bytes.
    const Bytes record = fileContent(0xC002);
    token->changePin(u"1234");
    EXPECT_TRUE(token->hasPin());
    EXPECT_EQ(fileContent(0x007F), passwordHash(u"1234"));
    for (const uint16_t fid : {0xC002, 0xA001, 0xA003}) {
        SCOPED_TRACE(fid);
        // Without a PIN the record was created with 8606 00FF000000FF. Each 00 has become 7F, the
        // low byte of the PIN object 007F, and the FF bytes are unchanged.
        EXPECT_NE(utils::toHex(fileFcp(fid))
                      .find("8606"
                            "7FFF7F7F7FFF"),
                  std::string::npos);
    }
    EXPECT_EQ(fileContent(0xC002), record);
    EXPECT_EQ(fileContent(0xA001), oldList("plain"));
    EXPECT_EQ(fileContent(0xA003), gzippedList("zipped"));
    // The card had no backup copies before, and any made during the rewrite must be gone when it
    // ends.
    EXPECT_FALSE(hasFile(0xA002));
    EXPECT_FALSE(hasFile(0xA004));
    EXPECT_EQ(aliasesOfFreshToken(), (std::vector<std::string>{"new", "plain", "zipped"}));
    // A second change only sets the PIN.
    card().clearTranscript();
    token->changePin(u"5678");
    EXPECT_EQ(countStarting(card().transcriptHex(), "00E0"), 0u);
    EXPECT_EQ(fileContent(0x007F), passwordHash(u"5678"));
}

TEST_F(UMarv2KeyFirstPinTest, FailuresMidwayLoseNoList) {
    struct Case {
        const char* name;
        std::function<void(UMarv2KeyCard&)> fail;
        bool changeFails;
        std::vector<std::string> aliasesAfter;
    };
    // The n-th command that starts with prefix fails with 6581.
    const auto failNth = [](std::string prefix, int n) {
        // The count sits behind a shared pointer because the predicate may be copied, and copies
        // must go on counting together. Only commands with the prefix raise it, and only the n-th
        // fails; later ones pass again.
        return [prefix, n](UMarv2KeyCard& card) {
            auto seen = std::make_shared<int>(0);
            const Bytes start = utils::fromHex(prefix);
            card.injectStatusWord(0x6581, [seen, start, n](const Bytes& command) {
                return command.size() >= start.size() &&
                       std::equal(start.begin(), start.end(), command.begin()) && ++*seen == n;
            });
        };
    };
    const Case cases[] = {
        // The backup copy of the first list is made, then writing the new
        // first copy fails: the backup stays and is what the reader takes.
        {"first copy not written", failNth("00D6", 2), true, {"new", "plain", "zipped"}},
        // Reading the second list fails: it stays as it was.
        {"second list unreadable",
         failNth("00A4080404D001A004", 1),
         false,
         {"new", "plain", "zipped"}},
        // The key record is deleted and cannot be created again: that record
        // is lost, the key pair is not.
        {"record not recreated", failNth("00E000001562138002", 5), true, {"plain", "zipped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new card for each case, since the files and the injected failure of the case before
        // would otherwise remain.
        replaceCard();
        auto token = prepare();
        // Armed after prepare, so that the count starts with the commands of changePin and not
        // with those of key creation.
        c.fail(card());
        if (c.changeFails) {
            EXPECT_ANY_THROW(token->changePin(u"1234"));
        } else {
            EXPECT_NO_THROW(token->changePin(u"1234"));
        }
        // Whatever step failed, the key pair object must survive; only the files that describe
        // keys are rewritten.
        EXPECT_TRUE(hasFile(0x0002));
        EXPECT_EQ(aliasesOfFreshToken(), c.aliasesAfter);
    }
}

TEST_F(UMarv2KeyFirstPinTest, ListsThatHeldBytesAreNeverEmptied) {
    // The content is no key list and decodes to nothing. It must still be carried over byte for
    // byte, and the absent second list must not be created as an empty file.
    onKeyDf([](CardFileSystem& files, CardFile& df) {
        df.children.clear();
        files.addEf(0xA001, {'n', 'o', 't', ' ', 'a', ' ', 'l', 'i', 's', 't'}, &df);
    });
    auto token = open();
    token->changePin(u"1234");
    EXPECT_EQ(fileContent(0xA001), (Bytes{'n', 'o', 't', ' ', 'a', ' ', 'l', 'i', 's', 't'}));
    EXPECT_FALSE(hasFile(0xA003));
}

TEST_F(UMarv2KeyTest, WrongPasswordsCountDownThenBlock) {
    auto token = open();
    const auto key = createKey(*token, "guarded", u"right");
    // Creating the key left its password with the token; it is dropped so that the attempts below
    // depend on the card.
    token->forgetKeyPassword("guarded");
    // Three attempts in all: the first two wrong ones report 2 and 1 left and the third blocks.
    // After that even the right password is refused as blocked.
    for (const int left : {2, 1}) {
        try {
            token->setKeyPassword(key, u"wrong");
            ADD_FAILURE() << "a wrong password was taken";
        } catch (const InvalidPassword& e) {
            EXPECT_EQ(e.attemptsLeft(), left);
        }
    }
    EXPECT_THROW(token->setKeyPassword(key, u"wrong"), KeyBlocked);
    EXPECT_THROW(token->setKeyPassword(key, u"right"), KeyBlocked);

    // Puts the PIN on the card directly. The token opened before does not learn of it, so a new
    // one is made, which reports the PIN from construction on; its PIN follows the same count of
    // three.
    card().setPinHash(passwordHash(u"1234"));
    auto withPin = std::make_shared<UMarv2Key>(kReader);
    ASSERT_TRUE(withPin->hasPin());
    EXPECT_THROW(withPin->setPin(u"0000"), InvalidPassword);
    EXPECT_THROW(withPin->setPin(u"0000"), InvalidPassword);
    EXPECT_THROW(withPin->setPin(u"0000"), PinBlocked);
    EXPECT_THROW(withPin->setPin(u"1234"), PinBlocked);
}

}  // namespace

}  // namespace umarv2key_test
