#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/message_catalog.h"
#include "pki/algorithm.h"
#include "pki/x509_errors.h"
#include "signer/testing/key_command_test_support.h"

namespace key_commands_test {

namespace {

using nlohmann::json;

constexpr const char* kGost2012_256 = "1.2.643.7.1.1.1.1";
const Bytes kGostKey = utils::fromHex("0102030405060708");

// Makes keys and answers with their public key and request.
class KeyMakingProvider : public RecordingProvider {
public:
    bool needsRandomInit = false;
    std::optional<KeyInfo> created;
    std::u16string createdPassword;
    std::vector<KeyInfo> keys;
    std::vector<uint64_t> externalIds;
    std::vector<std::string> aliases;

    bool needInitRND() override { return needsRandomInit; }
    void createNewKey(const KeyInfo& keyTemplate, const std::u16string& password) override {
        calls.push_back("create");
        created = keyTemplate;
        createdPassword = password;
    }
    PublicKey getPublicKey(bool) override {
        calls.push_back("public key");
        return PublicKey(kGostKey);
    }
    Bytes createPkcs10(const SubjectDN& subject, RequestExtensions&, bool,
                       const Algorithm&) override {
        calls.push_back("request " + subject.commonName);
        return utils::fromHex("3003020100");
    }
    std::vector<KeyInfo> getKeys() override { return keys; }
    void setKeyExternalId(uint64_t id) override { externalIds.push_back(id); }
    void changeKeyAlias(const std::string& alias) override {
        if (alias == "taken") {
            throw KeyAliasAlreadyExist(alias);
        }
        aliases.push_back(alias);
    }
};

json keyJson(const KeyInfo& key) {
    return key;
}

TEST(KeyCommands, ListSelectDescribeRenameAndForget) {
    auto provider = std::make_shared<KeyMakingProvider>();
    EXPECT_EQ(runCryptoCommand(120, json::object(), provider).result, json::array());
    KeyInfo second = provider->key;
    second.keyAlias = "second";
    second.externalKeyId = 18446744073709551615ull;
    provider->keys = {provider->key, second};
    EXPECT_EQ(runCryptoCommand(120, json::object(), provider).result,
              json::array({keyJson(provider->key), keyJson(second)}));

    EXPECT_EQ(runCryptoCommand(122, {{"keyAlias", "first"}}, provider).result,
              keyJson(provider->key));
    EXPECT_EQ(runCryptoCommand(122, json::object(), provider).error.code(), 0);
    EXPECT_EQ(runCryptoCommand(127, json::object(), provider).result, keyJson(provider->key));
    EXPECT_EQ(runCryptoCommand(126, json::object(), provider).result, json::object());
    EXPECT_EQ(provider->calls,
              (std::vector<std::string>{"key first", "key ", "forget current key", "forget key"}));

    EXPECT_EQ(runCryptoCommand(134, {{"newKeyAlias", "renamed"}}, provider).result, json::object());
    EXPECT_EQ(runCryptoCommand(134, json::object(), provider).error.code(), 0);
    EXPECT_EQ(provider->aliases, (std::vector<std::string>{"renamed", ""}));
    const auto taken = runCryptoCommand(134, {{"newKeyAlias", "taken"}}, provider);
    EXPECT_EQ(taken.error.code(), 338);
    EXPECT_EQ(taken.error.message(), KeyAliasAlreadyExist("taken").what());
}

TEST(KeyCommands, PublicKeyRawOrAsSubjectPublicKeyInfo) {
    class SpkiProvider : public KeyMakingProvider {
    public:
        PublicKeyInfo info{findSignAlgorithmByOid(kGost2012_256), "1.2.643.2.2.35.1",
                           "1.2.643.7.1.1.2.2", PublicKey(Bytes(64, 0x5A))};
        PublicKeyInfo getSubjectPublicKeyInfo() override { return info; }
    };
    auto provider = std::make_shared<SpkiProvider>();
    EXPECT_EQ(runCryptoCommand(125, json::object(), provider).result, "0102030405060708");
    EXPECT_EQ(runCryptoCommand(125, {{"format", "base64"}}, provider).result, "AQIDBAUGBwg=");
    EXPECT_EQ(runCryptoCommand(125, {{"publicKeyFormat", "spki"}}, provider).result,
              utils::toHex(provider->info.encode()));
}

struct CreateCase {
    const char* name;
    int32_t kind;
    std::string chipType;
    json params;
    uint16_t status;
    std::string signAlgorithm;  // of the key made
    bool passwordPrompt;
};

TEST(KeyCommands, CreateChoosesTheAlgorithmAndRefusesWhatTheStoreCannotHold) {
    const json base = {{"keyAlias", " new key "}, {"systemId", "7"}};
    const auto with = [&](json extra) {
        json params = base;
        params.update(extra);
        return params;
    };
    const std::vector<CreateCase> cases{
        {"RUTOKEN ECP 2 with a 512-bit parameter set", 0, "RUTOKEN_ECP_2.0",
         with({{"oid", "1.2.643.7.1.2.1.2.1"}}), 0, "1.2.643.7.1.1.3.3", true},
        {"RUTOKEN ECP 2 with a 256-bit parameter set", 0, "RUTOKEN_ECP_2.0",
         with({{"oid", "1.2.643.2.2.35.1"}}), 0, "1.2.643.7.1.1.3.2", true},
        {"another token", 0, "RUTOKEN_ECP", with({{"oid", "1.2.643.7.1.2.1.2.1"}}), 0,
         "1.2.643.2.2.19", true},
        {"CSP container keeps its own password", 2, "", base, 0, "1.2.643.2.2.19", false},
        {"key-store file with the 2001 default", 1, "", base, 349, "", false},
        {"key-file folder with 2001 named", 5, "", with({{"signAlgorithmOid", "1.2.643.2.2.19"}}),
         349, "", false},
        {"key-store file with 2012", 1, "", with({{"signAlgorithmOid", kGost2012_256}}), 0,
         kGost2012_256, true},
        {"Crypto-COM folder with an unknown algorithm", 7, "",
         with({{"signAlgorithmOid", "1.2.3.4"}}), 335, "", false},
        {"no system id", 1, "", {{"signAlgorithmOid", kGost2012_256}}, 300, "", false},
        {"system id that is no number",
         1,
         "",
         {{"signAlgorithmOid", kGost2012_256}, {"systemId", "x"}},
         203,
         "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPrompts prompts;
        prompts.host->pressOk(u"", u"secret-1", u"secret-1");
        auto provider = std::make_shared<KeyMakingProvider>();
        provider->store.type = c.kind;
        provider->store.chipType = c.chipType;
        const auto outcome = runCryptoCommand(130, c.params, provider);
        EXPECT_EQ(outcome.error.code(), c.status) << outcome.error.message();
        if (c.status == 349) {
            EXPECT_EQ(outcome.error.message(), libraryMessages.text("QS-008007"));
        }
        if (c.status != 0) {
            EXPECT_FALSE(provider->created);
            continue;
        }
        ASSERT_TRUE(provider->created);
        EXPECT_EQ(provider->created->signAlgorithmOid, c.signAlgorithm);
        EXPECT_EQ(provider->created->keyAlias, " new key ");
        EXPECT_EQ(provider->created->systemId, 7);
        EXPECT_EQ(provider->created->rsaKeySize, 2048);
        EXPECT_EQ(provider->createdPassword, c.passwordPrompt ? u"secret-1" : u"");
        EXPECT_EQ(prompts.host->transcript().size(), c.passwordPrompt ? 1u : 0u);
        EXPECT_EQ(outcome.result, "0102030405060708");
    }
}

TEST(KeyCommands, CreateAnswersWithARequestThePublicKeyOrNothing) {
    const json base = {
        {"systemId", 1},       {"signAlgorithmOid", kGost2012_256}, {"keyAlias", "k"},
        {"cryptoType", "std"}, {"oid", "1.2.643.2.2.35.1"},         {"size", 1024}};
    struct Case {
        const char* name;
        int32_t kind;
        std::optional<json> requestParams;
        json result;
    };
    const std::vector<Case> cases{
        // The request branch is taken, and a request needs its subject.
        {"empty request object", 1, json::object(), nullptr},
        {"request with a subject", 1,
         json({{"subjectDN", {{"commonName", "Иванов"}}},
               {"extensions", {{"keyUsage", {{"digitalSignature", true}}}}}}),
         "3003020100"},
        {"null request", 1, json(nullptr), "0102030405060708"},
        {"MESSAGE-PRO", 6, std::nullopt, json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPrompts prompts;
        prompts.host->pressOk(u"", u"secret-1", u"secret-1");
        auto provider = std::make_shared<KeyMakingProvider>();
        provider->store.type = c.kind;
        provider->store.id = "/pse/path";
        json params = base;
        if (c.requestParams) {
            params["certificateRequestParams"] = *c.requestParams;
        }
        const auto outcome = runCryptoCommand(130, params, provider);
        if (c.result.is_null()) {
            EXPECT_EQ(outcome.error.code(), 203);
        } else {
            EXPECT_EQ(outcome.error.code(), 0) << outcome.error.message();
            EXPECT_EQ(outcome.result, c.result);
        }
        ASSERT_TRUE(provider->created);
        EXPECT_EQ(provider->created->keyAlias, c.kind == 6 ? "/pse/path" : "k");
        EXPECT_EQ(provider->created->cryptoType, "std");
        EXPECT_EQ(provider->created->oid, "1.2.643.2.2.35.1");
        EXPECT_EQ(provider->created->rsaKeySize, 1024);
    }
}

TEST(KeyCommands, CreateAsksForThePinOfAStoreThatWantsALoginAndNeedsRandomInitFirst) {
    const json params = {{"systemId", 1}, {"signAlgorithmOid", kGost2012_256}, {"keyAlias", "k"}};
    {
        ScriptedPrompts prompts;
        prompts.host->pressOk(u"12345678");
        prompts.host->pressOk(u"", u"secret-1", u"secret-1");
        auto provider = std::make_shared<KeyMakingProvider>();
        provider->store.type = keystore_kind::kToken;
        provider->store.loginRequired = true;
        ASSERT_EQ(runCryptoCommand(130, params, provider).error.code(), 0);
        EXPECT_EQ(provider->calls,
                  (std::vector<std::string>{"pin 12345678", "create", "public key"}));
        const auto shown = prompts.host->transcript();
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].kind, PromptDialogKind::kPin);
        EXPECT_EQ(shown[1].kind, PromptDialogKind::kNewKeyPassword);
        EXPECT_EQ(shown[1].name, "k");
    }
    ScriptedPrompts prompts;
    auto provider = std::make_shared<KeyMakingProvider>();
    provider->needsRandomInit = true;
    const auto outcome = runCryptoCommand(130, params, provider);
    EXPECT_EQ(outcome.error.code(), 303);
    EXPECT_EQ(outcome.error.message(), "Требуется инициализация ПДСЧ");
    EXPECT_TRUE(prompts.host->transcript().empty());
}

TEST(KeyCommands, ExternalIdIsAnUnsignedDecimalNumber) {
    struct Case {
        json id;
        uint16_t status;
        uint64_t stored;
    };
    const std::vector<Case> cases{
        {json(), 378, 0},
        {"", 378, 0},
        {"18446744073709551615", 0, 18446744073709551615ull},
        {"18446744073709551616", 300, 0},
        {"  +42", 0, 42},
        {"12ab", 0, 12},
        {"ab12", 203, 0},
        // Read by the C library a minus sign would wrap round to a huge id.
        {"-1", 203, 0},
        {" -5", 203, 0},
        {12, 300, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.dump());
        auto provider = std::make_shared<KeyMakingProvider>();
        json params = json::object();
        if (!c.id.is_null()) {
            params["externalKeyId"] = c.id;
        }
        const auto outcome = runCryptoCommand(132, params, provider);
        EXPECT_EQ(outcome.error.code(), c.status) << outcome.error.message();
        if (c.status == 0) {
            EXPECT_EQ(provider->externalIds, std::vector<uint64_t>{c.stored});
            EXPECT_EQ(outcome.result, json::object());
        } else {
            EXPECT_TRUE(provider->externalIds.empty());
        }
    }
}

// Counts the confirmation windows and what ran while one was open.
class WindowRecorder : public ConfirmationWindowHost {
public:
    void show(ConfirmationKind kind, const std::string& /*requester*/,
              const std::function<bool()>& closeRequested) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            kinds.push_back(kind);
        }
        ++open;
        while (!closeRequested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        --open;
    }
    std::mutex mutex;
    std::vector<ConfirmationKind> kinds;
    std::atomic<int> open{0};
};

// The qzm device: what it was told while its window was up.
class QzmProvider : public RecordingProvider {
public:
    explicit QzmProvider(std::shared_ptr<WindowRecorder> windows) : windows_(std::move(windows)) {
        store.type = keystore_kind::kZembra;
        store.cryptoType = "qzm";
    }
    void changeKeyPassword(const std::u16string& password) override {
        waitForWindow();
        RecordingProvider::changeKeyPassword(password);
    }
    void deleteKey() override {
        waitForWindow();
        RecordingProvider::deleteKey();
    }
    PublicKey getPublicKey(bool) override {
        calls.push_back("public key");
        return PublicKey(kGostKey);
    }

private:
    // The window thread may not have opened yet when the operation starts.
    void waitForWindow() {
        for (int i = 0; i < 1000 && windows_->open == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        calls.push_back(windows_->open > 0 ? "[window up]" : "[no window]");
    }
    std::shared_ptr<WindowRecorder> windows_;
};

class KeyCommandsWithWindows : public ::testing::Test {
protected:
    void SetUp() override { installConfirmationWindowHost(windows_); }
    void TearDown() override { installConfirmationWindowHost(nullptr); }
    std::shared_ptr<WindowRecorder> windows_ = std::make_shared<WindowRecorder>();
};

TEST_F(KeyCommandsWithWindows, PasswordChangeByKindOfStore) {
    const std::string cryptoPro = "КриптоПро CSP";
    struct Case {
        const char* name;
        int32_t kind;
        bool qzm;
        bool passwordNotSet;
        bool cancel;
        uint16_t status;
        std::vector<std::string> calls;
        PromptDialogKind dialog;
    };
    const std::vector<Case> cases{
        {"key-store file",
         1,
         false,
         false,
         false,
         0,
         {"password old-secret", "change password new-secret"},
         PromptDialogKind::kChangeKeyPassword},
        {"key-store file, cancelled",
         1,
         false,
         false,
         true,
         325,
         {},
         PromptDialogKind::kChangeKeyPassword},
        {"CryptoPro container", 2, false, false, false, 383, {}, PromptDialogKind::kPin},
        {"ViPNet container", 8, false, false, false, 383, {}, PromptDialogKind::kPin},
        {"qzm key with its password",
         3,
         true,
         false,
         false,
         0,
         {"[window up]", "change password new-secret"},
         PromptDialogKind::kNewKeyPassword},
        {"qzm key confirmed on the device",
         3,
         true,
         true,
         false,
         0,
         {"password ", "[window up]", "change password new-secret"},
         PromptDialogKind::kNewKeyPassword},
        {"qzm, cancelled", 3, true, false, true, 325, {}, PromptDialogKind::kNewKeyPassword},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPrompts prompts;
        if (c.cancel) {
            prompts.host->pressCancel();
        } else {
            prompts.host->pressOk(u"old-secret", u"new-secret", u"new-secret");
        }
        std::shared_ptr<RecordingProvider> provider;
        if (c.qzm) {
            provider = std::make_shared<QzmProvider>(windows_);
        } else {
            provider = std::make_shared<RecordingProvider>();
            provider->store.type = c.kind;
        }
        provider->store.cryptoName = cryptoPro;
        provider->key.keyPasswordNotSet = c.passwordNotSet;
        const auto outcome = runCryptoCommand(133, json::object(), provider);
        EXPECT_EQ(outcome.error.code(), c.status) << outcome.error.message();
        EXPECT_EQ(provider->calls, c.calls);
        const auto shown = prompts.host->transcript();
        if (c.status == 383) {
            EXPECT_EQ(outcome.error.message(), libraryMessages.formatText("QS-007004", cryptoPro));
            const std::string& message = outcome.error.message();
            EXPECT_NE(message.find(cryptoPro), message.rfind(cryptoPro));
            EXPECT_TRUE(shown.empty());
            continue;
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].kind, c.dialog);
        // A key in a key-store file is named with its file.
        EXPECT_EQ(shown[0].name, c.kind == 1 ? "first (store.dat)" : "first");
        EXPECT_EQ(outcome.error.message(),
                  c.cancel ? libraryMessages.textString("QS-007002") : std::string());
    }
}

TEST_F(KeyCommandsWithWindows, DeletionOnTheQzmDeviceIsConfirmedInItsOwnWindow) {
    auto plain = std::make_shared<RecordingProvider>();
    EXPECT_EQ(runCryptoCommand(135, json::object(), plain).result, json::object());
    EXPECT_EQ(plain->calls, std::vector<std::string>{"delete"});
    EXPECT_TRUE(windows_->kinds.empty());

    auto qzm = std::make_shared<QzmProvider>(windows_);
    EXPECT_EQ(runCryptoCommand(135, json::object(), qzm).result, json::object());
    EXPECT_EQ(qzm->calls,
              (std::vector<std::string>{"key first", "public key", "[window up]", "delete"}));
    EXPECT_EQ(windows_->kinds, std::vector<ConfirmationKind>{ConfirmationKind::kKeyDeletion});
}

class CertificateKeyProvider : public RecordingProvider {
public:
    KeyInfo setKeyByCertificate(const Bytes& certId) override {
        if (certId != utils::fromHex("0A0B")) {
            throw KeyNotFound();
        }
        return key;
    }
};

TEST(KeyCommands, KeyOfACertificate) {
    auto provider = std::make_shared<CertificateKeyProvider>();
    struct Case {
        json params;
        uint16_t status;
        json result;
    };
    const std::vector<Case> cases{
        {{{"certId", "0a0b"}}, 0, keyJson(provider->key)},
        {{{"certId", "0C"}}, 0, nullptr},
        {{{"certId", ""}}, 203, nullptr},
        {json::object(), 203, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        const auto outcome = runCryptoCommand(174, c.params, provider);
        EXPECT_EQ(outcome.error.code(), c.status);
        if (c.status == 0) {
            EXPECT_EQ(outcome.result, c.result);
        }
    }
}

}  // namespace

}  // namespace key_commands_test
