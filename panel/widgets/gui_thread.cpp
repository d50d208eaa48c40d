#include "panel/widgets/gui_thread.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace gui {
namespace {

std::atomic<std::thread::id> guiThread{};

}  // namespace

void claimCurrentThread() {
    guiThread.store(std::this_thread::get_id());
}

void releaseGuiThread() {
    guiThread.store(std::thread::id());
}

bool isGuiThread() {
    const std::thread::id owner = guiThread.load();
    return owner == std::thread::id() || owner == std::this_thread::get_id();
}

void requireGuiThread(std::string_view operation) {
    if (!isGuiThread()) {
        throw std::logic_error(std::string(operation) + " called off the GUI thread");
    }
}

}  // namespace gui
