// The key commands: the keys of the current key store, listed, selected,
// described, made, renamed, re-protected and deleted.

#include <string>
#include <vector>

#include "common/basic_exception.h"
#include "common/command_params.h"
#include "common/error_log.h"
#include "common/message_catalog.h"
#include "common/shared_codes.h"
#include "common/shared_constants.h"
#include "pki/algorithm.h"
#include "pki/gost_params.h"
#include "signer/commands/certificate_commands.h"
#include "signer/commands/crypto_command_handlers.h"
#include "signer/commands/crypto_provider_command.h"
#include "signer/commands/request_json.h"
#include "signer/commands/secret_callbacks.h"
#include "signer/provider/crypto_provider.h"
#include "signer/records/provider_errors.h"

namespace {

using nlohmann::json;

namespace param {
constexpr const char* kKeyAlias = "keyAlias";
constexpr const char* kNewKeyAlias = "newKeyAlias";
constexpr const char* kExternalKeyId = "externalKeyId";
constexpr const char* kSystemId = "systemId";
constexpr const char* kCryptoType = "cryptoType";
constexpr const char* kOid = "oid";
constexpr const char* kSignAlgorithmOid = "signAlgorithmOid";
constexpr const char* kSize = "size";
constexpr const char* kCertificateRequestParams = "certificateRequestParams";
}  // namespace param

constexpr const char* kRndNotInitializedText = "Требуется инициализация ПДСЧ";
// Goes into the template of each new key whose params have no size, whatever its algorithm.
constexpr int32_t kDefaultRsaKeySize = 2048;

constexpr const char* kRutokenEcp2Chip = "RUTOKEN_ECP_2";

// Containers of a CSP, which keeps and asks for their passwords itself.
bool isCspKind(int32_t kind) {
    return kind == keystore_kind::kCryptoPro || kind == keystore_kind::kSignalCom ||
           kind == keystore_kind::kVipNet || kind == keystore_kind::kSystemCsp;
}

bool isFileKind(int32_t kind) {
    return kind == keystore_kind::kKeyStoreFile || kind == keystore_kind::kKeyFileFolder ||
           kind == keystore_kind::kCryptoCom;
}

std::string textParam(const CryptoProviderCommand& command, const char* key) {
    // An absent member reads as an empty string, so callers cannot tell absent from empty. A
    // member of another type, such as a number, makes the JSON library throw.
    return command.params().value(key, std::string());
}

void list(CryptoProviderCommand& command) {
    // Starting from an explicit array makes an empty store answer [] and not null.
    json keys = json::array();
    for (const KeyInfo& key : command.provider().getKeys()) {
        keys.push_back(key);
    }
    command.setResult(std::move(keys));
}

void setCurrent(CryptoProviderCommand& command) {
    command.setResult(
        command.provider().setKey(command.unsealedKeyAlias(textParam(command, param::kKeyAlias))));
}

void publicKey(CryptoProviderCommand& command) {
    // Sets the reply itself, which is why create can end with the same call.
    command.publicKey();
}

void forget(CryptoProviderCommand& command) {
    command.provider().forgetCurrentKey();
    command.provider().forgetKey();
    command.setResult(json::object());
}

void info(CryptoProviderCommand& command) {
    command.setResult(command.provider().getKeyInfo());
}

// Chooses the signature algorithm when the page names none. Only a token whose chip type contains
// the ECP 2 name gets a 2012 algorithm: the 512-bit one if the parameter set's OID contains the
// 512-bit arc, otherwise the 256-bit one, also for an empty OID. Every other store gets GOST R
// 34.10-2001, so a page creating a key in a file store has to name its algorithm.
std::string defaultSignAlgorithm(const KeyStoreInfo& store, const std::string& paramSet) {
    if (store.type == keystore_kind::kToken &&
        store.chipType.find(kRutokenEcp2Chip) != std::string::npos) {
        return std::string(paramSet.find(oid::kGost3410_12_512ParamSetArc) != std::string::npos
                               ? oid::kGost3410_2012_512WithGost3411_2012_512
                               : oid::kGost3410_2012_256WithGost3411_2012_256);
    }
    return std::string(oid::kGost3410_2001);
}

// Files hold no keys of the withdrawn GOST R 34.10-2001.
void checkFileStoreAlgorithm(const KeyStoreInfo& store, const std::string& signAlgorithmOid) {
    // The OID is looked up for file stores only; for other kinds the test stops at the first
    // operand and an unknown OID passes through here.
    if (isFileKind(store.type) && isGost2001Algorithm(findSignAlgorithmByOid(signAlgorithmOid))) {
        throw BasicException(status::kGost2001Refused, libraryMessages.text("QS-008007"));
    }
}

KeyInfo newKeyTemplate(const CryptoProviderCommand& command, const KeyStoreInfo& store) {
    const auto& params = command.params();
    KeyInfo key;
    // In a MessagePro store the key goes by the store's own id, and a keyAlias sent by the page is
    // ignored.
    key.keyAlias =
        store.type == keystore_kind::kMessagePro ? store.id : textParam(command, param::kKeyAlias);
    key.systemId = static_cast<uint16_t>(getIntParam(params, param::kSystemId));
    key.cryptoType = textParam(command, param::kCryptoType);
    key.oid = textParam(command, param::kOid);
    key.signAlgorithmOid = textParam(command, param::kSignAlgorithmOid);
    key.rsaKeySize = static_cast<uint16_t>(
        params.contains(param::kSize) ? getIntParam(params, param::kSize) : kDefaultRsaKeySize);
    // Has to follow the reading of oid, because the default depends on the parameter set.
    if (key.signAlgorithmOid.empty()) {
        key.signAlgorithmOid = defaultSignAlgorithm(store, key.oid);
    }
    return key;
}

// Makes a key in the current store. What can be refused without the user is checked first, so a
// bad algorithm or an uninitialised generator costs no typing; the PIN and the new password are
// asked for after that, and the key is made last.
void create(CryptoProviderCommand& command) {
    ICryptoProvider& provider = command.provider();
    const KeyStoreInfo store = provider.getKeyStoreInfo();
    const KeyInfo key = newKeyTemplate(command, store);
    checkFileStoreAlgorithm(store, key.signAlgorithmOid);
    provider.checkNewKey(key);
    if (provider.needInitRND()) {
        throw BasicException(status::kRndNotInitialized, kRndNotInitializedText);
    }
    if (store.loginRequired) {
        promptPin(promptCaption(store), setPinCallback(provider));
    }
    // Stays empty for CSP kinds, whose own windows handle the password.
    std::u16string password;
    if (!isCspKind(store.type)) {
        password = promptNewKeyPassword(promptCaption(store, key.keyAlias), {},
                                        passwordPolicyFromJson(command.params()));
    }
    // From here on the key exists: if building the certificate request below fails, the command
    // reports an error but nothing here removes the key.
    provider.createNewKey(key, password);

    const auto& params = command.params();
    // Decides the reply: an object here yields a PKCS#10 request for the new key. Anything else,
    // such as null or a string, counts as absent, and the reply is then the public key, or an
    // empty object for MessagePro.
    const auto requestParams = params.find(param::kCertificateRequestParams);
    if (requestParams != params.end() && requestParams->is_object()) {
        command.setResult(createPkcs10FromParams(provider, *requestParams, command.formatParam()));
    } else if (store.type == keystore_kind::kMessagePro) {
        command.setResult(json::object());
    } else {
        command.publicKey();
    }
}

void setExternalId(CryptoProviderCommand& command) {
    // The id travels as decimal text, so the full unsigned 64-bit range survives:
    // 18446744073709551615 is accepted, while "-1" is refused by the parser. A missing id and an
    // empty one both end in EmptyExtKeyId.
    const std::string text = textParam(command, param::kExternalKeyId);
    if (text.empty()) {
        throw EmptyExtKeyId();
    }
    command.provider().setKeyExternalId(parseUnsignedDecimal(text));
    command.setResult(json::object());
}

// An empty password stands for a closed dialog and becomes a cancellation, so neither branch of
// changePassword can set an empty password.
std::u16string newPasswordOrCancel(std::u16string password) {
    if (password.empty()) {
        throw FunctionCanceled(libraryMessages.textString("QS-007002"));
    }
    return password;
}

// The qzm device asks the user to confirm on the device itself; its window
// stays up while the device works.
void changeQzmKeyPassword(ICryptoProvider& provider, const KeyInfo& key,
                          const PromptCaption& caption, const PasswordPolicy& policy) {
    // The prompt below takes no callback for the current password, unlike the one for other
    // stores, so a key flagged as having none gets an empty one handed to the provider first.
    if (key.keyPasswordNotSet) {
        provider.setKeyPassword(std::u16string());
    }
    // The dialog is finished before the confirmation window opens; cancelling throws here and the
    // device is not asked to change anything.
    const std::u16string password = newPasswordOrCancel(promptNewKeyPassword(caption, {}, policy));
    runWithConfirmation([&] { provider.changeKeyPassword(password); },
                        ConfirmationKind::kOperation);
}

void changePassword(CryptoProviderCommand& command) {
    ICryptoProvider& provider = command.provider();
    const KeyStoreInfo store = provider.getKeyStoreInfo();
    // Refused before any prompt, with the CSP named in the message so that the user knows where to
    // change the password.
    if (isCspKind(store.type)) {
        throw BasicException(status::kPasswordChangeInCsp,
                             libraryMessages.formatText("QS-007004", store.cryptoName));
    }
    const KeyInfo key = provider.getKeyInfo();
    const PromptCaption caption = promptCaption(store, key.keyAlias);
    const PasswordPolicy policy = passwordPolicyFromJson(command.params());
    if (isQzmStore(store.cryptoType)) {
        changeQzmKeyPassword(provider, key, caption, policy);
    } else {
        // One dialog takes the current password, which reaches the provider through the callback,
        // and the new one, which is returned. A cancellation throws before changeKeyPassword,
        // leaving the old password in force.
        const std::u16string password = newPasswordOrCancel(
            promptChangeKeyPassword(caption, setCurrentKeyPasswordCallback(provider), policy));
        provider.changeKeyPassword(password);
    }
    // Reached only after a successful change, so this entry in the error log marks a completed
    // operation and not a failure.
    writeErrorLog("change key password");
    command.setResult(json::object());
}

void setAlias(CryptoProviderCommand& command) {
    // Nothing is checked here: a missing alias goes down as empty text, and refusing it is left to
    // the provider. The integration test gets status 336 for an alias of two spaces.
    command.provider().changeKeyAlias(textParam(command, param::kNewKeyAlias));
    command.setResult(json::object());
}

void deleteKey(CryptoProviderCommand& command) {
    ICryptoProvider& provider = command.provider();
    if (isQzmStore(provider.getKeyStoreInfo().cryptoType)) {
        // The device deletes the key it holds loaded: select it afresh and
        // read its public key before the user confirms on the device.
        provider.setKey(provider.getKeyInfo().keyAlias);
        provider.getPublicKey(command.isUMarv());
        runWithConfirmation([&] { provider.deleteKey(); }, ConfirmationKind::kKeyDeletion);
    } else {
        // Works on the current selection; in the integration test a second deletion, with the key
        // gone, is answered with status 366.
        provider.deleteKey();
    }
    command.setResult(json::object());
}

// A certificate without a key of its own in the store is an answer, not an
// error: the page then knows to choose the key another way.
void keyByCertificate(CryptoProviderCommand& command) {
    // Read outside the try block, so a bad certificate id is reported as an error. Only
    // KeyNotFound from the provider turns into a null result; its other failures propagate.
    const Bytes certId = command.keyIdFromParams(false);
    try {
        command.setResult(command.provider().setKeyByCertificate(certId));
    } catch (const KeyNotFound&) {
        command.setResult(nullptr);
    }
}

}  // namespace

// Enters the handlers under their command ids, replacing an entry already there. The handlers keep
// no state of their own: the selected store and key live in the provider, so commands such as info
// or changePassword depend on an earlier selection. Each one either sets a result or throws.
void addKeyCommands(CryptoCommandHandlers& handlers) {
    handlers[command_id::kKeysList] = list;
    handlers[command_id::kKeyCurrentSet] = setCurrent;
    handlers[command_id::kPublicKeyGet] = publicKey;
    handlers[command_id::kKeyForget] = forget;
    handlers[command_id::kKeyInfo] = info;
    handlers[command_id::kKeysCreate] = create;
    handlers[command_id::kKeyExternalIdSet] = setExternalId;
    handlers[command_id::kKeyPasswordChange] = changePassword;
    handlers[command_id::kKeyAliasSet] = setAlias;
    handlers[command_id::kKeyDelete] = deleteKey;
    handlers[command_id::kKeyByCertificate] = keyByCertificate;
}
