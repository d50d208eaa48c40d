#pragma once

#include <memory>
#include <string>

#include "common/basic_exception.h"

// Each site has at most one window of the library on the desktop at a time.
// A request that would open another while one stands is refused at once
// rather than queued: a waiting request holds one of the host's few request
// threads, and a page that asked for many windows would leave none for the
// requests of other sites, which show no window and must never wait behind
// one.

// Status 200 with a text that tells the page to close its window first.
class WindowAlreadyOpen : public BasicException {
public:
    WindowAlreadyOpen();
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
