#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/settings_store.h"
#include "signer/commands/abstract_command.h"
#include "signer/provider/data_for_sign.h"
#include "signer/records/key_descriptions.h"
#include "signer/ui/confirmation_window.h"
#include "signer/ui/prompt_flows.h"

class ICryptoProvider;

// The command of every request about key stores, keys, signatures, digests,
// certificates and random bytes. Its own work is the frame the commands
// share: one crypto command at a time in the process (one that waits at a
// prompt lets the others by, but keeps its provider to itself), a PIN or
// password prompt and a fresh attempt whenever a store asks for a secret, the device
// confirmation window, and the status of every error. The commands
// themselves are handlers registered by id (crypto_command_handlers.h).
class CryptoProviderCommand : public AbstractCommand {
public:
    CryptoProviderCommand(uint32_t id, nlohmann::json params,
                          std::shared_ptr<ICryptoProvider> provider, SettingsStore settings,
                          bool isUMarv);

    void execute() override;

    // ---- what the handlers use ----
    ICryptoProvider& provider() const { return *provider_; }
    const std::shared_ptr<ICryptoProvider>& sharedProvider() const { return provider_; }
    const SettingsStore& settings() const { return settings_; }
    bool isUMarv() const noexcept { return isUMarv_; }
    // Whom the answers of this session's commands go to.
    KeyStoreAudience audience() const { return audienceOf(settings_.host()); }
    // A key store described for the session's audience.
    nlohmann::json describe(const KeyStoreInfo& info) const;

    // The parameter "format"; "hex" when absent.
    std::string formatParam() const;
    // The parameter "type" (a key-store kind), 0 when absent.
    int32_t typeParam() const;
    // The parameter "certType", 1 when absent.
    int32_t certTypeFromParams() const;
    // The hex text "certId" as bytes; an empty one is InvalidParam unless
    // optional.
    Bytes keyIdFromParams(bool optional) const;

    // True when the current store is the qzm device and the key (the one of
    // certId when given) makes the device ask the user for every use.
    bool needsDeviceConfirmation(const Bytes& certId, bool signing);

    // One CMS per request, by the key of "certId", else by the store that
    // holds the certificate "x509", else by the current key. The result is
    // the list (group) or its first element.
    void sign(const std::vector<DataForSign>& requests, std::string_view format, bool group);
    void groupSign();
    void publicKey();

    // Selects the store the request names ("type", "id", "createNewStore");
    // false when the store's device is missing (the error is then stored).
    bool selectKeyStoreFromParams();
    // Selects the store of "keyStoreType"/"keyStoreId" (a key-store file
    // by its sealed path, as above); false when its device is missing (the
    // error is then stored).
    bool selectStoreForX509();

    // The alias a page names a key by: a MESSAGE-PRO key named after its
    // folder comes back as the folder's seal.
    std::string unsealedKeyAlias(const std::string& alias) const;

    // Stores the error of a device that is not plugged in.
    void reportDeviceNotFound(const std::string& serial);

private:
    std::string resolveKeyStoreId(int32_t kind, const std::string& id);
    std::string messageProPathForPage(const std::string& id) const;
    void sealPathsInResult();
    BasicException withoutPaths(BasicException error) const;
    BasicException errorForCaller(const std::exception_ptr& failure) const;
    void run(const std::function<void()>& closeWindow);
    void dispatch();
    void askForPin();
    void askForKeyPassword(const std::string& alias);
    void undoQzmKeySelection();

    std::shared_ptr<ICryptoProvider> provider_;
    SettingsStore settings_;
    bool isUMarv_;
    // Key-store files and MESSAGE-PRO folders this command opened for a page.
    std::vector<std::string> openedPaths_;
};

// Runs the operation while the device confirmation window of the kind is
// shown on a thread of its own; the window is gone when this returns or
// throws.
void runWithConfirmation(const std::function<void()>& operation, ConfirmationKind kind);

// The "qzm" device's crypto type.
bool isQzmStore(std::string_view cryptoType);

// The name line of a PIN or password prompt: the store's description for a
// prompt about the store ("shortName (id)", or the id alone), the key's alias
// for one about a key. A key-store file is named by its file name alone, after
// the alias of a key in it: its id is the whole path, which tells the user
// less than the name they chose the file by.
PromptCaption promptCaption(const KeyStoreInfo& store, const std::string& keyAlias = {});

namespace cryptoprovider {

// Keeps the provider's current key store and key across a command that
// selects others on the way, and puts them back when it ends.
class State {
public:
    explicit State(std::shared_ptr<ICryptoProvider> provider);
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();

private:
    std::shared_ptr<ICryptoProvider> provider_;
    int32_t kind_ = 0;
    std::string keyStoreId_;
    std::string keyAlias_;
};

}  // namespace cryptoprovider
