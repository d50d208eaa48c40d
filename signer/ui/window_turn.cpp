#include "signer/ui/window_turn.h"

#include <mutex>
#include <set>

#include "common/message_catalog.h"

namespace {

struct StandingWindows {
    std::mutex mutex;
    std::set<std::string> sites;
};

StandingWindows& standingWindows() {
    static StandingWindows windows;
    return windows;
}

std::string alreadyOpenText() {
    return libraryMessages.language() == 0
               ? "Окно, открытое по запросу этой страницы, ещё не закрыто. Закройте его и "
                 "повторите попытку"
               : "A window opened for this page is still open. Close it and try again";
}

}  // namespace

WindowAlreadyOpen::WindowAlreadyOpen() : BasicException(status::kUnknownError, alreadyOpenText()) {}

std::shared_ptr<WindowTurn> WindowTurn::take(const std::string& site) {
    StandingWindows& windows = standingWindows();
    std::lock_guard<std::mutex> hold(windows.mutex);
    if (!windows.sites.insert(site).second) {
        throw WindowAlreadyOpen();
    }
    return std::make_shared<WindowTurn>(Granted{}, site);
}

WindowTurn::~WindowTurn() {
    StandingWindows& windows = standingWindows();
    std::lock_guard<std::mutex> hold(windows.mutex);
    windows.sites.erase(site_);
}
