#pragma once

#include <string>
#include <vector>

#include "common/bytes.h"

// The user's trusted roots ("ROOT"), read-only: the system's CA bundle, named
// by SSL_CERT_FILE when that is set, else the distribution's bundle.
class SystemRootStore {
public:
    // The bundle file the store reads.
    static std::string bundlePath();
    // The certificates of the bundle as DER, in file order. A missing or
    // unreadable bundle is an empty store; text between certificates and
    // blocks that do not parse are skipped.
    static std::vector<Bytes> certificates();
};
