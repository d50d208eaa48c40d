// quolt-dialogs: shows one window of the signing library on the user's
// desktop and tells the library over descriptor 3 what the user did. The
// library starts it per window; GTK thus never runs inside the library's
// process, and a lost display ends only this program.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "dialogs/choosers.h"
#include "dialogs/confirmation_picture.h"
#include "dialogs/program_channel.h"
#include "dialogs/prompt_window.h"
#include "platform/dialog-channel/dialog_process.h"

namespace {

// The certificate window outlives the request that opened it: the program
// leaves its starter at once and is adopted by the system, so nobody has to
// wait for it and no zombie is left.
bool leaveStarter() {
    const pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child > 0) {
        _exit(0);
    }
    setsid();
    // Nobody reads what it would print, and an inherited pipe held open
    // would keep its reader waiting.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    return true;
}

// A display server that is busy may refuse a connection for a moment (its
// queue of new clients full): the window is tried again a few times within
// a second before the request is told that the display cannot be opened.
// GTK tries the display again on each call until one succeeds.
bool openDisplay() {
    constexpr int kAttempts = 10;
    constexpr useconds_t kPauseMicroseconds = 100 * 1000;
    for (int attempt = 1;; ++attempt) {
        if (gtk_init_check(nullptr, nullptr)) {
            return true;
        }
        if (attempt == kAttempts || dialogs::environmentDisplay().empty()) {
            return false;
        }
        ::usleep(kPauseMicroseconds);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace dialogs;
    signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::strcmp(argv[1], "--detached") == 0 && !leaveStarter()) {
        return 1;
    }
    if (!openDisplay()) {
        tell(verb::kDisplayFailed, {environmentDisplay()});
        return 0;
    }
    try {
        const auto request = receiveMessage(kChannelFd);
        if (!request) {
            return 0;
        }
        const std::string& kind = request->verb;
        if (kind == verb::kPrompt) {
            runPromptWindow(*request);
        } else if (kind == verb::kConfirmation) {
            runConfirmationPicture(*request);
        } else if (kind == verb::kOpenFile || kind == verb::kSaveFile) {
            runFileChooser(*request, kind == verb::kSaveFile);
        } else if (kind == verb::kFolder) {
            runFolderChooser(*request);
        } else if (kind == verb::kQuestion) {
            runQuestion(*request);
        } else if (kind == verb::kCertificate) {
            runCertificateViewer(*request);
        } else {
            return 2;
        }
    } catch (const PeerGone&) {
        return 0;
    }
    return 0;
}
