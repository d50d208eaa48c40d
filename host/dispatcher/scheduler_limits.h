#pragma once

#include <cstddef>
#include <cstdint>

#include "host/dispatcher/scheduler_work_costs.h"

// The bounds of the scheduler's accounts; the host's registry sets them.
struct SchedulerLimits {
    // Requests that may run at once, by kind (crypto: one, by its lane).
    size_t generalAtOnce = 4;
    size_t filesAtOnce = 2;
    // Requests of one server that may wait, whatever their kind.
    size_t waitingPerServer = 64;
    // Requests of all servers together that may wait: each holds a
    // connection of the host's worker, whose connections are bounded.
    size_t waitingInAll = 512;
    // The memory the requests under way may hold together: one that would
    // hold more waits, its body unread, until enough is given back. An
    // eighth is kept for small requests (smallBytes() at most each), so
    // that a page that holds little is never held up by those that hold
    // much; of the rest, one request alone runs however much it holds.
    size_t bytesInFlight = size_t{512} * 1024 * 1024;
    // Dialog programs of all servers standing on the desktop at once
    // (windows, those that outlived their requests, and prompts): a window
    // beyond waits, holding no thread, in fair order.
    size_t onDesktop = 16;
    // Prompts standing at once, each holding its request's thread, and the
    // requests that may wait for a place with their threads; beyond them a
    // prompt is refused.
    size_t promptsAtOnce = 8;
    size_t promptsWaiting = 8;
    // Windows of one server that outlive their requests (certificate
    // windows).
    size_t lastingPerServer = 1;
    // The bodies of the window requests let in, of all servers together,
    // until their windows end (a save's data waits in its body until the
    // user chose its file). A reserve of a chooser's body for each of the
    // desktop's places is the choosers' own; saves share the rest, a server
    // beyond half of it only while no other's save waits. A request that
    // does not fit waits its turn. Two saves at the body limit (520 MiB)
    // and the reserve fit.
    size_t windowBytes = size_t{1280} * 1024 * 1024;
    // Draws which waiting place gives way when all that waits is full, so
    // that no timing of a crowd's can aim the choice: the host draws it
    // afresh as it starts; a fixed one replays a story.
    uint64_t placesSeed = 1;
    // What units of work cost in time on this machine (measured as the
    // host starts).
    WorkCosts costs;

    // The most a small request holds: a 256th of the memory bound (2 MiB of
    // 512), so that a body of a mebibyte, read from its file, is small with
    // the text parsed out of it (1.5 MiB). Small requests have the memory's
    // eighth, and a run place of each kind that has more than one, to
    // themselves: a crowd's large jobs, which cannot be cut, never keep
    // them waiting.
    size_t smallBytes() const { return bytesInFlight / 256; }
};
