#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The mark an update keeps in the host folder while it changes files, so
// that one cut short (its worker killed, the machine stopped) is undone at
// the next start instead of leaving the host on half of a new version.
class UpdateJournal {
public:
    // What the update was doing: copying the installed files aside (nothing
    // of the host changed yet), or writing the new ones.
    enum class Phase { kBackingUp, kWriting };

    struct Mark {
        uint32_t owner = 0;  // the process that installs
        uint64_t ownerStart = 0;
        Phase phase = Phase::kBackingUp;
        uint32_t oldMaster = 0;  // the master that served before the update
    };

    explicit UpdateJournal(std::string hostFolder);

    // Records that this process is in that phase of an update.
    void enter(Phase phase, uint32_t oldMaster) const;
    void remove() const;

    // The mark of an update whose process has gone without removing it;
    // none while the update still runs or when there is none.
    std::optional<Mark> abandoned() const;

    const std::string& path() const { return path_; }

private:
    std::optional<Mark> read() const;

    std::string path_;
};

// Removes the mark when the update ends in this process, however it ends.
class JournalScope {
public:
    explicit JournalScope(const UpdateJournal& journal) : journal_(journal) {}
    JournalScope(const JournalScope&) = delete;
    JournalScope& operator=(const JournalScope&) = delete;
    ~JournalScope() { journal_.remove(); }

private:
    const UpdateJournal& journal_;
};
