#pragma once

// Lets a test forget the host folder the process has kept, so that a folder
// it sets up through the registry or the home folder is the one found next.

#include "common/host_settings.h"

namespace testsupport {

class HostFolderProbe {
public:
    static void forget() { detail::HostFolderCache::forget(); }
};

}  // namespace testsupport
