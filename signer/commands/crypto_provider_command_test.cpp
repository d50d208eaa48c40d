/*
 * Drives the crypto commands by numeric id against stub providers and checks the status, message,
 * details and result that come back. A test shapes one provider, passes it with JSON parameters to
 * runCommand, and the provider steers the frame by throwing, by asking for a secret or by
 * recording its calls. Success is an error whose code is 0. State that must outlive one command,
 * such as an accepted secret or a digest begun by 145 and ended by 147, stays in the provider, so
 * those tests reuse one instance. Prompt host, confirmation host and command mutex are shared
 * outside the commands, so tests install or release them explicitly.
 */
#include "signer/commands/crypto_provider_command.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto_command_mutex.h"
#include "common/filesys.h"
#include "common/hex.h"
#include "common/message_catalog.h"
#include "common/random.h"
#include "common/transmit_types.h"
#include "pki/cms_errors.h"
#include "pki/crypto/gost3411.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/der.h"
#include "pki/pkcs9_attributes.h"
#include "pki/x509_errors.h"
#include "signer/keystore/digest_engine.h"
#include "signer/provider/signed_attributes.h"
#include "signer/records/crypto_types.h"
#include "signer/records/lane_slices.h"
#include "signer/records/request_site.h"
#include "signer/testing/crypto_command_test_support.h"
#include "tests/support/gost94_digest.h"

namespace crypto_provider_command_test {

namespace {

using nlohmann::json;

// Answers the questions the frame asks before every command: a store is
// selected and its key does not need the device's confirmation.
class SelectedStoreProvider : public StubCryptoProvider {
public:
    // Kind 1 is a key-store file, which decides how prompts name it: a key prompt for these
    // defaults reads "first (store.dat)", a PIN prompt "File (store.dat)".
    SelectedStoreProvider() {
        store.type = 1;
        store.id = "store.dat";
        store.shortName = "File";
        key.keyAlias = "first";
    }
    KeyStoreInfo store;
    KeyInfo key;

    // Both getters return copies of public fields, so a test can change the store or the key
    // between two commands and the next command sees the new values.
    KeyStoreInfo getKeyStoreInfo() override { return store; }
    KeyInfo getKeyInfo() override { return key; }
};

// Throws what the test gives from its raw signing.
class ThrowingProvider : public SelectedStoreProvider {
public:
    explicit ThrowingProvider(std::function<void()> thrower) : thrower_(std::move(thrower)) {}
    // Command 139 ends up here, which makes raw signing the point where a test can inject a
    // failure from inside a running command. The empty list is reached only if the thrower returns
    // normally.
    std::vector<Bytes> rawSign(const std::vector<Bytes>&, bool,
                               const std::vector<Algorithm>&) override {
        thrower_();
        return {};
    }

private:
    std::function<void()> thrower_;
};

// Runs one command to its end and returns its error. The result is handed over only when the
// caller passes a pointer, and it replaces the old content even if the command failed, so check
// the code before relying on the result.
BasicException runCommand(uint32_t id, json params, std::shared_ptr<ICryptoProvider> provider,
                          json* result = nullptr) {
    CryptoCommandOutcome outcome = runCryptoCommand(id, std::move(params), std::move(provider));
    if (result != nullptr) {
        *result = std::move(outcome.result);
    }
    return outcome.error;
}

// Runs the thrower outside any command to learn the text its exception carries by itself. A
// thrower that returns gives an empty string, and something not derived from std::exception passes
// straight through, which is why the thrown int has a test of its own.
std::string messageOf(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// One row of the status table. The thrower is called twice per row, once inside the command and
// once by messageOf, so it has to throw the same thing each time.
struct StatusCase {
    const char* name;
    std::function<void()> thrower;
    uint16_t status;
    std::string details;
};

// Builds a thrower for an exception type from its constructor arguments. They are captured by
// value, so the closure can outlive this call and run repeatedly. A string_view argument copies
// only the view, so its text must outlive the closure, as the literals in the table do. Types
// raised through a static raise() need a handwritten lambda instead.
template <typename E, typename... Args>
std::function<void()> throwing(Args... args) {
    return [=] { throw E(args...); };
}

// Pins the mapping from exception class to status, the number a caller sees. A new exception class
// needs a row here; without a mapping of its own it would be expected to end like AccessDenied or
// std::out_of_range, with the general 300.
TEST(CryptoProviderCommandStatus, EveryErrorClassHasItsStatusMessageAndDetails) {
    // Some classes split by value. DeviceNotFound gives 301 with a serial and 355 without one.
    // InvalidPassword gives 315 with the details "3" for three tries left, 315 with no details for
    // 16, and 314, the status of a blocked key, for 0. Numeric details are upper-case hex without
    // leading zeros: mespro code 20 becomes "0x14" and 0x0FFFFFFF becomes "0xFFFFFFF", while a
    // PKCS#11 code with a known name is given by that name.
    const std::vector<StatusCase> cases{
        {"basic exception", [] { throw BasicException(502, "not set", "key"); }, 502, "key"},
        {"invalid param", throwing<InvalidParam>(), 203, ""},
        {"device by serial", throwing<DeviceNotFound>(std::string("0123")), 301, "0123"},
        {"device unknown", throwing<DeviceNotFound>(), 355, ""},
        {"no PC/SC", throwing<ScardNoService>(), 302, ""},
        {"Crypto-COM load", throwing<CryptoComLoadError>(), 312, ""},
        {"unknown crypto type", throwing<UnknownCryptoType>(), 316, ""},
        {"unsupported crypto type", [] { UnsupportedCryptoType::raise("rutoken_3000"); }, 317,
         "rutoken_3000"},
        {"card full", throwing<CardIsFull>(), 313, ""},
        {"PIN blocked", throwing<PinBlocked>(), 323, ""},
        {"key blocked", throwing<KeyBlocked>(), 314, ""},
        {"password, 3 left", [] { InvalidPassword::raise(3); }, 315, "3"},
        {"password, uncounted", [] { InvalidPassword::raise(16); }, 315, ""},
        {"password, none left", [] { InvalidPassword::raise(0); }, 314, ""},
        {"not implemented", throwing<FunctionNotImplemented>(), 324, ""},
        {"cancelled", throwing<FunctionCanceled>(std::string_view()), 325, ""},
        {"PIN length", throwing<PinLengthRange>(), 326, ""},
        {"random", throwing<qs::GetRandomError>(), 304, ""},
        {"smart card", throwing<ScardException>(int64_t{0x8010000C}, std::string("no card")), 318,
         "0x8010000C"},
        {"device status", throwing<DeviceError>(uint16_t{0x6982}, std::string_view()), 322,
         "0x6982"},
        {"Crypto-COM", throwing<CryptoComError>(int64_t{0x1F}, std::string("ccom")), 306, "0x1F"},
        {"params unsupported", throwing<Gost3410ECParamsUnsupported>(std::string("1.2.3")), 307,
         "1.2.3"},
        {"params empty", throwing<Gost3410ECParamsEmpty>(), 308, ""},
        {"params unknown", throwing<Gost3410ECParamsUnknown>(), 309, ""},
        {"params incompatible", throwing<Gost3410ECParamsIncompatible>(), 353, ""},
        {"PKCS#9 attribute", throwing<IncorrectPKCS9Attribute>(), 310, ""},
        {"CMS", throwing<ParseCmsContainerError>(cmserror::kSignedDataStructure), 311, ""},
        {"PKCS#11 named", throwing<pkcs11::Exception>(0x000000A0UL), 333, "CKR_PIN_INCORRECT"},
        {"PKCS#11 unnamed", throwing<pkcs11::Exception>(0x0FFFFFFFUL), 333, "0xFFFFFFF"},
        {"PKCS#11 load", throwing<Pkcs11LoadError>(std::string_view("module")), 372, ""},
        {"GOST R 34.11-94", throwing<icrypto::Gost3411Error>(), 327, ""},
        {"GOST 28147 CTR", throwing<icrypto::Gost28147CTRError>(), 328, ""},
        {"GOST 28147 MAC", throwing<icrypto::Gost28147MACError>(), 329, ""},
        {"PRNG", throwing<icrypto::PrngError>(), 330, ""},
        {"GOST R 34.10", throwing<icrypto::Gost3410Error>(), 370, ""},
        {"GOST R 34.10 verify", throwing<icrypto::Gost3410VerifyError>(), 371, ""},
        {"XML", throwing<XMLParseError>(), 331, ""},
        {"invalid device", throwing<InvalidDevice>(), 332, ""},
        {"no key store", throwing<KeyStoreNotSelected>(), 347, ""},
        {"old key", throwing<OldVersionKeyError>(), 351, ""},
        {"not a key-store file", throwing<NotFileKeyStoreError>(), 352, ""},
        {"old key-store file", throwing<OldVersionFileKeyStoreError>(), 350, ""},
        {"no key", throwing<KeyNotSelected>(), 375, ""},
        {"empty external id", throwing<EmptyExtKeyId>(), 378, ""},
        {"external id taken", throwing<KeyIdAlreadyExist>(uint64_t{7}), 379, ""},
        {"empty alias", throwing<EmptyKeyAlias>(), 336, ""},
        {"invalid alias", throwing<InvalidKeyAlias>(std::string_view("/")), 337, ""},
        {"alias taken", throwing<KeyAliasAlreadyExist>(std::string_view("a")), 338, ""},
        {"id already set", throwing<KeyIdAlreadySet>(), 339, ""},
        {"unknown algorithm", throwing<UnknownAlgorithm>(), 334, ""},
        {"unsupported algorithm", throwing<UnsupportedAlgorithm>(std::string("MD5")), 335, "MD5"},
        {"key not found", throwing<KeyNotFound>(), 366, ""},
        {"read folder", throwing<filesys::ReadFolderError>(std::string("/keys")), 603, "/keys"},
        {"read file", throwing<filesys::ReadFileError>(std::string("/k.dat")), 601, "/k.dat"},
        {"write file", throwing<filesys::WriteFileError>(std::string("/k.dat")), 602, "/k.dat"},
        {"CryptoPro load", throwing<CryptoProCSPLoadError>(), 341, ""},
        {"Signal-COM load", throwing<SignalComCSPLoadError>(), 348, ""},
        {"ViPNet load", throwing<ViPNetCSPLoadError>(), 342, ""},
        {"certificate not found", throwing<CertificateNotFound>(), 343, ""},
        {"Zembra package", throwing<ZembraCryptoComPackageError>(), 376, ""},
        {"MESSAGE-PRO load", throwing<mespro::LoadError>(), 344, ""},
        {"MESSAGE-PRO", [] { mespro::Exception::raise(20); }, 346, "0x14"},
        {"public key empty", throwing<PublicKeyEmpty>(), 354, ""},
        {"DER", throwing<Asn1DecodingError>(), 367, ""},
        {"X.509", throwing<X509ParseError>(), 368, ""},
        {"chain decode", throwing<VerifyCertDecodeError>(int32_t{2}), 384, "2"},
        {"chain validity", throwing<VerifyCertValidityError>(int32_t{1}), 385, "1"},
        {"chain signature", throwing<VerifyCertSignatureError>(int32_t{0}), 386, "0"},
        {"CRL decode", throwing<VerifyCertCrlDecodeError>(int32_t{3}), 387, "3"},
        {"revoked", throwing<VerifyCertRevokedError>(int32_t{1}), 388, "1"},
        {"chain missing", throwing<VerifyCertMissedError>(int32_t{4}), 389, "4"},
        {"PKCS#10", throwing<ParsePkcs10Error>(), 373, ""},
        {"key for PKCS#10", throwing<InvalidKeyForPkcs10>(), 391, ""},
        {"PKCS#10 signature", throwing<InvalidPkcs10Sign>(), 392, ""},
        {"signed attribute", throwing<InvalidSignedAttributeValue>(std::string("1.2.3")), 203,
         "1.2.3"},
        {"invalid argument", throwing<std::invalid_argument>("bad"), 203, ""},
        {"access denied falls to the standard row", throwing<AccessDenied>(), 300, ""},
        {"out of range", throwing<std::out_of_range>("range"), 300, ""},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty parameters are enough: command 139 still calls rawSign with no items to sign,
        // so the thrower runs. Each row gets a new provider, which keeps one failure from
        // affecting the next.
        const BasicException error =
            runCommand(139, json::object(), std::make_shared<ThrowingProvider>(c.thrower));
        EXPECT_EQ(error.code(), c.status);
        EXPECT_EQ(error.details(), c.details);
        // Three statuses carry a catalogue text in place of the exception's own what(), so they
        // are compared with the catalogue. For 301 the serial is formatted into that text. The
        // remaining rows must pass what() through unchanged.
        if (c.status == 301) {
            EXPECT_EQ(error.message(), libraryMessages.formatText("QS-008005", c.details));
        } else if (c.status == 355) {
            EXPECT_EQ(error.message(), libraryMessages.text("QS-008006"));
        } else if (c.status == 352) {
            // A file that is no key store is told in the words of the file.
            EXPECT_EQ(error.message(), libraryMessages.text("QS-008013"));
        } else {
            EXPECT_EQ(error.message(), messageOf(c.thrower));
        }
    }
}

// An int has no what(), so the frame must catch it separately and answer with a fixed catalogue
// text under 200, not the 300 given to unmapped standard exceptions.
TEST(CryptoProviderCommandStatus, ThrowingSomethingThatIsNoExceptionIsAnInternalError) {
    const BasicException error =
        runCommand(139, json::object(), std::make_shared<ThrowingProvider>([] { throw 42; }));
    EXPECT_EQ(error.code(), 200);
    EXPECT_EQ(error.message(), libraryMessages.text("QS-006002"));
}

// Two failures that come before any handler runs: a null provider must be reported as an error and
// not dereferenced, and an id with no registered handler has its own status, 201.
TEST(CryptoProviderCommandFrame, WithoutProviderOrHandlerTheCommandFails) {
    const BasicException noProvider = runCommand(143, json::object(), nullptr);
    EXPECT_EQ(noProvider.code(), 300);
    EXPECT_EQ(noProvider.message(), "context not initialized");

    const BasicException unknown =
        runCommand(999, json::object(), std::make_shared<SelectedStoreProvider>());
    EXPECT_EQ(unknown.code(), 201);
}

// A store that asks for its secret until the right one is set.
class SecretAskingProvider : public SelectedStoreProvider {
public:
    // expected and askPin are set before the command starts; signings and offered are read after
    // it. Together they tell a repeated prompt (offered grows) from a repeated command (signings
    // grows).
    std::u16string expected = u"right";
    bool askPin = false;
    int signings = 0;
    std::vector<std::u16string> offered;

    void setPin(const std::u16string& pin) override { accept(pin); }
    void setKeyPassword(const std::u16string& password) override { accept(password); }
    // Counts the attempt before checking the secret, so the failed first run is included: one
    // prompt answered correctly leaves signings at 2, a cancelled one at 1. Data comes back
    // unchanged, which lets tests compare the result with the input.
    std::vector<Bytes> rawSign(const std::vector<Bytes>& data, bool,
                               const std::vector<Algorithm>&) override {
        ++signings;
        if (!accepted_) {
            if (askPin) {
                throw PinRequired();
            }
            // The exception carries the key's alias, while PinRequired carries nothing, as a PIN
            // belongs to the store and not to one key.
            throw PasswordRequired(key.keyAlias);
        }
        return data;
    }

private:
    // The secret is recorded before it is judged, so wrong ones show up in offered too. Once
    // accepted, the provider stays open for later commands on the same instance.
    void accept(const std::u16string& secret) {
        offered.push_back(secret);
        if (secret != expected) {
            // Four tries left is a retryable failure, so the prompt stays up. A count of 0 would
            // mean a blocked key and a different status.
            InvalidPassword::raise(4);
        }
        accepted_ = true;
    }
    bool accepted_ = false;
};

class CryptoProviderCommandPrompts : public ::testing::Test {
protected:
    ScriptedPrompts prompts_;
    // Refers to a member of prompts_, so prompts_ has to stay declared first: members are
    // initialised in declaration order.
    const std::shared_ptr<ScriptedPromptHost>& host_ = prompts_.host;
};

// The JSON library reads the inner braces as an array, since their elements are plain strings, and
// the outer ones as an object, since their element is a pair beginning with a string. The result
// is one key holding a list of two hex texts.
const json kTwoItems = {{"groupDataForSign", {"0102", "A0"}}};

TEST_F(CryptoProviderCommandPrompts, WrongPasswordIsAskedAgainAndTheCommandRunsOnceItIsRight) {
    auto provider = std::make_shared<SecretAskingProvider>();
    // Answers are queued before the command starts because runCommand returns only after the
    // prompt is over. They are consumed in order, one for each time the user would press OK.
    host_->pressOk(u"wrong");
    host_->pressOk(u"right");
    json result;
    const BasicException error = runCommand(139, kTwoItems, provider, &result);
    EXPECT_EQ(error.code(), 0) << error.message();
    EXPECT_EQ(result, json::array({"0102", "A0"}));
    EXPECT_EQ(provider->offered, (std::vector<std::u16string>{u"wrong", u"right"}));
    // The first attempt throws PasswordRequired and the second succeeds. The wrong password is
    // settled inside the prompt and costs no third run of the command.
    EXPECT_EQ(provider->signings, 2);
    const auto shown = host_->transcript();
    // One dialog serves both answers: the wrong password clears its field once and leaves it open,
    // where a second dialog would make the transcript two entries long.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, PromptDialogKind::kKeyPassword);
    EXPECT_EQ(shown[0].name, "first (store.dat)");
    EXPECT_EQ(shown[0].firstFieldCleared, 1);
}

TEST_F(CryptoProviderCommandPrompts, PinPromptNamesTheStoreAndReruns) {
    auto provider = std::make_shared<SecretAskingProvider>();
    provider->askPin = true;
    host_->pressOk(u"right");
    json result;
    EXPECT_EQ(runCommand(139, kTwoItems, provider, &result).code(), 0);
    const auto shown = host_->transcript();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, PromptDialogKind::kPin);
    EXPECT_EQ(shown[0].name, "File (store.dat)");
}

// A cancel must end the command without another attempt, hence signings stays at 1. PIN and
// password share status 325 and differ only in their text.
TEST_F(CryptoProviderCommandPrompts, CancelEndsWith325AndTheTextOfItsPrompt) {
    for (const bool pin : {true, false}) {
        SCOPED_TRACE(pin ? "PIN" : "password");
        auto provider = std::make_shared<SecretAskingProvider>();
        provider->askPin = pin;
        host_->pressCancel();
        const BasicException error = runCommand(139, kTwoItems, provider);
        EXPECT_EQ(error.code(), 325);
        EXPECT_EQ(error.message(), libraryMessages.text(pin ? "QS-007001" : "QS-007002"));
        EXPECT_EQ(provider->signings, 1);
    }
}

// The real provider reports a key-store file by its whole path (the page
// named it by a seal the command opened); the prompt shows the local user the
// file's name and no folder. Every prompt is cancelled: only its name line
// counts here.
TEST_F(CryptoProviderCommandPrompts, PromptsNameAKeyStoreFileByItsFileNameAndOtherStoresAsBefore) {
    // The folder is made long on purpose, with spaces and a 120-character part, so that a whole
    // path slipping into the name line would be unmistakable in the comparison.
    const std::string folder =
        "/home/user/Documents/Bank/Client certificates/2024/" + std::string(120, 'f') + "/signing";
    // Says which command and which secret a case uses: kPin and kKeyPassword come up while 139 is
    // signing, the two changes are commands that prompt by themselves.
    enum class Ask { kPin, kKeyPassword, kPasswordChange, kPinChange };
    struct Case {
        const char* name;
        int32_t kind;
        std::string id;
        std::string shortName;
        std::string alias;
        Ask ask;
        PromptDialogKind dialog;
        std::string shown;
    };
    // The file name is added only for kind 1: key "first" in ".../keys.dat" shows as "first
    // (keys.dat)", and its PIN prompt, with no short name, as "keys.dat". A token's PIN prompt
    // keeps "Rutoken (2F5A0C31)" and its key prompt just "first". For kind 5 the alias itself
    // holds a path, and it is shown whole.
    const Case cases[] = {
        {"file: key password", 1, folder + "/keys.dat", "", "first", Ask::kKeyPassword,
         PromptDialogKind::kKeyPassword, "first (keys.dat)"},
        {"file: password change", 1, folder + "/keys.dat", "", "first", Ask::kPasswordChange,
         PromptDialogKind::kChangeKeyPassword, "first (keys.dat)"},
        {"file: PIN", 1, folder + "/keys.dat", "", "first", Ask::kPin, PromptDialogKind::kPin,
         "keys.dat"},
        {"token: PIN", 0, "2F5A0C31", "Rutoken", "first", Ask::kPin, PromptDialogKind::kPin,
         "Rutoken (2F5A0C31)"},
        {"token: PIN change", 0, "2F5A0C31", "Rutoken", "first", Ask::kPinChange,
         PromptDialogKind::kNewPin, "Rutoken (2F5A0C31)"},
        {"token: key password", 0, "2F5A0C31", "Rutoken", "first", Ask::kKeyPassword,
         PromptDialogKind::kKeyPassword, "first"},
        {"key-file folder: key password", 5, folder, "", folder + "/keys.dat_first",
         Ask::kKeyPassword, PromptDialogKind::kKeyPassword, folder + "/keys.dat_first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = std::make_shared<SecretAskingProvider>();
        provider->store.type = c.kind;
        provider->store.id = c.id;
        provider->store.shortName = c.shortName;
        provider->store.userPinChanged = true;
        provider->key.keyAlias = c.alias;
        provider->askPin = c.ask == Ask::kPin;
        host_->pressCancel();
        // 133 changes a key's password and 105 changes a PIN; the other cases sign with 139, where
        // askPin picks the secret that is asked for.
        const uint32_t id = c.ask == Ask::kPasswordChange ? 133
                            : c.ask == Ask::kPinChange    ? 105
                                                          : 139;
        EXPECT_EQ(runCommand(id, kTwoItems, provider).code(), 325);
        const auto shown = host_->transcript();
        ASSERT_FALSE(shown.empty());
        // The cases share the fixture's host, so only the last dialog in the transcript is taken
        // as this case's.
        EXPECT_EQ(shown.back().kind, c.dialog);
        EXPECT_EQ(shown.back().name, c.shown);
    }
}

// Stays outside the prompt fixture, because it needs the dialog host to be absent. With nobody to
// ask, the command must end like a user's cancel and neither wait nor retry.
TEST(CryptoProviderCommandPromptsWithoutDialogs, NoBackEndIsACancel) {
    installPromptDialogHost(nullptr);
    const BasicException error =
        runCommand(139, kTwoItems, std::make_shared<SecretAskingProvider>());
    EXPECT_EQ(error.code(), 325);
}

// Records what a command does to the selection.
class SelectionRecordingProvider : public SelectedStoreProvider {
public:
    std::vector<std::string> calls;
    void forgetKeyStore() override { calls.push_back("forget"); }
    // Adds " new" only when a store is to be created, so the expected "select 1 store.dat" also
    // proves that putting the selection back never asks for a new store.
    void selectKeyStore(int32_t kind, const std::string& id, bool createNew) override {
        calls.push_back("select " + std::to_string(kind) + " " + id + (createNew ? " new" : ""));
    }
    KeyInfo setKey(const std::string& alias) override {
        calls.push_back("key " + alias);
        return key;
    }
    bool verifyRawSign(const Bytes&, const Bytes&, const PublicKey&, const std::string&,
                       const std::string&, const std::string&, bool) override {
        calls.push_back("verify");
        return true;
    }
};

// Command 176 is one that may select another store on its way, so the earlier selection is
// restored after its work: forget first, then the store by kind and id, then the key by alias. The
// key comes last because it is looked up in the selected store.
TEST(CryptoProviderCommandFrame, CommandsThatKeepTheSelectionPutItBack) {
    auto provider = std::make_shared<SelectionRecordingProvider>();
    json result;
    const json params = {{"cryptoType", "std"}, {"signature", "0102"}, {"data", "03"}};
    EXPECT_EQ(runCommand(176, params, provider, &result).code(), 0);
    EXPECT_EQ(result, true);
    EXPECT_EQ(provider->calls,
              (std::vector<std::string>{"verify", "forget", "select 1 store.dat", "key first"}));

    // A command outside that group leaves the selection to the provider.
    provider->calls.clear();
    EXPECT_EQ(runCommand(148, {{"algorithmOid", "1.2.643.2.2.9"}}, provider).code(), 0);
    EXPECT_TRUE(provider->calls.empty());
}

// Counts the windows shown and checks each closes.
class RecordingConfirmationHost : public ConfirmationWindowHost {
public:
    // Blocks until told to close, as a real window would, so a command that forgot to request
    // closing would hang here. It runs on the window's own thread, hence the lock around the lists
    // and the atomic flag that signing reads from another thread.
    void show(ConfirmationKind kind, const std::string& requester,
              const std::function<bool()>& closeRequested) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            kinds.push_back(kind);
            requesters.push_back(requester);
        }
        open = true;
        while (!closeRequested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        open = false;
    }
    std::mutex mutex;
    std::vector<ConfirmationKind> kinds;
    std::vector<std::string> requesters;
    std::atomic<bool> open{false};
};

// The qzm device with a key whose every use the user confirms on it.
class ConfirmingDeviceProvider : public SelectedStoreProvider {
public:
    // Both values are needed for the window: the crypto type marks the device, and the flag on the
    // key says that each use is confirmed on it.
    ConfirmingDeviceProvider() {
        store.cryptoType = "qzm";
        key.keyPasswordNotSet = true;
    }
    // Must be set before the first signing, since rawSign dereferences it without a check.
    std::shared_ptr<RecordingConfirmationHost> host;
    bool windowOpenWhileSigning = false;

    std::vector<Bytes> rawSign(const std::vector<Bytes>& data, bool,
                               const std::vector<Algorithm>&) override {
        windowOpenWhileSigning = host->open;
        return data;
    }
};

TEST(CryptoProviderCommandFrame, ConfirmingDeviceShowsItsWindowForTheWholeCommand) {
    auto host = std::make_shared<RecordingConfirmationHost>();
    installConfirmationWindowHost(host);
    auto provider = std::make_shared<ConfirmingDeviceProvider>();
    provider->host = host;
    // The window thread may not have opened yet when signing starts; the
    // command still waits for it to close. The window names the page that
    // asks, though it runs on a thread of its own.
    {
        const RequestSiteScope page("bank.test", "https://www.bank.test");
        EXPECT_EQ(runCommand(139, kTwoItems, provider).code(), 0);
    }
    // Removes the process-wide host before the checks, so that later tests don't inherit it.
    installConfirmationWindowHost(nullptr);
    EXPECT_EQ(host->kinds, std::vector<ConfirmationKind>{ConfirmationKind::kOperation});
    EXPECT_EQ(host->requesters, std::vector<std::string>{"https://www.bank.test"});
    EXPECT_FALSE(host->open);

    // Without the device's flag on the key there is no window.
    auto plain = std::make_shared<ConfirmingDeviceProvider>();
    // Same device, only the flag differs. Both providers share one host, so a count still at 1
    // means that this second command opened nothing.
    plain->key.keyPasswordNotSet = false;
    plain->host = host;
    installConfirmationWindowHost(host);
    EXPECT_EQ(runCommand(139, kTwoItems, plain).code(), 0);
    installConfirmationWindowHost(nullptr);
    EXPECT_EQ(host->kinds.size(), 1u);
}

// Calls the helper directly, without a command around it. The exception must arrive with its type
// intact, because the status is chosen by type, and the window thread must be finished by then.
TEST(CryptoProviderCommandFrame, RunWithConfirmationClosesTheWindowWhenTheOperationThrows) {
    auto host = std::make_shared<RecordingConfirmationHost>();
    installConfirmationWindowHost(host);
    EXPECT_THROW(runWithConfirmation([] { throw KeyNotFound(); }, ConfirmationKind::kKeyDeletion),
                 KeyNotFound);
    installConfirmationWindowHost(nullptr);
    EXPECT_FALSE(host->open);
}

TEST(SigningCommands, RandomBytesCountFromOneTo255) {
    auto provider = std::make_shared<SelectedStoreProvider>();
    // The last value, a null, stands for leaving the parameter out: there is no default count. The
    // others lie just outside the range of 1 to 255, or below zero.
    for (const json& count : {json(0), json(256), json(-1), json()}) {
        SCOPED_TRACE(count.dump());
        json params = json::object();
        if (!count.is_null()) {
            params["countBytes"] = count;
        }
        EXPECT_EQ(runCommand(150, params, provider).code(), 203);
    }
    for (const int count : {1, 255}) {
        json result;
        EXPECT_EQ(runCommand(150, {{"countBytes", count}}, provider, &result).code(), 0);
        // Hex is the default format and takes two characters per byte, so 255 bytes give 510.
        EXPECT_EQ(result.get<std::string>().size(), 2u * count);
    }
    json result;
    // A count given as text is accepted as well. Eight bytes in base64 take three groups of four
    // characters, padding included, which makes 12.
    EXPECT_EQ(
        runCommand(150, {{"countBytes", "8"}, {"format", "base64"}}, provider, &result).code(), 0);
    EXPECT_EQ(result.get<std::string>().size(), 12u);
}

// Keeps a session digest the way the provider does.
class DigestKeepingProvider : public SelectedStoreProvider {
public:
    // Replaces any digest in progress with a new engine. Each runCommand is a separate command, so
    // the engine has to live here for 146 and 147 to find what 145 began.
    void setDigestEngine(const std::string& cryptoType) override {
        engine_ = getDigestEngine(cryptoType);
    }
    std::shared_ptr<DigestEngine> currentDigestEngine() override { return engine_; }

private:
    std::shared_ptr<DigestEngine> engine_;
};

TEST(SigningCommands, StepwiseDigestEqualsTheOneCallDigest) {
    auto provider = std::make_shared<DigestKeepingProvider>();
    const json select = {{"algorithmOid", "1.2.643.2.2.9"}};
    // Adding data or finishing before 145 has chosen an algorithm is an error, 369, and not a
    // digest of nothing.
    EXPECT_EQ(runCommand(146, {{"data", "00"}}, provider).code(), 369);
    EXPECT_EQ(runCommand(147, json::object(), provider).code(), 369);

    json oneCall;
    json params = select;
    params["data"] = "616263";
    EXPECT_EQ(runCommand(148, params, provider, &oneCall).code(), 0);
    // 64 hex characters are the 32 bytes of this 256-bit digest.
    EXPECT_EQ(oneCall.get<std::string>().size(), 64u);

    // The same three bytes, 61 62 63, arrive in two uneven parts. Equality with the one-call
    // result shows that the split does not influence the digest.
    EXPECT_EQ(runCommand(145, select, provider).code(), 0);
    EXPECT_EQ(runCommand(146, {{"data", "61"}}, provider).code(), 0);
    EXPECT_EQ(runCommand(146, {{"data", "6263"}}, provider).code(), 0);
    json stepwise;
    EXPECT_EQ(runCommand(147, json::object(), provider, &stepwise).code(), 0);
    EXPECT_EQ(stepwise, oneCall);

    // Without data the digest is that of empty input; the key's digest is
    // used when none is named.
    provider->key.digestAlgorithmOid = "1.2.643.2.2.9";
    json empty;
    EXPECT_EQ(runCommand(148, json::object(), provider, &empty).code(), 0);
    json emptyNamed;
    EXPECT_EQ(runCommand(148, select, provider, &emptyNamed).code(), 0);
    EXPECT_EQ(empty, emptyNamed);
    // Guards against both empty digests being equal merely because they picked up the data hashed
    // earlier through the same provider.
    EXPECT_NE(empty, oneCall);
}

// Whoever runs the request, as the host's scheduler does: counts the breaks
// between slices, and whether the library's own lane was free at each; says
// what a slice holds when told.
class SliceCountingObserver : public UserWaitObserver {
public:
    void waitingForUser(bool) noexcept override {}
    // Zero means no size of its own, in which case the base class decides.
    size_t laneSliceBytes() noexcept override {
        return slice != 0 ? slice : UserWaitObserver::laneSliceBytes();
    }
    size_t slice = 0;
    // Tries the mutex without waiting, so a lane still held shows as a missing count and not as a
    // deadlock. It is unlocked at once, because the command has to take it again before its next
    // slice.
    void yieldLane() noexcept override {
        ++breaks;
        if (cryptoCommandMutex.try_lock()) {
            cryptoCommandMutex.unlock();
            ++laneFree;
        }
    }
    int breaks = 0;
    int laneFree = 0;
};

// A digest of several slices, in one call or stepwise, lets others take the
// lane between its slices, the library's lane let go meanwhile, and is the
// digest of the whole.
TEST(SigningCommands, ALargeDigestLetsTheLaneGoBetweenItsSlices) {
    // Two full slices and five bytes make three slices, and so two breaks: breaks fall between
    // slices, with none after the last.
    Bytes data(2 * kLaneSliceBytes + 5);
    for (size_t i = 0; i < data.size(); ++i) {
        // The product is taken first, then the shift, then the xor. The shifted term changes every
        // 2048 bytes and keeps the pattern from repeating every 256: byte 0 is 0, byte 2048 is 1.
        data[i] = static_cast<uint8_t>(i * 131 ^ i >> 11);
    }
    // The expected digest comes from a separate test implementation over the whole data, so an
    // error in slicing cannot hide on both sides of the comparison.
    const json expected = utils::toHex(testsupport::gost94CryptoPro(data));

    auto provider = std::make_shared<DigestKeepingProvider>();
    const json select = {{"algorithmOid", "1.2.643.2.2.9"}};
    // Declared before the scope that keeps its address, so it is destroyed after it.
    SliceCountingObserver observer;
    const RequestSiteScope page("bank.test", "https://www.bank.test", &observer);
    json oneCall = select;
    oneCall["data"] = utils::toHex(data);
    json digest;
    EXPECT_EQ(runCommand(148, oneCall, provider, &digest).code(), 0);
    EXPECT_EQ(digest, expected);
    EXPECT_EQ(observer.breaks, 2);
    {
        // Slices of what the caller's lane hashes in a slice's time.
        SliceCountingObserver mebibyte;
        mebibyte.slice = 1024 * 1024;
        // While this inner scope lives, breaks go to its own observer; the outer count stays at 2
        // and resumes when the block ends. Eight breaks mean nine slices: eight of a mebibyte and
        // the short rest.
        const RequestSiteScope smaller("bank.test", "https://www.bank.test", &mebibyte);
        EXPECT_EQ(runCommand(148, oneCall, provider, &digest).code(), 0);
        EXPECT_EQ(digest, expected);
        EXPECT_EQ(mebibyte.breaks, 8);
    }

    EXPECT_EQ(runCommand(145, select, provider).code(), 0);
    EXPECT_EQ(runCommand(146, {{"data", utils::toHex(data)}}, provider).code(), 0);
    EXPECT_EQ(runCommand(147, json::object(), provider, &digest).code(), 0);
    EXPECT_EQ(digest, expected);
    // Two breaks from the one-call digest and two from command 146; beginning and finishing add
    // none. laneFree must match, or the mutex was held during some break.
    EXPECT_EQ(observer.breaks, 4);
    EXPECT_EQ(observer.laneFree, 4);
}

// Whoever runs the request says at the first break that it is to go no
// further (its caller has gone).
class StoppingObserver : public UserWaitObserver {
public:
    void waitingForUser(bool) noexcept override {}
    void yieldLane() noexcept override { ++breaks; }
    // True until the first break and false from then on, so the command starts normally and is
    // stopped at the earliest point where it asks.
    bool mayGoOn() noexcept override { return breaks == 0; }
    int breaks = 0;
};

// A digest told at a break to go no further stops there, before its next
// slice, and ends as a cancel; stepwise, no half-hashed context is left for
// a final to answer with the digest of part of the data.
TEST(SigningCommands, ALargeDigestToldToGoNoFurtherStopsAtTheNextSliceAsACancel) {
    // Four slices, which would take three breaks if hashing went on. Exactly one break therefore
    // shows that no further slice followed the refusal.
    const Bytes data(3 * kLaneSliceBytes + 5, 0x5a);
    const std::string cancelText = providerMessages.textString("CP-008011");
    auto provider = std::make_shared<DigestKeepingProvider>();
    const json select = {{"algorithmOid", "1.2.643.2.2.9"}};
    json oneCall = select;
    oneCall["data"] = utils::toHex(data);
    json stepwise = {{"data", utils::toHex(data)}};
    for (const bool inSteps : {false, true}) {
        SCOPED_TRACE(inSteps);
        StoppingObserver observer;
        const RequestSiteScope page("bank.test", "https://www.bank.test", &observer);
        if (inSteps) {
            ASSERT_EQ(runCommand(145, select, provider).code(), 0);
        }
        json result;
        const BasicException error = inSteps ? runCommand(146, stepwise, provider)
                                             : runCommand(148, oneCall, provider, &result);
        EXPECT_EQ(error.code(), 325);
        EXPECT_EQ(error.message(), cancelText);
        EXPECT_EQ(observer.breaks, 1);
        EXPECT_FALSE(result.is_string()) << "no digest comes back";
        if (inSteps) {
            // The stopped digest must be gone from the provider: finishing now gives 369, as if
            // 145 had never run. A new digest has to begin with 145 again.
            EXPECT_EQ(runCommand(147, json::object(), provider).code(), 369);
        }
        // The library's lane was taken back at the break, and let go at the end.
        ASSERT_TRUE(cryptoCommandMutex.try_lock());
        cryptoCommandMutex.unlock();
    }
}

// Each call leaves out one of the two required parameters. A missing one is 205, apart from the
// 203 of a value that is out of range.
TEST(SigningCommands, VerificationNeedsASignatureAndACryptoType) {
    auto provider = std::make_shared<SelectionRecordingProvider>();
    EXPECT_EQ(runCommand(176, {{"signature", "01"}}, provider).code(), 205);
    EXPECT_EQ(runCommand(176, {{"cryptoType", "std"}}, provider).code(), 205);
}

}  // namespace

}  // namespace crypto_provider_command_test
