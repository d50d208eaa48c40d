#pragma once

#include <chrono>
#include <functional>

namespace panel {

// Work the panel's tabs run beside the GUI thread (host and library calls
// that may take a while). A failure goes to the error log. The work is
// counted, so that the panel, when it ends, can let calls under way finish
// instead of tearing the network and crypto libraries down under them.
void startBackgroundWork(std::function<void()> work);

// Waits until no background work runs, or the limit has passed; whether
// none runs.
bool waitForBackgroundWork(std::chrono::milliseconds limit);

}  // namespace panel
