#pragma once

// Test helper: the scripted stand-in signing library copied into a host
// folder of its own, with its script and the record of what it was asked.
// The including target defines QUOLT_SCRIPTED_LIBRARY.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel/net/signer_library.h"
#include "tests/panel/support/scripted_backend.h"
#include "tests/support/test_support.h"

namespace paneltest {

using nlohmann::json;

// The scripted stand-in library in a folder of its own, with its script and
// the record of what it was asked.
class ScriptedLibrary {
public:
    explicit ScriptedLibrary(json answers, json version = {2, 8, 24, 2})
        : script_("QUOLT_LIBRARY_SCRIPT", home_.home() + "/script.json"),
          requests_("QUOLT_LIBRARY_REQUESTS", home_.home() + "/requests.jsonl") {
        std::filesystem::create_directories(folder());
        std::filesystem::copy_file(QUOLT_SCRIPTED_LIBRARY, folder() + "/libQUOLTSigner.so");
        // Every session opens as "s1" unless the script says otherwise.
        if (!answers.contains("10")) {
            answers["10"] = {{"result", "s1"}};
        }
        std::ofstream(home_.home() + "/script.json")
            << json{{"version", version}, {"answers", answers}}.dump();
    }

    std::string folder() const { return home_.home() + "/host"; }

    std::shared_ptr<SignerLibrary> open() {
        return std::make_shared<SignerLibrary>(folder(), desktop);
    }

    // The requests after construction (session opening and pings included).
    std::vector<json> requests() const {
        std::ifstream in(home_.home() + "/requests.jsonl");
        std::vector<json> list;
        std::string line;
        while (std::getline(in, line)) {
            list.push_back(json::parse(line));
        }
        return list;
    }
    std::vector<int> commandIds() const {
        std::vector<int> ids;
        for (const json& request : requests()) {
            ids.push_back(request["commandId"].get<int>());
        }
        return ids;
    }

    std::shared_ptr<ScriptedDesktop> desktop = std::make_shared<ScriptedDesktop>();

private:
    testsupport::ScopedHome home_;
    testsupport::ScopedEnvironment script_;
    testsupport::ScopedEnvironment requests_;
};

}  // namespace paneltest
