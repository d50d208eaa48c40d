#include "signer/commands/crypto_provider_command.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/command_params.h"
#include "common/crypto_command_mutex.h"
#include "common/error_log.h"
#include "common/hex.h"
#include "common/json_keys.h"
#include "common/shared_codes.h"
#include "pki/public_key.h"
#include "signer/commands/certificate_json.h"
#include "signer/commands/crypto_command_handlers.h"
#include "signer/commands/crypto_command_status.h"
#include "signer/commands/key_store_file_problem.h"
#include "signer/commands/owed_resets.h"
#include "signer/commands/provider_turn.h"
#include "signer/commands/secret_callbacks.h"
#include "signer/commands/signing_request_json.h"
#include "signer/provider/crypto_provider.h"
#include "signer/provider/sign_by_certificate.h"
#include "signer/records/lane_slices.h"
#include "signer/records/provider_errors.h"
#include "signer/records/request_site.h"
#include "signer/ui/prompt_flows.h"
#include "signer/ui/prompt_wait.h"
#include "signer/ui/sealed_path.h"
#include "signer/ui/window_turn.h"

namespace {

namespace cmd = command_id;

constexpr const char* kQzmCryptoType = "qzm";
constexpr const char* kNoSignerCertificate = "QS-006017";
constexpr const char* kDefaultFormat = "hex";
constexpr const char* kRawPublicKeyFormat = "raw";
constexpr const char* kSpkiPublicKeyFormat = "spki";

namespace param {
constexpr const char* kFormat = "format";
constexpr const char* kType = "type";
constexpr const char* kCertType = "certType";
constexpr const char* kCertId = "certId";
constexpr const char* kX509 = "x509";
constexpr const char* kPublicKeyFormat = "publicKeyFormat";
constexpr const char* kCreateNewStore = "createNewStore";
constexpr const char* kId = "id";
constexpr const char* kKeyStoreType = "keyStoreType";
constexpr const char* kKeyStoreId = "keyStoreId";
}  // namespace param

// Commands after which the provider's selection is what it was before.
bool needsProviderState(uint32_t id) {
    const auto command = static_cast<int32_t>(id);
    return command == cmd::kKeyStoresList || command == cmd::kSignVerify ||
           (command >= cmd::kX509List && command <= cmd::kX509Authenticate);
}

// Commands during the whole of which a confirming device shows its window.
bool confirmsWholeCommand(uint32_t id) {
    switch (id) {
        case cmd::kPublicKeyGet:
        case cmd::kKeyPasswordChange:
        case cmd::kKeyDelete:
        case cmd::kRawSign:
        case cmd::kCertificateImport:
        case cmd::kCertificateDelete:
        case cmd::kPkcs10Create:
        case cmd::kPkcs10Sign:
        case cmd::kCreateSelfSigned:
            return true;
        default:
            return false;
    }
}

// Commands that show the window around their signing step only.
bool confirmsSigningStep(uint32_t id) {
    const auto command = static_cast<int32_t>(id);
    return command == cmd::kSign || command == cmd::kGroupSign || command == cmd::kX509Sign ||
           command == cmd::kX509Authenticate;
}

// The confirmation window on a thread of its own. It closes once the
// operation it watches is done or the owner ends it, and the thread is
// always joined before the owner goes. The requesting origin is taken on
// the request's thread: the window's thread runs no request.
class ConfirmationWindowThread {
public:
    ConfirmationWindowThread(ConfirmationKind kind, std::function<bool()> operationDone)
        : thread_(
              [this, kind, requester = currentRequestOrigin(), done = std::move(operationDone)] {
                  try {
                      showConfirmationWindow(kind, requester,
                                             [this, &done] { return closing_.load() || done(); });
                  } catch (...) {
                      // A window that cannot be shown does not stop the operation.
                  }
              }) {}
    ConfirmationWindowThread(const ConfirmationWindowThread&) = delete;
    ConfirmationWindowThread& operator=(const ConfirmationWindowThread&) = delete;
    ~ConfirmationWindowThread() { close(); }

    void close() {
        closing_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

// The crypto commands' lane as one command holds it: let go while the
// command's prompt waits for the user, or while its request waits for its
// turn between slices, so that other sessions' commands run meanwhile, and
// taken back before the command works again. The qzm device keeps it: the
// device stands half way into a key until its password comes, and no other
// conversation may reach it in between.
class LaneAtPrompts : public PromptWaitHold, public LaneHold {
public:
    LaneAtPrompts(std::unique_lock<std::mutex>& lane, ICryptoProvider& provider)
        : lane_(lane), provider_(provider) {}

    bool letGo() override {
        if (atQzmDevice()) {
            return false;
        }
        lane_.unlock();
        return true;
    }

    void takeBack() override {
        if (!lane_.owns_lock()) {
            lane_.lock();
        }
    }

private:
    bool atQzmDevice() const {
        try {
            return provider_.getKeyStoreInfo().cryptoType == kQzmCryptoType;
        } catch (...) {
            return false;
        }
    }

    std::unique_lock<std::mutex>& lane_;
    ICryptoProvider& provider_;
};

}  // namespace

bool isQzmStore(std::string_view cryptoType) {
    return cryptoType == kQzmCryptoType;
}

PromptCaption promptCaption(const KeyStoreInfo& store, const std::string& keyAlias) {
    std::string storeName = store.id;
    if (store.type == keystore_kind::kKeyStoreFile) {
        storeName = std::filesystem::path(store.id).filename().string();
    }
    if (!keyAlias.empty()) {
        if (store.type != keystore_kind::kKeyStoreFile || storeName.empty()) {
            return PromptCaption{keyAlias};
        }
        return PromptCaption{keyAlias + " (" + storeName + ")"};
    }
    if (store.shortName.empty()) {
        return PromptCaption{storeName};
    }
    return PromptCaption{store.shortName + " (" + storeName + ")"};
}

void runWithConfirmation(const std::function<void()>& operation, ConfirmationKind kind) {
    ConfirmationWindowThread window(kind, [] { return false; });
    operation();
}

namespace cryptoprovider {

State::State(std::shared_ptr<ICryptoProvider> provider) : provider_(std::move(provider)) {
    try {
        const KeyStoreInfo store = provider_->getKeyStoreInfo();
        kind_ = store.type;
        keyStoreId_ = store.id;
        keyAlias_ = provider_->getKeyInfo().keyAlias;
    } catch (...) {
        // Nothing selected, or no key: what was read is what comes back.
    }
}

State::~State() {
    try {
        provider_->forgetKeyStore();
        if (!keyStoreId_.empty()) {
            provider_->selectKeyStore(kind_, keyStoreId_, false);
        }
        if (!keyAlias_.empty()) {
            provider_->setKey(keyAlias_);
        }
    } catch (...) {
        // The store or key may be gone by now; the command's outcome stands.
    }
}

}  // namespace cryptoprovider

CryptoProviderCommand::CryptoProviderCommand(uint32_t id, nlohmann::json params,
                                             std::shared_ptr<ICryptoProvider> provider,
                                             SettingsStore settings, bool isUMarv)
    : AbstractCommand(id, std::move(params)),
      provider_(std::move(provider)),
      settings_(std::move(settings)),
      isUMarv_(isUMarv) {}

void CryptoProviderCommand::execute() {
    std::optional<ProviderTurn> turn;
    if (provider_) {
        turn.emplace(provider_.get());
    }
    std::unique_lock lane(cryptoCommandMutex);
    if (provider_) {
        // A reset asked for while an earlier command of the provider ran.
        OwedResets::instance().settle(provider_.get());
    }
    std::optional<LaneAtPrompts> laneAtPrompts;
    std::optional<PromptWaitScope> promptWaits;
    std::optional<LaneHoldScope> sliceWaits;
    if (turn) {
        laneAtPrompts.emplace(lane, *provider_);
        promptWaits.emplace(*laneAtPrompts);
        sliceWaits.emplace(*laneAtPrompts);
    }
    try {
        if (!provider_) {
            throw std::logic_error("context not initialized");
        }
        std::optional<ConfirmationWindowThread> window;
        try {
            if (needsDeviceConfirmation({}, false)) {
                window.emplace(ConfirmationKind::kOperation, [this] { return isDone(); });
            }
        } catch (...) {
            // Without the window the command still runs.
        }
        std::optional<cryptoprovider::State> state;
        if (needsProviderState(id())) {
            state.emplace(provider_);
        }
        const std::function<void()> closeWindow = [&window] {
            if (window) {
                window->close();
            }
        };
        run(closeWindow);
        sealPathsInResult();
    } catch (const std::exception& error) {
        setError(withoutPaths(BasicException(status::kCryptoStdException, error.what())));
    } catch (...) {
        setError(UnknownError());
    }
}

// An error about a key-store file (one that cannot be read, say) names it by
// its path; a page is told its seal instead, as every other answer does.
BasicException CryptoProviderCommand::withoutPaths(BasicException error) const {
    const KeyStoreAudience readers = audience();
    if (readers.seesPaths) {
        return error;
    }
    std::vector<std::string> paths = openedPaths_;
    try {
        if (provider_) {
            const KeyStoreInfo current = provider_->getKeyStoreInfo();
            if (isNamedByPath(current.type)) {
                paths.push_back(current.id);
            }
        }
    } catch (...) {
        // No store selected: only the paths this command opened can appear.
    }
    std::string message = error.message();
    std::string details = error.details();
    bool changed = false;
    for (const std::string& path : paths) {
        if (path.empty() ||
            (message.find(path) == std::string::npos && details.find(path) == std::string::npos)) {
            continue;
        }
        std::string sealed;
        try {
            sealed = keyStoreIdFor(keystore_kind::kKeyStoreFile, path, readers);
        } catch (const std::exception&) {
            // A seal that cannot be made leaves nothing to name the file by.
        }
        for (std::string* text : {&message, &details}) {
            for (size_t at = text->find(path); at != std::string::npos;
                 at = text->find(path, at + sealed.size())) {
                text->replace(at, path.size(), sealed);
            }
        }
        changed = true;
    }
    return changed ? BasicException(error.code(), message, details) : error;
}

// A failure of a key-store file the caller may not see the path of (no space
// left, a read-only folder, a file gone, a file that is no store) is told in
// words; the host's log keeps the file's name for the user.
BasicException CryptoProviderCommand::errorForCaller(const std::exception_ptr& failure) const {
    const BasicException error = cryptoCommandError(failure);
    const BasicException sealed = withoutPaths(error);
    // However the chosen file looks (a text of a few bytes, random bytes of
    // a store's size), a page learns the one thing that matters: it is no
    // key store.
    const uint16_t code =
        isChosenFileNoKeyStore(failure) ? status::kNotFileKeyStore : sealed.code();
    const std::string words = keyStoreFileProblemText(failure);
    if (words.empty() || (sealed.message() == error.message() && !wordsServeEveryCaller(failure))) {
        return BasicException(code, sealed.message(), sealed.details());
    }
    writeErrorLog(error.message());
    return BasicException(code, words, sealed.details());
}

namespace {

// Calls visit on every string of value that could be a folder's path (an
// absolute one, no longer than a path can be), until it returns true.
template <typename Json, typename Visit>
bool anyPathLikeText(Json& value, const Visit& visit) {
    constexpr size_t kLongestPath = 4096;
    std::vector<Json*> pending{&value};
    while (!pending.empty()) {
        Json* next = pending.back();
        pending.pop_back();
        if (next->is_structured()) {
            for (auto& member : *next) {
                pending.push_back(&member);
            }
        } else if (next->is_string()) {
            const std::string& text = next->template get_ref<const std::string&>();
            if (text.starts_with('/') && text.size() < kLongestPath && visit(*next)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// A MESSAGE-PRO key without a certificate is named after its folder; a page
// is given the folder's seal there too, as in the store's own description.
void CryptoProviderCommand::sealPathsInResult() {
    if (audience().seesPaths ||
        !anyPathLikeText(result(), [](const nlohmann::json&) { return true; })) {
        // Most answers hold no such text; asking the provider for its store
        // may reach a device.
        return;
    }
    std::vector<std::string> paths = openedPaths_;
    try {
        const KeyStoreInfo current = provider_->getKeyStoreInfo();
        if (current.type == keystore_kind::kMessagePro) {
            paths.push_back(current.id);
        }
    } catch (...) {
        // No store selected: only the paths this command opened.
    }
    const auto isPath = [&paths](const nlohmann::json& text) {
        return std::find(paths.begin(), paths.end(), text.get_ref<const std::string&>()) !=
               paths.end();
    };
    if (!anyPathLikeText(result(), isPath)) {
        return;
    }
    nlohmann::json sealed = result();
    const KeyStoreAudience readers = audience();
    anyPathLikeText(sealed, [&](nlohmann::json& text) {
        if (isPath(text)) {
            text = keyStoreIdFor(keystore_kind::kMessagePro, text.get<std::string>(), readers);
        }
        return false;
    });
    setResult(std::move(sealed));
}

// A store that lacks a secret says so by throwing; the user is asked and the
// whole command is tried again, as often as the user answers.
void CryptoProviderCommand::run(const std::function<void()>& closeWindow) {
    for (;;) {
        try {
            dispatch();
            return;
        } catch (const PinRequired&) {
            askForPin();
        } catch (const PasswordRequired& required) {
            // The device's window must be gone before a dialog appears.
            closeWindow();
            askForKeyPassword(required.alias());
        } catch (...) {
            setError(errorForCaller(std::current_exception()));
            return;
        }
        if (isDone()) {
            return;
        }
    }
}

void CryptoProviderCommand::dispatch() {
    const CryptoCommandHandler handler = findCryptoCommandHandler(static_cast<int32_t>(id()));
    if (handler == nullptr) {
        throw UnknownCommand();
    }
    handler(*this);
}

void CryptoProviderCommand::askForPin() {
    const KeyStoreInfo store = provider_->getKeyStoreInfo();
    try {
        promptPin(promptCaption(store), setPinCallback(*provider_));
    } catch (const DeviceNotFound& error) {
        reportDeviceNotFound(error.text());
    } catch (const FunctionCanceled& error) {
        setError(cryptoCommandError(std::make_exception_ptr(error)));
    } catch (const WindowAlreadyOpen& error) {
        setError(error);
    }
}

void CryptoProviderCommand::askForKeyPassword(const std::string& alias) {
    KeyStoreInfo store;
    try {
        store = provider_->getKeyStoreInfo();
    } catch (const std::exception&) {
        // The key's alias alone still tells the user which password is asked.
    }
    try {
        promptKeyPassword(promptCaption(store, alias), setKeyPasswordCallback(*provider_));
    } catch (const DeviceNotFound& error) {
        reportDeviceNotFound(error.text());
    } catch (const FunctionCanceled& error) {
        undoQzmKeySelection();
        setError(cryptoCommandError(std::make_exception_ptr(error)));
    } catch (const WindowAlreadyOpen& error) {
        undoQzmKeySelection();
        setError(error);
    }
}

// A cancelled password on the qzm device leaves the device half way into the
// key; selecting the key afresh puts it back to where it was.
void CryptoProviderCommand::undoQzmKeySelection() {
    if (!isQzmStore(provider_->getKeyStoreInfo().cryptoType)) {
        return;
    }
    const std::string alias = provider_->getKeyInfo().keyAlias;
    provider_->forgetCurrentKey();
    provider_->forgetKey();
    provider_->setKey(alias);
}

std::string CryptoProviderCommand::formatParam() const {
    return params().value(param::kFormat, std::string(kDefaultFormat));
}

int32_t CryptoProviderCommand::typeParam() const {
    return params().contains(param::kType) ? getExactIntParam(params(), param::kType) : 0;
}

int32_t CryptoProviderCommand::certTypeFromParams() const {
    return params().contains(param::kCertType) ? getIntParam(params(), param::kCertType) : 1;
}

Bytes CryptoProviderCommand::keyIdFromParams(bool optional) const {
    const std::string text = params().value(param::kCertId, std::string());
    if (text.empty()) {
        if (!optional) {
            throw InvalidParam();
        }
        return {};
    }
    return utils::fromHex(text);
}

bool CryptoProviderCommand::needsDeviceConfirmation(const Bytes& certId, bool signing) {
    if (!confirmsWholeCommand(id()) && !(signing && confirmsSigningStep(id()))) {
        return false;
    }
    std::string cryptoType;
    try {
        cryptoType = provider_->getKeyStoreInfo().cryptoType;
    } catch (const KeyStoreNotSelected&) {
        // No current store, no device to confirm on: a signature by the
        // certificate the page sent needs none.
        return false;
    }
    if (!isQzmStore(cryptoType)) {
        return false;
    }
    if (!certId.empty()) {
        try {
            provider_->setKeyByCertificate(certId);
        } catch (const KeyNotFound&) {
            return false;
        }
    }
    return provider_->getKeyInfo().keyPasswordNotSet;
}

void CryptoProviderCommand::sign(const std::vector<DataForSign>& requests, std::string_view format,
                                 bool group) {
    const Bytes certId = keyIdFromParams(true);
    const Bytes certificate = getBytesParam(params(), param::kX509, format, true);
    std::vector<Bytes> signatures;
    if (!certId.empty()) {
        signatures = provider_->signByCertificate(certId, requests, isUMarv_);
    } else if (!certificate.empty()) {
        signatures = cmsSignByCertificate(certificate, requests);
    } else {
        signatures = provider_->cmsSign(requests, isUMarv_);
        // uMarv signatures never name a certificate; any other one without
        // it cannot be checked by its receiver, which the page should know.
        if (!isUMarv_ && provider_->getCertificate().empty()) {
            setWarning(kNoSignerCertificate);
        }
    }
    noteUserActed();
    nlohmann::json encoded = encodeBytesList(signatures, format);
    if (group) {
        setResult(std::move(encoded));
    } else {
        // An empty list fails here with the JSON library's "cannot get value".
        setResult(*encoded.begin());
    }
}

void CryptoProviderCommand::groupSign() {
    const std::string format = formatParam();
    const std::vector<DataForSign> requests = groupDataForSignFromJson(params(), format, isUMarv_);
    const auto signAll = [&] { sign(requests, format, true); };
    if (needsDeviceConfirmation(keyIdFromParams(true), true)) {
        runWithConfirmation(signAll, ConfirmationKind::kOperation);
    } else {
        signAll();
    }
}

nlohmann::json CryptoProviderCommand::describe(const KeyStoreInfo& info) const {
    nlohmann::json described;
    keyStoreInfoToJson(described, info, audience());
    return described;
}

void CryptoProviderCommand::publicKey() {
    const std::string format = formatParam();
    const std::string keyFormat =
        params().value(param::kPublicKeyFormat, std::string(kRawPublicKeyFormat));
    if (keyFormat == kSpkiPublicKeyFormat) {
        setResult(encodeBytes(provider_->getSubjectPublicKeyInfo().encode(), format));
        return;
    }
    nlohmann::json result;
    publicKeyToJson(result, provider_->getPublicKey(isUMarv_), format);
    setResult(std::move(result));
}

// A key-store file is named by its sealed path and a key-file folder or
// Crypto-COM store by the setting that holds its path, so a page can never
// make the library open a file or folder it names in the clear.
std::string CryptoProviderCommand::resolveKeyStoreId(int32_t kind, const std::string& id) {
    if (kind == keystore_kind::kKeyStoreFile) {
        std::string path = decryptPath(id, settings_.host());
        openedPaths_.push_back(path);
        return path;
    }
    if (kind == keystore_kind::kKeyFileFolder || kind == keystore_kind::kCryptoCom) {
        try {
            return settings_.get(id);
        } catch (const ClientPropertyNotSet&) {
            throw KeyStoreNotSelected();
        }
    }
    if (kind == keystore_kind::kMessagePro && !audience().seesPaths) {
        std::string path = messageProPathForPage(id);
        openedPaths_.push_back(path);
        return path;
    }
    return id;
}

// A page names a MESSAGE-PRO folder as it names other stores on disk: by
// the seal it was given or by the property a folder chooser filled with the
// user's choice. A path in the clear is refused before anything looks at
// it, so a page learns nothing of the file system and creates nothing in it.
std::string CryptoProviderCommand::messageProPathForPage(const std::string& id) const {
    try {
        return decryptPath(id, settings_.host());
    } catch (const InvalidParam&) {
    }
    // What a page stores as a property itself is kept as JSON, never as a
    // path of its own choosing.
    std::string chosen;
    try {
        chosen = settings_.get(id);
    } catch (const ClientPropertyNotSet&) {
    }
    if (!chosen.starts_with('/')) {
        throw InvalidParam();
    }
    return chosen;
}

bool CryptoProviderCommand::selectKeyStoreFromParams() {
    const bool createNew = params().value(param::kCreateNewStore, false);
    const std::string named = params().value(param::kId, std::string());
    if (named.empty() && !createNew) {
        throw InvalidParam();
    }
    const int32_t kind = typeParam();
    const std::string storeId = resolveKeyStoreId(kind, named);
    try {
        provider_->selectKeyStore(kind, storeId, createNew);
    } catch (const DeviceNotFound&) {
        reportDeviceNotFound(storeId);
        return false;
    }
    return true;
}

bool CryptoProviderCommand::selectStoreForX509() {
    const nlohmann::json& kind = params().at(param::kKeyStoreType);
    const nlohmann::json named = params().value(param::kKeyStoreId, nlohmann::json());
    if (!kind.is_number() || !named.is_string() || named.get<std::string>().empty() ||
        !params().contains(param::kCertId)) {
        throw InvalidParam();
    }
    const std::string storeId = resolveKeyStoreId(kind.get<int32_t>(), named.get<std::string>());
    try {
        provider_->selectKeyStore(kind.get<int32_t>(), storeId, false);
    } catch (const DeviceNotFound&) {
        reportDeviceNotFound(named.get<std::string>());
        return false;
    }
    return true;
}

std::string CryptoProviderCommand::unsealedKeyAlias(const std::string& alias) const {
    if (audience().seesPaths) {
        return alias;
    }
    try {
        return decryptPath(alias, settings_.host());
    } catch (const InvalidParam&) {
        return alias;
    }
}

void CryptoProviderCommand::reportDeviceNotFound(const std::string& serial) {
    setError(withoutPaths(deviceNotFoundError(serial)));
}
