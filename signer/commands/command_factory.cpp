#include "signer/commands/command_factory.h"

#include <utility>

#include "common/basic_exception.h"
#include "common/routes.h"
#include "common/shared_codes.h"
#include "signer/commands/crypto_provider_command.h"
#include "signer/commands/detector_command.h"
#include "signer/commands/file_store_command.h"
#include "signer/commands/gui_command.h"
#include "signer/commands/process_detector.h"

bool isCryptoProviderCommand(int32_t id) {
    return routes::isCryptoProviderCommand(id);
}

bool isGuiCommand(int32_t id) {
    return routes::isGuiCommand(id);
}

bool isUMarv2Command(int32_t id) {
    return routes::isFileStoreCommand(id);
}

bool isDetectorCommand(int32_t id) {
    return id == command_id::kEnvironment;
}

std::unique_ptr<AbstractCommand> createCommand(int32_t id, nlohmann::json params,
                                               const SettingsStore& settings, bool isUMarv,
                                               std::shared_ptr<ICryptoProvider> provider,
                                               std::string_view detectorInput) {
    if (isCryptoProviderCommand(id)) {
        return std::make_unique<CryptoProviderCommand>(static_cast<uint32_t>(id), std::move(params),
                                                       std::move(provider), settings, isUMarv);
    }
    if (isGuiCommand(id)) {
        return std::make_unique<GUICommand>(static_cast<uint32_t>(id), std::move(params), settings);
    }
    if (isUMarv2Command(id)) {
        return std::make_unique<UMarv2Command>(static_cast<uint32_t>(id), params, settings);
    }
    if (isDetectorCommand(id)) {
        return std::make_unique<DetectorCommand>(static_cast<uint32_t>(id), std::move(params),
                                                 detectorInput, processDetectorBridge());
    }
    throw UnknownCommand();
}
