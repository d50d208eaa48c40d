#include "signer/ui/user_dialogs.h"

#include <mutex>
#include <stdexcept>

namespace {

std::mutex dialogsMutex;
std::shared_ptr<UserDialogs> currentDialogs;

}  // namespace

void installUserDialogs(std::shared_ptr<UserDialogs> dialogs) {
    std::lock_guard<std::mutex> lock(dialogsMutex);
    currentDialogs = std::move(dialogs);
}

std::shared_ptr<UserDialogs> installedUserDialogs() {
    std::lock_guard<std::mutex> lock(dialogsMutex);
    return currentDialogs;
}

std::shared_ptr<UserDialogs> requireUserDialogs() {
    auto dialogs = installedUserDialogs();
    if (dialogs == nullptr) {
        throw std::logic_error("The desktop windows are not available in this build");
    }
    return dialogs;
}
