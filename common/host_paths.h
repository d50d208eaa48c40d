#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Where the host keeps its files, all under the host folder.
struct HostPaths {
    explicit HostPaths(std::string folder);

    std::string hostFolder;
    std::string confFolder;      // hostFolder + "/conf"
    std::string hostConfigPath;  // confFolder + "/nginx.conf"
    std::string pidFile;         // hostFolder + "/nginx.pid"
    std::string oldPidFile;      // pidFile + ".oldbin": the previous host after an upgrade
    std::string errorLog;        // hostFolder + "/logs/error.log"
    // A link to the web server named like this program, so that the running
    // master shows as "QUOLTSignerHost" in the process list.
    std::string serverLink;   // hostFolder + "/sbin/QUOLTSignerHost"
    std::string hostProgram;  // hostFolder + "/QUOLTSignerHost": this program
};

// The first of the paths the web server or this program write at or in
// that is a link: "sbin", where this program keeps its link to the server,
// and, with serverWrites, "logs" and "tmp" with what they hold at their top
// and the pid file. Whatever such a link leads to would be written as if it
// were the host's own, so the host does not start on it. None when all of
// them are the host folder's own or missing.
std::optional<std::string> linkedWorkingPath(const std::string& hostFolder, bool serverWrites);

inline constexpr const char* kConfigRelativePath = "conf/nginx.conf";
inline constexpr const char* kOldbinSuffix = ".oldbin";
inline constexpr const char* kHostProgramName = "QUOLTSignerHost";
inline constexpr const char* kPidFileName = "nginx.pid";
inline constexpr const char* kOldPidFileName = "nginx.pid.oldbin";

// The process id "nginx.pid" of the host folder holds, read like stoul:
// filesys::ReadFileError without the file, std::invalid_argument "invalid
// stoul argument" without leading digits, std::out_of_range "stoul argument
// out of range" past 32 bits.
uint32_t readPidFile(const std::string& hostFolder);
