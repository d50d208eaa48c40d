/*
 * Runs the x509 list, sign and authenticate commands (ids 500, 501 and 504) through
 * runCryptoCommand against an in-memory machine of key stores. The fake provider logs its calls as
 * short strings, and the tests compare that log as well as the command's result. The session
 * begins on a key-store file with a key selected, so a command that moves to another store must
 * end by forgetting it, selecting the file again and setting the key again. PIN dialogs are
 * answered by a scripted host, whose replies are queued before the command runs.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/hex.h"
#include "common/message_catalog.h"
#include "pki/testing/test_certificate.h"
#include "signer/testing/crypto_command_test_support.h"
#include "signer/testing/scripted_prompt_host.h"
#include "signer/ui/sealed_path.h"
#include "tests/support/test_support.h"

namespace x509_commands_test {

namespace {

using nlohmann::json;

constexpr const char* kSessionStore = "session.dat";
constexpr const char* kSessionKey = "session-key";
// Selecting this id throws DeviceNotFound, as if the token were not plugged in.
constexpr const char* kMissingDevice = "0A1B2C";

// The machine's key stores by kind. The session starts on a key-store file
// with a key selected; every call that changes the selection is written down.
class MachineProvider : public StubCryptoProvider {
public:
    // The session's store is of kind 1, which the listing does not walk, so it stays out of the
    // listed ids.
    MachineProvider() { addStore(1, kSessionStore, ""); }

    // Returns a reference into a std::map, which stays valid as more stores are added; tests use
    // it to set loginRequired. With listed false the store can be selected but keyStoreList does
    // not report it.
    KeyStoreInfo& addStore(int32_t kind, const std::string& id, const std::string& cryptoType,
                           bool listed = true) {
        if (listed) {
            kinds[kind].push_back(id);
        }
        KeyStoreInfo& info = stores[id];
        info.type = kind;
        info.id = id;
        info.cryptoType = cryptoType;
        // The short name is what the PIN caption starts with, as in "rutoken_2 (token-1)".
        info.shortName = cryptoType;
        return info;
    }

    std::map<int32_t, std::vector<std::string>> kinds;
    std::map<std::string, KeyStoreInfo> stores;
    // Two failures at different depths: a failing kind throws while its stores are enumerated, a
    // broken store only when its certificates are read, after it was selected.
    std::set<int32_t> failingKinds;
    std::set<std::string> brokenStores;
    X509 certificate = testcertificate::make({0x42}, "CA");
    // The log that the order checks rely on. Entries are written before a call can throw, so
    // failed attempts show up too. PINs are kept apart in pins.
    std::vector<std::string> calls;
    std::vector<std::u16string> pins;
    // The id of the selected store; empty after forgetKeyStore, and then getKeyStoreInfo throws.
    std::string current = kSessionStore;
    Bytes signedBy;
    std::vector<DataForSign> signedItems;

    std::vector<std::string> keyStoreList(int32_t kind) override {
        calls.push_back("list " + std::to_string(kind));
        if (failingKinds.count(kind) != 0) {
            throw ScardNoService();
        }
        // A kind nobody added stores to gives an empty list, since the index creates the entry.
        return kinds[kind];
    }
    void selectKeyStore(int32_t kind, const std::string& id, bool createNew) override {
        // The suffix appears only when a new store is asked for, so a plain "select 0 token-1"
        // also proves that an existing one was meant.
        calls.push_back("select " + std::to_string(kind) + " " + id + (createNew ? " new" : ""));
        // Thrown before current changes, so a failed selection leaves the earlier store selected.
        if (id == kMissingDevice) {
            throw DeviceNotFound(id);
        }
        // An id not added beforehand becomes an unlisted store with an empty crypto type, so
        // signing tests can name token-1 without setting it up.
        if (stores.count(id) == 0) {
            addStore(kind, id, "", false);
        }
        current = id;
    }
    void forgetKeyStore() override {
        calls.push_back("forget");
        current.clear();
    }
    KeyStoreInfo getKeyStoreInfo() override {
        if (current.empty()) {
            throw KeyStoreNotSelected();
        }
        return stores.at(current);
    }
    KeyInfo getKeyInfo() override {
        // Only the session's store has a key. Since setKey ends here too, putting the key back
        // fails unless the session's store was selected first.
        if (current != kSessionStore) {
            throw KeyNotSelected();
        }
        KeyInfo key;
        key.keyAlias = kSessionKey;
        return key;
    }
    KeyInfo setKey(const std::string& alias) override {
        calls.push_back("key " + alias);
        return getKeyInfo();
    }
    void setPin(const std::u16string& pin) override { pins.push_back(pin); }
    std::vector<X509> certificateList(int32_t listKind) override {
        calls.push_back("certificates " + std::to_string(listKind) + " " + current);
        if (brokenStores.count(current) != 0) {
            throw XMLParseError();
        }
        return {certificate};
    }
    // Gives each item a recognisable two-byte signature, 30 followed by its index, so results show
    // both count and order: item 0 is MAA= in base64 and item 1 is MAE=.
    std::vector<Bytes> signByCertificate(const Bytes& certId, const std::vector<DataForSign>& items,
                                         bool) override {
        calls.push_back("sign in " + current);
        signedBy = certId;
        signedItems = items;
        std::vector<Bytes> signatures;
        for (size_t i = 0; i < items.size(); ++i) {
            signatures.push_back({0x30, static_cast<uint8_t>(i)});
        }
        return signatures;
    }
};

// The order matters: the command's store is dropped, the session's store selected, and only then
// can its key be set.
const std::vector<std::string> kSelectionPutBack{"forget", std::string("select 1 ") + kSessionStore,
                                                 std::string("key ") + kSessionKey};

// The calls after the command's own, which put the session's selection back.
std::vector<std::string> lastCalls(const std::vector<std::string>& calls, size_t count) {
    // With too few calls the whole log is returned, so the comparison fails cleanly instead of
    // stepping before the beginning.
    return calls.size() < count ? calls
                                : std::vector<std::string>(calls.end() - count, calls.end());
}

// Keeps the order of the result, so comparing the ids also checks the order of the walk.
std::vector<std::string> listedIds(const json& result) {
    std::vector<std::string> ids;
    for (const json& entry : result) {
        ids.push_back(entry["keystore"]["id"]);
    }
    return ids;
}

// Covers three ways to be left out: a kind that is not walked (file.dat, kind 1), a kind that
// fails to enumerate (3) and a store whose certificates cannot be read (token-broken). None of
// them turns the command into an error.
TEST(X509List, WalksTheCertificateKindsInOrderAndLeavesFailuresOut) {
    auto provider = std::make_shared<MachineProvider>();
    provider->addStore(0, "token-1", "rutoken_2");
    provider->addStore(0, "token-broken", "jacarta");
    provider->addStore(1, "file.dat", "");
    provider->addStore(2, "container", "cryptopro");
    provider->addStore(8, "vipnet-1", "vipnet");
    provider->addStore(9, "ms-1", "microsoft");
    provider->failingKinds = {3};
    provider->brokenStores = {"token-broken"};

    const CryptoCommandOutcome outcome = runCryptoCommand(500, json::object(), provider);
    ASSERT_EQ(outcome.code(), 0) << outcome.error.message();
    EXPECT_EQ(listedIds(outcome.result),
              (std::vector<std::string>{"token-1", "container", "vipnet-1", "ms-1"}));
    const json& first = outcome.result[0];
    EXPECT_EQ(first["keystore"]["cryptoType"], "rutoken_2");
    // Without a format parameter the certificate comes back in hex; the second run below asks for
    // base64.
    ASSERT_EQ(first["certificates"].size(), 1u);
    EXPECT_EQ(first["certificates"][0]["x509"], utils::toHex(provider->certificate.der()));

    std::vector<std::string> listings;
    for (const std::string& call : provider->calls) {
        if (call.rfind("list ", 0) == 0) {
            listings.push_back(call);
        }
    }
    // Kind 3 is logged although it throws, and kind 4 although it has no stores, which shows that
    // the walk goes on past both.
    EXPECT_EQ(listings, (std::vector<std::string>{"list 0", "list 2", "list 3", "list 4", "list 8",
                                                  "list 9"}));
    EXPECT_EQ(lastCalls(provider->calls, 3), kSelectionPutBack);

    // Reuses the provider, whose log keeps growing; here just the filtered result and its encoding
    // are checked.
    const CryptoCommandOutcome base64 =
        runCryptoCommand(500, {{"format", "base64"}, {"cryptoType", "cryptopro"}}, provider);
    ASSERT_EQ(base64.result.size(), 1u);
    EXPECT_EQ(base64.result[0]["certificates"][0]["x509"],
              utils::base64Encode(provider->certificate.der()));
}

// Separates the two stages of the filter: listings shows which kinds were enumerated, ids which
// stores survived the comparison of their own type.
TEST(X509List, CryptoTypeFilterChoosesKindsAndStores) {
    struct FilterCase {
        const char* filter;
        std::vector<std::string> listings;
        std::vector<std::string> ids;
    };
    // For rutoken_2 the token kind is enumerated and the jacarta token then dropped. For microsoft
    // the kind is asked but holds nothing. An unknown type asks no kind at all and still succeeds
    // with an empty list.
    const std::vector<FilterCase> cases{
        {"vipnet", {"list 8"}, {"vipnet-1"}},
        {"rutoken_2", {"list 0"}, {"token-1"}},
        {"microsoft", {"list 9"}, {}},
        {"no-such-type", {}, {}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.filter);
        auto provider = std::make_shared<MachineProvider>();
        provider->addStore(0, "token-1", "rutoken_2");
        provider->addStore(0, "token-2", "jacarta");
        provider->addStore(8, "vipnet-1", "vipnet");
        const CryptoCommandOutcome outcome =
            runCryptoCommand(500, {{"cryptoType", c.filter}}, provider);
        ASSERT_EQ(outcome.code(), 0) << outcome.error.message();
        EXPECT_EQ(listedIds(outcome.result), c.ids);
        std::vector<std::string> listings;
        for (const std::string& call : provider->calls) {
            if (call.rfind("list ", 0) == 0) {
                listings.push_back(call);
            }
        }
        EXPECT_EQ(listings, c.listings);
    }
}

class X509Prompts : public ::testing::Test {
protected:
    ScriptedPrompts prompts_;
    // Refers into prompts_, so it must stay declared after it: members are initialised in the
    // order of declaration.
    const std::shared_ptr<ScriptedPromptHost>& host_ = prompts_.host;
};

TEST_F(X509Prompts, StoresThatNeedLoginAskOnceAndACancelLeavesThemOut) {
    auto provider = std::make_shared<MachineProvider>();
    provider->addStore(0, "token-1", "rutoken_2").loginRequired = true;
    provider->addStore(0, "token-2", "jacarta").loginRequired = true;
    provider->addStore(0, "token-3", "jacarta_2");
    // Replies are used in the order the dialogs open: token-1 gets the PIN, token-2 the cancel.
    // token-3 needs no login and must not use up a reply.
    host_->pressOk(u"1234");
    host_->pressCancel();

    const CryptoCommandOutcome outcome = runCryptoCommand(500, json::object(), provider);
    ASSERT_EQ(outcome.code(), 0) << outcome.error.message();
    EXPECT_EQ(listedIds(outcome.result), (std::vector<std::string>{"token-1", "token-3"}));
    EXPECT_EQ(provider->pins, std::vector<std::u16string>{u"1234"});
    const auto shown = host_->transcript();
    // Two dialogs for two stores: the cancelled one is not asked again, and its cancel does not
    // stop the walk from reaching token-3.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].kind, PromptDialogKind::kPin);
    EXPECT_EQ(shown[0].name, "rutoken_2 (token-1)");
    EXPECT_EQ(shown[1].name, "jacarta (token-2)");
}

// Takes the kind and id as json so that tests can also pass values of the wrong type. The default
// items are hex, the bytes 01 02 and 03.
json signParams(json keyStoreType, json keyStoreId) {
    return {{"keyStoreType", std::move(keyStoreType)},
            {"keyStoreId", std::move(keyStoreId)},
            {"certId", "0c1d"},
            {"groupDataForSign", {{{"dataForSign", "0102"}}, {{"dataForSign", "03"}}}}};
}

TEST(X509Sign, SignsWithTheCertificatesKeyInTheNamedStore) {
    auto provider = std::make_shared<MachineProvider>();
    provider->addStore(0, "token-1", "rutoken_2");
    json params = signParams(0, "token-1");
    params["format"] = "base64";
    // The same two items in base64: AQI= is 01 02 and Aw== is 03.
    params["groupDataForSign"] = {{{"dataForSign", "AQI="}}, {{"dataForSign", "Aw=="}}};
    const CryptoCommandOutcome outcome = runCryptoCommand(501, params, provider);
    ASSERT_EQ(outcome.code(), 0) << outcome.error.message();
    EXPECT_EQ(outcome.result, json({"MAA=", "MAE="}));
    // The certificate id is read as hex even though this request's format is base64.
    EXPECT_EQ(provider->signedBy, (Bytes{0x0C, 0x1D}));
    ASSERT_EQ(provider->signedItems.size(), 2u);
    EXPECT_EQ(provider->signedItems[1].data, Bytes{0x03});
    // The named store is selected before anything else touches the provider, and the signature is
    // made there, not in the session's store.
    EXPECT_EQ(provider->calls[0], "select 0 token-1");
    EXPECT_EQ(provider->calls[1], "sign in token-1");
    EXPECT_EQ(lastCalls(provider->calls, 3), kSelectionPutBack);
}

// One bad request and the error code it must give; shared by the sign and authenticate tests.
struct StoreErrorCase {
    const char* name;
    json params;
    int status;
};

TEST(X509Sign, StoreSelectionErrors) {
    testsupport::ScopedHome home;
    json noType = signParams(0, "token-1");
    noType.erase("keyStoreType");
    json noId = signParams(0, "token-1");
    noId.erase("keyStoreId");
    json noCertId = signParams(0, "token-1");
    noCertId.erase("certId");
    // A missing kind has a code of its own, 300, while a kind of the wrong type gives 203, as do a
    // missing, empty or non-text store id and a missing certificate id.
    const std::vector<StoreErrorCase> cases{
        {"no store kind", noType, 300},
        {"kind as text", signParams("0", "token-1"), 203},
        {"no store id", noId, 203},
        {"empty store id", signParams(0, ""), 203},
        {"store id as number", signParams(0, 5), 203},
        {"no certificate id", noCertId, 203},
        {"key-store file by its plain path", signParams(1, "/home/user/keys.dat"), 203},
        {"key-file folder by an unknown setting", signParams(5, "folder-setting"), 347},
    };
    for (const StoreErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both commands select their store through the same method, so each case must fail alike
        // for sign and authenticate.
        for (const uint32_t id : {501u, 504u}) {
            json params = c.params;
            // Gives authenticate a valid challenge, so that the store parameters are the one thing
            // left to fail on.
            params["challenge"] = "01";
            auto provider = std::make_shared<MachineProvider>();
            const CryptoCommandOutcome outcome = runCryptoCommand(id, params, provider);
            EXPECT_EQ(outcome.code(), c.status) << id << ": " << outcome.error.message();
            EXPECT_TRUE(provider->signedItems.empty());
            // A plain path must be refused before the provider sees it, so it may not appear in
            // any logged call.
            for (const std::string& call : provider->calls) {
                EXPECT_EQ(call.find("/home/user"), std::string::npos) << call;
            }
        }
    }
}

// The error carries the serial both as its details and inside the message text, so the user can
// tell which device to plug in.
TEST(X509Sign, MissingDeviceNamesItsSerialAndNothingIsSigned) {
    for (const uint32_t id : {501u, 504u}) {
        auto provider = std::make_shared<MachineProvider>();
        json params = signParams(0, kMissingDevice);
        params["challenge"] = "01";
        const CryptoCommandOutcome outcome = runCryptoCommand(id, params, provider);
        EXPECT_EQ(outcome.code(), 301);
        EXPECT_EQ(outcome.error.details(), kMissingDevice);
        EXPECT_EQ(outcome.error.message(), libraryMessages.formatText("QS-008005", kMissingDevice));
        EXPECT_TRUE(provider->signedItems.empty());
        // The selection is put back even though selecting the named store failed.
        EXPECT_EQ(lastCalls(provider->calls, 3), kSelectionPutBack);
    }
}

TEST(X509Sign, KeyStoreFileIsNamedByItsSealedPath) {
    testsupport::ScopedHome home;
    auto provider = std::make_shared<MachineProvider>();
    const CryptoCommandOutcome outcome =
        runCryptoCommand(501, signParams(1, encryptPath("/home/user/keys.dat", "host")), provider);
    ASSERT_EQ(outcome.code(), 0) << outcome.error.message();
    // The provider receives the opened path, not the sealed text from the request.
    EXPECT_EQ(provider->calls[0], "select 1 /home/user/keys.dat");
    EXPECT_EQ(provider->signedItems.size(), 2u);
}

TEST(X509Authenticate, SignsTheChallengeWithAFreshRandomTail) {
    struct ModeCase {
        bool isUMarv;
        bool attributes;
    };
    // The standard mode expects the certificate and both signed attributes, uMarv expects none of
    // them; attached and computeDigest hold in both.
    for (const ModeCase mode : {ModeCase{false, true}, ModeCase{true, false}}) {
        SCOPED_TRACE(mode.isUMarv ? "uMarv" : "standard");
        std::vector<Bytes> signedData;
        // Two runs with an identical challenge, each on a new provider, so that a difference in
        // the signed data can come only from the random tail.
        for (int run = 0; run < 2; ++run) {
            auto provider = std::make_shared<MachineProvider>();
            json params = signParams(0, "token-1");
            params.erase("groupDataForSign");
            params["challenge"] = "AQI=";
            params["format"] = "base64";
            params["rsaHashAlgorithm"] = "2.16.840.1.101.3.4.2.1";
            const CryptoCommandOutcome outcome =
                runCryptoCommand(504, params, provider, mode.isUMarv);
            ASSERT_EQ(outcome.code(), 0) << outcome.error.message();
            // A single string, unlike the array that the sign command returns for its items.
            EXPECT_EQ(outcome.result, "MAA=");
            EXPECT_EQ(provider->signedBy, (Bytes{0x0C, 0x1D}));
            ASSERT_EQ(provider->signedItems.size(), 1u);
            const DataForSign& item = provider->signedItems[0];
            // 2 bytes of challenge and 16 random bytes; the challenge must come first and
            // unchanged.
            ASSERT_EQ(item.data.size(), 18u);
            EXPECT_EQ(Bytes(item.data.begin(), item.data.begin() + 2), (Bytes{0x01, 0x02}));
            EXPECT_TRUE(item.attached);
            EXPECT_TRUE(item.computeDigest);
            EXPECT_EQ(item.addUserCertificate, mode.attributes);
            EXPECT_EQ(item.signedAttributes.addSigningTime, mode.attributes);
            EXPECT_EQ(item.signedAttributes.addSigningCertificateV2, mode.attributes);
            EXPECT_FALSE(item.signedAttributes.addContentIdentifier);
            EXPECT_TRUE(item.signedAttributes.attributes.empty());
            EXPECT_TRUE(item.cmsSign.empty());
            EXPECT_EQ(item.rsaHashAlgorithm.oid(), "2.16.840.1.101.3.4.2.1");
            EXPECT_EQ(lastCalls(provider->calls, 3), kSelectionPutBack);
            signedData.push_back(item.data);
        }
        // Equal tails would mean that two draws of 16 random bytes coincided, which is too
        // unlikely to disturb the test.
        EXPECT_NE(signedData[0], signedData[1]);
    }
}

TEST(X509Authenticate, ChallengeAndCertificateIdAreRequired) {
    const auto withChallenge = [](const json& challenge, const json& certId) {
        json params = signParams(0, "token-1");
        params.erase("groupDataForSign");
        // A null challenge stands for a request without the parameter; an empty string is sent as
        // it is.
        if (!challenge.is_null()) {
            params["challenge"] = challenge;
        }
        params["certId"] = certId;
        return params;
    };
    // An absent challenge is a parameter error, 203, but one that is present and empty is 205. An
    // empty certificate id counts as a parameter error, like a missing one.
    const std::vector<StoreErrorCase> cases{
        {"no challenge", withChallenge(nullptr, "0c1d"), 203},
        {"empty challenge", withChallenge("", "0c1d"), 205},
        {"empty certificate id", withChallenge("01", ""), 203},
    };
    for (const StoreErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = std::make_shared<MachineProvider>();
        EXPECT_EQ(runCryptoCommand(504, c.params, provider).code(), c.status);
        EXPECT_TRUE(provider->signedItems.empty());
    }
}

}  // namespace

}  // namespace x509_commands_test
