// Only in the shipped library (the test copy answers its prompts from a
// file): the windows appear on the user's desktop through the dialog
// program beside the library.

#include "platform/dialog-channel/dialog_process.h"
#include "signer/ui/desktop_dialogs.h"

namespace {

const bool installed =
    (installDesktopDialogs(dialogs::ownFolder() + "/" + dialogs::kProgramName), true);

}  // namespace
