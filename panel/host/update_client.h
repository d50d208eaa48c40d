#pragma once

// The update check: the maker's update description, the user's consent, the
// archive and its signature, each through the user's proxy; and the
// progress window that follows a transfer.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/transmit_basics.h"
#include "panel/net/transfer.h"
#include "panel/net/update_steps.h"

class ProgressWindow;

// Drives a progress window from libcurl's counters: the caption pattern
// ("%1 of %2" sizes), the bar in steps, and at 100 % the window closed
// (closeWhenDone) or its Cancel disabled.
class WindowTransferMonitor : public TransferMonitor {
public:
    WindowTransferMonitor(std::unique_ptr<ProgressWindow> window, TransferProgress progress);
    bool update(uint64_t total, uint64_t now) override;
    void close() override;

private:
    std::unique_ptr<ProgressWindow> window_;
    TransferProgress progress_;
    ProgressSteps steps_;
    bool textShown_ = false;
};

// The transfer UI of the panel's desktop: prompts and progress windows.
TransferUi desktopTransferUi(std::shared_ptr<DesktopServices> desktop);

struct UpdatePackage {
    Bytes archive;
    Bytes signature;
};

// Asks the update server for a version newer than installed and, after the
// user agreed, downloads it. Every failure is logged and gives none.
std::optional<UpdatePackage> downloadUpdate(const LibraryVersion& installed, const TransferUi& ui);

// The whole check with the hand-over of the package to the host at port;
// installed is asked only when the check is switched on. The caller logs
// "check update" first.
void runUpdateCheck(const std::string& port, const std::function<LibraryVersion()>& installed,
                    const TransferUi& ui);
