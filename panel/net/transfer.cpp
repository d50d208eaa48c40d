/*
 * Runs a curl request in two layers. The outer function takes the stored proxy credentials and
 * calls the inner one; on a refusal it prompts, stores the answer and calls it once more, then
 * turns the final status into a body or an exception. The inner one attaches a progress callback
 * when a monitor was opened, and a context on its stack carries the cancel flag from that callback
 * back to the catch block.
 */
#include "panel/net/transfer.h"

#include <stdexcept>

#include "common/error_log.h"
#include "common/text_format.h"
#include "common/text_utils.h"
#include "panel/net/proxy_credentials.h"
#include "panel/widgets/desktop_services.h"
#include "panel/widgets/panel_messages.h"

namespace {

constexpr uint16_t kProxyAuthenticationRequired = 407;
constexpr uint16_t kOk = 200;

struct ProgressContext {
    TransferMonitor* monitor;
    bool useUploadCounters;
    std::atomic<bool> cancelled{false};
};

// libcurl aborts the transfer on a nonzero return, which surfaces as an ordinary transfer error;
// the flag set beforehand is what marks it as a cancel.
int onProgress(void* data, curl_off_t totalDown, curl_off_t nowDown, curl_off_t totalUp,
               curl_off_t nowUp) {
    auto* context = static_cast<ProgressContext*>(data);
    const curl_off_t total = context->useUploadCounters ? totalUp : totalDown;
    const curl_off_t now = context->useUploadCounters ? nowUp : nowDown;
    // Negative counts become 0, since casting -1 to uint64_t would give 18446744073709551615.
    if (!context->monitor->update(static_cast<uint64_t>(total < 0 ? 0 : total),
                                  static_cast<uint64_t>(now < 0 ? 0 : now))) {
        context->cancelled.store(true);
        return 1;
    }
    return 0;
}

}  // namespace

uint16_t performWithProgress(curl::Client& client, const curl::Request& request,
                             const TransferProgress& progress, const ProxyInfo& proxy,
                             const std::string& user, const std::string& password,
                             int32_t timeoutSeconds, const TransferUi& ui) {
    std::unique_ptr<TransferMonitor> monitor;
    if (!progress.text.empty() && ui.openMonitor) {
        monitor = ui.openMonitor(progress);
    }
    // A factory that returns null is treated like having no dialog.
    if (!monitor) {
        return client.perform(request, nullptr, nullptr, proxy, user, password, timeoutSeconds);
    }
    ProgressContext context{monitor.get(), progress.useUploadCounters};
    try {
        return client.perform(request, onProgress, &context, proxy, user, password, timeoutSeconds);
    } catch (const curl::Error&) {
        monitor->close();
        if (context.cancelled.load()) {
            writeErrorLog("request canceled");
            throw UserCanceledOperation();
        }
        throw;
    }
}

Bytes performWithProxyAuth(curl::Client& client, const ProxyInfo& proxy,
                           const curl::Request& request, const char* messageCode,
                           const TransferProgress& progress, int32_t timeoutSeconds,
                           const TransferUi& ui) {
    writeErrorLog(client.url(request.path));
    const bool useProxy = !proxy.proxy.empty();
    ProxyCredentials credentials(!useProxy);

    uint16_t status = 0;
    try {
        status = performWithProgress(client, request, progress, proxy, credentials.user(),
                                     credentials.password(), timeoutSeconds, ui);
    } catch (const curl::Error&) {
        if (!useProxy) {
            throw;
        }
        // A proxy that refuses a tunnel shows up as a failed transfer without a status, so the
        // failure is handled as a 407. UserCanceledOperation is not a curl::Error and passes
        // through without a prompt.
        status = kProxyAuthenticationRequired;
    }

    if (useProxy && status == kProxyAuthenticationRequired) {
        if (!credentials.isIncomplete()) {
            credentials.clear();
        }
        writeErrorLog("prompt for credentials");
        std::string user;
        std::string password;
        bool remember = false;
        // Without a desktop both strings stay empty, and the retry still runs with them.
        if (ui.desktop) {
            ui.desktop->promptCredentials(panelCatalog.textString("QSCP-006115"),
                                          panelCatalog.formatText("QSCP-006114", proxy.proxy), user,
                                          password, remember);
        }
        credentials.store(user, password, remember);
        try {
            status = performWithProgress(client, request, progress, proxy, user, password,
                                         timeoutSeconds, ui);
        } catch (...) {
            // Catching everything wipes the typed password on a cancel as well as on a transfer
            // error.
            utils::wipe(password);
            throw;
        }
        utils::wipe(password);
    }

    // A second 407 throws below instead of prompting again, and so does another success code such
    // as 204.
    if (status == kOk) {
        return client.body();
    }
    throw std::runtime_error(
        utils::format(panelCatalog.text(messageCode), curl::statusText(status).c_str()));
}
