#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "platform/dialog-channel/dialog_protocol.h"

// The dialog program's side of the socket pair: descriptor 3, inherited from
// the signing library.
namespace dialogs {

inline constexpr int kChannelFd = 3;

// Sends to the library; a library that has gone is noticed by the watch.
void tell(const std::string& verbText, std::vector<std::string> texts = {});

// Calls onMessage for each message the library sends while the main loop
// runs, and onGone once when the library closes its end (or dies). Both run
// on the GUI thread.
void watchLibrary(std::function<void(const Message&)> onMessage, std::function<void()> onGone);

// The window is centred, kept above the others and brought to the front:
// there is no owner window across processes to keep it there. It never
// grows past its monitor's work area.
void placeInFront(GtkWindow* window);

}  // namespace dialogs
