/*
 * Checks the JSON converters mostly by comparing whole dumps, which also catches members that
 * should not be there; the JSON library sorts member names, so the expected texts are
 * alphabetical. A fake sealer that spells out its site and path takes the place of the cipher. The
 * installed sealer is process-wide, so the fixture installs the fake before each of its tests and
 * removes it afterwards, and the test for a missing cipher clears it itself.
 */
#include "signer/records/key_descriptions.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;

// Stands in for the path cipher: visibly different from the path, and
// refusing what the real one refuses.
std::string fakeSeal(const std::string& path, std::string_view site) {
    // A path of 4095 bytes still passes; the failure test uses 4096.
    if (path.size() > 4095) {
        throw std::invalid_argument("path too big");
    }
    // An empty path gives an empty seal. Otherwise both arguments appear in the result, so a seal
    // made for the wrong site shows up in the comparison.
    return path.empty() ? std::string() : "SEALED:" + std::string(site) + ":" + path;
}

// The two audiences differ in both fields: the page gets seals only, the panel also sees paths,
// and each has its own site in its seals.
const KeyStoreAudience kPage = audienceOf("https://www.bank.test");
const KeyStoreAudience kPanel = audienceOf("qs-control-panel");

// Describes for the web page unless told otherwise, so a test without an audience checks the
// stricter case.
json describe(const KeyStoreInfo& info, const KeyStoreAudience& audience = kPage) {
    json described;
    keyStoreInfoToJson(described, info, audience);
    return described;
}

// Gives only the member names, for tests where the presence of a member matters and not its value.
std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.insert(key);
    }
    return keys;
}

class KeyStoreDescription : public ::testing::Test {
protected:
    void SetUp() override { installKeyStorePathSealer(&fakeSeal); }
    void TearDown() override { installKeyStorePathSealer(nullptr); }
};

// The panel's answer still carries "encryptedPath", sealed for the panel's own site; only "id"
// changes to the clear path. A token's id passes through unsealed even for a page.
TEST_F(KeyStoreDescription, KeyStoreFileIsNamedByItsSealForPagesAndByItsPathForThePanel) {
    KeyStoreInfo info;
    info.type = keystore_kind::kKeyStoreFile;
    info.id = "/home/u/keys.ks";
    info.loginRequired = true;
    EXPECT_EQ(describe(info).dump(),
              R"({"encryptedPath":"SEALED:https://www.bank.test:/home/u/keys.ks",)"
              R"("id":"SEALED:https://www.bank.test:/home/u/keys.ks",)"
              R"("loginRequired":true,"type":1})");
    EXPECT_EQ(describe(info, kPanel).dump(),
              R"({"encryptedPath":"SEALED:qs-control-panel:/home/u/keys.ks",)"
              R"("id":"/home/u/keys.ks","loginRequired":true,"type":1})");
    EXPECT_EQ(keyStoreIdFor(keystore_kind::kKeyStoreFile, info.id, kPage),
              "SEALED:https://www.bank.test:/home/u/keys.ks");
    EXPECT_EQ(keyStoreIdFor(keystore_kind::kKeyStoreFile, info.id, kPanel), info.id);
    EXPECT_EQ(keyStoreIdFor(keystore_kind::kToken, "0A1B", kPage), "0A1B");
    info.id.clear();
    // The member is written even for an empty path; a missing one would read as null and fail this
    // comparison.
    EXPECT_EQ(describe(info)["encryptedPath"], "");
}

TEST_F(KeyStoreDescription, OtherKindsNeverShowAPath) {
    // 0 to 9 are the values of keystore_kind, so a new kind needs a higher bound here.
    for (int32_t kind = 0; kind <= 9; ++kind) {
        if (kind == keystore_kind::kKeyStoreFile) {
            continue;
        }
        KeyStoreInfo info;
        info.type = kind;
        info.id = "/some/path";
        EXPECT_FALSE(describe(info).contains("encryptedPath")) << kind;
        EXPECT_EQ(describe(info, kPanel)["id"], "/some/path") << kind;
        // For a page this kind's id is sealed, which the next test checks.
        if (kind != keystore_kind::kMessagePro) {
            EXPECT_EQ(describe(info)["id"], "/some/path") << kind;
        }
    }
}

// A MESSAGE-PRO store is a folder (or a token's PSE) named like a key-store
// file: a page is given its seal, the panel its path.
TEST_F(KeyStoreDescription, MessageProStoreIsNamedByItsSealForPages) {
    KeyStoreInfo info;
    info.type = keystore_kind::kMessagePro;
    info.id = "/home/u/pse";
    EXPECT_EQ(describe(info)["id"], "SEALED:https://www.bank.test:/home/u/pse");
    EXPECT_EQ(describe(info, kPanel)["id"], "/home/u/pse");
    EXPECT_EQ(keyStoreIdFor(keystore_kind::kMessagePro, info.id, kPage),
              "SEALED:https://www.bank.test:/home/u/pse");
    EXPECT_EQ(keyStoreIdFor(keystore_kind::kMessagePro, info.id, kPanel), info.id);
}

// With an empty chip type the converter must drop the device members even when their fields are
// set. Comparing the full set of names proves that none slips through.
TEST_F(KeyStoreDescription, CryptoProContainer) {
    KeyStoreInfo info;
    info.type = keystore_kind::kCryptoPro;
    info.id = "\\\\.\\REGISTRY\\cont";
    info.cryptoType = "cryptopro";
    info.cryptoName = "КриптоПро CSP";
    info.isUserPinLocked = true;  // ignored without a chip type
    info.shortName = "ignored";
    const json described = describe(info);
    EXPECT_EQ(keysOf(described),
              (std::set<std::string>{"type", "id", "loginRequired", "cryptoType", "cryptoName"}));
    EXPECT_EQ(described["cryptoName"], "КриптоПро CSP");
    EXPECT_EQ(described["type"], 2);
}

// Setting the chip type brings in all six device members, including those left at their defaults,
// such as "isUserPinLocked" false. "isUserPinDefault" is the negation of userPinChanged, so both
// values are tried.
TEST_F(KeyStoreDescription, DeviceMembersComeTogetherWithTheChipType) {
    KeyStoreInfo info;
    info.type = keystore_kind::kToken;
    info.id = "0A1B2C3D";
    info.chipType = "rutoken_3000";
    info.shortName = "Rutoken";
    info.isLumvexSignSupported = true;
    info.isAdminPinLocked = true;
    info.userPinChanged = false;  // still to be changed, or no PIN at all
    json described = describe(info);
    EXPECT_EQ(described.dump(),
              R"({"chipType":"rutoken_3000","id":"0A1B2C3D","isAdminPinLocked":true,)"
              R"("isLumvexSignSupported":true,"isUserPinDefault":true,"isUserPinLocked":false,)"
              R"("loginRequired":false,"shortName":"Rutoken","type":0})");
    info.userPinChanged = true;
    described = describe(info);
    EXPECT_EQ(described["isUserPinDefault"], false);
}

TEST_F(KeyStoreDescription, SealingFailureLeavesTheFirstMembers) {
    KeyStoreInfo info;
    info.type = keystore_kind::kKeyStoreFile;
    // One byte over the fake sealer's limit, so it throws.
    info.id = std::string(4096, 'a');
    // Would add two members at the end of the converter; their absence below shows that it stopped
    // at the seal.
    info.cryptoType = "std";
    // Starts as an array to show that the old content is gone even when the converter throws.
    json target = json::array({1});
    try {
        keyStoreInfoToJson(target, info, kPage);
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "path too big");
    }
    EXPECT_EQ(keysOf(target), (std::set<std::string>{"type", "loginRequired"}));
}

// Runs outside the fixture and clears the sealer itself. The panel is refused as well, since its
// answer would also need a seal, while a token's description never asks for one.
TEST(KeyStoreDescriptionWithoutCipher, KeyStoreFileIsRefusedRatherThanShownInClear) {
    installKeyStorePathSealer(nullptr);
    KeyStoreInfo info;
    info.type = keystore_kind::kKeyStoreFile;
    info.id = "/home/u/keys.ks";
    EXPECT_THROW(describe(info), std::logic_error);
    EXPECT_THROW(describe(info, kPanel), std::logic_error);
    info.type = keystore_kind::kToken;
    EXPECT_NO_THROW(describe(info));
}

TEST(KeyDescription, WritesEveryMember) {
    KeyInfo info;
    info.keyAlias = "Ключ 1";
    info.systemId = 65535;
    // 18446744073709551615, far above 2^53, beyond which JavaScript numbers skip integers; hence
    // the quotes in the expected text.
    info.externalKeyId = std::numeric_limits<uint64_t>::max();
    info.signAlgorithmOid = "1.2.643.7.1.1.3.2";
    info.oid = "1.2.643.7.1.2.1.1.1";
    info.digestAlgorithmOid = "1.2.643.7.1.1.2.2";
    info.algName = "GOST R 34.10-2012 256";
    info.oidName = "tc26 A";
    info.digestAlgorithmName = "GOST R 34.11-2012 256";
    info.cryptoType = "std";
    info.cryptoName = "Standard";
    // Set to true so that its absence from the dump means it is left out, not merely false.
    info.keyPasswordNotSet = true;
    info.hasPassword = true;
    // The assignment goes through the to_json hook, so this covers the hook together with the
    // converter.
    const json described = info;
    EXPECT_EQ(described.dump(),
              R"({"algName":"GOST R 34.10-2012 256","cryptoName":"Standard","cryptoType":"std",)"
              R"("digestAlgorithmName":"GOST R 34.11-2012 256",)"
              R"("digestAlgorithmOid":"1.2.643.7.1.1.2.2","externalKeyId":"18446744073709551615",)"
              R"("hasPassword":true,"keyAlias":"Ключ 1","oid":"1.2.643.7.1.2.1.1.1",)"
              R"("oidName":"tc26 A","signAlgorithmOid":"1.2.643.7.1.1.3.2","systemId":65535})");
    EXPECT_TRUE(described["systemId"].is_number_unsigned());

    const json empty = KeyInfo{};
    EXPECT_EQ(empty["externalKeyId"], "0");
    EXPECT_EQ(empty["keyAlias"], "");
    // Default values are written too: an empty record has the same twelve members as a full one.
    EXPECT_EQ(empty.size(), 12U);
}

TEST(CryptoTypeDescription, NullsForMissingProtocolAndChip) {
    CryptoTypeInfo info;
    info.fullName = "Software GOST";
    info.shortName = "std";
    // A text, to show that the converter replaces whatever the target held.
    json target = "replaced";
    cryptoTypeInfoToJson(target, info);
    EXPECT_EQ(target.dump(),
              R"({"chipType":null,"fullName":"Software GOST","keystoreProtocol":null,)"
              R"("keystoreTypes":[],"shortName":"std"})");

    info.chipType = "rutoken";
    // Zero must come out as the number 0; only -1 becomes null.
    info.keystoreProtocol = 0;
    // Deliberately unsorted: the kinds must keep their given order.
    info.keystoreTypes = {0, 3, 1};
    target = info;
    EXPECT_EQ(target["chipType"], "rutoken");
    EXPECT_EQ(target["keystoreProtocol"], 0);
    EXPECT_EQ(target["keystoreTypes"], json::array({0, 3, 1}));
}

}  // namespace
