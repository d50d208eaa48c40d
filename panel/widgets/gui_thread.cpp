/*
 * Keeps the id of the claimed thread in one process-wide atomic, which the claim overwrites and
 * the checks compare with the calling thread.
 */
#include "panel/widgets/gui_thread.h"

#include <stdexcept>
#include <string>

namespace gui {

std::atomic<std::thread::id>& detail::guiThreadOwner() {
    // A default-constructed id belongs to no running thread, so it can mean that none is claimed.
    static std::atomic<std::thread::id> owner{};
    return owner;
}

void claimCurrentThread() {
    detail::guiThreadOwner().store(std::this_thread::get_id());
}

bool isGuiThread() {
    const std::thread::id owner = detail::guiThreadOwner().load();
    return owner == std::thread::id() || owner == std::this_thread::get_id();
}

void requireGuiThread(std::string_view operation) {
    if (!isGuiThread()) {
        throw std::logic_error(std::string(operation) + " called off the GUI thread");
    }
}

}  // namespace gui
