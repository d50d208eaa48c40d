#pragma once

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

inline constexpr const char* kConfigRelativePath = "conf/nginx.conf";
inline constexpr const char* kOldbinSuffix = ".oldbin";
inline constexpr const char* kHostProgramName = "QUOLTSignerHost";
