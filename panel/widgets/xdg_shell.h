#pragma once

#include <string>
#include <vector>

// The desktop's own programs for opening folders, links and mail (xdg-utils),
// found through PATH. Nothing here waits for the program that is opened.
namespace xdg {

// Runs the program of argv[0] with the arguments and waits for it; true when
// it exits with 0.
bool run(const std::vector<std::string>& argv);
// The program's standard output; empty when it cannot run or fails.
std::string output(const std::vector<std::string>& argv);

// Starts the program without waiting for it to end: some desktops' xdg-open
// stays until the program it opened is closed, which must not hold up the
// panel. False when it cannot start or fails within a moment; a program
// still running then is reaped in the background.
bool start(const std::vector<std::string>& argv);

// "xdg-open" through start: a folder in the file manager, a link in the
// browser.
bool open(const std::string& target);
// "xdg-email" through start: a "mailto:" link in the default mail program.
bool email(const std::string& mailtoLink);
// The desktop entry of the default mail program ("xdg-mime query default
// x-scheme-handler/mailto"), trimmed; empty when none is set.
std::string defaultMailClient();

}  // namespace xdg
