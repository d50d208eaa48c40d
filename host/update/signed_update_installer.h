#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/product_version.h"
#include "common/wait_for.h"
#include "common/zip_archive.h"
#include "host/update/update_backup.h"
#include "host/update/update_installer.h"
#include "host/update/update_replay_guard.h"

// The deployment's update-signing certificate (DER), relative to the host
// folder. Like the root certificate of the signing library it is data the
// installation supplies; without it no update is accepted.
inline constexpr const char* kUpdateSigningCertificatePath = "conf/update_signing.cer";

// What an update needs of the running programs.
class UpdateHandOver {
public:
    virtual ~UpdateHandOver() = default;
    // Ends the control panel and waits for it to be gone; throws when it
    // stays.
    virtual void stopControlPanel() = 0;
    // Replaces the running host by one started from the new files.
    virtual void restartHost() = 0;
    virtual void startControlPanel() = 0;
};

// The real programs of a host folder.
class ProcessHandOver : public UpdateHandOver {
public:
    explicit ProcessHandOver(std::string hostFolder, WaitClock& clock = steadyWaitClock())
        : hostFolder_(std::move(hostFolder)), clock_(clock) {}

    void stopControlPanel() override;
    void restartHost() override;
    void startControlPanel() override;

private:
    std::string hostFolder_;
    WaitClock& clock_;
};

// Installs a signed archive into the host folder: checks the signature,
// backs up what the archive replaces, writes the entries (each file replaced
// whole by a rename, so running programs and loaded libraries keep the file
// they have open), keeps the installed listen port and restarts the host. A
// failure writes the backed-up files back; files the update added stay.
class SignedUpdateInstaller : public UpdateInstaller {
public:
    // An empty folder means the host folder of the user's settings, taken
    // on first use.
    SignedUpdateInstaller(std::string hostFolder, std::shared_ptr<UpdateHandOver> handOver);

    // Refuses, besides a signature that does not verify and an archive that
    // cannot be read (207, "QS-010005"): an archive signed before the last
    // installed one or in its second, that one again, one dated more than a
    // day ahead of the clock, or whose signature carries no signing time (details
    // as UpdateReplayGuard gives them); an archive whose files carry a
    // version marker that is not above the installed version: the highest
    // among its files against the highest of this program's and of the
    // installed files it would replace (details "offered <= installed").
    // An archive whose files carry no marker is taken whatever it holds.
    void verifyUpdate(const Bytes& archive, const Bytes& signature) override;
    void installUpdate(const Bytes& archive, const Bytes& signature) override;

    // Undoes an update whose process ended half-way (the journal it left
    // names a process that is gone): the files it replaced are written back,
    // unless a master started from the new files already serves. Nothing
    // when there is no such update. For every new process of the host,
    // before it serves.
    void recoverInterruptedUpdate();

    // The certificate's bytes; empty when the installation has none.
    Bytes updateSigningCertificate();

private:
    struct VerifiedUpdate {
        ZipArchive archive;
        UpdateReplayGuard::Stamp signedAt;  // the signature's signing time and digest
    };

    VerifiedUpdate verifiedUpdate(const Bytes& archive, const Bytes& signature);
    // none when no file of the archive carries a version marker.
    std::optional<ReleaseVersion> releaseVersionOf(const ZipArchive& archive);
    ReleaseVersion installedVersion(const ZipArchive& archive);
    bool newMasterTookOver(uint32_t oldMaster);
    void backupReplacedFiles(const ZipArchive& archive, UpdateBackup& backup);
    // restarting: whether the host is restarted after the files are written.
    void applyUpdate(const ZipArchive& archive, bool restarting);
    void keepListenPort(ZipArchive::Entry& entry);
    void discardBackup();
    const std::string& hostFolder();

    std::string hostFolder_;
    std::shared_ptr<UpdateHandOver> handOver_;
    bool restarted_ = false;
};

// Deletes, in the folder's tree, every file whose name holds ".old" (those
// with ".oldbin" only when withOldbin is set) or "crash". A missing folder
// throws filesys::ReadFolderError.
void removeOldFiles(const std::string& folder, bool withOldbin);
