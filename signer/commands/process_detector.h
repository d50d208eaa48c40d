#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "signer/commands/detector_bridge.h"

// The per-installation id under "SWT" in the process-wide settings store.
class UserSettingsInstallationIdStore : public InstallationIdStore {
public:
    std::optional<std::string> read() override;
    void write(const std::string& id) override;
};

// The process's bridge to the detector module in the host folder, made on
// first use and kept until the process ends.
DetectorBridge& processDetectorBridge();

// The pre-run of a request that carries detector ids, on the process's
// bridge: the module's raw answer, or empty.
std::string runDetector(const std::vector<int32_t>& ids, const std::string& input) noexcept;
