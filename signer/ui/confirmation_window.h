#pragma once

#include <functional>
#include <memory>
#include <string>

// The picture a device's confirmation shows while the device waits for the
// user to press its button. It has nothing to answer: it stays until the
// operation that waits on the device ends, which the caller signals through
// closeRequested (polled by the window).
enum class ConfirmationKind : int {
    kOperation = 0,  // signing and other uses of a key
    kKeyDeletion = 1,
};

class ConfirmationWindowHost {
public:
    virtual ~ConfirmationWindowHost() = default;
    // Shows the window on the calling thread until closeRequested answers
    // true; the window checks it at least every 500 ms. The requester is the
    // web origin the window names, so the user can tell which page asks
    // before pressing the device's button; empty for the control panel.
    virtual void show(ConfirmationKind kind, const std::string& requester,
                      const std::function<bool()>& closeRequested) = 0;
};

// None is installed at load; without one the operation runs with no window.
void installConfirmationWindowHost(std::shared_ptr<ConfirmationWindowHost> host);

void showConfirmationWindow(ConfirmationKind kind, const std::string& requester,
                            const std::function<bool()>& closeRequested);
