#include "platform/dialogs/program_channel.h"

#include <glib-unix.h>

#include <memory>

namespace dialogs {

namespace {

struct Watch {
    std::function<void(const Message&)> onMessage;
    std::function<void()> onGone;
    bool gone = false;
};

gboolean onChannelReady(gint fd, GIOCondition, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    try {
        while (auto message = receiveMessage(fd, 0)) {
            watch->onMessage(*message);
        }
        return G_SOURCE_CONTINUE;
    } catch (const PeerGone&) {
        if (!watch->gone) {
            watch->gone = true;
            watch->onGone();
        }
        return G_SOURCE_REMOVE;
    }
}

}  // namespace

void tell(const std::string& verbText, std::vector<std::string> texts) {
    sendMessage(kChannelFd, Message(verbText, std::move(texts)));
}

void watchLibrary(std::function<void(const Message&)> onMessage, std::function<void()> onGone) {
    // Freed by GLib with its source, also when the source ends itself once
    // the library is gone.
    auto* watch = new Watch{std::move(onMessage), std::move(onGone)};
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, kChannelFd,
                       static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onChannelReady,
                       watch, [](gpointer data) { delete static_cast<Watch*>(data); });
}

void placeInFront(GtkWindow* window) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ALWAYS);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_present(window);
}

}  // namespace dialogs
