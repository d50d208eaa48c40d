#pragma once

#include <optional>
#include <string>

#include "common/bytes.h"

// Refuses an update archive signed before the last one installed here. The
// signing time is a signed attribute of the update signature, so it cannot
// be changed without the signature failing, and it orders every archive the
// maker signs whatever files it holds. The time of each installed archive
// is kept in the host folder.
class UpdateReplayGuard {
public:
    explicit UpdateReplayGuard(const std::string& hostFolder);

    // The signing time of the signature's first signer, as
    // "YYYYMMDDhhmmssZ". Throws BasicException 207 ("QS-010005") with the
    // details "no signing time" when the signature carries none, and with
    // "<signing time> < <last installed>" when it is earlier than the time
    // kept. The signature must have been verified before.
    std::string admit(const Bytes& signature) const;

    // Keeps the signing time as that of the last installed archive.
    void record(const std::string& signingTime) const;

    const std::string& path() const { return path_; }

private:
    // None when no archive was installed yet, or the kept time is unreadable.
    std::optional<std::string> lastInstalled() const;

    std::string path_;
};
