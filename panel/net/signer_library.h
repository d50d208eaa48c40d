#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/basic_exception.h"
#include "common/dynamic_library.h"
#include "common/transmit_types.h"
#include "panel/widgets/host_controller.h"

class DesktopServices;

// The control panel's one way into the signing library: the library loaded
// into the panel's process, a session of the panel's own, and one numbered
// command per operation. Every request carries the panel's origin marker,
// so the library keeps the commands it queued for the pages' sessions.
class SignerLibrary : public SignerLibraryBridge {
public:
    // Loads "QUOLTSigner" from folder, reads its version and opens a
    // session. LoadLibraryError when the library cannot be loaded; what
    // QS_getVersion's lookup or the first session throws passes on.
    SignerLibrary(const std::string& folder, std::shared_ptr<DesktopServices> desktop);
    SignerLibrary(const SignerLibrary&) = delete;
    SignerLibrary& operator=(const SignerLibrary&) = delete;

    // The process-wide bridge over the host folder's library, made on first
    // use (a failed construction is tried again on the next call); every
    // call first makes sure the panel's session is alive.
    static std::shared_ptr<SignerLibrary> instance(std::shared_ptr<DesktopServices> desktop);

    // One command: the library's own BasicException when it reports an
    // error; status 0 with the text of QS-006016 when transmit refuses the
    // records.
    nlohmann::json transmit(int32_t commandId, const nlohmann::json& params);

    // Pings the session (3) and opens a new one (10) when the ping fails.
    void ensureSession();
    void openSession();
    void refreshLanguage();  // 4
    void resetSessions();    // 17
    const std::string& sessionId() const { return sessionId_; }
    const LibraryVersion& version() const { return version_; }

    // The operations of the panel's screens, each with its own failure
    // policy: "report" shows the library's error (never for a cancelled
    // prompt or a busy device).
    int changePin();                                            // 105; report, 0
    nlohmann::json keyStoreInfo();                              // 108; report and rethrow
    void setCurrentKeyStore(const nlohmann::json& record);      // 109; report and rethrow
    nlohmann::json chooseKeyStore(const std::string& typeId);   // 111 / 200 / 201
    std::vector<std::string> listSmartCardReaders();            // 113
    nlohmann::json listKeys();                                  // 120; report and rethrow
    void selectKey(const nlohmann::json& key);                  // 122; report and rethrow
    std::string publicKey();                                    // 125; report and rethrow
    int changeKeyPassword();                                    // 133; report, 0
    bool renameKey(const std::string& alias);                   // 134; report, false
    void deleteKey();                                           // 135; report
    nlohmann::json listCryptoTypes();                           // 151
    std::string cryptoTypeText(const std::string& cryptoType);  // 158, 155
    std::vector<std::string> cryptoTypeLines();
    nlohmann::json listCertificates();                                 // 172 twice
    nlohmann::json setKeyByCertificate(const nlohmann::json& params);  // 174
    nlohmann::json selectFile(const std::string& title, const nlohmann::json& filters,
                              const std::string& propertyKey, bool addData,
                              const std::string& format);  // 200
    nlohmann::json selectFolder(const std::string& title, const std::string& propertyKey,
                                const std::string& rootFolder);  // 201
    void showCertificate(const nlohmann::json& certificate);     // 202; report
    // The crash count and last crash date as two report lines; empty on any
    // failure.
    std::string crashInfoText();  // 18

    // The client id in four lines of eight pairs, kept once read.
    std::string clientId();

    // SignerLibraryBridge.
    std::string libraryVersion() override;
    std::string clientIdText() override;
    // Asks, then deletes the per-user settings file under its lock.
    void clearCache() override;

private:
    // The command's result; the library's error is reported and rethrown,
    // any other failure gives null.
    nlohmann::json transmitReportingErrors(int32_t commandId, const nlohmann::json& params);
    // Whether the command succeeded; the library's error is reported.
    bool transmitReportingOnly(int32_t commandId, const nlohmann::json& params);

    DynamicLibrary library_;
    std::shared_ptr<DesktopServices> desktop_;
    std::mutex sessionMutex_;
    std::string sessionId_;
    LibraryVersion version_{0, 0, 0, 0};
    std::string versionText_;
    std::mutex clientIdMutex_;
    std::string clientIdCache_;
};

// The crypto types the panel lists (command 151's "filter").
const std::vector<std::string>& supportedCryptoTypes();

bool isTokenKeyStoreType(const std::string& typeId);
bool isCspKeyStoreType(const std::string& typeId);
bool isCcomKeyStoreType(const std::string& typeId);
bool isCcomOrMessageProKeyStoreType(const std::string& typeId);
bool isPlainKeyStoreType(const std::string& typeId);

// Shows the library's error unless it is a cancelled prompt (325) or a busy
// device; then rethrows it when asked.
void reportLibraryError(const BasicException& error, bool rethrow, DesktopServices& desktop);

// Pairs of characters separated by blanks, "\r\n" after every lineLength
// characters; a trailing odd character is dropped.
std::string groupHexText(const std::string& text, size_t lineLength);

// The version of the host folder's library ("minor.patch.build", "-" for
// 0.0.0.0), empty when it cannot be loaded; its numbers, 0.0.0.0 then.
std::string libraryVersion(std::shared_ptr<DesktopServices> desktop);
LibraryVersion libraryVersionNumbers(std::shared_ptr<DesktopServices> desktop);
