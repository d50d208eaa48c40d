/*
 * Reads, checks and removes files in the host folder to tell the panel whether the host is
 * installed, which process it runs as and whether it is being updated. Paths are built from
 * getHostFolder at each call, so only the version text is remembered. Except for readNginxPid,
 * hostPath and appVersion, the functions turn failures into false, 0 or a log line.
 */
#include "panel/host/host_files.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "common/error_log.h"
#include "common/filesys.h"
#include "common/host_paths.h"
#include "common/host_settings.h"
#include "panel/net/file_version.h"
#include "panel/widgets/panel_constants.h"

namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string hostPath(const std::string& name) {
    return filesys::joinPath(getHostFolder(), name);
}

uint32_t readNginxPid() {
    return readPidFile(getHostFolder());
}

uint32_t readNginxPidOrZero() {
    try {
        return readNginxPid();
    } catch (const std::exception&) {
        return 0;
    }
}

void removeNginxPid() {
    try {
        filesys::deleteFile(hostPath(std::string(panel::kPidFileName)));
    } catch (const std::exception& error) {
        // Without a host folder there is no pid file either.
        writeErrorLog(error.what());
    }
    writeErrorLog("remove nginx.pid");
}

// The logs folder comes last, so it is made only where the program and its configuration were
// found. A conf folder that cannot be listed ends in false as well, through the catch.
bool hostFilesPresent() {
    try {
        const std::string folder = getHostFolder();
        if (!contains(filesys::listFolder(folder, true, false, false),
                      panel::kHostExecutableName)) {
            return false;
        }
        const std::string conf = filesys::joinPath(folder, std::string(panel::kConfigFolderName));
        if (!contains(filesys::listFolder(conf, true, false, false), panel::kConfigFileName)) {
            return false;
        }
        if (!contains(filesys::listFolder(folder, false, true, false), panel::kLogFolderName)) {
            return filesys::createDirectory(
                filesys::joinPath(folder, std::string(panel::kLogFolderName)));
        }
        return true;
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
        return false;
    }
}

bool isUpdateInProgress() {
    try {
        filesys::readFile(hostPath(std::string(panel::kOldPidFileName)));
    } catch (const std::exception&) {
        return false;
    }
    writeErrorLog("update in progress");
    return true;
}

std::string appVersion() {
    // Set by the first call that succeeds: if fileVersion throws, the next call tries again. Later
    // calls return the same text even if the program file has been replaced since.
    static const std::string version = fileVersion(panel::hostExecutablePath());
    return version;
}
