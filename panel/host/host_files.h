#pragma once

#include <cstdint>
#include <string>

// The host program's files as the control panel reads and changes them, all
// under the host folder (getHostFolder).

// The host folder, "/" and name.
std::string hostPath(const std::string& name);

// The process id "nginx.pid" holds: filesys::ReadFileError without the file,
// std::invalid_argument "invalid stoul argument" without leading digits,
// std::out_of_range "stoul argument out of range" past 32 bits.
uint32_t readNginxPid();
// The same, 0 for any failure.
uint32_t readNginxPidOrZero();

// Deletes "nginx.pid" (a missing file is no error) and logs it.
void removeNginxPid();

// The host program and "conf/nginx.conf" are there, and "logs" is or can be
// made. Failures are logged and give false.
bool hostFilesPresent();

// "nginx.pid.oldbin" can be read: the host is handing over to a new version.
bool isUpdateInProgress();

// The host program's version text, read once.
std::string appVersion();
