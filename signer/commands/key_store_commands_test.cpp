/*
 * Runs the key-store commands by number through runCryptoCommand and checks the status and result
 * that come back, together with the calls that reached the provider. The providers derive from
 * RecordingProvider and override what a test needs, such as a store that fails to open or an
 * unplugged device. The listing, selection and PIN tables build a new provider for each row, so
 * recorded calls do not leak between rows. Command 131 differs: a provider gathers characters on
 * another thread while successive commands hand them over, so its fixture has to end that exchange
 * before the next test.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/message_catalog.h"
#include "common/settings/user_settings.h"
#include "signer/commands/char_request.h"
#include "signer/keystore/random_input_source.h"
#include "signer/testing/key_command_test_support.h"
#include "signer/ui/sealed_path.h"
#include "tests/support/test_support.h"

namespace key_store_commands_test {

namespace {

using nlohmann::json;

// Stores of one kind by id; the ids in `failing` cannot be opened.
class ListingProvider : public RecordingProvider {
public:
    std::vector<std::string> ids;
    // Messages by reader name. The map sorts by name, so r1 is reported before r2 in whatever
    // order a case writes them.
    std::map<std::string, std::string> readerErrors;
    std::set<std::string> failing;
    // The last id that opened; empty until one does, and then the info keeps the id already in
    // store.
    std::string selected;

    std::vector<std::string> keyStoreList(int32_t) override { return ids; }
    std::map<std::string, std::string> keyStoreErrors() override { return readerErrors; }
    // The base call comes first, so an attempt that fails is recorded too; the throw then leaves
    // selected at the last store that did open.
    void selectKeyStore(int32_t kind, const std::string& id, bool createNew) override {
        RecordingProvider::selectKeyStore(kind, id, createNew);
        if (failing.count(id) != 0) {
            throw KeyStoreNotSelected();
        }
        selected = id;
    }
    // Replaces just the id, so each listed store answers under its own; the kind still comes from
    // store.type, which a test has to set to the kind it lists.
    KeyStoreInfo getKeyStoreInfo() override {
        KeyStoreInfo info = store;
        if (!selected.empty()) {
            info.id = selected;
        }
        return info;
    }
};

json storeJson(const std::string& id, int32_t kind) {
    return {{"type", kind}, {"id", id}, {"loginRequired", false}};
}

// For a failed reader, id is the reader's name and text its message; for a store that would not
// open, they are the store's id and the exception's text.
json errorJson(const std::string& id, int32_t kind, const std::string& text) {
    return {{"type", kind}, {"id", id}, {"loginRequired", false}, {"error", text}};
}

TEST(KeyStoreCommands, ListingDescribesEachStoreAndReportsTheOnesThatFail) {
    // Taken from the exception itself, so the expected entry follows its wording.
    const std::string notSelected = KeyStoreNotSelected().what();
    struct Case {
        const char* name;
        int32_t kind;
        std::vector<std::string> ids;
        std::map<std::string, std::string> readerErrors;
        std::set<std::string> failing;
        bool withErrors;
        uint16_t status;
        json result;
    };
    // Failures are left out of the list unless asked for, and stores that opened come before them:
    // with a failing and b opening, the full list is b, then a. Reader errors become status 322
    // when nothing could be listed and errors were not asked for; with d1 listed, the failure of
    // r1 goes unmentioned and the status stays 0.
    const std::vector<Case> cases{
        {"no reader", 0, {}, {}, {}, false, 0, json::array()},
        {"every reader failed", 0, {}, {{"r2", "busy"}, {"r1", "gone"}}, {}, false, 322, nullptr},
        {"every reader failed, asked for errors",
         0,
         {},
         {{"r2", "busy"}, {"r1", "gone"}},
         {},
         true,
         0,
         {errorJson("r1", 0, "gone"), errorJson("r2", 0, "busy")}},
        {"one device and a failed reader",
         3,
         {"d1"},
         {{"r1", "gone"}},
         {},
         false,
         0,
         {storeJson("d1", 3)}},
        {"a store that fails to open", 5, {"a", "b"}, {}, {"a"}, false, 0, {storeJson("b", 5)}},
        {"a store that fails to open, asked for errors",
         5,
         {"a", "b"},
         {},
         {"a"},
         true,
         0,
         {storeJson("b", 5), errorJson("a", 5, notSelected)}},
        // Only the device kinds have reader errors to report.
        {"reader errors of another kind", 5, {}, {{"r1", "gone"}}, {}, false, 0, json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = std::make_shared<ListingProvider>();
        provider->ids = c.ids;
        provider->readerErrors = c.readerErrors;
        provider->failing = c.failing;
        provider->store.type = c.kind;
        const auto outcome = runCryptoCommand(
            111, {{"type", c.kind}, {"addStoresWithErrors", c.withErrors}}, provider);
        EXPECT_EQ(outcome.error.code(), c.status) << outcome.error.message();
        // A 322 carries the message of the first reader by name: r1's "gone", although the case
        // writes r2 first.
        if (c.status == 322) {
            EXPECT_EQ(outcome.error.message(), "gone");
        } else {
            EXPECT_EQ(outcome.result, c.result);
        }
    }
}

TEST(KeyStoreCommands, ListingPutsBackTheStoreAndKeySelectedBefore) {
    auto provider = std::make_shared<ListingProvider>();
    provider->ids = {"a", "b"};
    ASSERT_EQ(runCryptoCommand(111, {{"type", 1}}, provider).error.code(), 0);
    // Describing a store means selecting it on the provider, which loses the earlier selection.
    // The listing therefore visits a and b in order, forgets the last one, and selects the earlier
    // store again before its key.
    EXPECT_EQ(provider->calls, (std::vector<std::string>{"select 1 a", "select 1 b", "forget store",
                                                         "select 1 store.dat", "key first"}));
}

// GoogleTest builds a new fixture for each test, so home_ is in place before the body writes a
// setting and goes away after it.
class KeyStoreSelection : public ::testing::Test {
protected:
    testsupport::ScopedHome home_;
};

TEST_F(KeyStoreSelection, EachKindNamesItsStoreItsOwnWay) {
    const SettingsStore settings = userSettingsStore("root", "host");
    settings.set("folder", "/keys/folder");
    // Sealed with the host of the same settings that the command is given below, so the command
    // can open the seal again.
    const std::string sealed = encryptPath("/keys/store.dat", settings.host());
    struct Case {
        const char* name;
        json params;
        uint16_t status;
        std::string selection;
    };
    // The kind decides how the id is read. Kind 0 passes it on as it is, kind 1 unseals it to a
    // path, and kind 5 takes it as the name of a setting, so "folder" becomes /keys/folder. A new
    // store needs no id, which leaves two spaces in "select 2  new". An id that is missing, empty
    // or not a valid seal gives 203; a kind 7 id with no setting gives 347.
    const std::vector<Case> cases{
        {"nothing named", json::object(), 203, ""},
        {"empty id", {{"id", ""}, {"type", 1}}, 203, ""},
        {"device serial, kind by default", {{"id", "0123"}}, 0, "select 0 0123"},
        {"new store without an id", {{"createNewStore", true}, {"type", 2}}, 0, "select 2  new"},
        {"key-store file by its sealed path",
         {{"id", sealed}, {"type", 1}},
         0,
         "select 1 /keys/store.dat"},
        {"key-store file by a forged seal", {{"id", std::string(120, 'A')}, {"type", 1}}, 203, ""},
        {"key-file folder by its setting",
         {{"id", "folder"}, {"type", 5}},
         0,
         "select 5 /keys/folder"},
        {"Crypto-COM folder without its setting", {{"id", "other"}, {"type", 7}}, 347, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = std::make_shared<RecordingProvider>();
        provider->store.type = keystore_kind::kToken;
        const auto outcome = runCryptoCommand(109, c.params, provider, false, settings);
        EXPECT_EQ(outcome.error.code(), c.status) << outcome.error.message();
        if (c.status == 0) {
            EXPECT_EQ(provider->calls, std::vector<std::string>{c.selection});
            // The provider keeps reporting its own store, so this id shows that the reply is built
            // from the provider's info and not from the id in the request.
            EXPECT_EQ(outcome.result["id"], "store.dat");
        } else {
            // A refused request is turned down before the provider is touched, so an earlier
            // selection would survive it.
            EXPECT_TRUE(provider->calls.empty());
        }
    }
}

class UnpluggedProvider : public RecordingProvider {
public:
    // Throws without calling the base, with the serial as the exception's argument, so the test
    // can follow it into the reply.
    void selectKeyStore(int32_t, const std::string& id, bool) override { throw DeviceNotFound(id); }
};

TEST(KeyStoreCommands, SelectingAnUnpluggedDeviceNamesItsSerialAndGivesNoResult) {
    const auto outcome =
        runCryptoCommand(109, {{"id", "0A1B"}}, std::make_shared<UnpluggedProvider>());
    EXPECT_EQ(outcome.error.code(), 301);
    EXPECT_NE(outcome.error.message().find("0A1B"), std::string::npos);
    // The details hold the bare serial, so a caller need not pick it out of the message.
    EXPECT_EQ(outcome.error.details(), "0A1B");
    EXPECT_TRUE(outcome.result.is_null() || outcome.result.empty());
}

TEST(KeyStoreCommands, InfoAndForget) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->store.type = keystore_kind::kToken;
    provider->store.id = "0123";
    // Kind 0 is the token kind set above. Reading the info records no call, as the exact list at
    // the end of this test shows.
    EXPECT_EQ(runCryptoCommand(108, json::object(), provider).result, storeJson("0123", 0));
    const auto forgotten = runCryptoCommand(106, json::object(), provider);
    EXPECT_EQ(forgotten.result, json::object());
    // The cache is cleared before the store is forgotten.
    EXPECT_EQ(provider->calls, (std::vector<std::string>{"clear cache", "forget store"}));
}

// While the PIN is still the default, the dialog asks for the current one and the provider
// receives it before the change; once it was changed, the dialog asks for a new PIN alone. Kinds
// without a PIN change get 324 and see no dialog.
TEST(KeyStoreCommands, PinChangeAsksForTheCurrentPinOnlyWhileItIsTheDefault) {
    struct Case {
        const char* name;
        int32_t kind;
        bool pinChanged;
        bool cancel;
        uint16_t status;
        // Not looked at in the 324 cases, where no dialog opens; they fill it in because later
        // fields follow.
        PromptDialogKind dialog;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{
        {"token with its default PIN",
         keystore_kind::kToken,
         false,
         false,
         0,
         PromptDialogKind::kChangePin,
         {"pin 12345678", "change pin 87654321"}},
        {"MESSAGE-PRO with its own PIN",
         keystore_kind::kMessagePro,
         true,
         false,
         0,
         PromptDialogKind::kNewPin,
         {"change pin 87654321"}},
        {"qzm device, cancelled",
         keystore_kind::kZembra,
         true,
         true,
         325,
         PromptDialogKind::kNewPin,
         {}},
        {"key-store file",
         keystore_kind::kKeyStoreFile,
         true,
         false,
         324,
         PromptDialogKind::kNewPin,
         {}},
        {"CryptoPro container",
         keystore_kind::kCryptoPro,
         true,
         false,
         324,
         PromptDialogKind::kNewPin,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to exist before the command runs, and a new one for each case starts with an empty
        // transcript.
        ScriptedPrompts prompts;
        if (c.cancel) {
            prompts.host->pressCancel();
        } else {
            // The current PIN, the new one and its repetition. Where the dialog asks for a new PIN
            // alone, the first text goes unused: no "pin 12345678" is among the expected calls.
            prompts.host->pressOk(u"12345678", u"87654321", u"87654321");
        }
        auto provider = std::make_shared<RecordingProvider>();
        provider->store.type = c.kind;
        provider->store.id = "0123";
        provider->store.shortName = "Token";
        provider->store.userPinChanged = c.pinChanged;
        // The new PIN 87654321 has exactly 8 characters, so it also shows that the minimum length
        // itself is accepted.
        const auto outcome =
            runCryptoCommand(105, {{"passwordPolicy", {{"minLength", 8}}}}, provider);
        EXPECT_EQ(outcome.error.code(), c.status) << outcome.error.message();
        EXPECT_EQ(provider->calls, c.calls);
        const auto shown = prompts.host->transcript();
        if (c.status == 324) {
            EXPECT_TRUE(shown.empty());
            continue;
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].kind, c.dialog);
        // The dialog names the device by its short name with the id in brackets.
        EXPECT_EQ(shown[0].name, "Token (0123)");
        if (c.cancel) {
            EXPECT_EQ(outcome.error.message(), libraryMessages.text("QS-007001"));
        } else {
            EXPECT_EQ(outcome.result, json::object());
        }
    }
}

// "short" has 5 characters where the page asks for 8, so the dialog notes an error and stays open.
// No further answer is scripted, and the command ends with 325, the status of a cancelled prompt.
TEST(KeyStoreCommands, PinChangeKeepsThePolicyOfThePage) {
    ScriptedPrompts prompts;
    prompts.host->pressOk(u"12345678", u"short", u"short");
    auto provider = std::make_shared<RecordingProvider>();
    provider->store.type = keystore_kind::kToken;
    provider->store.userPinChanged = true;
    EXPECT_EQ(
        runCryptoCommand(105, {{"passwordPolicy", {{"minLength", 8}}}}, provider).error.code(),
        325);
    const auto shown = prompts.host->transcript();
    ASSERT_EQ(shown.size(), 1u);
    // One error within one dialog: the refusal is shown in place and no second dialog opens for
    // it.
    EXPECT_EQ(shown[0].errors.size(), 1u);
    EXPECT_TRUE(provider->calls.empty());
}

// The devices a provider reaches, answering the device commands.
class DeviceProvider : public RecordingProvider {
public:
    // Returns normally by default, which stands for a container that was created; a test puts in a
    // function that throws to play a refusal.
    std::function<void()> containerAnswer = [] {};
    std::vector<uint8_t> fontSizes;

    std::vector<std::string> listReaders() override { return {"Reader 0", "Reader 1"}; }
    bool setLumvexSignFontSize(uint8_t size) override {
        fontSizes.push_back(size);
        return true;
    }
    void createCryptoProContainer() override { containerAnswer(); }
};

TEST(KeyStoreCommands, ReadersAndDeviceFunctions) {
    auto provider = std::make_shared<DeviceProvider>();
    // No CryptoAPI layer here: its reader enumeration finds nothing.
    EXPECT_EQ(runCryptoCommand(112, json::object(), provider).result, json::array());
    EXPECT_EQ(runCryptoCommand(113, json::object(), provider).result,
              json::array({"Reader 0", "Reader 1"}));

    // The null value stands for a request without fontSize, since the loop then leaves the
    // parameter out.
    for (const json& size : {json(), json(12), json(300), json(7.9)}) {
        json params = json::object();
        if (!size.is_null()) {
            params["fontSize"] = size;
        }
        EXPECT_EQ(runCryptoCommand(142, params, provider).result, true);
    }
    // The size ends up in one byte: a missing one is 0, 300 wraps to 300 - 256 = 44, and 7.9 loses
    // its fraction.
    EXPECT_EQ(provider->fontSizes, (std::vector<uint8_t>{0, 12, 44, 7}));

    EXPECT_EQ(runCryptoCommand(160, json::object(), provider).result, json::object());
    const std::vector<std::pair<std::function<void()>, uint16_t>> refusals{
        {[] { throw InvalidTokenCPC(); }, 319},
        {[] { throw AlreadyInitializedTokenCPC(); }, 320},
        {[] { throw NoMemoryTokenCPC(); }, 321},
    };
    for (const auto& [refusal, status] : refusals) {
        provider->containerAnswer = refusal;
        const auto outcome = runCryptoCommand(160, json::object(), provider);
        EXPECT_EQ(outcome.error.code(), status);
        // The refusal is thrown once more here to get its text, which the reply must carry
        // unchanged.
        try {
            refusal();
        } catch (const std::exception& error) {
            EXPECT_EQ(outcome.error.message(), error.what());
        }
    }
}

// A store that gathers `count` typed characters for its generator. Like the
// session's provider, it holds its lock for the whole initialisation, and
// asking whether it needs one takes the same lock.
class CharacterGatheringProvider : public RecordingProvider {
public:
    explicit CharacterGatheringProvider(int count) : count_(count) {}

    // Called from another thread during initRND, this blocks until the gathering ends. As the
    // gathering itself waits for characters that later commands bring, a command that asked in the
    // middle of it would wait forever.
    bool needInitRND() override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return !initialised_;
    }
    void initRND(const std::shared_ptr<RandomInputSource>& source) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (int i = 1; i <= count_; ++i) {
            // The i-th request asks for character 100 + i, so the page is first shown 101 with
            // number 1. The call returns once a code is handed over or the exchange is stopped.
            const int32_t typed = source->requestCharacter(100 + i, i, 0, 0);
            // A negative value ends the gathering early: the store stays uninitialised and done
            // stays false.
            if (typed < 0) {
                return;
            }
            typedCharacters.push_back(typed);
        }
        initialised_ = true;
        done = true;
    }

    std::vector<int32_t> typedCharacters;
    // Atomic because the test polls it without the lock. It is set last, with the lock still held,
    // so a needInitRND that follows waits for the release and then sees the store initialised.
    std::atomic<bool> done{false};

private:
    std::recursive_mutex mutex_;
    int count_;
    bool initialised_ = false;
};

// A request of -1 with number 0 tells the page that nothing more is to be typed.
json charRequest(int32_t request, int32_t number) {
    return {{"requestedChar", request}, {"currentCharNum", number}};
}

class RandomInitialisation : public ::testing::Test {
protected:
    void TearDown() override {
        // The exchange is one instance shared by the tests, and a thread may still be waiting in
        // it for a character. Stopping it lets that thread return and drop its reference to the
        // provider; the loop below waits for this up to 200 times 5 ms, one second.
        CharRequest::instance().stop();
        // The generator's thread ends once the exchange is over.
        for (int i = 0; i < 200 && provider_ && provider_.use_count() > 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::shared_ptr<CharacterGatheringProvider> provider_;
};

TEST_F(RandomInitialisation, ThePageTypesEachCharacterTheStoreAsksFor) {
    provider_ = std::make_shared<CharacterGatheringProvider>(3);
    EXPECT_EQ(runCryptoCommand(131, json::object(), provider_).result, charRequest(101, 1));
    // Asked again without a code, the page sees the same request.
    EXPECT_EQ(runCryptoCommand(131, json::object(), provider_).result, charRequest(101, 1));
    // The reply to a code already carries the next request, so three characters take three
    // commands after the first. Codes may also come as text, "66", or with a fraction, which is
    // cut: 67.8 becomes 67.
    EXPECT_EQ(runCryptoCommand(131, {{"code", 65}}, provider_).result, charRequest(102, 2));
    EXPECT_EQ(runCryptoCommand(131, {{"code", "66"}}, provider_).result, charRequest(103, 3));
    EXPECT_EQ(runCryptoCommand(131, {{"code", 67.8}}, provider_).result, charRequest(-1, 0));
    EXPECT_EQ(provider_->typedCharacters, (std::vector<int32_t>{65, 66, 67}));
    // The last reply does not wait for initRND to return, so the test allows it up to a second
    // before asking again.
    for (int i = 0; i < 200 && !provider_->done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The store is ready: nothing more to type.
    EXPECT_EQ(runCryptoCommand(131, json::object(), provider_).result, charRequest(-1, 0));
}

TEST_F(RandomInitialisation, CodesThatAreNoNumbers) {
    provider_ = std::make_shared<CharacterGatheringProvider>(1);
    EXPECT_EQ(runCryptoCommand(131, json::object(), provider_).result, charRequest(101, 1));
    struct Case {
        json params;
        uint16_t status;
    };
    // Text that is no number gives 203. 99999999999 is one, but exceeds the 32-bit maximum of
    // 2147483647, and gives 300, as do parameters that are an array instead of an object.
    const std::vector<Case> cases{
        {{{"code", "x1"}}, 203},
        {{{"code", "99999999999"}}, 300},
        {json::array({1}), 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        EXPECT_EQ(runCryptoCommand(131, c.params, provider_).error.code(), c.status);
    }
    // Empty texts and values of other kinds are no code: the request stands.
    for (const json& code : {json(""), json(true), json(nullptr), json::object()}) {
        SCOPED_TRACE(code.dump());
        EXPECT_EQ(runCryptoCommand(131, {{"code", code}}, provider_).result, charRequest(101, 1));
    }
    // None of the refused or ignored codes reached the generator, which still waits for its first
    // character until TearDown stops it.
    EXPECT_TRUE(provider_->typedCharacters.empty());
}

// The store is asked first whether it needs characters, so the code 5 sent along is ignored and no
// exchange starts.
TEST(KeyStoreCommands, AStoreThatNeedsNoInitialisationIsDoneAtOnce) {
    class Ready : public RecordingProvider {
        bool needInitRND() override { return false; }
    };
    EXPECT_EQ(runCryptoCommand(131, {{"code", 5}}, std::make_shared<Ready>()).result,
              charRequest(-1, 0));
}

}  // namespace

}  // namespace key_store_commands_test
