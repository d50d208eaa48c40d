#include "panel/widgets/desktop_open.h"

#include <exception>
#include <utility>

#include "common/error_log.h"
#include "panel/widgets/background_work.h"
#include "panel/widgets/panel_messages.h"

namespace desktop_open {
namespace {

enum class Target { Folder, Link };

void openOrTell(std::shared_ptr<DesktopServices> desktop, std::string caption, std::string target,
                Target kind, const char* failureCode) {
    panel::startBackgroundWork([desktop = std::move(desktop), caption = std::move(caption),
                                target = std::move(target), kind, failureCode] {
        const char* code = failureCode;
        if (kind == Target::Folder && !desktop->canShowFolders()) {
            code = "QSCP-006033";
        } else if (kind == Target::Folder ? desktop->openPath(target) : desktop->openUrl(target)) {
            return;
        }
        desktop->showPathMessage(caption, panelCatalog.textString(code) + ":\n" + target,
                                 MessageKind::Error, target);
    });
}

}  // namespace

void folder(std::shared_ptr<DesktopServices> desktop, std::string caption, std::string path,
            const char* failureCode) {
    openOrTell(std::move(desktop), std::move(caption), std::move(path), Target::Folder,
               failureCode);
}

void link(std::shared_ptr<DesktopServices> desktop, std::string caption, std::string url) {
    openOrTell(std::move(desktop), std::move(caption), std::move(url), Target::Link, "QSCP-006030");
}

void folderBesideBox(std::shared_ptr<DesktopServices> desktop, std::string path) {
    panel::startBackgroundWork([desktop = std::move(desktop), path = std::move(path)] {
        if (desktop->canShowFolders() && !desktop->openPath(path)) {
            writeErrorLog("cannot open the folder " + path);
        }
    });
}

}  // namespace desktop_open
