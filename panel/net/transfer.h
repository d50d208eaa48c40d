#pragma once

// The panel's transfer layer over curl::Client: one request with an
// optional progress dialog, one proxy-credential prompt and retry when the
// proxy asks for them, and an error message for an unsuccessful status.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "panel/net/http_client.h"
#include "panel/net/proxy_info.h"

class DesktopServices;

// What the caller wants shown while a transfer runs. An empty text shows
// nothing and installs no progress function.
struct TransferProgress {
    std::string text;
    bool useUploadCounters = false;
    bool closeWhenDone = true;
};

// The user pressed Cancel (or closed the window) in the progress dialog.
class UserCanceledOperation : public std::exception {
public:
    const char* what() const noexcept override { return "User canceled operation"; }
};

// The progress dialog of one transfer. update runs on the transfer's thread;
// a total of 0 (not known yet) must be shown without dividing by it.
class TransferMonitor {
public:
    virtual ~TransferMonitor() = default;
    // Counts of the followed direction; false once the user cancelled.
    virtual bool update(uint64_t total, uint64_t now) = 0;
    virtual void close() = 0;
};

// What the transfer layer asks of the desktop: the credential prompt and,
// when set, the progress dialogs.
struct TransferUi {
    std::shared_ptr<DesktopServices> desktop;
    std::function<std::unique_ptr<TransferMonitor>(const TransferProgress&)> openMonitor;
};

// One transfer, with the progress dialog when progress.text is not empty.
// Any status is a normal return; curl::Error when the transfer fails, or
// UserCanceledOperation when the user cancelled it.
uint16_t performWithProgress(curl::Client& client, const curl::Request& request,
                             const TransferProgress& progress, const ProxyInfo& proxy,
                             const std::string& user, const std::string& password,
                             int32_t timeoutSeconds, const TransferUi& ui);

// The body of a 200 answer; through a proxy, a refused first attempt (407
// or a failed transfer) prompts once for credentials and tries again. Any
// other final status throws std::runtime_error with messageCode's text and
// the status text.
Bytes performWithProxyAuth(curl::Client& client, const ProxyInfo& proxy,
                           const curl::Request& request, const char* messageCode,
                           const TransferProgress& progress, int32_t timeoutSeconds,
                           const TransferUi& ui);
