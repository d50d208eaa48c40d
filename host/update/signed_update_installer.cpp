#include "host/update/signed_update_installer.h"

#include <sys/stat.h>

#include <filesystem>

#include "common/filesys.h"
#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "host/dispatcher/host_reply.h"
#include "host/startup/nginx_config.h"
#include "host/update/host_restart.h"
#include "host/update/update_signature.h"
#include "platform/process/process_list.h"

namespace {

constexpr uint16_t kSignatureRefused = 105;
constexpr const char* kBackupFolderName = "backup";
constexpr const char* kInstalledConfig = "conf/nginx.conf";
constexpr const char* kConfigName = "nginx.conf";
constexpr const char* kOldMarker = ".old";
constexpr const char* kOldbinMarker = ".oldbin";
constexpr const char* kCrashMarker = "crash";
// Programs of the host folder; an update that brings one anew makes it
// executable (a replaced file keeps its own mode).
constexpr const char* kProgramNames[] = {kHostProgramName, kControlPanelProgram, "quolt-dialogs"};

bool endsWith(const std::string& text, std::string_view end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool isProgram(const std::string& name) {
    const std::string file = name.substr(name.find_last_of('/') + 1);
    for (const char* program : kProgramNames) {
        if (file == program) {
            return true;
        }
    }
    return false;
}

// Entries that never reach the disk: folders (made as parents of files) and
// names that could climb out of the host folder.
bool isSkipped(const ZipArchive::Entry& entry) {
    return entry.isFolder || entry.name.find("..") != std::string::npos;
}

}  // namespace

void ProcessHandOver::stopControlPanel() {
    ::stopControlPanel(hostFolder_, clock_);
}

void ProcessHandOver::restartHost() {
    ::restartHost(hostFolder_, clock_);
}

void ProcessHandOver::startControlPanel() {
    ::startControlPanel(hostFolder_, {}, clock_);
}

SignedUpdateInstaller::SignedUpdateInstaller(std::string hostFolder,
                                             std::shared_ptr<UpdateHandOver> handOver)
    : hostFolder_(std::move(hostFolder)), handOver_(std::move(handOver)) {}

const std::string& SignedUpdateInstaller::hostFolder() {
    if (hostFolder_.empty()) {
        hostFolder_ = getHostFolder();
    }
    return hostFolder_;
}

Bytes SignedUpdateInstaller::updateSigningCertificate() {
    try {
        return filesys::readFile(filesys::joinPath(hostFolder(), kUpdateSigningCertificatePath));
    } catch (const std::exception&) {
        return {};
    }
}

void SignedUpdateInstaller::installUpdate(const Bytes& archiveBytes, const Bytes& signature) {
    if (!verifyUpdateSignature(updateSigningCertificate(), archiveBytes, signature)) {
        throw BasicException(kSignatureRefused, libraryMessages.text("QS-010003"));
    }
    const ZipArchive archive(archiveBytes);
    const std::string backupFolder = filesys::joinPath(hostFolder(), kBackupFolderName);
    backupReplacedFiles(archive);
    restarted_ = false;
    try {
        applyUpdate(archive, true);
    } catch (...) {
        try {
            // The host is restarted again only when the failed pass had
            // already put a master on the new files; otherwise the old one
            // still serves the old files, which are about to come back.
            applyUpdate(ZipArchive::fromFolder(backupFolder), restarted_);
        } catch (...) {
        }
        discardBackup();
        throw;
    }
    filesys::removeAll(backupFolder);
    removeOldFiles(hostFolder(), false);
}

void SignedUpdateInstaller::backupReplacedFiles(const ZipArchive& archive) {
    namespace fs = std::filesystem;
    removeOldFiles(hostFolder(), true);
    const std::string backupFolder = filesys::joinPath(hostFolder(), kBackupFolderName);
    filesys::removeAll(backupFolder);
    filesys::createDirectory(backupFolder);
    for (const ZipArchive::Entry& entry : archive.entryList()) {
        if (isSkipped(entry)) {
            continue;
        }
        filesys::createDirectories(entry.name, backupFolder);
        std::error_code error;
        // A file the update adds has nothing to back up.
        fs::copy_file(filesys::joinPath(hostFolder(), entry.name),
                      filesys::joinPath(backupFolder, entry.name),
                      fs::copy_options::overwrite_existing, error);
    }
}

void SignedUpdateInstaller::applyUpdate(const ZipArchive& archive, bool restarting) {
    // The entries are read in place; only a configuration entry is copied to
    // carry the installed port.
    const std::vector<ZipArchive::Entry>& entries = archive.entryList();
    if (entries.empty()) {
        throw BasicException(status::kHostOperationFailed, libraryMessages.text("QS-006002"));
    }
    handOver_->stopControlPanel();
    for (const ZipArchive::Entry& archived : entries) {
        ZipArchive::Entry withPort;
        if (endsWith(archived.name, kConfigName)) {
            withPort = archived;
            keepListenPort(withPort);
        }
        const ZipArchive::Entry& entry = withPort.name.empty() ? archived : withPort;
        if (isSkipped(entry)) {
            continue;
        }
        const std::string path = filesys::joinPath(hostFolder(), entry.name);
        const bool isNew = ::access(path.c_str(), F_OK) != 0;
        filesys::createDirectories(entry.name, hostFolder());
        filesys::writeFile(path, entry.data);
        if (isNew && isProgram(entry.name)) {
            ::chmod(path.c_str(), 0755);
        }
    }
    if (restarting) {
        handOver_->restartHost();
        restarted_ = true;
    }
    handOver_->startControlPanel();
}

void SignedUpdateInstaller::keepListenPort(ZipArchive::Entry& entry) {
    const Bytes installed = filesys::readFile(filesys::joinPath(hostFolder(), kInstalledConfig));
    const std::string port = readListenPort(std::string(installed.begin(), installed.end()));
    entry.data = writeListenPort(entry.data, port);
}

void SignedUpdateInstaller::discardBackup() {
    filesys::removeAll(filesys::joinPath(hostFolder(), kBackupFolderName));
    try {
        removeOldFiles(hostFolder(), false);
    } catch (const std::exception&) {
    }
}

void removeOldFiles(const std::string& folder, bool withOldbin) {
    if (folder.empty()) {
        return;
    }
    for (const std::string& name : filesys::listFolder(folder, true, false, false)) {
        const bool leftover = name.find(kOldMarker) != std::string::npos &&
                              (withOldbin || name.find(kOldbinMarker) == std::string::npos);
        if (leftover || name.find(kCrashMarker) != std::string::npos) {
            filesys::deleteFile(filesys::joinPath(folder, name));
        }
    }
    for (const std::string& name : filesys::listFolder(folder, false, true, false)) {
        removeOldFiles(filesys::joinPath(folder, name), withOldbin);
    }
}
