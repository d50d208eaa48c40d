#pragma once

#include <string>
#include <vector>

// The desktop's own programs for opening folders, links and mail (xdg-utils),
// found through PATH. Every call waits for the program it runs: xdg-open may
// try one handler after another for seconds before it gives up, or stay
// until the program it opened is closed, so only its end tells whether the
// target was opened. Never call these on the GUI thread.
namespace xdg {

// Runs the program of argv[0] with the arguments and waits for it; true when
// it exits with 0.
bool run(const std::vector<std::string>& argv);
// The program's standard output; empty when it cannot run or fails.
std::string output(const std::vector<std::string>& argv);

// "xdg-open": a folder in the file manager, a link in the browser. False
// when xdg-open cannot start or ends with a status other than 0.
bool open(const std::string& target);
// Shows a folder in the file manager: through the desktop's file manager
// service (org.freedesktop.FileManager1 on the session bus) when one
// answers, else with "gio open", which takes the program the desktop has
// for folders. Unlike xdg-open, neither falls back to a web browser, which
// would leave a profile of its own behind. False when it fails.
bool openFolder(const std::string& path);
// True when a file manager service or a program for folders is there.
bool canShowFolders();
// "xdg-email" the same way: a "mailto:" link in the default mail program.
bool email(const std::string& mailtoLink);
// The desktop entry of the default mail program ("xdg-mime query default
// x-scheme-handler/mailto"), trimmed; empty when none is set.
std::string defaultMailClient();

}  // namespace xdg
