#include "panel/net/library_version.h"

std::string libraryVersionText(const LibraryVersion& version, VersionForm form) {
    if (version.major == 0 && version.minor == 0 && version.patch == 0 && version.build == 0) {
        return "-";
    }
    const std::string minorPatch =
        std::to_string(version.minor) + "." + std::to_string(version.patch);
    switch (form) {
        case VersionForm::Two:
            return minorPatch;
        case VersionForm::Four:
            return std::to_string(version.major) + "." + minorPatch + "." +
                   std::to_string(version.build);
        case VersionForm::Three:
            break;
    }
    return minorPatch + "." + std::to_string(version.build);
}
