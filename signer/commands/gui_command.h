#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/settings_store.h"
#include "signer/commands/abstract_command.h"
#include "signer/ui/user_dialogs.h"
#include "signer/ui/window_turn.h"

// The commands with which a page asks the user through the desktop's own
// windows: choose a file to open (200), a folder (201), look at a
// certificate (202), choose a file to save data into (203). Each takes its
// site's window turn (signer/ui/window_turn.h): sites do not wait for one
// another's windows. Ids 200, 201 and
// 203 remember the chosen path in the session's settings under the page's
// "propertyKey", where the file-store commands find it.
class GUICommand : public AbstractCommand {
public:
    GUICommand(uint32_t id, nlohmann::json params, SettingsStore store);
    void execute() override;

protected:
    void guarded(const std::function<void()>& work) override;

private:
    // What the command makes of the path or folder the user chose ("" when
    // none was chosen).
    using AfterChoice = nlohmann::json (GUICommand::*)(const nlohmann::json& params,
                                                       const std::string& chosen);

    // Shows the chooser and waits for it, or, when its request lets go of
    // its thread, leaves it standing with the site's turn.
    void choose(const nlohmann::json& params, const std::shared_ptr<WindowTurn>& turn,
                bool leftStanding, const std::function<std::unique_ptr<StandingDialog>()>& start,
                const std::function<std::string()>& show, AfterChoice after);
    void showCertificate(const nlohmann::json& params, std::shared_ptr<WindowTurn> turn,
                         bool leftStanding, UserDialogs& dialogs);

    static FileDialogRequest fileToOpen(const nlohmann::json& params);
    nlohmann::json openedFile(const nlohmann::json& params, const std::string& path);
    std::string folderStart(const nlohmann::json& params) const;
    static std::string folderTitle(const nlohmann::json& params);
    nlohmann::json chosenFolder(const nlohmann::json& params, const std::string& folder);
    // 0: the data replaces the file, 1: it is appended; InvalidParam else.
    static int saveMode(const nlohmann::json& params);
    static FileDialogRequest fileToSave(const nlohmann::json& params);
    nlohmann::json savedFile(const nlohmann::json& params, const std::string& path);
    void remember(const nlohmann::json& params, const std::string& path, bool isFile) const;

    SettingsStore store_;
};

// Beside a remembered path, under its name followed by this suffix: "true"
// when the path is a file, "false" when it is a folder.
inline constexpr const char* kIsFileSuffix = "_is_file";
// The name of the store entry, after the property key, that keeps the
// identity of the folder the user allowed or chose (FileStoreFolder).
inline constexpr const char* kFolderIdentitySuffix = "_folder_identity";

// The built-in texts of titles and filter names: a text that is part of one
// of them, in either language, becomes that text in the interface language
// (a language without texts of its own counts as Russian); any other text
// passes unchanged.
// An empty text gives the title of the key "untitled" ("TITLE_FILE",
// "TITLE_FOLDER", "TITLE_KEYSTORE" or "TITLE_OPEN").
std::string translateTitle(const std::string& text, const std::string& untitled = "TITLE_FILE");
std::vector<DialogFilter> translateFilters(const std::vector<DialogFilter>& filters);
// True when a filter's (translated) name is the key-store filter's.
bool isKeyStoreDialog(const std::vector<DialogFilter>& filters);
