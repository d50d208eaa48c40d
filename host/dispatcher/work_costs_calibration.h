#pragma once

#include <string>

#include "host/dispatcher/scheduler_work_costs.h"

// Measures what units of work cost on the running machine, for the
// scheduler's bounds in time (WorkCosts): how fast the crypto lane hashes a
// document (GOST R 34.11-94, the lane's hash of documents in software, the
// slowest it cuts into slices) and how fast the event loop reads a body and
// looks at it (received from a loopback connection, decoded as a
// document's hex, written to fresh pages of a file and those given back as
// the file closes, as nginx does with a body beyond its memory buffer).
// Each is the median of a few runs over a mebibyte, so that one run the
// machine held up does not make every slice small.
class WorkCostsCalibration {
public:
    // The figures measured now, with the times and counts of bounds; the
    // body's file in bodyFolder (the system's temporary folder when empty).
    static WorkCosts measure(const WorkCosts& bounds = WorkCosts{},
                             const std::string& bodyFolder = {});

    // The host's figures: measured on the first call, logged once (at
    // notice level), the same afterwards.
    static const WorkCosts& host();

    // The log's line for costs.
    static std::string describe(const WorkCosts& costs);

    // The runs of each measure, and the bytes of each run.
    static constexpr int kRuns = 5;
    static constexpr size_t kRunBytes = 1024 * 1024;
    // Speeds beyond these are taken for a clock that failed: the figures
    // stay within them.
    static constexpr double kSlowest = 1024.0 * 1024;
    static constexpr double kFastest = 64.0 * 1024 * 1024 * 1024;
};
