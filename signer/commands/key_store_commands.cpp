// The key-store commands: listing, selecting and describing key stores, their
// PINs, the readers, and the random-number initialisation by typed characters.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/basic_exception.h"
#include "common/command_params.h"
#include "common/shared_codes.h"
#include "signer/commands/char_request.h"
#include "signer/commands/crypto_command_handlers.h"
#include "signer/commands/crypto_provider_command.h"
#include "signer/commands/json_helpers.h"
#include "signer/commands/request_json.h"
#include "signer/commands/secret_callbacks.h"
#include "signer/csp/capi_stores.h"
#include "signer/keystore/random_input_source.h"
#include "signer/provider/crypto_provider.h"
#include "signer/records/provider_errors.h"

namespace {

using nlohmann::json;

namespace param {
constexpr const char* kAddStoresWithErrors = "addStoresWithErrors";
constexpr const char* kCode = "code";
constexpr const char* kFontSize = "fontSize";
}  // namespace param

namespace result {
constexpr const char* kType = "type";
constexpr const char* kId = "id";
constexpr const char* kLoginRequired = "loginRequired";
constexpr const char* kError = "error";
constexpr const char* kRequestedChar = "requestedChar";
constexpr const char* kCurrentCharNum = "currentCharNum";
}  // namespace result

void changePin(CryptoProviderCommand& command) {
    ICryptoProvider& provider = command.provider();
    const KeyStoreInfo store = provider.getKeyStoreInfo();
    if (store.type != keystore_kind::kToken && store.type != keystore_kind::kZembra &&
        store.type != keystore_kind::kMessagePro) {
        throw FunctionNotImplemented();
    }
    const PasswordPolicy policy = passwordPolicyFromJson(command.params());
    const PromptCaption caption = promptCaption(store);
    const bool pinIsDefault = !store.userPinChanged;
    if (pinIsDefault) {
        promptChangePin(caption, changePinCallback(provider, true), policy);
    } else {
        promptNewPin(caption, changePinCallback(provider, false), policy);
    }
    command.setResult(json::object());
}

void forget(CryptoProviderCommand& command) {
    command.provider().clearCurrentKeyStoreCache();
    command.provider().forgetKeyStore();
    command.setResult(json::object());
}

void info(CryptoProviderCommand& command) {
    command.setResult(command.describe(command.provider().getKeyStoreInfo()));
}

void setCurrent(CryptoProviderCommand& command) {
    if (!command.selectKeyStoreFromParams()) {
        return;
    }
    command.setResult(command.describe(command.provider().getKeyStoreInfo()));
}

json errorEntry(int32_t kind, const std::string& id, const std::string& text,
                const KeyStoreAudience& audience) {
    return {{result::kType, kind},
            {result::kId, keyStoreIdFor(kind, id, audience)},
            {result::kLoginRequired, false},
            {result::kError, text}};
}

// Every store of the kind is opened to be described; one that cannot be is
// reported beside the others instead of failing the listing.
void list(CryptoProviderCommand& command) {
    ICryptoProvider& provider = command.provider();
    const int32_t kind = command.typeParam();
    const bool withErrors = command.params().value(param::kAddStoresWithErrors, false);
    const std::vector<std::string> ids = provider.keyStoreList(kind);
    std::map<std::string, std::string> errors;
    if (kind == keystore_kind::kToken || kind == keystore_kind::kZembra) {
        errors = provider.keyStoreErrors();
    }
    json stores = json::array();
    for (const auto& id : ids) {
        try {
            provider.selectKeyStore(kind, id, false);
            stores.push_back(command.describe(provider.getKeyStoreInfo()));
        } catch (const std::exception& error) {
            errors.emplace(id, error.what());
        }
    }
    if (withErrors) {
        for (const auto& [id, text] : errors) {
            stores.push_back(errorEntry(kind, id, text, command.audience()));
        }
    } else if (ids.empty() && !errors.empty()) {
        throw BasicException(status::kDevice, errors.begin()->second);
    }
    command.setResult(std::move(stores));
}

void listCspReaders(CryptoProviderCommand& command) {
    command.setResult(capi::availableReaders());
}

void listProviderReaders(CryptoProviderCommand& command) {
    command.setResult(command.provider().listReaders());
}

// The generator's questions go to the page through the process-wide
// exchange.
class TypedCharacters : public RandomInputSource {
public:
    int32_t requestCharacter(int32_t request, int32_t parameter, int32_t third,
                             int32_t fourth) override {
        return CharRequest::instance().onDeviceRequest(request, parameter, third, fourth);
    }
};

// Set while an initialisation thread runs. The store holds its provider
// while it gathers the characters, so asking the provider whether it still
// needs them would wait for the very answer the asking command brings; the
// store's answer during that time is known: it does.
std::atomic<bool> initialisationRunning{false};

void initialiseInBackground(std::shared_ptr<ICryptoProvider> provider) {
    initialisationRunning = true;
    CharRequest::instance().start();
    try {
        std::thread([provider = std::move(provider)] {
            try {
                provider->initRND(std::make_shared<TypedCharacters>());
            } catch (...) {
                // The page learns of the end through the exchange alone.
            }
            initialisationRunning = false;
            CharRequest::instance().stop();
        }).detach();
    } catch (...) {
        initialisationRunning = false;
        CharRequest::instance().stop();
        throw;
    }
}

// A number as it is, a text as a decimal number; an empty text and values of
// other kinds are no code.
std::optional<int32_t> optionalCodeParam(const json& params) {
    if (!params.is_object()) {
        throw json::type_error::create(
            305,
            std::string("cannot use operator[] with a string argument with ") + params.type_name(),
            &params);
    }
    const auto code = params.find(param::kCode);
    if (code == params.end()) {
        return std::nullopt;
    }
    if (code->is_number() || (code->is_string() && !code->get<std::string>().empty())) {
        return getIntParam(params, param::kCode);
    }
    return std::nullopt;
}

void initRndByCharacters(CryptoProviderCommand& command) {
    const bool running = initialisationRunning.load();
    if (!running && !command.provider().needInitRND()) {
        command.setResult({{result::kRequestedChar, -1}, {result::kCurrentCharNum, 0}});
        return;
    }
    if (const auto code = optionalCodeParam(command.params())) {
        CharRequest::instance().answer(*code);
    } else if (!running) {
        initialiseInBackground(command.sharedProvider());
    }
    const auto [request, number] = CharRequest::instance().waitRequest();
    command.setResult({{result::kRequestedChar, request}, {result::kCurrentCharNum, number}});
}

void setLumvexFontSize(CryptoProviderCommand& command) {
    const auto& params = command.params();
    const uint8_t size =
        params.contains(param::kFontSize) ? lowByteOf(params[param::kFontSize]) : 0;
    command.setResult(command.provider().setLumvexSignFontSize(size));
}

// The token's refusals have statuses of their own, which the page shows
// the user as they are.
void createCryptoProContainer(CryptoProviderCommand& command) {
    try {
        command.provider().createCryptoProContainer();
    } catch (const InvalidTokenCPC& error) {
        throw BasicException(status::kInvalidTokenCpc, error.what());
    } catch (const AlreadyInitializedTokenCPC& error) {
        throw BasicException(status::kAlreadyInitializedTokenCpc, error.what());
    } catch (const NoMemoryTokenCPC& error) {
        throw BasicException(status::kNoMemoryTokenCpc, error.what());
    }
    command.setResult(json::object());
}

}  // namespace

void addKeyStoreCommands(CryptoCommandHandlers& handlers) {
    handlers[command_id::kKeyStorePinChange] = changePin;
    handlers[command_id::kKeyStoreForget] = forget;
    handlers[command_id::kKeyStoreInfo] = info;
    handlers[command_id::kKeyStoreCurrentSet] = setCurrent;
    handlers[command_id::kKeyStoresList] = list;
    handlers[command_id::kCspReadersList] = listCspReaders;
    handlers[command_id::kProviderReadersList] = listProviderReaders;
    handlers[command_id::kInitRndByCharacters] = initRndByCharacters;
    handlers[command_id::kLumvexFontSize] = setLumvexFontSize;
    handlers[command_id::kCryptoProContainerCreate] = createCryptoProContainer;
}
