#include "host/update/update_journal.h"

#include <unistd.h>

#include <sstream>

#include "common/filesys.h"
#include "platform/process/process_control.h"

namespace {

constexpr const char* kJournalName = "update.journal";

}  // namespace

UpdateJournal::UpdateJournal(std::string hostFolder)
    : path_(filesys::joinPath(hostFolder, kJournalName)) {}

void UpdateJournal::enter(Phase phase, uint32_t oldMaster) const {
    const auto self = static_cast<uint32_t>(::getpid());
    const std::string text =
        std::to_string(self) + " " + std::to_string(detector::processStartTicks(self)) + " " +
        std::to_string(static_cast<int>(phase)) + " " + std::to_string(oldMaster) + "\n";
    // A link at the name is replaced, never written through.
    filesys::replaceWithPrivateFile(
        path_, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void UpdateJournal::remove() const {
    filesys::deleteFile(path_);
}

std::optional<UpdateJournal::Mark> UpdateJournal::read() const {
    Bytes bytes;
    try {
        bytes = filesys::readFile(path_);
    } catch (const filesys::ReadFileError&) {
        return std::nullopt;
    }
    std::istringstream text(std::string(bytes.begin(), bytes.end()));
    Mark mark;
    int phase = 0;
    // A mark that cannot be read counts as one of an update that had
    // already begun to write: undoing too much is safe, too little is not.
    if (!(text >> mark.owner >> mark.ownerStart >> phase >> mark.oldMaster)) {
        return Mark{0, 0, Phase::kWriting, 0};
    }
    mark.phase = phase == 0 ? Phase::kBackingUp : Phase::kWriting;
    return mark;
}

std::optional<UpdateJournal::Mark> UpdateJournal::abandoned() const {
    const auto mark = read();
    if (!mark) {
        return std::nullopt;
    }
    // The same id with another start time is a later process.
    const bool ownerRuns = mark->owner != 0 && mark->ownerStart != 0 &&
                           detector::processStartTicks(mark->owner) == mark->ownerStart;
    if (ownerRuns) {
        return std::nullopt;
    }
    return mark;
}
