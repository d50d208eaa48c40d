#include "panel/widgets/desktop_open.h"

#include <exception>
#include <thread>
#include <utility>

#include "common/error_log.h"
#include "panel/widgets/panel_messages.h"

namespace desktop_open {
namespace {

enum class Target { Folder, Link };

void openOrTell(std::shared_ptr<DesktopServices> desktop, std::string caption, std::string target,
                Target kind) {
    std::thread([desktop = std::move(desktop), caption = std::move(caption),
                 target = std::move(target), kind] {
        try {
            const bool opened =
                kind == Target::Folder ? desktop->openPath(target) : desktop->openUrl(target);
            if (!opened) {
                const char* code = kind == Target::Folder ? "QSCP-006017" : "QSCP-006030";
                desktop->showPathMessage(caption, panelCatalog.textString(code) + ":\n" + target,
                                         MessageKind::Error, target);
            }
        } catch (const std::exception& error) {
            writeErrorLog(error.what());
        }
    }).detach();
}

}  // namespace

void folder(std::shared_ptr<DesktopServices> desktop, std::string caption, std::string path) {
    openOrTell(std::move(desktop), std::move(caption), std::move(path), Target::Folder);
}

void link(std::shared_ptr<DesktopServices> desktop, std::string caption, std::string url) {
    openOrTell(std::move(desktop), std::move(caption), std::move(url), Target::Link);
}

}  // namespace desktop_open
