#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "signer/commands/abstract_command.h"
#include "signer/commands/detector_bridge.h"

// One environment command at a time talks to the detector module.
extern std::mutex detectorMutex;

// The environment command ("/environment", id 401): asks the threat-detector
// module the questions named by the parameter "commandIds" (1, 2, 3, 9 and
// 12 are accepted) about the session whose detector input it is given, and
// answers with the module's JSON.
class DetectorCommand : public AbstractCommand {
public:
    DetectorCommand(uint32_t id, nlohmann::json params, std::string_view input,
                    DetectorBridge& bridge);

    // Stores the module's answer, or the error; never throws.
    void execute() override;

private:
    std::string input_;
    DetectorBridge& bridge_;
};
