#include "signer/commands/file_store_command.h"

#include <sys/stat.h>
#include <algorithm>
#include <array>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/code_pages.h"
#include "common/command_params.h"
#include "common/json_keys.h"
#include "common/message_catalog.h"
#include "common/runtime_errors.h"
#include "common/shared_codes.h"
#include "common/text_format.h"
#include "common/text_utils.h"
#include "common/zip_archive.h"
#include "signer/commands/file_store_folder.h"
#include "signer/commands/file_store_names.h"
#include "signer/commands/gui_command.h"
#include "signer/commands/service_folders.h"
#include "signer/records/request_site.h"
#include "signer/ui/prompt_dialog_host.h"
#include "signer/ui/user_dialogs.h"
#include "signer/ui/window_turn.h"

std::mutex fileStoreMutex;

namespace {

namespace param = jsonkey::file_store;

constexpr uint32_t kDefaultMaxTotalSize = 0x6400000;

constexpr std::array<std::string_view, 14> kBlockedEndings{
    ".exe", ".msi", ".com", ".dll", ".scr", ".bat", ".cmd",
    ".sh",  ".jar", ".js",  ".vb",  ".vbs", ".pif", ".cpl",
};

std::string text(const nlohmann::json& params, std::string_view key) {
    return params.value(std::string(key), std::string());
}

std::vector<std::string> entriesParam(const nlohmann::json& params) {
    const auto found = params.find(std::string(param::kEntries));
    if (found == params.end()) {
        return {};
    }
    return found->get<std::vector<std::string>>();
}

// The operation the question names, by command.
const char* operationCode(uint32_t id) {
    switch (id) {
        case command_id::kSaveFiles:
            return "QS-004001";
        case command_id::kReadFiles:
            return "QS-004002";
        case command_id::kFindFiles:
            return "QS-004003";
        case command_id::kDeleteFiles:
            return "QS-004004";
        default:
            return nullptr;
    }
}

// A folder the commands may work in: an absolute path, as the choosers give.
// Anything else (a text a page stored through the property commands, say)
// would name a place relative to the service's own working folder.
bool isUsableFolder(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

// The longest folder a page may propose: the question must show all of it.
constexpr size_t kMaxProposedFolder = 1024;

// The proposed folder as the question shows it and the commands keep it:
// "/"-separated, without empty or "." parts. A ".." part is refused rather
// than resolved, since a link on the way would make the text name another
// folder than the one it seems to.
std::string shownFolder(const std::string& proposed) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= proposed.size()) {
        const size_t end = std::min(proposed.find_first_of("/\\", start), proposed.size());
        std::string part = proposed.substr(start, end - start);
        if (part == "..") {
            throw InvalidParam();
        }
        if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::string shown;
    for (const std::string& part : parts) {
        shown.append(1, '/').append(part);
    }
    if (shown.empty()) {
        shown.assign(1, '/');
    }
    if (shown.size() > kMaxProposedFolder) {
        throw InvalidParam();
    }
    return shown;
}

// The folder a page proposes as it will be used: resolved, so that the user
// is shown the folder the commands will work in and not a link to it, and
// none that the user could not safely allow: a folder of the service or the
// system, one above them (which holds them), or a folder hidden or named to
// look like another ("․․" for "..").
std::string allowableFolder(const std::string& shown) {
    const std::string real = FileStoreFolder::resolve(shown);
    const ServiceFolders serviceFolders = ServiceFolders::current();
    if (serviceFolders.holds(real) || serviceFolders.isAtOrAbove(real)) {
        throw FolderRefused();
    }
    if (FileStoreFolder::hasRefusedPart(real)) {
        throw FolderRefused();
    }
    if (real.size() > kMaxProposedFolder) {
        throw InvalidParam();
    }
    return real;
}

// The question for the folder: the folder as it reads (no control can turn
// the text around), and the site that asks, as the prompts name it.
std::string folderQuestion(const std::string& folder, const char* operationCode) {
    // The operation goes in first, so that a "%2" inside the path is shown as
    // it is.
    return withRequesterLine(
        utils::format(utils::format(libraryMessages.text("QS-004005"), nullptr,
                                    libraryMessages.text(operationCode))
                          .c_str(),
                      file_store_names::withUnseenCharactersNeutralised(folder).c_str()),
        file_store_names::withUnseenCharactersNeutralised(currentRequestOrigin()));
}

// The separators of folder in the style of proposed: "/" when proposed holds
// one, else "\".
std::string inStyleOf(std::string folder, const std::string& proposed) {
    const bool slashes = proposed.find('/') != std::string::npos;
    std::replace(folder.begin(), folder.end(), slashes ? '\\' : '/', slashes ? '/' : '\\');
    return folder;
}

// What a page's archive may unpack to: no more than the store reads back by
// default, and no more than kMaxUnpackRatio times the archive's own size
// beyond a small allowance, so that a few kilobytes of zeros cannot fill
// the disk or hold the service.
constexpr uint64_t kMaxUnpackedBytes = kDefaultMaxTotalSize;
constexpr uint64_t kMaxUnpackRatio = 100;
constexpr uint64_t kUnpackAllowance = 1024 * 1024;
// The most entries (files, folders and skipped names alike) one archive may
// hold: each file written costs the disk and the file store's lock, which
// every site shares.
constexpr size_t kMaxArchiveEntries = 1024;

// The unpacked bytes left of an archive's allowance.
class UnpackBudget {
public:
    explicit UnpackBudget(uint64_t archiveSize)
        : left_(std::min(kMaxUnpackedBytes,
                         std::max(kUnpackAllowance, archiveSize * kMaxUnpackRatio))) {}
    // Throws ZipArchive::UnpackError once more is taken than is left.
    void take(uint64_t bytes) {
        if (bytes > left_) {
            throw ZipArchive::UnpackError();
        }
        left_ -= bytes;
    }

private:
    uint64_t left_;
};

}  // namespace

bool isBlockedFileName(std::string_view name) {
    const std::string folded = file_store_names::comparable(name);
    return std::any_of(kBlockedEndings.begin(), kBlockedEndings.end(),
                       [&](std::string_view ending) {
                           // The endings are read the same way (".com" reads as ".corn").
                           return utils::endsWith(folded, file_store_names::comparable(ending));
                       });
}

uint32_t maxTotalSizeParam(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return kDefaultMaxTotalSize;
        case nlohmann::json::value_t::string:
            return static_cast<uint32_t>(rt::stoull(value.get<std::string>()));
        case nlohmann::json::value_t::number_integer:
            return static_cast<uint32_t>(value.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return static_cast<uint32_t>(value.get<uint64_t>());
        case nlohmann::json::value_t::number_float: {
            const double truncated = std::trunc(value.get<double>());
            // Beyond 64 bits the conversion would be undefined.
            if (!std::isfinite(truncated) || std::fabs(truncated) >= 0x1p63) {
                throw InvalidParam();
            }
            return static_cast<uint32_t>(static_cast<int64_t>(truncated));
        }
        default:
            throw InvalidParam();
    }
}

UMarv2Command::UMarv2Command(uint32_t id, nlohmann::json params, SettingsStore store)
    : AbstractCommand(id, std::move(params)), store_(std::move(store)) {}

void UMarv2Command::guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const ZipArchive::UnpackError& e) {
        setError(BasicException(status::kZipUnpack, e.what()));
    } catch (const ZipArchive::PackError& e) {
        setError(BasicException(status::kZipPack, e.what()));
    } catch (const filesys::ReadFolderError& e) {
        setError(status::kFolderRead, e);
    } catch (const filesys::ReadFileError& e) {
        setError(status::kFileRead, e);
    } catch (const filesys::WriteFileError& e) {
        setError(status::kFileWrite, e);
    } catch (...) {
        AbstractCommand::guarded([] { throw; });
    }
}

void UMarv2Command::execute() {
    guarded([this] {
        const nlohmann::json params = this->params();
        // Asked before the lock: a question waiting for the user must not
        // hold up the file commands of other sites. A question left standing
        // does the work once the user allowed the folder.
        if (const char* operation = operationCode(id())) {
            if (!confirmFolderUse(params, operation)) {
                return;
            }
        }
        work(params);
    });
}

void UMarv2Command::work(const nlohmann::json& params) {
    std::lock_guard<std::mutex> lock(fileStoreMutex);
    switch (id()) {
        case command_id::kSaveFiles:
            setResult(saveFiles(params));
            break;
        case command_id::kReadFiles:
            setResult(readFiles(params));
            break;
        case command_id::kFindFiles:
            setResult(findFiles(params));
            break;
        case command_id::kDeleteFiles:
            setResult(deleteFiles(params));
            break;
        case command_id::kPropertyValues:
            setResult(propertyValues(params));
            break;
        default:
            throw UnknownCommand();
    }
}

std::string UMarv2Command::workFolder(const nlohmann::json& params) const {
    const std::string propertyKey = text(params, param::kPropertyKey);
    if (propertyKey.empty()) {
        throw InvalidParam();
    }
    const std::string remembered = store_.get(propertyKey);
    bool isFile = false;
    try {
        isFile = utils::toBool(store_.get(propertyKey + kIsFileSuffix));
    } catch (const ClientPropertyNotSet&) {
    }
    std::string folder = isFile ? filesys::parentPath(remembered) : remembered;
    if (!isUsableFolder(folder)) {
        throw ClientPropertyNotSet();
    }
    return folder;
}

bool UMarv2Command::confirmFolderUse(const nlohmann::json& params, const char* operationCode) {
    std::string proposed;
    if (const auto found = params.find(std::string(param::kPropertyValue));
        found != params.end() && !found->is_null()) {
        if (!found->is_string()) {
            throw InvalidParam();
        }
        proposed = found->get<std::string>();
    }
    const std::string propertyKey = text(params, param::kPropertyKey);
    if (proposed.empty()) {
        // The remembered folder is used only while it is the one allowed;
        // one that changed since is asked for again. With nothing remembered
        // the command itself fails, after its own parameters' checks.
        try {
            proposed = workFolder(params);
        } catch (const ClientPropertyNotSet&) {
            return true;
        }
        if (isAsAllowed(propertyKey, proposed)) {
            return true;
        }
    }
    // The user is shown the folder that will be kept, as the system resolves
    // it: a folder the service cannot or must not work in, or a text with
    // line breaks that could dress up the question, is refused before anyone
    // is asked; what is kept has no links, no "." parts and no repeated
    // separators, which could push the real end of the path out of sight.
    const bool hasControl = std::any_of(proposed.begin(), proposed.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (!isUsableFolder(proposed) || hasControl) {
        throw InvalidParam();
    }
    proposed = allowableFolder(shownFolder(proposed));
    std::string current;
    try {
        current = workFolder(params);
    } catch (const ClientPropertyNotSet&) {
    }
    if (!current.empty() && inStyleOf(current, proposed) == proposed &&
        isAsAllowed(propertyKey, current)) {
        return true;
    }
    // A question is a window like any other: asked where a request does not
    // run as window work, it waits for its server's windows by running again
    // as such. Nothing was done yet, so running again changes nothing.
    const auto way = currentWindowWay();
    if (way == UserWaitObserver::WindowWay::kNotHere) {
        requireWindowWork();
        return false;
    }
    auto turn = WindowTurn::take(currentRequestSite());
    const std::string question = folderQuestion(proposed, operationCode);
    const auto dialogs = requireUserDialogs();
    if (way == UserWaitObserver::WindowWay::kLeftStanding) {
        leaveStanding(dialogs->startQuestion(libraryMessages.text("QS-004006"), question,
                                             QuestionType::kWarning),
                      [this, params, propertyKey, proposed, turn](StandingDialog& dialog) {
                          allowFolder(dialog.answeredYes(), propertyKey, proposed);
                          work(params);
                      });
        return false;
    }
    allowFolder(
        dialogs->askYesNo(libraryMessages.text("QS-004006"), question, QuestionType::kWarning),
        propertyKey, proposed);
    return true;
}

void UMarv2Command::allowFolder(bool allowed, const std::string& propertyKey,
                                const std::string& folder) {
    if (!allowed) {
        throw BasicException(status::kCanceled, libraryMessages.text("QS-004007"));
    }
    noteUserActed();
    store_.set(propertyKey, folder);
    // The allowed text is a folder: without this, a file chosen earlier under
    // the same name would make the commands work in the folder's parent.
    store_.set(propertyKey + kIsFileSuffix, "false");
    store_.set(propertyKey + kFolderIdentitySuffix, FileStoreFolder::identityOf(folder));
}

bool UMarv2Command::isAsAllowed(const std::string& propertyKey, const std::string& folder) const {
    // A folder that is gone leads nowhere: the command reports it, or makes
    // it anew and keeps the new one's identity.
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 && errno == ENOENT) {
        return true;
    }
    std::string allowed;
    try {
        allowed = store_.get(propertyKey + kFolderIdentitySuffix);
    } catch (const ClientPropertyNotSet&) {
        return false;
    }
    const std::string now = FileStoreFolder::identityOf(folder);
    return !now.empty() && now == allowed;
}

nlohmann::json UMarv2Command::saveFiles(const nlohmann::json& params) const {
    const auto archiveParam = params.find(std::string(param::kZipArchive));
    if (archiveParam == params.end()) {
        throw InvalidParam();
    }
    const Bytes archive =
        decodeBytes(archiveParam->get<std::string>(),
                    params.value(std::string(jsonkey::byte_format::kFormat),
                                 std::string(jsonkey::byte_format::kBase64UrlSafe)));
    if (archive.empty()) {
        throw EmptyData();
    }
    const std::string folder = workFolder(params);
    // Entries are unpacked one at a time straight to their files. What the
    // archive records is checked before anything is made, so a refused name,
    // too many entries or an archive too large unpacked leaves the folder as
    // it was; the budget then holds the content to what was recorded.
    const ZipArchive::Reader reader(archive);
    if (reader.headers().size() > kMaxArchiveEntries) {
        throw BasicException(status::kZipUnpack, libraryMessages.text("QS-004010"),
                             std::to_string(kMaxArchiveEntries));
    }
    // A page's names are written as they are: a "%" in them is a "%".
    std::vector<size_t> written;
    std::set<std::string> named;
    UnpackBudget recorded(archive.size());
    for (size_t index = 0; index < reader.headers().size(); ++index) {
        const ZipArchive::Reader::Header& entry = reader.headers()[index];
        const bool isText = utils::isUtf8(entry.name);
        if (entry.isFolder || (isText && (entry.name.find("..") != std::string::npos ||
                                          isBlockedFileName(entry.name)))) {
            continue;
        }
        const std::string path = FileStoreFolder::shownPath(entry.name);
        // A name that is not UTF-8 is no name a page can list; it is refused
        // like a name the store does not write.
        if (!isText || FileStoreFolder::isRefusedName(entry.name)) {
            errno = EPERM;
            throw filesys::WriteFileError(filesys::joinPath(folder, path));
        }
        // Two entries for one file ("a/b" and "a\b" alike): the second
        // would replace the first, and the save would lose a file it
        // reports written.
        if (!named.insert(path).second) {
            errno = EEXIST;
            throw filesys::WriteFileError(filesys::joinPath(folder, path));
        }
        recorded.take(entry.size);
        written.push_back(index);
    }
    struct stat status {};
    const bool making = ::lstat(folder.c_str(), &status) != 0;
    if (written.empty()) {
        // The folder is made all the same, so that it can be listed next; a
        // failure here is not reported by itself.
        try {
            const FileStoreFolder made(folder, FileStoreFolder::Opening::kCreatingIt);
            if (making) {
                store_.set(text(params, param::kPropertyKey) + kFolderIdentitySuffix,
                           made.identity());
            }
        } catch (const filesys::ReadFolderError&) {
        }
        return nlohmann::json::object();
    }
    std::optional<FileStoreFolder> target;
    try {
        target.emplace(folder, FileStoreFolder::Opening::kCreatingIt);
    } catch (const filesys::ReadFolderError&) {
        // The first file is what could not be written.
        throw filesys::WriteFileError(filesys::joinPath(
            folder, FileStoreFolder::shownPath(reader.headers()[written.front()].name)));
    }
    // A folder made here is the allowed one from now on.
    if (making) {
        store_.set(text(params, param::kPropertyKey) + kFolderIdentitySuffix, target->identity());
    }
    UnpackBudget budget(archive.size());
    FileStoreFolder::Writing writing(*target);
    for (const size_t index : written) {
        writing.add(reader.headers()[index].name, [&](const FileStoreFolder::Sink& sink) {
            reader.read(index, [&](std::span<const uint8_t> chunk) {
                budget.take(chunk.size());
                sink(chunk);
            });
        });
    }
    writing.commit();
    return nlohmann::json::object();
}

nlohmann::json UMarv2Command::readFiles(const nlohmann::json& params) const {
    const std::string folder = workFolder(params);
    const std::vector<std::string> entries = entriesParam(params);
    const uint32_t limit =
        maxTotalSizeParam(params.value(std::string(param::kMaxTotalSize), nlohmann::json()));
    const BasicException overLimit(status::kFilesTooLarge, libraryMessages.text("QS-004008"),
                                   std::to_string(limit));
    // A name the store would not write is not read either, but like a name
    // that matches nothing it fails nothing: reading runs no file.
    // A name is matched against the listing, in which each file has exactly
    // one name.
    std::set<std::string> wanted(entries.begin(), entries.end());
    std::erase_if(wanted,
                  [](const std::string& name) { return FileStoreFolder::isRefusedName(name); });
    const FileStoreFolder stored(folder);
    ZipArchive archive;
    uint64_t total = 0;
    for (const FileStoreFolder::File& file : stored.files(true)) {
        if (wanted.count(file.name) == 0) {
            continue;
        }
        // The size on disk decides before anything is read, so an oversized
        // file is never held in memory; a file that grew since counts as read.
        if (total + file.size > limit) {
            throw overLimit;
        }
        Bytes data = stored.read(file);
        total += data.size();
        if (total > limit) {
            throw overLimit;
        }
        archive.addEntry({file.name, std::move(data), false});
    }
    return utils::base64UrlEncode(archive.pack());
}

nlohmann::json UMarv2Command::findFiles(const nlohmann::json& params) const {
    const std::string folder = workFolder(params);
    const auto withFolders = params.find(std::string(param::kWithFolders));
    const bool subfolders =
        withFolders != params.end() && withFolders->is_boolean() && withFolders->get<bool>();
    nlohmann::json result = nlohmann::json::array();
    for (const FileStoreFolder::File& file : FileStoreFolder(folder).files(subfolders)) {
        result.push_back({{std::string(jsonkey::file_entry::kName), file.name},
                          {std::string(jsonkey::file_entry::kSize), std::to_string(file.size)}});
    }
    return result;
}

nlohmann::json UMarv2Command::deleteFiles(const nlohmann::json& params) const {
    const std::string folder = workFolder(params);
    const std::vector<std::string> entries = entriesParam(params);
    const std::set<std::string> wanted(entries.begin(), entries.end());
    const FileStoreFolder stored(folder);
    // Every named file is tried; the first that could not be deleted is
    // reported once the others are gone.
    std::optional<filesys::WriteFileError> firstFailure;
    for (const FileStoreFolder::File& file : stored.files(true)) {
        if (wanted.count(file.name) != 0 && !stored.remove(file) && !firstFailure) {
            firstFailure.emplace(stored.pathOf(file.name));
        }
    }
    stored.removeEmptySubfolders();
    if (firstFailure) {
        throw *firstFailure;
    }
    return nlohmann::json::object();
}

nlohmann::json UMarv2Command::propertyValues(const nlohmann::json& params) const {
    const auto keys = params.find(std::string(param::kPropertiesKeys));
    if (keys == params.end() || !keys->is_array()) {
        throw InvalidParam();
    }
    nlohmann::json result = nlohmann::json::array();
    for (const nlohmann::json& key : *keys) {
        if (!key.is_string()) {
            throw InvalidParam();
        }
        try {
            result.push_back(store_.get(key.get<std::string>()));
        } catch (const ClientPropertyNotSet&) {
            result.push_back(nullptr);
        }
    }
    return result;
}
