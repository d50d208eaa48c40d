/*
 * Lets a test run one crypto command with neither a real store nor a real dialog. The test derives
 * from StubCryptoProvider, overrides the calls its command makes and hands the object to
 * runCryptoCommand, which executes the command on the calling thread and returns its result and
 * error together. Where the command prompts, a ScriptedPrompts object has to be alive around that
 * call, because the dialog host is installed separately and not passed in.
 */
#pragma once

// For the tests of the crypto commands: a provider whose every operation
// fails as one a store does not offer (a test overrides the few its command
// calls), one command run as a session would run it, and a scripted dialog
// back-end.

#include <memory>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/settings_store.h"
#include "signer/commands/crypto_provider_command.h"
#include "signer/provider/crypto_provider.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/scripted_prompt_host.h"
#include "signer/ui/prompt_dialog_host.h"

// Overrides the provider interface so that a derived test class defines only what its command
// needs. The reset, clear and forget methods do nothing, listReaders finds no readers, three
// methods near the end consult getKeyStoreInfo first, and the others throw FunctionNotImplemented,
// so a call the test did not foresee fails instead of returning an invented value.
class StubCryptoProvider : public ICryptoProvider {
public:
    // Succeeds quietly, as do the clear and forget methods below: the stub holds no state to drop,
    // so cleanup needs no override.
    void reset() override {}
    std::vector<std::string> availableCryptoTypes(const std::vector<std::string>&) override {
        throw FunctionNotImplemented();
    }
    std::string cryptoTypeVersion(const std::string&) override { throw FunctionNotImplemented(); }
    std::vector<Bytes> cmsEncrypt(const std::vector<Bytes>&, const std::vector<Bytes>&,
                                  const std::string&, const std::string&) override {
        throw FunctionNotImplemented();
    }
    std::vector<Bytes> cmsDecrypt(const std::vector<Bytes>&, const std::string&) override {
        throw FunctionNotImplemented();
    }
    CryptoTypeInfo getCryptoTypeInfo(const std::string&) override {
        throw FunctionNotImplemented();
    }
    std::vector<std::string> keyStoreList(int32_t) override { throw FunctionNotImplemented(); }
    std::map<std::string, std::string> keyStoreErrors() override { throw FunctionNotImplemented(); }
    void selectKeyStore(int32_t, const std::string&, bool) override {
        throw FunctionNotImplemented();
    }
    void clearCurrentKeyStoreCache() override {}
    void forgetKeyStore() override {}
    // Also steers setLumvexSignFontSize, createCryptoProContainer and confirm below: while this
    // throws, they fail with the same error, and once a test overrides it to return, they go on to
    // their own answers.
    KeyStoreInfo getKeyStoreInfo() override { throw FunctionNotImplemented(); }
    void setPin(const std::u16string&) override { throw FunctionNotImplemented(); }
    void changePin(const std::u16string&) override { throw FunctionNotImplemented(); }
    bool needInitRND() override { throw FunctionNotImplemented(); }
    void initRND(const std::shared_ptr<RandomInputSource>&) override {
        throw FunctionNotImplemented();
    }
    void createNewKey(const KeyInfo&, const std::u16string&) override {
        throw FunctionNotImplemented();
    }
    std::vector<KeyInfo> getKeys() override { throw FunctionNotImplemented(); }
    KeyInfo setKey(const std::string&) override { throw FunctionNotImplemented(); }
    void forgetCurrentKey() override {}
    void forgetKey() override {}
    KeyInfo getKeyInfo() override { throw FunctionNotImplemented(); }
    void setKeyPassword(const std::u16string&) override { throw FunctionNotImplemented(); }
    std::u16string getKeyPassword() override { throw FunctionNotImplemented(); }
    void setKeyExternalId(uint64_t) override { throw FunctionNotImplemented(); }
    void changeKeyAlias(const std::string&) override { throw FunctionNotImplemented(); }
    void changeKeyPassword(const std::u16string&) override { throw FunctionNotImplemented(); }
    void deleteKey() override { throw FunctionNotImplemented(); }
    std::vector<Bytes> rawSign(const std::vector<Bytes>&, bool,
                               const std::vector<Algorithm>&) override {
        throw FunctionNotImplemented();
    }
    std::vector<Bytes> cmsSign(const std::vector<DataForSign>&, bool) override {
        throw FunctionNotImplemented();
    }
    KeyInfo setKeyByCertificate(const Bytes&) override { throw FunctionNotImplemented(); }
    std::vector<Bytes> signByCertificate(const Bytes&, const std::vector<DataForSign>&,
                                         bool) override {
        throw FunctionNotImplemented();
    }
    PublicKey getPublicKey(bool) override { throw FunctionNotImplemented(); }
    PublicKeyInfo getSubjectPublicKeyInfo() override { throw FunctionNotImplemented(); }
    std::vector<X509> certificateList(int32_t) override { throw FunctionNotImplemented(); }
    X509 getCertificate() override { throw FunctionNotImplemented(); }
    Bytes importCertificate(const Bytes&, int32_t) override { throw FunctionNotImplemented(); }
    void deleteCertificate(const Bytes&, int32_t) override { throw FunctionNotImplemented(); }
    void installCertificateToSystemStore() override { throw FunctionNotImplemented(); }
    Bytes createPkcs10(const SubjectDN&, RequestExtensions&, bool, const Algorithm&) override {
        throw FunctionNotImplemented();
    }
    Bytes pkcs10Sign(const Bytes&, bool, const Algorithm&) override {
        throw FunctionNotImplemented();
    }
    X509 createSelfSignedCertificate(const Bytes&, uint64_t,
                                     const std::pair<Asn1Time, Asn1Time>&) override {
        throw FunctionNotImplemented();
    }
    // Throws instead of returning false, so that a forgotten override cannot be mistaken for a
    // signature that failed its check. The other verify methods returning bool do the same.
    bool verifyRawSign(const Bytes&, const Bytes&, const PublicKey&, const std::string&,
                       const std::string&, const std::string&, bool) override {
        throw FunctionNotImplemented();
    }
    bool verifyDetachedSign(const Bytes&, const Bytes&, const std::string&, bool, const PublicKey&,
                            const std::string&) override {
        throw FunctionNotImplemented();
    }
    bool verifyAttachedSign(const Bytes&, const std::string&, bool, const PublicKey&,
                            const std::string&) override {
        throw FunctionNotImplemented();
    }
    bool verifyPkcs10Sign(const Bytes&, const std::string&) override {
        throw FunctionNotImplemented();
    }
    // There is no return value or output argument here, so an empty body would pass for a
    // successful check.
    void verifyCertificate(const std::vector<Bytes>&, const std::vector<Bytes>&,
                           const std::vector<Bytes>&) override {
        throw FunctionNotImplemented();
    }
    // A provider that reaches no device: no current store is one.
    std::vector<std::string> listReaders() override { return {}; }
    bool setLumvexSignFontSize(uint8_t) override {
        // Called for its exception alone; the info is dropped. With the stub's own getKeyStoreInfo
        // the caller sees FunctionNotImplemented, with an override that returns it gets false.
        getKeyStoreInfo();
        return false;
    }
    void createCryptoProContainer() override {
        getKeyStoreInfo();
        // Reached only when getKeyStoreInfo was overridden to return, so the error a test sees
        // here depends on whether it supplied a store.
        throw InvalidTokenCPC();
    }
    Bytes confirm(const Bytes&, const std::vector<SignedAttributeEntry>&) override {
        getKeyStoreInfo();
        // Supplying store info does not make confirm succeed; a test that needs confirmed bytes
        // overrides this method too.
        throw KeyStoreNotSelected();
    }
    void setDigestEngine(const std::string&) override { throw FunctionNotImplemented(); }
    std::shared_ptr<DigestEngine> currentDigestEngine() override { throw FunctionNotImplemented(); }
};

// Holds both parts by value, because the command they came from is destroyed when runCryptoCommand
// returns.
struct CryptoCommandOutcome {
    nlohmann::json result;
    BasicException error;
    int code() const { return error.code(); }
};

// A settings store no command of these tests reads.
inline SettingsStore unusedSettings() {
    // A path under /nonexistent keeps the settings of the machine running the tests out of the
    // outcome.
    return SettingsStore("/nonexistent/.quoltsigner", "root", "host", nullptr);
}

// Runs one crypto command against the provider and hands back what it stored.
inline CryptoCommandOutcome runCryptoCommand(uint32_t id, nlohmann::json params,
                                             std::shared_ptr<ICryptoProvider> provider,
                                             bool isUMarv = false,
                                             SettingsStore settings = unusedSettings()) {
    // The provider is shared, so a test that keeps its own pointer can inspect the stub after the
    // run.
    CryptoProviderCommand command(id, std::move(params), std::move(provider), std::move(settings),
                                  isUMarv);
    command.execute();
    // Nothing waits here, so the command must be done as soon as execute returns. A failed
    // expectation marks the test as failed but does not stop it, and the outcome is still handed
    // back.
    EXPECT_TRUE(command.isDone());
    return {command.result(), command.error()};
}

// A scripted dialog back-end for the test's lifetime.
class ScriptedPrompts {
public:
    ScriptedPrompts() : host(std::make_shared<ScriptedPromptHost>()) {
        // Commands started before this point do not get the scripted host, so construct the object
        // before calling runCryptoCommand.
        installPromptDialogHost(host);
    }
    // Installs null, not the host that stood before, so two of these must not overlap: if a second
    // is made and ends first, the first is left without its host.
    ~ScriptedPrompts() { installPromptDialogHost(nullptr); }
    // A copy's destructor would uninstall the host while the original is still in use.
    ScriptedPrompts(const ScriptedPrompts&) = delete;
    ScriptedPrompts& operator=(const ScriptedPrompts&) = delete;

    // Public so that the test can reach the very host that was installed, before and after the
    // command runs.
    std::shared_ptr<ScriptedPromptHost> host;
};
