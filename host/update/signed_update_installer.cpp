#include "host/update/signed_update_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/basic_exception.h"
#include "common/filesys.h"
#include "common/host_settings.h"
#include "common/listen_port.h"
#include "common/message_catalog.h"
#include "common/product_version.h"
#include "common/shared_codes.h"
#include "host/update/host_restart.h"
#include "host/update/update_backup.h"
#include "host/update/update_journal.h"
#include "host/update/update_replay_guard.h"
#include "host/update/update_signature.h"
#include "platform/files/unique_fd.h"
#include "platform/process/process_list.h"

namespace {

constexpr uint16_t kSignatureRefused = 105;
constexpr const char* kInstalledConfig = "conf/nginx.conf";
constexpr const char* kConfigName = "nginx.conf";
constexpr const char* kOldMarker = ".old";
constexpr const char* kOldbinMarker = ".oldbin";
constexpr const char* kCrashMarker = "crash";
// Programs of the host folder: executable also when the archive was made
// where files carry no Unix mode.
constexpr const char* kProgramNames[] = {kHostProgramName, kControlPanelProgram, "quolt-dialogs",
                                         "quolt-pac-runner"};
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kDataMode = 0644;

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
// names that could lead out of the host folder, by climbing or by starting
// at the root.
bool isSkipped(const ZipArchive::Entry& entry) {
    return entry.isFolder || entry.name.find("..") != std::string::npos ||
           entry.name.starts_with('/') || entry.name.starts_with('\\');
}

// The highest version marker among bytes; none without any.
std::optional<ReleaseVersion> highestVersionIn(std::string_view bytes) {
    const std::vector<ReleaseVersion> versions = versionMarkersIn(bytes);
    if (versions.empty()) {
        return std::nullopt;
    }
    return *std::max_element(versions.begin(), versions.end());
}

std::string_view textOf(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Holds an exclusive lock on the host folder itself, so that two processes
// starting at once do not both undo the same update.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_.valid()) {
            ::flock(fd_.get(), LOCK_EX);
        }
    }

private:
    UniqueFd fd_;
};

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

SignedUpdateInstaller::VerifiedUpdate SignedUpdateInstaller::verifiedUpdate(
    const Bytes& archiveBytes, const Bytes& signature) {
    if (!verifyUpdateSignature(updateSigningCertificate(), archiveBytes, signature)) {
        throw BasicException(kSignatureRefused, libraryMessages.text("QS-010003"));
    }
    // A signed archive stays signed: without this, an older one sent again
    // would bring back what a later update mended, whatever files it holds.
    UpdateReplayGuard::Stamp signedAt = UpdateReplayGuard(hostFolder()).admit(signature);
    ZipArchive archive(archiveBytes);
    // Programs also carry their version: one that is not newer than the
    // installed one is not taken, even from an archive signed later (and
    // before any archive's time is kept). Archives of other files are
    // ordered by their signing time alone.
    const std::optional<ReleaseVersion> offered = releaseVersionOf(archive);
    const ReleaseVersion installed = installedVersion(archive);
    if (offered && *offered <= installed) {
        throw BasicException(status::kHostOperationFailed, libraryMessages.text("QS-010005"),
                             versionText(*offered) + " <= " + versionText(installed));
    }
    return {std::move(archive), std::move(signedAt)};
}

std::optional<ReleaseVersion> SignedUpdateInstaller::releaseVersionOf(const ZipArchive& archive) {
    std::optional<ReleaseVersion> highest;
    for (const ZipArchive::Entry& entry : archive.entryList()) {
        const auto version = isSkipped(entry) ? std::nullopt : highestVersionIn(textOf(entry.data));
        if (version && (!highest || *version > *highest)) {
            highest = version;
        }
    }
    return highest;
}

ReleaseVersion SignedUpdateInstaller::installedVersion(const ZipArchive& archive) {
    ReleaseVersion highest = kProductVersion;
    for (const ZipArchive::Entry& entry : archive.entryList()) {
        if (isSkipped(entry)) {
            continue;
        }
        const std::string path = filesys::joinPath(hostFolder(), entry.name);
        if (!filesys::regularFileSize(path)) {
            continue;
        }
        try {
            const auto version = highestVersionIn(textOf(filesys::readFile(path)));
            highest = version ? std::max(highest, *version) : highest;
        } catch (const filesys::ReadFileError&) {
        }
    }
    return highest;
}

void SignedUpdateInstaller::verifyUpdate(const Bytes& archive, const Bytes& signature) {
    verifiedUpdate(archive, signature);
}

void SignedUpdateInstaller::installUpdate(const Bytes& archiveBytes, const Bytes& signature) {
    const VerifiedUpdate update = verifiedUpdate(archiveBytes, signature);
    UpdateBackup backup(hostFolder());
    const UpdateJournal journal(hostFolder());
    const auto master = static_cast<uint32_t>(::getppid());
    const JournalScope marked(journal);
    journal.enter(UpdateJournal::Phase::kBackingUp, master);
    backupReplacedFiles(update.archive, backup);
    journal.enter(UpdateJournal::Phase::kWriting, master);
    // Kept before any file changes: an update cut short or undone still
    // keeps older archives out, and the same archive may be sent again.
    const UpdateReplayGuard guard(hostFolder());
    guard.record({update.signedAt.signedAt, {}});
    restarted_ = false;
    try {
        applyUpdate(update.archive, true);
    } catch (...) {
        try {
            // The host is restarted again only when the failed pass had
            // already put a master on the new files; otherwise the old one
            // still serves the old files, which are about to come back.
            applyUpdate(backup.contents(), restarted_);
        } catch (...) {
        }
        discardBackup();
        throw;
    }
    backup.discard();
    // Installed: the same archive again is answered so, without a restart.
    guard.record(update.signedAt);
    removeOldFiles(hostFolder(), false);
}

void SignedUpdateInstaller::backupReplacedFiles(const ZipArchive& archive, UpdateBackup& backup) {
    removeOldFiles(hostFolder(), true);
    backup.renew();
    for (const ZipArchive::Entry& entry : archive.entryList()) {
        // A file the update adds has nothing to back up.
        if (!isSkipped(entry)) {
            backup.keep(entry.name);
        }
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
        // A new file at the name, with the archive's mode rather than what
        // the replaced file or the umask had: a link found there is replaced,
        // never written through, and a link in place of one of the host
        // folder's own folders ("conf") fails the update, so no file outside
        // the host folder changes.
        filesys::replaceBelow(hostFolder(), entry.name, entry.data,
                              entry.executable || isProgram(entry.name) ? kProgramMode : kDataMode);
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
    UpdateBackup(hostFolder()).discard();
    try {
        removeOldFiles(hostFolder(), false);
    } catch (const std::exception&) {
    }
}

void SignedUpdateInstaller::recoverInterruptedUpdate() {
    const FolderLock exclusive(hostFolder());
    const UpdateJournal journal(hostFolder());
    const auto mark = journal.abandoned();
    if (!mark) {
        return;
    }
    if (mark->phase == UpdateJournal::Phase::kWriting) {
        if (newMasterTookOver(mark->oldMaster)) {
            // The new version serves: the update only lacked its last steps,
            // of which the old master's quitting is the one that matters.
            if (mark->oldMaster > 1 && static_cast<uint32_t>(::getppid()) == mark->oldMaster) {
                ::kill(static_cast<pid_t>(mark->oldMaster), SIGQUIT);
            }
        } else {
            try {
                applyUpdate(UpdateBackup(hostFolder()).contents(), false);
            } catch (...) {
                // What could not be put back stays as the update left it;
                // the backup goes all the same, as after a failed update.
            }
        }
    }
    discardBackup();
    journal.remove();
}

bool SignedUpdateInstaller::newMasterTookOver(uint32_t oldMaster) {
    try {
        const uint32_t master = readPidFile(hostFolder());
        return master != oldMaster && isHostMaster(master);
    } catch (const std::exception&) {
        return false;
    }
}

void removeOldFiles(const std::string& folder, bool withOldbin) {
    if (folder.empty()) {
        return;
    }
    // Only files of the tree itself: a link the user put in the host folder
    // leads to files the installation never made.
    filesys::deleteFilesInTree(folder, [withOldbin](const std::string& name) {
        const bool leftover = name.find(kOldMarker) != std::string::npos &&
                              (withOldbin || name.find(kOldbinMarker) == std::string::npos);
        return leftover || name.find(kCrashMarker) != std::string::npos;
    });
}
