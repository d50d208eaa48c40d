#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "host/dispatcher/work_kind.h"

// What one run of a request came to.
struct RunOutcome {
    RunOutcome() = default;
    // Done, or the kind it turned out to belong to (queued again as such).
    RunOutcome(std::optional<WorkKind> kind) : belongsTo(kind) {}  // NOLINT: implicit on purpose
    RunOutcome(std::nullopt_t) {}                                  // NOLINT
    RunOutcome(WorkKind kind) : belongsTo(kind) {}                 // NOLINT

    std::optional<WorkKind> belongsTo;
    // A window the request left standing instead of waiting for it (window
    // work only): the request holds no thread until the descriptor is
    // readable, the deadline has passed or its caller has gone; then run()
    // is called again to finish it. The descriptor stays the request's.
    int standingWindow = -1;
    std::chrono::steady_clock::time_point deadline;
    // A window that outlives the request (a certificate window): the
    // scheduler owns the descriptor and counts the window for the request's
    // server and the desktop until it hangs up.
    int lastingWindow = -1;
};

// One request as the scheduler runs it. The scheduler never owns it: the
// caller keeps it alive until finished(), refused() or withdrawn() was
// called.
class ScheduledRequest {
public:
    virtual ~ScheduledRequest() = default;
    // Runs on a scheduler thread.
    virtual RunOutcome run() noexcept = 0;
    // After run() is done, on the thread that ran it.
    virtual void finished() noexcept = 0;
    // Never run: its server has too many requests waiting already, or it
    // was the newest of the server holding most when all that waits was
    // full. Called on the submitting thread, or on a scheduler thread for a
    // request queued again under another kind.
    virtual void refused() noexcept = 0;
    // Never run: a window request whose body (bytesAtWindow) is larger than
    // all that saves may keep at windows, so that it would never fit. As
    // refused() unless it says otherwise.
    virtual void refusedForWindowBytes() noexcept { refused(); }
    // Never run: its caller went away while it waited (withdraw). Called on
    // the withdrawing thread.
    virtual void withdrawn() noexcept = 0;
    // The memory it will hold while it runs (its body as far as it is in
    // memory, parsed, decoded), as far as it is known before it runs.
    virtual size_t bytesToHold() const noexcept { return 0; }
    // What it keeps at its window, should it be window work: its body,
    // which waits with it (a save's data is read only once its window has
    // answered).
    virtual size_t bytesAtWindow() const noexcept { return 0; }
};
