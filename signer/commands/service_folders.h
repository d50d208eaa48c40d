#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/basic_exception.h"

// The places that a web page's files never reach: the host program's folder
// (where the host starts its processes), the folder of our libraries, our
// configuration and data folders, and the kernel's pseudo file systems
// (/proc, /sys, /dev, /run and what is mounted like them elsewhere). Paths
// are compared as the system resolves them, links and all.
class ServiceFolders {
public:
    // The folders as they are now; one that does not exist is left out.
    static ServiceFolders current();

    // True when the folder, given by its resolved path, is one of the places
    // or lies inside one.
    bool holds(const std::string& realPath) const;
    // True when the folder is one of the places or holds one ("/" holds
    // every one): allowing it would hand over what lies below.
    bool isAtOrAbove(const std::string& realPath) const;
    // True when the open folder is one of the places themselves.
    bool isOneOf(const struct stat& folder) const;

    // True when the open folder lies on a pseudo file system of the kernel.
    static bool isOnPseudoFileSystem(int folder);

private:
    struct Place {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::vector<Place> places_;
};

// The resolved path of an open file or folder, as the kernel names it.
std::string resolvedPathOf(int fd);

// A folder that a web page's files must not use: status 203 with the
// catalogue's text.
class FolderRefused : public BasicException {
public:
    FolderRefused();
};
