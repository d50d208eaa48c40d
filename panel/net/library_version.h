#pragma once

#include <string>

#include "common/transmit_basics.h"

// How the panel writes a library version: "minor.patch.build" (three
// numbers), "major.minor.patch.build" (four) or "minor.patch" (two); "-" in
// every form when all four numbers are 0.
enum class VersionForm { Two = 2, Three = 3, Four = 4 };
std::string libraryVersionText(const LibraryVersion& version,
                               VersionForm form = VersionForm::Three);
