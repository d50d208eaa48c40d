#pragma once

#include <memory>
#include <string>

#include "common/basic_exception.h"

// Each site has at most one window of the library on the desktop at a time.
// A request that would open another while one stands is refused at once
// rather than queued, for a queued one would hold its caller's thread until
// the user closed the first window.
// It remains for callers that run the library in their own process (the
// control panel, tests that call transmit): in the host the scheduler holds
// a server's further windows, without a thread, while its window stands,
// and bounds the windows on the desktop, so the turn is met free there.

// Status 200 with a text that tells the page to close its window first.
class WindowAlreadyOpen : public BasicException {
public:
    WindowAlreadyOpen();
};

// Status 200 with a text that tells the page that other sites' windows,
// which it cannot close, take the room its window would need.
class OthersWindowsFillDesktop : public BasicException {
public:
    OthersWindowsFillDesktop();
};

// The site's turn to show a window, for as long as the object lives.
class WindowTurn {
    struct Granted {};

public:
    // Throws WindowAlreadyOpen while another turn of the site lives.
    static std::shared_ptr<WindowTurn> take(const std::string& site);

    // Only take makes one.
    WindowTurn(Granted, std::string site) : site_(std::move(site)) {}
    WindowTurn(const WindowTurn&) = delete;
    WindowTurn& operator=(const WindowTurn&) = delete;
    ~WindowTurn();

private:
    std::string site_;
};
