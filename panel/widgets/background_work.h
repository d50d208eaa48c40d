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
//
// What the work captured may be the last hold on a window's widgets or
// controllers, which are GTK's and go only on the GUI thread: once the work
// has run (and a failure has been logged), it goes back there and is dropped
// there whether or not its window stands; only then does it stop being
// counted.
// With no GUI thread claimed, it ends where it ran.
void startBackgroundWork(std::function<void()> work);

// Waits until no background work runs, or the limit has passed; whether
// none runs. On the GUI thread, the work's GUI calls and endings are served
// meanwhile (those of windows that have gone are dropped), so that work
// waiting for the GUI thread can end; off it, the GUI thread's loop must
// run for work to end.
bool waitForBackgroundWork(std::chrono::milliseconds limit);

}  // namespace panel
