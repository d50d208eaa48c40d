#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/settings_store.h"
#include "signer/commands/abstract_command.h"

// The commands with which a page keeps files in a folder the user chose:
// unpack an archive there (301), pack named files into one (302), list the
// files with their sizes (303), delete named files (304), and read back the
// texts remembered for the page (305). The folder is the path remembered
// under the page's "propertyKey" (by a chooser, or by the user's yes to the
// page's "propertyValue"); a file there names the folder that holds it.
// Files are named relative to the folder: "name" directly in it,
// "sub\name" in a first-level subfolder.
class UMarv2Command : public AbstractCommand {
public:
    UMarv2Command(uint32_t id, nlohmann::json params, SettingsStore store);
    void execute() override;

protected:
    void guarded(const std::function<void()>& work) override;

private:
    // True when the command may work in the folder now; asks the user when
    // the page proposes a folder other than the remembered one, and
    // remembers it on yes (status 325 on no). False when the question was
    // left standing (the work follows the answer) or must wait for the
    // request to run as window work.
    bool confirmFolderUse(const nlohmann::json& params, const char* operationCode);
    void allowFolder(bool allowed, const std::string& propertyKey, const std::string& folder);
    // The command's own work in the folder, under fileStoreMutex.
    void work(const nlohmann::json& params);
    std::string workFolder(const nlohmann::json& params) const;
    // True while the folder is the one the user allowed or chose under the
    // name: reached without links and still the same folder.
    bool isAsAllowed(const std::string& propertyKey, const std::string& folder) const;

    nlohmann::json saveFiles(const nlohmann::json& params) const;
    nlohmann::json readFiles(const nlohmann::json& params) const;
    nlohmann::json findFiles(const nlohmann::json& params) const;
    nlohmann::json deleteFiles(const nlohmann::json& params) const;
    nlohmann::json propertyValues(const nlohmann::json& params) const;

    SettingsStore store_;
};

// Held while a file-store command runs, the user's answer included: one
// command at a time, whichever session asks.
extern std::mutex fileStoreMutex;

// A name ending in one of the endings of runnable files on the system the
// commands were made for, compared as the user reads the name: ".EXE" and
// ".ｅｘｅ" are blocked as ".exe" is.
bool isBlockedFileName(std::string_view name);

// "maxTotalSize" as a byte count: absent or null 104857600; a decimal text or
// an integer cut to its low 32 bits; a floating-point number truncated;
// InvalidParam for any other kind.
uint32_t maxTotalSizeParam(const nlohmann::json& value);
