#pragma once

#include <memory>
#include <string>

#include "panel/widgets/desktop_services.h"

// Opening a folder or a link from the panel. The desktop's opener may try
// one handler after another for seconds before it gives up, or stay until
// the program it started is closed; so the opening runs on a thread of its
// own and the caller (often the GUI thread) goes on at once. When it fails,
// whenever that is, a box under caption says so, names the target and offers
// to copy it, so the user can open it another way.
namespace desktop_open {

// failureCode: the panel catalogue's text that names the folder which
// failed to open. Where nothing on the desktop shows folders, the box says
// so at once instead.
void folder(std::shared_ptr<DesktopServices> desktop, std::string caption, std::string path,
            const char* failureCode);
void link(std::shared_ptr<DesktopServices> desktop, std::string caption, std::string url);
// Opens the folder only where something on the desktop shows folders, and
// tells nothing when it fails (the error log keeps it): for a caller whose
// own box names the folder already and offers its path.
void folderBesideBox(std::shared_ptr<DesktopServices> desktop, std::string path);

}  // namespace desktop_open
