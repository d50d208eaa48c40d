/*
 * Sends numbered commands with JSON parameters to a signing library loaded into the process and
 * turns its answers into lists, texts and flags for the panel. The constructor loads the library,
 * reads its version and opens a session. Commands then go through transmit, which adds the session
 * id, either directly or through two wrappers that report the library's errors. The static
 * instance function shares one object and renews a dead session before handing it out. The session
 * id and the cached client id are each set under a mutex of their own. The free functions at the
 * end classify key store types, report errors and format texts.
 */
#include "panel/net/signer_library.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include "common/error_log.h"
#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "common/settings/user_settings.h"
#include "common/shared_codes.h"
#include "panel/net/host_switches.h"
#include "panel/net/library_version.h"
#include "panel/widgets/desktop_services.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"

namespace {

using nlohmann::json;

// Matched as a case-sensitive part of an error's text, because reportLibraryError recognises this
// condition by its wording and not by a code.
constexpr std::string_view kBusyDevice = "device or resource busy";
constexpr const char* kKeyStoreTitle = "Select keystore";
constexpr int32_t kCcomFileStoreType = 1;
constexpr int32_t kMessageProStoreType = 6;
// Both line lengths count the input's characters without the blanks put between pairs: 16 gives
// eight pairs a line, 32 gives sixteen.
constexpr size_t kClientIdLineLength = 16;
constexpr size_t kPublicKeyLineLength = 32;

using TransmitFunction = int32_t (*)(TransmitRequest*, TransmitResponse*);
using VersionFunction = LibraryVersion (*)();

// The store kind that command 111 takes for a type id.
const std::map<std::string, int32_t>& keyStoreKinds() {
    // Several type ids share a kind, so an answer to command 111 can mix types and chooseKeyStore
    // filters it again by "cryptoType". An id without an entry makes at() throw there, which ends
    // as a null result.
    static const std::map<std::string, int32_t> kinds{
        {"kamvo", 0},       {"rutoken_2", 0},    {"rutoken_2100", 0}, {"rutoken_3000", 0},
        {"rutoken_3", 0},   {"rutoken_3220", 0}, {"jacarta_2", 0},    {"umarv2key", 0},
        {"rutoken", 0},     {"mskey5", 0},       {"jacarta", 0},      {"lumvex_1", 0},
        {"cryptokenep", 0}, {"cryptopro", 2},    {"signalcom", 4},    {"vipnet", 8},
        {"qzm", 3},         {"ccom", 1},         {"ccom33", 1},       {"ccom33_40_41", 1},
        {"ccom34", 1},      {"ccom341", 1},      {"messagepro", 6}};
    return kinds;
}

std::string caption() {
    return std::string(panel::kMessageBoxCaption);
}

// Gives an empty text for a non-object, a missing key or a value that is not a string, so callers
// test only for empty. The contains check has to come before the lookup, since operator[] on a
// const object requires the key to exist.
std::string textOr(const json& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_string()) {
        return object[key].get<std::string>();
    }
    return {};
}

// Appends to a result that starts as null.
void append(json& result, json element) {
    if (result.is_null()) {
        result = json::array();
    }
    result.push_back(std::move(element));
}

// Guards instanceObject, both its creation and the copying of the pointer.
std::mutex instanceMutex;
std::shared_ptr<SignerLibrary> instanceObject;

}  // namespace

SignerLibrary::SignerLibrary(const std::string& folder, std::shared_ptr<DesktopServices> desktop)
    : library_("QUOLTSigner", folder), desktop_(std::move(desktop)) {
    // Function pointers come back untyped, so the signature in the alias must match the library's
    // export exactly; nothing checks it at run time.
    const auto getVersion =
        reinterpret_cast<VersionFunction>(library_.getFunction("QS_getVersion"));
    version_ = getVersion();
    versionText_ = libraryVersionText(version_);
    // Comes last because it already sends a command, which needs library_ loaded. That first
    // request carries a session id that is still empty.
    openSession();
}

std::shared_ptr<SignerLibrary> SignerLibrary::instance(std::shared_ptr<DesktopServices> desktop) {
    std::shared_ptr<SignerLibrary> bridge;
    {
        // Held during construction too, so two first callers cannot load the library twice. If the
        // constructor throws, instanceObject stays empty. The desktop passed in counts only for
        // the call that creates the object; later calls keep the first one.
        std::lock_guard<std::mutex> guard(instanceMutex);
        if (!instanceObject) {
            instanceObject = std::make_shared<SignerLibrary>(getHostFolder(), std::move(desktop));
        }
        bridge = instanceObject;
    }
    // Runs outside the lock, so a slow ping does not hold up other callers of instance. Right
    // after construction it pings the session just opened, and a failure to reopen passes to the
    // caller.
    bridge->ensureSession();
    return bridge;
}

// Failure has two channels: a nonzero return means the call itself was refused, while an error
// inside the response belongs to the command. Both leave as a BasicException, and the result is
// handed out only when neither occurred.
json SignerLibrary::transmit(int32_t commandId, const json& params) {
    TransmitRequest request;
    request.commandId = commandId;
    request.params = params.is_null() ? json::object() : params;
    {
        // The id is copied under the lock and the lock is released before the library is called,
        // so a command waiting for the user does not block the other threads' requests.
        std::lock_guard<std::mutex> guard(sessionMutex_);
        request.sessionId = sessionId_;
    }
    request.origin = std::string(kPanelOrigin);
    TransmitResponse response;
    const auto call = reinterpret_cast<TransmitFunction>(library_.getFunction("transmit"));
    if (call(&request, &response) != 0) {
        throw BasicException(0, libraryMessages.textString("QS-006016"));
    }
    if (response.error.isError()) {
        throw response.error;
    }
    return std::move(response.result);
}

// Any failure of the ping counts as a lost session, whatever its code. What openSession throws is
// not caught here.
void SignerLibrary::ensureSession() {
    try {
        transmit(command_id::kPing, json::object());
    } catch (...) {
        openSession();
    }
}

void SignerLibrary::openSession() {
    const json result = transmit(command_id::kOpenSession, {{"isUMarv", true}});
    std::string id = result.get<std::string>();
    // Taken only after transmit has returned: transmit locks the same non-recursive mutex, so
    // holding it earlier would deadlock. An answer that is not a string throws before this point
    // and leaves the old id in place.
    std::lock_guard<std::mutex> guard(sessionMutex_);
    sessionId_ = std::move(id);
}

void SignerLibrary::refreshLanguage() {
    transmit(command_id::kRefreshLanguage, json::object());
}

void SignerLibrary::resetSessions() {
    transmit(command_id::kResetAll, json::object());
}

// The exception that reportLibraryError rethrows leaves this function, because a catch (...)
// beside the handler does not see what the handler throws. A null return can therefore mean a null
// answer or a failure that was not the library's.
json SignerLibrary::transmitReportingErrors(int32_t commandId, const json& params) {
    try {
        return transmit(commandId, params);
    } catch (const BasicException& error) {
        reportLibraryError(error, true, *desktop_);
    } catch (...) {
        // Not the library's error: the caller gets nothing.
    }
    return nullptr;
}

bool SignerLibrary::transmitReportingOnly(int32_t commandId, const json& params) {
    try {
        transmit(commandId, params);
        return true;
    } catch (const BasicException& error) {
        reportLibraryError(error, false, *desktop_);
    } catch (...) {
        // Not the library's error: nothing to show.
    }
    return false;
}

int SignerLibrary::changePin() {
    if (!transmitReportingOnly(command_id::kKeyStorePinChange, json::object())) {
        return 0;
    }
    // Shown only after success; on failure transmitReportingOnly has already displayed the error,
    // or kept quiet for a cancelled prompt.
    desktop_->showMessage(caption(), panelText("QSCP-009105"), MessageKind::Information);
    return 1;
}

json SignerLibrary::keyStoreInfo() {
    return transmitReportingErrors(command_id::kKeyStoreInfo, json::object());
}

// A record with an "id" is sent unchanged. One without it is taken for a chosen key file and sent
// as type 1 with its "encrypted" text as the id: {"path": "/k/store.dat", "encrypted": "E1"}
// becomes {"type": 1, "id": "E1"}.
void SignerLibrary::setCurrentKeyStore(const json& record) {
    const std::string id = textOr(record, "id");
    transmitReportingErrors(
        command_id::kKeyStoreCurrentSet,
        !id.empty() ? record
                    : json{{"type", kCcomFileStoreType}, {"id", textOr(record, "encrypted")}});
}

// Gives an array of store records, or null when nothing was chosen, found or answered. The id
// picks one of three ways: a file prompt, a folder prompt or the list from command 111. Errors are
// neither shown nor passed on, so a cancelled prompt and a failed command look the same to the
// caller.
json SignerLibrary::chooseKeyStore(const std::string& typeId) {
    json result;
    try {
        // Tested first and by substring, so "ccom35" gets the file prompt although keyStoreKinds
        // has no entry for it.
        if (isCcomKeyStoreType(typeId)) {
            json chosen = selectFile(
                kKeyStoreTitle, json::array({{{"text", "Keystore (*.dat)"}, {"pattern", "*.dat"}}}),
                "", false, "hex");
            if (!textOr(chosen, "path").empty()) {
                // Added before the choice is saved: if saving throws, the handler below still
                // returns the chosen file. The folder branch keeps the same order.
                append(result, chosen);
                storeUserProperties(json::array(
                    {{{"key", panel::settings::kUsedFileKeyStore}, {"value", chosen}}}));
            }
        } else if (typeId == "messagepro") {
            const json folder = selectFolder(
                kKeyStoreTitle, std::string(panel::settings::kUsedMessageProKeyStore), "");
            // Throws when the answer is not a string; the result is then still null and nothing is
            // saved.
            const std::string path = folder.get<std::string>();
            if (!path.empty()) {
                const json record{{"type", kMessageProStoreType}, {"id", path}};
                append(result, record);
                storeUserProperties(json::array(
                    {{{"key", panel::settings::kUsedMessageProKeyStore}, {"value", record}}}));
            }
        } else {
            const int32_t kind = keyStoreKinds().at(typeId);
            const json stores = transmit(command_id::kKeyStoresList, {{"type", kind}});
            for (const json& store : stores) {
                if (textOr(store, "cryptoType") == typeId) {
                    append(result, store);
                }
            }
        }
    } catch (...) {
        // What was found so far is the answer.
    }
    return result;
}

// Failures pass straight to the caller without a message box, as does the type error from an
// answer that is not an array of strings.
std::vector<std::string> SignerLibrary::listSmartCardReaders() {
    const json readers = transmit(command_id::kProviderReadersList, json::object());
    return readers.get<std::vector<std::string>>();
}

json SignerLibrary::listKeys() {
    return transmitReportingErrors(command_id::kKeysList, json::object());
}

void SignerLibrary::selectKey(const json& key) {
    transmitReportingErrors(command_id::kKeyCurrentSet, key);
}

// Grouped sixteen pairs to a line; an answer that is not a string gives an empty text.
std::string SignerLibrary::publicKey() {
    const json key = transmitReportingErrors(command_id::kPublicKeyGet, json::object());
    return key.is_string() ? groupHexText(key.get<std::string>(), kPublicKeyLineLength)
                           : std::string();
}

int SignerLibrary::changeKeyPassword() {
    if (!transmitReportingOnly(command_id::kKeyPasswordChange, json::object())) {
        return 0;
    }
    desktop_->showMessage(caption(), panelText("QSCP-010004"), MessageKind::Information);
    return 1;
}

bool SignerLibrary::renameKey(const std::string& alias) {
    return transmitReportingOnly(command_id::kKeyAliasSet, {{"newKeyAlias", alias}});
}

void SignerLibrary::deleteKey() {
    transmitReportingOnly(command_id::kKeyDelete, json::object());
}

json SignerLibrary::listCryptoTypes() {
    return transmit(command_id::kCryptoTypesList, {{"filter", supportedCryptoTypes()}});
}

// Command 158 gives the short name. The three CSP types need a second command for their version,
// which is added only when it is a string, so "Name" with "5.0" becomes "Name 5.0" and with the
// number 5 stays "Name".
std::string SignerLibrary::cryptoTypeText(const std::string& cryptoType) {
    const json params{{"cryptoType", cryptoType}};
    std::string text = textOr(transmit(command_id::kCryptoTypeInfo, params), "shortName");
    if (isCspKeyStoreType(cryptoType)) {
        const json version = transmit(command_id::kCryptoTypeVersion, params);
        if (version.is_string()) {
            text += " " + version.get<std::string>();
        }
    } else if (cryptoType == "ccom341") {
        text += " (исп. 42, 43)";
    }
    return text;
}

// Sends one or two commands for each listed type. An exception on one type ends the whole list.
std::vector<std::string> SignerLibrary::cryptoTypeLines() {
    std::vector<std::string> lines;
    for (const json& type : listCryptoTypes()) {
        lines.push_back(cryptoTypeText(type.get<std::string>()));
    }
    return lines;
}

// Asks for certType 1, then for certType 0, and adds from the second list what the first lacks.
// Only a cancelled first request reaches the caller; another failure there gives null without
// asking for the second list.
json SignerLibrary::listCertificates() {
    json result;
    try {
        result = transmit(command_id::kCertificatesList, {{"certType", 1}});
    } catch (const BasicException& error) {
        if (error.code() == status::kCanceled) {
            throw;
        }
        return nullptr;
    } catch (...) {
        return nullptr;
    }
    try {
        const json more = transmit(command_id::kCertificatesList, {{"certType", 0}});
        if (more.is_array()) {
            for (const json& certificate : more) {
                // Compares whole JSON values, so two records that differ in one field both stay.
                // The search covers what was already appended, which also drops repeats within the
                // second list: [1, 2] with [2, 3, 1] gives [1, 2, 3].
                const bool known = result.is_array() && std::find(result.begin(), result.end(),
                                                                  certificate) != result.end();
                if (!known) {
                    append(result, certificate);
                }
            }
        }
    } catch (...) {
        // The first list stands alone.
    }
    return result;
}

json SignerLibrary::setKeyByCertificate(const json& params) {
    try {
        return transmit(command_id::kKeyByCertificate, params);
    } catch (...) {
        return json::object();
    }
}

// "All files" is always added as the last filter, also when filters is not an array and is
// replaced by an empty one.
json SignerLibrary::selectFile(const std::string& title, const json& filters,
                               const std::string& propertyKey, bool addData,
                               const std::string& format) {
    json allFilters = filters.is_array() ? filters : json::array();
    allFilters.push_back({{"text", "All files"}, {"pattern", "*.*"}});
    return transmit(command_id::kSelectFile, {{"fileMustExist", true},
                                              {"title", title},
                                              {"filters", allFilters},
                                              {"propertyKey", propertyKey},
                                              {"addData", addData},
                                              {"format", format}});
}

json SignerLibrary::selectFolder(const std::string& title, const std::string& propertyKey,
                                 const std::string& rootFolder) {
    return transmit(command_id::kSelectFolder,
                    {{"title", title}, {"propertyKey", propertyKey}, {"rootFolder", rootFolder}});
}

void SignerLibrary::showCertificate(const json& certificate) {
    transmitReportingOnly(command_id::kShowCertificate,
                          {{"x509", textOr(certificate, "x509")}, {"format", "base64"}});
}

std::string SignerLibrary::crashInfoText() {
    try {
        const json info = transmit(command_id::kCrashInfo, json::object());
        const std::string date = textOr(info, "lastCrashDate");
        // Throws when the key is missing, which ends as an empty text; a missing date only leaves
        // the second line without a value.
        const json& count = info.at("crashCount");
        uint64_t crashes = 0;
        if (count.is_boolean()) {
            crashes = count.get<bool>() ? 1 : 0;
        } else if (count.is_number_float()) {
            // The fraction is cut off, so 3.7 counts as 3.
            crashes = static_cast<uint64_t>(count.get<double>());
        } else if (count.is_number()) {
            crashes = count.get<uint64_t>();
        } else {
            return {};
        }
        return panelCatalog.textString("QSCP-008017") + " " + std::to_string(crashes) + "\n    " +
               panelCatalog.textString("QSCP-008018") + " " + date;
    } catch (...) {
        return {};
    }
}

std::string SignerLibrary::clientId() {
    // Held while the id is read, so callers arriving together wait for one read. If getSignerId
    // throws, the cache stays empty and the next call tries again.
    std::lock_guard<std::mutex> guard(clientIdMutex_);
    if (clientIdCache_.empty()) {
        clientIdCache_ = groupHexText(getSignerId(), kClientIdLineLength);
    }
    return clientIdCache_;
}

std::string SignerLibrary::libraryVersion() {
    return versionText_;
}

std::string SignerLibrary::clientIdText() {
    try {
        return clientId();
    } catch (...) {
        return {};
    }
}

// The question comes first, and a "no" leaves the file untouched. A failed deletion is written to
// the log with its cause, while the user sees only the general text.
void SignerLibrary::clearCache() {
    if (!desktop_->askYesNo(caption(), panelText("QSCP-006024"), MessageKind::Warning)) {
        return;
    }
    try {
        deleteSettingsFile();
        desktop_->showMessage(caption(), panelText("QSCP-006105"), MessageKind::Information);
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
        desktop_->showMessage(caption(), panelText("QSCP-006103"), MessageKind::Warning);
    }
}

// The list goes to the library as a filter, so a type missing here is not requested for the
// panel's list.
const std::vector<std::string>& supportedCryptoTypes() {
    static const std::vector<std::string> types{
        "kamvo",     "umarv2key",    "rutoken",   "rutoken_2", "rutoken_2100", "rutoken_3000",
        "rutoken_3", "rutoken_3220", "mskey5",    "jacarta",   "lumvex_1",     "cryptokenep",
        "jacarta_2", "ccom",         "ccom33",    "ccom34",    "ccom33_40_41", "ccom341",
        "ccom35",    "cryptopro",    "signalcom", "vipnet",    "qzm",          "messagepro"};
    return types;
}

// Kept apart from supportedCryptoTypes: "dorvel" is a token type here although the panel does not
// ask for it.
bool isTokenKeyStoreType(const std::string& typeId) {
    static const std::set<std::string> tokens{
        "umarv2key", "rutoken",      "rutoken_2",   "rutoken_2100", "rutoken_3000",
        "rutoken_3", "rutoken_3220", "mskey5",      "kamvo",        "jacarta",
        "dorvel",    "lumvex_1",     "cryptokenep", "jacarta_2",    "qzm"};
    return tokens.count(typeId) != 0;
}

bool isCspKeyStoreType(const std::string& typeId) {
    return typeId == "cryptopro" || typeId == "signalcom" || typeId == "vipnet";
}

// Matches "ccom" anywhere in the id, so new variants with it in their name are covered without a
// change here.
bool isCcomKeyStoreType(const std::string& typeId) {
    return typeId.find("ccom") != std::string::npos;
}

bool isCcomOrMessageProKeyStoreType(const std::string& typeId) {
    return isCcomKeyStoreType(typeId) || typeId == "messagepro";
}

// Defined by exclusion, so an unknown id counts as plain too, and so do the ccom types.
bool isPlainKeyStoreType(const std::string& typeId) {
    return !isCspKeyStoreType(typeId) && typeId != "qzm" && typeId != "messagepro";
}

// Silence concerns only the message box: a cancelled prompt or busy device is still rethrown when
// asked, so callers see every failure.
void reportLibraryError(const BasicException& error, bool rethrow, DesktopServices& desktop) {
    const bool silent = error.code() == status::kCanceled ||
                        std::string_view(error.what()).find(kBusyDevice) != std::string_view::npos;
    if (!silent) {
        desktop.showMessage(caption(), error.what(), MessageKind::Error);
    }
    if (rethrow) {
        throw error;
    }
}

// The separator after a pair depends on the characters taken so far. With "0A0B0C" and lineLength
// 4, two taken give a blank and four give a line break: "0A 0B\r\n0C". No separator follows the
// last pair.
std::string groupHexText(const std::string& text, size_t lineLength) {
    std::string grouped;
    const size_t pairs = text.size() / 2;
    for (size_t i = 0; i < pairs; ++i) {
        grouped.append(text, i * 2, 2);
        if (i + 1 == pairs) {
            break;
        }
        const size_t taken = (i + 1) * 2;
        // The zero test guards the remainder operation; a lineLength of 0 puts everything on one
        // line.
        grouped += lineLength != 0 && taken % lineLength == 0 ? "\r\n" : " ";
    }
    return grouped;
}

// Goes through instance, so a session that can be neither pinged nor reopened gives an empty text
// too, even with the library loaded.
std::string libraryVersion(std::shared_ptr<DesktopServices> desktop) {
    try {
        return SignerLibrary::instance(std::move(desktop))->libraryVersion();
    } catch (...) {
        return {};
    }
}

LibraryVersion libraryVersionNumbers(std::shared_ptr<DesktopServices> desktop) {
    try {
        return SignerLibrary::instance(std::move(desktop))->version();
    } catch (...) {
        return LibraryVersion{0, 0, 0, 0};
    }
}
