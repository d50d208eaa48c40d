// The C boundary of the account of bodies kept on disk, for the nginx
// module's event loop.

#include <optional>
#include <string>

#include "common/error_log.h"
#include "common/host_settings.h"
#include "common/registry_values.h"
#include "host/dispatcher/process_request.h"
#include "host/dispatcher/quolt_dispatch.h"
#include "host/dispatcher/request_dispatcher.h"
#include "host/dispatcher/scheduler_limits.h"
#include "host/dispatcher/spool_account.h"

namespace {

// The waiting places ("WaitingRequests", as the scheduler reads them): each
// may hold a small body, so they size the small bodies' reserve.
uint64_t waitingPlaces() {
    const auto configured =
        readRegistryUnsigned(RegistryRoot::CurrentUser, kHostSettingsKey, "WaitingRequests");
    return configured && *configured > 0 ? *configured : SchedulerLimits{}.waitingInAll;
}

// Sets the refusal's reply (500 when it could not be made); its status.
int refuse(SpoolRefusal why, quolt_reply_t* refusal) {
    (void)copyReply(spoolRefusedReply(why), refusal);
    return refusal->status;
}

}  // namespace

void quolt_spool_open(quolt_text_t folder) {
    try {
        configureSpoolAccount(std::string(folder.data, folder.len), waitingPlaces());
    } catch (...) {
        writeErrorLog("the account of bodies on disk keeps its defaults");
    }
}

uint64_t quolt_spool_reserve(int64_t content_length, quolt_reply_t* refusal) {
    try {
        const auto opened = spoolAccount().open(
            content_length < 0 ? std::nullopt : std::optional<uint64_t>(content_length));
        if (opened.refusal != SpoolRefusal::kNone) {
            (void)refuse(opened.refusal, refusal);
        }
        return opened.body;
    } catch (...) {
        // Out of memory: the body goes uncounted rather than unanswered.
        return 0;
    }
}

int quolt_spool_took(uint64_t body, size_t bytes, quolt_reply_t* refusal) {
    try {
        const SpoolRefusal why = spoolAccount().took(body, bytes);
        return why == SpoolRefusal::kNone ? 0 : refuse(why, refusal);
    } catch (...) {
        return 0;
    }
}

void quolt_spool_release(uint64_t body) {
    spoolAccount().close(body);
}
