#pragma once

#include "platform/dialog-channel/dialog_protocol.h"

namespace dialogs {

// The undecorated picture shown while a device waits for its button: a
// title, the device's display asking to allow access to (or deletion of) the
// signature key with its No and Yes buttons, and a line asking the user to
// answer on the device. Nothing closes it but the library's "close" (or the
// library's end): Escape and the window manager's close are ignored.
// request texts: "access" or "delete", then "ru" or "en".
void runConfirmationPicture(const Message& request);

}  // namespace dialogs
