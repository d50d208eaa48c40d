/*
 * Runs the requests that put a window before the user: choosing a file to open, a folder or a file
 * to save, and showing a certificate. execute() takes the site's window turn and then either waits
 * for the dialog's path or leaves the window standing and finishes in a callback. Both ways pass
 * the path to the same follow-up method, which does the file work and builds the reply; an empty
 * path counts as no choice. Chosen paths are kept in store_ under the page's property key, where a
 * later folder dialog finds its starting point.
 */
#include "signer/commands/gui_command.h"

#include "signer/commands/file_store_folder.h"

#include <map>
#include <stdexcept>

#include "common/command_params.h"
#include "common/filesys.h"
#include "common/host_settings.h"
#include "common/message_catalog.h"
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

// The choosers' texts by key, in key order: their codes in the library's
// catalogue, which holds them in both languages.
using DialogTexts = std::map<std::string, const char*>;

// The key order matters: translateDialogText returns the first entry that matches.
const DialogTexts kFilterTexts{{"FILTER_ALLFILES", "QS-009018"}, {kKeyStoreFilter, "QS-009019"}};

const DialogTexts kTitleTexts{{"TITLE_FILE", "QS-009020"},
                              {"TITLE_FOLDER", "QS-009021"},
                              {"TITLE_KEYSTORE", "QS-009022"},
                              {"TITLE_OPEN", "QS-009023"}};

// Both languages are searched, so a page's text is recognised whichever of them it was written in.
constexpr int kDialogLanguages[] = {kLanguageRussian, kLanguageEnglish};

int interfaceLanguage() {
    // A setting of 1 selects English; any other value gives Russian.
    return getUiLanguage() == 1 ? kLanguageEnglish : kLanguageRussian;
}

// A text matches when a catalogue entry contains it, so a fragment is enough, while a text longer
// than the entry does not match. The empty text is contained in every entry and so takes the first
// one: an unlabelled filter gets the FILTER_ALLFILES text.
std::string translateDialogText(const std::string& text, const DialogTexts& table) {
    for (const int language : kDialogLanguages) {
        for (const auto& [key, code] : table) {
            if (libraryMessages.textIn(code, language).find(text) != std::string::npos) {
                return libraryMessages.textIn(code, interfaceLanguage());
            }
        }
    }
    return text;
}

// A missing list gives no filters, and a filter without a text or pattern gets an empty one. An
// explicit null is refused like any other value that is no array.
std::vector<DialogFilter> filtersParam(const nlohmann::json& params) {
    const nlohmann::json filters = params.value(param::kFilters, nlohmann::json::array());
    if (!filters.is_array()) {
        // Raises the error nlohmann::json itself uses for a value of the wrong type. Without this
        // check an object would be walked value by value as if it were a list.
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

// A missing key reads as empty; a value that is present but no string throws nlohmann's type
// error.
std::string text(const nlohmann::json& params, const char* key) {
    return params.value(key, std::string());
}

// The chosen path, and its seal for the session's site: the page names the
// file by the seal when it selects it as a key store.
nlohmann::json pathResult(const std::string& path, const SettingsStore& session) {
    return {{reply::kPath, path}, {reply::kEncrypted, encryptPath(path, session.host())}};
}

}  // namespace

// untitled must be a key of kTitleTexts, as at() throws for any other. It matters just for an
// empty text.
std::string translateTitle(const std::string& text, const std::string& untitled) {
    // Every entry holds the empty text; a chooser the page left untitled is
    // titled for what it does instead.
    if (text.empty()) {
        return libraryMessages.textIn(kTitleTexts.at(untitled), interfaceLanguage());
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

// The containment runs the other way than in translateDialogText: the filter's label must contain
// the catalogue text, so a longer label still counts. Since both languages are tried, the answer
// does not depend on whether the filters were translated first.
bool isKeyStoreDialog(const std::vector<DialogFilter>& filters) {
    for (const DialogFilter& filter : filters) {
        for (const int language : kDialogLanguages) {
            const std::string keyStore =
                libraryMessages.textIn(kFilterTexts.at(kKeyStoreFilter), language);
            if (filter.text.find(keyStore) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

GUICommand::GUICommand(uint32_t id, nlohmann::json params, SettingsStore store)
    : AbstractCommand(id, std::move(params)), store_(std::move(store)) {}

// A failed write gets its own code, 602. Everything else is thrown again inside the base class's
// guarded(), which maps it as for other commands; the bare throw works because the handler is
// still active while the lambda runs.
void GUICommand::guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const filesys::WriteFileError& e) {
        setError(602, e);
    } catch (...) {
        AbstractCommand::guarded([] { throw; });
    }
}

void GUICommand::execute() {
    guarded([this] {
        const std::string& site = currentRequestSite();
        // Taken before the params are read or a dialog is made. In the waiting case this local
        // holds the turn through the dialog and the file work that follows it.
        auto turn = WindowTurn::take(site);
        const nlohmann::json params = this->params();
        const auto dialogs = requireUserDialogs();
        const bool leftStanding = currentWindowWay() == UserWaitObserver::WindowWay::kLeftStanding;
        switch (id()) {
            case command_id::kSelectFile:
                // Of the two lambdas choose() runs one, before it returns, so they may capture
                // these locals by reference.
                choose(
                    params, turn, leftStanding,
                    [&] { return dialogs->startFileDialog(fileToOpen(params)); },
                    [&] { return dialogs->showFileDialog(fileToOpen(params)); },
                    &GUICommand::openedFile);
                break;
            case command_id::kSelectFolder:
                choose(
                    params, turn, leftStanding,
                    [&] {
                        return dialogs->startFolderDialog(folderStart(params), folderTitle(params),
                                                          currentRequestOrigin());
                    },
                    [&] {
                        return dialogs->showFolderDialog(folderStart(params), folderTitle(params),
                                                         currentRequestOrigin());
                    },
                    &GUICommand::chosenFolder);
                break;
            case command_id::kShowCertificate:
                // The turn is moved, not copied, so that showCertificate decides how long this
                // reference lives.
                showCertificate(params, std::move(turn), leftStanding, *dialogs);
                break;
            case command_id::kSaveFile:
                // Called for its check alone: a bad mode fails before the window opens. fileToSave
                // would miss it when overwritePrompt is false, and the error would come after the
                // user had chosen.
                saveMode(params);
                choose(
                    params, turn, leftStanding,
                    [&] { return dialogs->startFileDialog(fileToSave(params)); },
                    [&] { return dialogs->showFileDialog(fileToSave(params)); },
                    &GUICommand::savedFile);
                break;
            default:
                throw UnknownCommand();
        }
    });
}

// start opens a window that is left standing, show waits for the answer and returns the path;
// after turns the path into the reply. The result is set here in the waiting case and by the
// callback otherwise.
void GUICommand::choose(const nlohmann::json& params, const std::shared_ptr<WindowTurn>& turn,
                        bool leftStanding,
                        const std::function<std::unique_ptr<StandingDialog>()>& start,
                        const std::function<std::string()>& show, AfterChoice after) {
    if (!leftStanding) {
        setResult((this->*after)(params, show()));
        return;
    }
    // The site's turn stays with the window until its answer was acted on.
    leaveStanding(start(), [this, params, turn, after](StandingDialog& dialog) {
        setResult((this->*after)(params, dialog.chosenPath()));
    });
}

void GUICommand::showCertificate(const nlohmann::json& params, std::shared_ptr<WindowTurn> turn,
                                 bool leftStanding, UserDialogs& dialogs) {
    // Decoded first, so a certificate parameter that fails to decode opens no window.
    const Bytes der = getBytesParam(params, param::kX509, "hex", false);
    if (leftStanding) {
        // Whoever runs the request counts the window for its server for as
        // long as it stands, which is as long as the user keeps it.
        turn.reset();
        // Both full cases throw before the window is opened, each with its own exception so that
        // the two limits can be told apart.
        switch (lastingWindowRoom()) {
            case LastingRoom::kServerFull:
                throw WindowAlreadyOpen();
            case LastingRoom::kDesktopShareFull:
                throw OthersWindowsFillDesktop();
            case LastingRoom::kFree:
                break;
        }
        leaveLasting(dialogs.leaveCertificate(der));
    } else {
        // A page's certificate window keeps its turn while it stands; the
        // control panel may show several side by side.
        std::function<void()> closed;
        if (!isPanelOrigin(currentRequestSite())) {
            // The callback does nothing when called; it exists to hold the turn, which this
            // reference gives up when the callback is destroyed.
            closed = [turn] {};
        }
        dialogs.showCertificate(der, std::move(closed));
    }
    setResult(nlohmann::json::object());
}

// The filters are translated first because the default title, the file name and the start folder
// all depend on whether they mark a key-store dialog.
FileDialogRequest GUICommand::fileToOpen(const nlohmann::json& params) {
    FileDialogRequest request;
    request.fileMustExist = params.value(param::kFileMustExist, false);
    request.filters = translateFilters(filtersParam(params));
    // A title given by the page wins; the key decides just for an untitled dialog.
    request.title =
        translateTitle(text(params, param::kTitle),
                       isKeyStoreDialog(request.filters) ? "TITLE_KEYSTORE" : "TITLE_OPEN");
    if (isKeyStoreDialog(request.filters)) {
        request.fileName = kKeyStoreFileName;
        request.startFolder = filesys::userProfilePath();
    }
    request.requester = currentRequestOrigin();
    return request;
}

// The reply has the path and its seal, plus the content when addData is set. The path is
// remembered before the file is read, so it stays stored even if reading then fails.
nlohmann::json GUICommand::openedFile(const nlohmann::json& params, const std::string& path) {
    nlohmann::json result = pathResult(path, store_);
    if (!path.empty()) {
        noteUserActed();
        remember(params, path, true);
        if (params.value(param::kAddData, false)) {
            // Opening defaults to URL-safe base64, whereas savedFile defaults to hex; a page that
            // omits the format gets different encodings in the two directions.
            const std::string format = params.value(param::kFormat, std::string("base64UrlSafe"));
            result[reply::kData] = encodeBytes(filesys::readFile(path), format);
        }
    }
    return result;
}

// Prefers the page's rootFolder and falls back to the stored path when none is given. A rootFolder
// that cannot be listed is not replaced by the stored one: the result is then empty.
std::string GUICommand::folderStart(const nlohmann::json& params) const {
    const std::string propertyKey = text(params, param::kPropertyKey);
    std::string start;
    // Covers the parameter, the store and the listing alike, so a failure in any of them costs the
    // starting point and not the dialog.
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
    return start;
}

std::string GUICommand::folderTitle(const nlohmann::json& params) {
    return translateTitle(text(params, param::kTitle), "TITLE_FOLDER");
}

// Replies with the bare path, empty if nothing was chosen, and not with the path and seal that the
// file dialogs return.
nlohmann::json GUICommand::chosenFolder(const nlohmann::json& params, const std::string& folder) {
    if (!folder.empty()) {
        noteUserActed();
    }
    if (!folder.empty() && !text(params, param::kPropertyKey).empty()) {
        remember(params, folder, false);
    }
    return folder;
}

// 0, the default, writes the file anew and 1 appends to it; any other number is refused.
int GUICommand::saveMode(const nlohmann::json& params) {
    const int saveMode = params.value(param::kSaveMode, 0);
    if (saveMode != 0 && saveMode != 1) {
        throw InvalidParam();
    }
    return saveMode;
}

FileDialogRequest GUICommand::fileToSave(const nlohmann::json& params) {
    FileDialogRequest request;
    request.save = true;
    request.fileName = text(params, param::kDefaultName);
    request.title = translateTitle(text(params, param::kTitle));
    request.startFolder = text(params, param::kRootFolder);
    // Appending keeps the old content, so there is nothing to ask about: overwritePrompt true with
    // saveMode 1 gives false.
    request.overwritePrompt = params.value(param::kOverwritePrompt, true) && saveMode(params) != 1;
    request.filters = translateFilters(filtersParam(params));
    request.requester = currentRequestOrigin();
    return request;
}

// Nothing is decoded or written for an empty path. The path is remembered after the write, so a
// failed save leaves the stored property as it was, unlike openedFile.
nlohmann::json GUICommand::savedFile(const nlohmann::json& params, const std::string& path) {
    if (!path.empty()) {
        noteUserActed();
        // The data is read only now that its file is chosen: a text the
        // caller lent waited in the caller's memory (the host's body file)
        // while the window stood, and is decoded straight from there.
        const std::string format = params.value(param::kFormat, std::string("hex"));
        const std::optional<std::string_view> lent = lentText(param::kData);
        // Decoding ends before the file is touched, so data that cannot be decoded leaves an
        // existing file unchanged. Lent text takes precedence over the parameter.
        const Bytes data =
            lent ? decodeBytes(*lent, format) : decodeBytes(text(params, param::kData), format);
        if (saveMode(params) == 1) {
            try {
                filesys::appendToFile(path, data);
            } catch (const filesys::ReadFileError& e) {
                // The file is there but cannot be read: it is left as it
                // was, and the page is told as for any file it cannot read.
                throw BasicException(status::kFileRead, e.what(), e.path());
            }
        } else {
            filesys::writeFile(path, data);
        }
        remember(params, path, true);
    }
    return pathResult(path, store_);
}

// Stores three values that belong together: for the key "dir" the path, the flag "dir_is_file" and
// the folder's identity. Without a property key nothing is stored.
void GUICommand::remember(const nlohmann::json& params, const std::string& path,
                          bool isFile) const {
    const std::string propertyKey = text(params, param::kPropertyKey);
    if (propertyKey.empty()) {
        return;
    }
    store_.set(propertyKey, path);
    store_.set(propertyKey + kIsFileSuffix, isFile ? "true" : "false");
    // For a file this is the identity of the folder that holds it. Taken at the time of the
    // choice, it lets a folder put at the same path later be told from the chosen one; it is empty
    // if the folder cannot be opened without following a link.
    store_.set(propertyKey + kFolderIdentitySuffix,
               FileStoreFolder::identityOf(isFile ? filesys::parentPath(path) : path));
}
