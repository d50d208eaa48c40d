#include "signer/csp/private_temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/filesys.h"

PrivateTempFolder::PrivateTempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/quolt-mespro-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp makes the folder 0700.
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "temporary folder");
    }
    path_ = buffer.data();
}

PrivateTempFolder::~PrivateTempFolder() {
    try {
        filesys::removeAll(path_, true);
    } catch (...) {
        // Nothing more can be done from a destructor.
    }
}
