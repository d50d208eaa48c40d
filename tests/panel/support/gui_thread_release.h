#pragma once

#include <thread>

#include "panel/widgets/gui_thread.h"

namespace gui {

// Forgets the GUI thread, so that the next test claims its own.
inline void releaseGuiThread() {
    detail::guiThreadOwner().store(std::thread::id());
}

}  // namespace gui
