#pragma once

#include "platform/dialog-channel/dialog_protocol.h"

namespace dialogs {

// GTK's file chooser (open or save); answers "chosen" with the path, "" when
// cancelled. A requester line, when there is one, stands above the files.
void runFileChooser(const Message& request, bool save);

// GTK's folder chooser: texts title, start folder, requester line. Answers
// "chosen".
void runFolderChooser(const Message& request);

// A yes/no question: texts caption, text, type (0 error, 1 warning, 2
// information, else no icon). Answers "answer" with "yes" or "no".
void runQuestion(const Message& request);

// gcr's certificate viewer: text 0 holds the DER bytes. Answers "shown" and
// keeps the window until the user closes it; bytes that are no certificate
// show nothing.
void runCertificateViewer(const Message& request);

}  // namespace dialogs
