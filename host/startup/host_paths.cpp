#include "host/startup/host_paths.h"

HostPaths::HostPaths(std::string folder)
    : hostFolder(std::move(folder)),
      confFolder(hostFolder + "/conf"),
      hostConfigPath(confFolder + "/nginx.conf"),
      pidFile(hostFolder + "/nginx.pid"),
      oldPidFile(pidFile + kOldbinSuffix),
      errorLog(hostFolder + "/logs/error.log"),
      serverLink(hostFolder + "/sbin/" + kHostProgramName),
      hostProgram(hostFolder + "/" + kHostProgramName) {}
