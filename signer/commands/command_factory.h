#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "signer/commands/abstract_command.h"

class SettingsStore;
class ICryptoProvider;

// The command classes and the ids each serves.
bool isCryptoProviderCommand(int32_t id);
bool isGuiCommand(int32_t id);       // 200 to 203
bool isUMarv2Command(int32_t id);    // 301 to 305
bool isDetectorCommand(int32_t id);  // 401

// The command that serves id, made from the request's parameters and the
// session's settings store, uMarv mode, provider and detector input. The
// classes are tried in the order crypto provider, GUI, file store, detector.
// An id no class serves throws UnknownCommand (201); no command is made.
std::unique_ptr<AbstractCommand> createCommand(int32_t id, nlohmann::json params,
                                               const SettingsStore& settings, bool isUMarv,
                                               std::shared_ptr<ICryptoProvider> provider,
                                               std::string_view detectorInput);
