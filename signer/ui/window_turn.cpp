/*
 * Keeps the set of sites that have a window standing, under one mutex. take enters the site or
 * throws, and the destructor of the returned turn removes it, so the window's holder must keep the
 * shared pointer as long as the window stands.
 */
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

}  // namespace

WindowAlreadyOpen::WindowAlreadyOpen()
    : BasicException(status::kUnknownError, libraryMessages.textString("QS-006018")) {}

OthersWindowsFillDesktop::OthersWindowsFillDesktop()
    : BasicException(status::kUnknownError, libraryMessages.textString("QS-006020")) {}

std::shared_ptr<WindowTurn> WindowTurn::take(const std::string& site) {
    StandingWindows& windows = standingWindows();
    std::lock_guard<std::mutex> hold(windows.mutex);
    // insert reports false when the site is already there.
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
