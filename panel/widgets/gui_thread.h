#pragma once

#include <atomic>
#include <string_view>
#include <thread>

// The one thread that runs the panel's windows. Worker threads of the
// screens reach widgets only through it; the widgets check.
namespace gui {

// Makes the calling thread the GUI thread.
void claimCurrentThread();
// True on the GUI thread, and on any thread while none is claimed.
bool isGuiThread();
// Throws std::logic_error naming operation when called off the GUI thread.
void requireGuiThread(std::string_view operation);

namespace detail {
// The claimed thread; no thread while none is claimed.
std::atomic<std::thread::id>& guiThreadOwner();
}  // namespace detail

}  // namespace gui
