#pragma once

// The word of a process that ends to the windows it shows: the host's worker
// gives it when it is told to quit, so that a window standing in front of a
// request closes and the request is answered before the worker goes. The
// signing library, which the worker loads and which has its own copy of this
// code, finds the notice through the environment; the entry names the
// process it belongs to, so a program started from the worker never takes
// it for its own.
namespace dialogs {

// Makes this process's notice and publishes it; does nothing when it exists.
// Call before the threads that read the environment start.
void openEndingNotice();

// Tells every window of this process, standing or yet to come, that the
// process ends. Safe from any thread, and more than once.
void announceEnding();

// A descriptor that becomes readable once the end is announced; -1 when
// this process has no notice (the control panel, a test).
int endingNotice();

// The end is announced.
bool endingAnnounced();

}  // namespace dialogs
