#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/bytes.h"

// Refuses an update archive signed before the last one installed here, the
// last one itself, and one dated ahead of the machine's clock. The signing
// time is a signed attribute of the update signature, so it cannot be
// changed without the signature failing, and it orders every archive the
// maker signs whatever files it holds. The time and the archive's signed
// digest of the last installed archive are kept in the host folder.
class UpdateReplayGuard {
public:
    // What orders an archive: its signing time, as "YYYYMMDDhhmmssZ", and
    // the message digest its signature covers, in hex.
    struct Stamp {
        std::string signedAt;
        std::string digest;
    };

    // now: the machine's clock, in seconds since the epoch.
    explicit UpdateReplayGuard(const std::string& hostFolder,
                               std::function<int64_t()> now = systemClockSeconds);

    // The stamp of the signature's first signer. Throws BasicException 207
    // ("QS-010005") with the details "no signing time" when the signature
    // carries none; "already installed" for the last installed archive
    // itself; "<signing time> < <last installed>" when it is earlier than
    // the time kept; "<signing time> = <last installed>" for another archive
    // of the same second (which of two such is newer no signature tells);
    // and "<signing time> > <clock>", with the text of "QS-010017" (the
    // signing time is ahead of this computer's clock), when it is more than
    // a day ahead of the clock. The signature must have been verified
    // before.
    Stamp admit(const Bytes& signature) const;

    // Keeps the stamp as that of the last installed archive. Before the
    // files change the time alone is kept (an empty digest): it keeps older
    // archives out while the update runs or after it is undone, and lets the
    // same archive come again; once installed, the whole stamp.
    void record(const Stamp& stamp) const;

    const std::string& path() const { return path_; }

    static int64_t systemClockSeconds();

private:
    // None when no archive was installed yet, or the kept stamp is
    // unreadable. A stamp kept before digests were has an empty digest.
    std::optional<Stamp> lastInstalled() const;

    std::string path_;
    std::function<int64_t()> now_;
};
