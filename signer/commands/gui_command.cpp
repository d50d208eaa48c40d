#include "signer/commands/gui_command.h"

#include "signer/commands/file_store_folder.h"

#include <array>
#include <map>
#include <stdexcept>

#include "common/command_params.h"
#include "common/filesys.h"
#include "common/host_settings.h"
#include "common/shared_codes.h"
#include "common/site.h"
#include "signer/records/request_site.h"
#include "signer/ui/sealed_path.h"
#include "signer/ui/window_turn.h"

namespace {

namespace param {
constexpr const char* kFileMustExist = "fileMustExist";
constexpr const char* kTitle = "title";
constexpr const char* kFilters = "filters";
constexpr const char* kPropertyKey = "propertyKey";
constexpr const char* kAddData = "addData";
constexpr const char* kFormat = "format";
constexpr const char* kRootFolder = "rootFolder";
constexpr const char* kX509 = "x509";
constexpr const char* kDefaultName = "defaultName";
constexpr const char* kSaveMode = "saveMode";
constexpr const char* kOverwritePrompt = "overwritePrompt";
constexpr const char* kData = "data";
constexpr const char* kFilterText = "text";
constexpr const char* kFilterPattern = "pattern";
}  // namespace param

namespace reply {
constexpr const char* kPath = "path";
constexpr const char* kEncrypted = "encrypted";
constexpr const char* kData = "data";
}  // namespace reply

constexpr const char* kKeyStoreFileName = "keys.dat";
constexpr const char* kKeyStoreFilter = "FILTER_KEYSTORE";

// Per language (0 Russian, 1 English), the texts by key, in key order.
using DialogTexts = std::array<std::map<std::string, std::string>, 2>;

const DialogTexts kFilterTexts{{
    {{"FILTER_ALLFILES", "Все файлы"}, {"FILTER_KEYSTORE", "Хранилище ключей (*.dat)"}},
    {{"FILTER_ALLFILES", "All files"}, {"FILTER_KEYSTORE", "Keystore (*.dat)"}},
}};

const DialogTexts kTitleTexts{{
    {{"TITLE_FILE", "Укажите файл для сохранения"},
     {"TITLE_FOLDER", "Укажите папку для обмена"},
     {"TITLE_KEYSTORE", "Выбор хранилища ключей"},
     {"TITLE_OPEN", "Выберите файл"}},
    {{"TITLE_FILE", "Specify the file to save"},
     {"TITLE_FOLDER", "Specify the folder for data exchange"},
     {"TITLE_KEYSTORE", "Select keystore"},
     {"TITLE_OPEN", "Select a file"}},
}};

size_t interfaceLanguage() {
    return getUiLanguage() == 1 ? 1 : 0;
}

std::string translateDialogText(const std::string& text, const DialogTexts& table) {
    for (const auto& language : table) {
        for (const auto& [key, entry] : language) {
            if (entry.find(text) != std::string::npos) {
                return table[interfaceLanguage()].at(key);
            }
        }
    }
    return text;
}

std::vector<DialogFilter> filtersParam(const nlohmann::json& params) {
    const nlohmann::json filters = params.value(param::kFilters, nlohmann::json::array());
    if (!filters.is_array()) {
        throw nlohmann::json::type_error::create(
            302, std::string("type must be array, but is ") + filters.type_name(), &filters);
    }
    std::vector<DialogFilter> result;
    for (const nlohmann::json& filter : filters) {
        result.push_back({filter.value(param::kFilterText, std::string()),
                          filter.value(param::kFilterPattern, std::string())});
    }
    return result;
}

std::string text(const nlohmann::json& params, const char* key) {
    return params.value(key, std::string());
}

// The chosen path, and its seal for the session's site: the page names the
// file by the seal when it selects it as a key store.
nlohmann::json pathResult(const std::string& path, const SettingsStore& session) {
    return {{reply::kPath, path}, {reply::kEncrypted, encryptPath(path, session.host())}};
}

}  // namespace

std::string translateTitle(const std::string& text, const std::string& untitled) {
    // Every entry holds the empty text; a chooser the page left untitled is
    // titled for what it does instead.
    if (text.empty()) {
        return kTitleTexts[interfaceLanguage()].at(untitled);
    }
    return translateDialogText(text, kTitleTexts);
}

std::vector<DialogFilter> translateFilters(const std::vector<DialogFilter>& filters) {
    std::vector<DialogFilter> translated = filters;
    for (DialogFilter& filter : translated) {
        filter.text = translateDialogText(filter.text, kFilterTexts);
    }
    return translated;
}

bool isKeyStoreDialog(const std::vector<DialogFilter>& filters) {
    for (const DialogFilter& filter : filters) {
        for (const auto& language : kFilterTexts) {
            if (filter.text.find(language.at(kKeyStoreFilter)) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

GUICommand::GUICommand(uint32_t id, nlohmann::json params, SettingsStore store)
    : AbstractCommand(id, std::move(params)), store_(std::move(store)) {}

void GUICommand::execute() {
    try {
        const std::string& site = currentRequestSite();
        const auto turn = WindowTurn::take(site);
        const nlohmann::json params = this->params();
        const auto dialogs = requireUserDialogs();
        switch (id()) {
            case command_id::kSelectFile:
                setResult(selectFile(params, *dialogs));
                break;
            case command_id::kSelectFolder:
                setResult(selectFolder(params, *dialogs));
                break;
            case command_id::kShowCertificate: {
                // A page's certificate window keeps its turn while it stands;
                // the control panel may show several side by side.
                std::function<void()> closed;
                if (!isPanelOrigin(site)) {
                    closed = [turn] {};
                }
                dialogs->showCertificate(getBytesParam(params, param::kX509, "hex", false),
                                         std::move(closed));
                setResult(nlohmann::json::object());
                break;
            }
            case command_id::kSaveFile:
                setResult(saveFile(params, *dialogs));
                break;
            default:
                throw UnknownCommand();
        }
    } catch (const BasicException& e) {
        setError(e);
    } catch (const filesys::WriteFileError& e) {
        setError(602, e);
    } catch (const std::exception& e) {
        setError(BasicException(status::kUnknownError, e.what()));
    } catch (...) {
        setError(UnknownError());
    }
}

nlohmann::json GUICommand::selectFile(const nlohmann::json& params, UserDialogs& dialogs) const {
    FileDialogRequest request;
    request.fileMustExist = params.value(param::kFileMustExist, false);
    request.filters = translateFilters(filtersParam(params));
    request.title =
        translateTitle(text(params, param::kTitle),
                       isKeyStoreDialog(request.filters) ? "TITLE_KEYSTORE" : "TITLE_OPEN");
    if (isKeyStoreDialog(request.filters)) {
        request.fileName = kKeyStoreFileName;
        request.startFolder = filesys::userProfilePath();
    }
    request.requester = currentRequestOrigin();
    const std::string path = dialogs.showFileDialog(request);
    nlohmann::json result = pathResult(path, store_);
    if (!path.empty()) {
        noteUserActed();
        remember(params, path, true);
        if (params.value(param::kAddData, false)) {
            const std::string format = params.value(param::kFormat, std::string("base64UrlSafe"));
            result[reply::kData] = encodeBytes(filesys::readFile(path), format);
        }
    }
    return result;
}

nlohmann::json GUICommand::selectFolder(const nlohmann::json& params, UserDialogs& dialogs) const {
    const std::string propertyKey = text(params, param::kPropertyKey);
    std::string start;
    try {
        start = text(params, param::kRootFolder);
        if (start.empty()) {
            start = store_.get(propertyKey);
        }
        // Only to prove that the folder can be read.
        filesys::listFolder(start, true, false, false);
    } catch (const std::exception&) {
        start.clear();
    }
    const std::string title = translateTitle(text(params, param::kTitle), "TITLE_FOLDER");
    const std::string folder = dialogs.showFolderDialog(start, title, currentRequestOrigin());
    if (!folder.empty()) {
        noteUserActed();
    }
    if (!folder.empty() && !propertyKey.empty()) {
        remember(params, folder, false);
    }
    return folder;
}

nlohmann::json GUICommand::saveFile(const nlohmann::json& params, UserDialogs& dialogs) const {
    FileDialogRequest request;
    request.save = true;
    request.fileName = text(params, param::kDefaultName);
    request.title = translateTitle(text(params, param::kTitle));
    request.startFolder = text(params, param::kRootFolder);
    const int saveMode = params.value(param::kSaveMode, 0);
    if (saveMode != 0 && saveMode != 1) {
        throw InvalidParam();
    }
    const bool append = saveMode == 1;
    request.overwritePrompt = params.value(param::kOverwritePrompt, true) && !append;
    request.filters = translateFilters(filtersParam(params));
    request.requester = currentRequestOrigin();
    const std::string path = dialogs.showFileDialog(request);
    if (!path.empty()) {
        noteUserActed();
        const Bytes data = decodeBytes(text(params, param::kData),
                                       params.value(param::kFormat, std::string("hex")));
        Bytes bytes;
        if (append) {
            try {
                bytes = filesys::readFile(path);
            } catch (const filesys::ReadFileError&) {
                // A file that does not exist yet starts empty.
            }
        }
        bytes.insert(bytes.end(), data.begin(), data.end());
        filesys::writeFile(path, bytes);
        remember(params, path, true);
    }
    return pathResult(path, store_);
}

void GUICommand::remember(const nlohmann::json& params, const std::string& path,
                          bool isFile) const {
    const std::string propertyKey = text(params, param::kPropertyKey);
    if (propertyKey.empty()) {
        return;
    }
    store_.set(propertyKey, path);
    store_.set(propertyKey + kIsFileSuffix, isFile ? "true" : "false");
    store_.set(propertyKey + kFolderIdentitySuffix,
               FileStoreFolder::identityOf(isFile ? filesys::parentPath(path) : path));
}
