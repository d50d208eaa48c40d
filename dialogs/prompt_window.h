#pragma once

#include "platform/dialog-channel/dialog_protocol.h"

namespace dialogs {

// The PIN and password window: logo, header, name line, one to three secret
// fields with an eye that shows the text while the mouse button is held on
// it, a red error line, OK and Cancel (also Escape and the close box).
// At each OK the window disables OK and sends the field texts; the library
// answers "rejected" (error shown, OK enabled again, maybe the first field
// emptied) or "close". Runs the main loop until the window ends.
void runPromptWindow(const Message& request);

}  // namespace dialogs
