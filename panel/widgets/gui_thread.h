#pragma once

#include <string_view>

// The one thread that runs the panel's windows. Worker threads of the
// screens reach widgets only through it; the widgets check.
namespace gui {

// Makes the calling thread the GUI thread.
void claimCurrentThread();
// Forgets the GUI thread (for tests).
void releaseGuiThread();
// True on the GUI thread, and on any thread while none is claimed.
bool isGuiThread();
// Throws std::logic_error naming operation when called off the GUI thread.
void requireGuiThread(std::string_view operation);

}  // namespace gui
