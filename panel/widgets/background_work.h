#pragma once

#include <chrono>
#include <functional>

namespace panel {

// Work the panel runs beside the GUI thread (host and library calls, the
// desktop's openers, the update check: anything that may take a while). A
// failure goes to the error log. The work is counted, so that the panel,
// when it ends, can let calls under way finish instead of tearing the
// network and crypto libraries down under them. Work started while the
// calling thread works for a window (gui::WindowBound) works for it too:
// its GUI calls are dropped once the window has gone, and so is the rest of
// the work.
void startBackgroundWork(std::function<void()> work);

// Waits until no background work runs, or the limit has passed; whether
// none runs. On the GUI thread, the work's GUI calls are served meanwhile
// (those of windows that have gone are dropped), so that work waiting for
// the GUI thread can end.
bool waitForBackgroundWork(std::chrono::milliseconds limit);

}  // namespace panel
