#include "panel/app/application.h"

#include <exception>
#include <stdexcept>

#include "common/error_log.h"
#include "panel/app/support_mail.h"
#include "panel/widgets/background_work.h"
#include "panel/widgets/desktop_open.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"
#include "panel/widgets/server_texts.h"

namespace {

// How a command number is made.
enum class Making {
    Invalid,
    None,
    Host,
    OpenLogs,
    ShowWindow,
    HideWindow,
    Exit,
    ClearCache,
    CollectInformation,
    ReportProblem,
    OpenLink,
    NumberOnly,
};

constexpr Making kMaking[kCommandLast + 1] = {
    Making::None,                // 0
    Making::Host,                // 1 start the host
    Making::Host,                // 2 stop the host
    Making::OpenLogs,            // 3
    Making::ShowWindow,          // 4
    Making::HideWindow,          // 5
    Making::Exit,                // 6
    Making::Invalid,             // 7
    Making::ClearCache,          // 8
    Making::Host,                // 9 log level
    Making::CollectInformation,  // 10
    Making::ReportProblem,       // 11
    Making::OpenLink,            // 12 product document
    Making::OpenLink,            // 13 maker's site
    Making::OpenLink,            // 14 documentation
    Making::Host,                // 15 local server page
    Making::Host,                // 16 delete saved passwords
    Making::NumberOnly,          // 17 show certificate
    Making::NumberOnly,          // 18 key information
    Making::Invalid,             // 19
    Making::Invalid,             // 20
    Making::Invalid,             // 21
    Making::Invalid,             // 22
    Making::Invalid,             // 23
    Making::NumberOnly,          // 24 port autoselection
    Making::NumberOnly,          // 25 token information
    Making::Invalid,             // 26
    Making::Invalid,             // 27
    Making::NumberOnly,          // 28 update check
};

}  // namespace

Application::Application(std::shared_ptr<WindowImp> mainWindow, PanelServices services)
    : services_(std::move(services)), window_(std::move(mainWindow)) {
    buildWidgets();
    buildTrayMenu();
}

template <typename Info>
Info Application::withCommand(Info info) {
    info.command = createCommand(info.commandId);
    return info;
}

void Application::buildWidgets() {
    const utils::AppDataManager& description = *services_.description;
    for (const TabpanelInfo& info : description.tabpanels()) {
        window_.addTabpanel(info);
    }
    for (const ComboboxInfo& info : description.comboboxes()) {
        window_.addCombobox(withCommand(info));
    }
    for (const ButtonInfo& info : description.syslinks()) {
        window_.addSyslink(withCommand(info));
    }
    for (const ButtonInfo& info : description.buttons()) {
        window_.addButton(withCommand(info));
    }
    for (const ButtonInfo& info : description.checkboxes()) {
        window_.addCheckbox(withCommand(info));
    }
    for (const LabelInfo& info : description.labels()) {
        window_.addLabel(info);
    }
    for (const LabelInfo& info : description.images()) {
        window_.addImage(info);
    }
}

void Application::buildTrayMenu() {
    try {
        window_.createTrayMenu(
            [description = services_.description] { return description->trayToolTip(); });
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
    }
    for (const MenuItemInfo& entry : services_.description->menuItems()) {
        // An entry without a command has nothing to do: it is left out, as
        // is one whose command cannot be made or added.
        if (entry.commandId == kCommandNone) {
            continue;
        }
        try {
            window_.addMenuItem(MenuItem{entry.textKey, createCommand(entry.commandId)});
        } catch (...) {
        }
    }
}

std::shared_ptr<Command> Application::createCommand(int32_t id) {
    if (id < 0 || id > kCommandLast) {
        throw std::invalid_argument("invalid command id");
    }
    switch (kMaking[id]) {
        case Making::Invalid:
            throw std::invalid_argument("invalid command id");
        case Making::None:
            return nullptr;
        case Making::Host:
            return services_.host->createCommand(id);
        case Making::OpenLogs:
            return std::make_shared<Command>(id, [this] { openLogsFolder(); });
        case Making::ShowWindow:
            return std::make_shared<SimpleCommand<Window>>(id, &window_,
                                                           [](Window& window) { window.show(); });
        case Making::HideWindow:
            return std::make_shared<SimpleCommand<Window>>(id, &window_,
                                                           [](Window& window) { window.hide(); });
        case Making::Exit:
            return std::make_shared<SimpleCommand<Application>>(
                id, this, [](Application& application) { application.close(); });
        case Making::ClearCache:
            return std::make_shared<Command>(
                id, [library = services_.library] { library->clearCache(); });
        case Making::CollectInformation:
            return std::make_shared<Command>(id, [this] { collectInformation(); });
        case Making::ReportProblem:
            return std::make_shared<Command>(id, [this] { reportProblem(); });
        case Making::OpenLink:
            return std::make_shared<Command>(
                id, [desktop = services_.desktop, link = linkTargetText(id)] {
                    desktop_open::link(desktop, std::string(panel::kMessageBoxCaption), link);
                });
        case Making::NumberOnly:
            return std::make_shared<SimpleCommand<Application>>(id, this);
    }
    throw std::invalid_argument("invalid command id");
}

void Application::close() {
    writeErrorLog("panel close");
    window_.close();
}

namespace {

// The archive's path; empty when it was not written.
std::string buildArchive(Diagnostics* diagnostics) {
    if (diagnostics == nullptr) {
        return {};
    }
    try {
        return diagnostics->buildReport(true);
    } catch (const std::exception& error) {
        writeErrorLog(std::string("info.zip: ") + error.what());
    } catch (...) {
        writeErrorLog("info.zip: unknown error");
    }
    return {};
}

}  // namespace

void Application::openLogsFolder() {
    desktop_open::folder(services_.desktop, std::string(panel::kMessageBoxCaption),
                         panel::logFolderPath(), "QSCP-006017");
}

void Application::collectInformation() {
    // The report reads the logs and the machine's state, which takes a
    // while: never on the GUI thread, which would freeze the panel. A window
    // shows that it runs; it cannot be cancelled halfway.
    panel::startBackgroundWork([desktop = services_.desktop, diagnostics = services_.diagnostics] {
        const std::string caption(panel::kMessageBoxCaption);
        auto progress = desktop->openProgressWindow(panelCatalog.textString("QSCP-008020"),
                                                    panelCatalog.textString("QSCP-008021"));
        progress->disableCancel();
        progress->showBusy();
        const std::string archive = buildArchive(diagnostics.get());
        progress->close();
        // One box names what to attach and where to send it, and offers its
        // path, which the user needs where no file manager opens (the folder
        // lies under a hidden one); the folder opens beside it where one
        // does, and a second box about that would only hide the first.
        const std::string support(panel::kSupportAddress);
        if (!archive.empty()) {
            desktop_open::folderBesideBox(desktop, panel::temporaryFolderPath());
            desktop->showPathMessage(
                caption, panelCatalog.formatText("QSCP-008022", archive.c_str(), support.c_str()),
                MessageKind::Information, archive);
        } else {
            // No archive to send: the logs are what the user can attach.
            const std::string logs = panel::logFolderPath();
            desktop_open::folderBesideBox(desktop, logs);
            desktop->showPathMessage(
                caption, panelCatalog.formatText("QSCP-008023", logs.c_str(), support.c_str()),
                MessageKind::Error, logs);
        }
    });
}

void Application::reportProblem() {
    panel::startBackgroundWork(
        [desktop = services_.desktop, diagnostics = services_.diagnostics,
         library = services_.library] { sendSupportMail(*desktop, *diagnostics, *library); });
}
