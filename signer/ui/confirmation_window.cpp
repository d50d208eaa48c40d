#include "signer/ui/confirmation_window.h"

#include <mutex>
#include <utility>

namespace {

std::mutex hostMutex;
std::shared_ptr<ConfirmationWindowHost> currentHost;

std::shared_ptr<ConfirmationWindowHost> installedHost() {
    std::lock_guard<std::mutex> lock(hostMutex);
    return currentHost;
}

}  // namespace

void installConfirmationWindowHost(std::shared_ptr<ConfirmationWindowHost> host) {
    std::lock_guard<std::mutex> lock(hostMutex);
    currentHost = std::move(host);
}

void showConfirmationWindow(ConfirmationKind kind, const std::string& requester,
                            const std::function<bool()>& closeRequested) {
    if (const auto host = installedHost()) {
        host->show(kind, requester, closeRequested);
    }
}
