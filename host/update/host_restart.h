#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/host_paths.h"
#include "common/wait_for.h"

// How the host hands itself over to a new version: the programs of the host
// folder are started detached, the master is replaced through nginx's binary
// upgrade, and a short-lived "-u" instance makes the old master quit.

inline constexpr const char* kControlPanelProgram = "QSHControlPanel";

// Starts the program of that name in the host folder with the arguments,
// after waiting up to 5 seconds for its file. BasicException 207 with the
// text of "QS-010010" (%1 = the name and the arguments) and errno as details
// when it cannot be started.
void startProgram(const std::string& hostFolder, const std::string& name,
                  const std::vector<std::string>& arguments, WaitClock& clock = steadyWaitClock());

void startControlPanel(const std::string& hostFolder, const std::vector<std::string>& arguments,
                       WaitClock& clock = steadyWaitClock());

// Stops the control panel of this host folder only (a panel of another
// installation or another test run keeps running): asks it to quit through
// its own "--quit", ends what is left after 5 seconds with SIGTERM and 5
// seconds later with SIGKILL. BasicException 207 with the text of
// "QS-010001" when one still runs after 20 seconds.
void stopControlPanel(const std::string& hostFolder, WaitClock& clock = steadyWaitClock());

// A control panel of the current user runs; false also when the process list
// cannot be read.
bool isControlPanelRunning();

// Waits up to 20 seconds for the control panel to run, then half a second
// more; never throws.
void waitForControlPanel(WaitClock& clock = steadyWaitClock());

// A live "QUOLTSignerHost" process of the current user.
bool isHostMaster(uint32_t pid);

// Replaces the running master by one started from the files in the host
// folder, from a worker of that master:
// 1. a stale "nginx.pid.oldbin" is removed;
// 2. the worker's parent must be the master "nginx.pid" names, a
//    "QUOLTSignerHost" of the same user (207, "QS-010005" otherwise; without
//    "nginx.pid", filesys::FileIOError "QS-0012");
// 3. SIGUSR2 starts nginx's binary upgrade, which runs QUOLTSignerHost again
//    with the inherited listening sockets;
// 4. within 30 seconds "nginx.pid" must name the new master (207,
//    "QS-010010" otherwise: the new master refused its files, and the old one
//    serves on);
// 5. "QUOLTSignerHost -u" is started to make the old master quit once the
//    control panel is back.
void restartHost(const std::string& hostFolder, WaitClock& clock = steadyWaitClock());

// Removes what earlier updates moved aside (names with ".old", ".oldbin"
// among them) from the folder, not its sub-folders: each is given 20 seconds
// to go by itself (an old master deletes its "nginx.pid.oldbin" when it
// ends) and is deleted after that. Never throws.
void removeLeftoverOldFiles(const std::string& folder, WaitClock& clock = steadyWaitClock());

// removeLeftoverOldFiles on a detached thread.
void removeLeftoverOldFilesInBackground(const std::string& folder);
