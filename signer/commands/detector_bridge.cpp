#include "signer/commands/detector_bridge.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "common/dynamic_library.h"
#include "common/hex.h"
#include "common/json_keys.h"
#include "common/random.h"
#include "common/text_escape.h"

namespace {

constexpr const char* kModuleName = "nd";
constexpr const char* kExportName = "transmit";
constexpr const char* kModuleFailed = "nd error";
constexpr size_t kInstallationIdBytes = 32;

// Frees the module's answer on every way out.
struct ModuleText {
    char* text = nullptr;
    ~ModuleText() { std::free(text); }
};

std::unique_ptr<DynamicLibrary> loadFromFolder(const std::string& folder) {
    // Only an absolute folder: a relative one would make the loader look
    // relative to the current folder.
    if (folder.empty() || folder.front() != '/') {
        throw LoadLibraryError(kModuleName);
    }
    for (const auto& file :
         {DynamicLibrary::fileName(kModuleName), std::string(kModuleName) + ".so"}) {
        try {
            // A path with "/" keeps the loader off its search path.
            return std::make_unique<DynamicLibrary>(folder + "/" + file);
        } catch (const LoadLibraryError&) {
        }
    }
    throw LoadLibraryError(kModuleName);
}

}  // namespace

DetectorBridge::DetectorBridge(std::function<std::string()> moduleFolder,
                               std::shared_ptr<InstallationIdStore> installationIds)
    : moduleFolder_(std::move(moduleFolder)), installationIds_(std::move(installationIds)) {}

DetectorBridge::~DetectorBridge() = default;

std::string DetectorBridge::installationId() {
    std::string id;
    try {
        if (auto stored = installationIds_->read()) {
            return *stored;
        }
        id = utils::toHex(qs::getRandom(kInstallationIdBytes));
        installationIds_->write(id);
    } catch (...) {
        // The module is still asked, with what could be had.
    }
    return id;
}

DetectorTransmitFunction DetectorBridge::transmitFunction() {
    std::lock_guard lock(loadMutex_);
    if (transmit_ == nullptr) {
        auto library = loadFromFolder(moduleFolder_());
        transmit_ = reinterpret_cast<DetectorTransmitFunction>(library->getFunction(kExportName));
        library_ = std::move(library);
    }
    return transmit_;
}

std::string DetectorBridge::call(const std::vector<int32_t>& ids, const std::string& input,
                                 bool raw) {
    const std::string installation = installationId();
    const DetectorTransmitFunction transmit = transmitFunction();
    ModuleText answer;
    const int32_t status = transmit(ids.data(), static_cast<int32_t>(ids.size()), raw ? 1 : 0,
                                    input.c_str(), installation.c_str(), &answer.text);
    // A module that reports success without an answer is treated as failed.
    if (status != 0 || answer.text == nullptr) {
        throw std::runtime_error(kModuleFailed);
    }
    std::string text(answer.text);
    return raw ? text : utils::unescapeString(text);
}

std::string DetectorBridge::run(const std::vector<int32_t>& ids,
                                const std::string& input) noexcept {
    if (ids.empty()) {
        return {};
    }
    try {
        return call(ids, input, true);
    } catch (...) {
        return {};
    }
}

nlohmann::json DetectorBridge::runToJson(const std::vector<int32_t>& ids,
                                         const std::string& input) noexcept {
    try {
        return nlohmann::json::parse(call(ids, input, false));
    } catch (...) {
    }
    try {
        nlohmann::json errors = nlohmann::json::object();
        for (const int32_t id : ids) {
            errors[std::to_string(id)] = jsonkey::detector::kError;
        }
        return errors;
    } catch (...) {
        return nlohmann::json::object();
    }
}

std::string detectorInput(const std::function<KeyStoreInfo()>& describeCurrentStore) noexcept {
    try {
        KeyStoreInfo store = describeCurrentStore();
        if (store.type == keystore_kind::kKeyStoreFile) {
            return std::move(store.id);
        }
    } catch (...) {
    }
    return {};
}
