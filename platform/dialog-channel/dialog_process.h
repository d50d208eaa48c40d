#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

#include "platform/dialog-channel/dialog_protocol.h"
#include "platform/files/unique_fd.h"

namespace dialogs {

// The name of the dialog program; it sits beside the signing library.
inline constexpr const char* kProgramName = "quolt-dialogs";

// The folder of the shared object (or program) that holds this code.
std::string ownFolder();

// The display the windows go to: DISPLAY, else WAYLAND_DISPLAY; "" when the
// environment has neither.
std::string environmentDisplay();

// One run of the dialog program, started with the caller's environment and
// one end of a socket pair as its descriptor 3; no other descriptor of the
// caller reaches it. Ending the object closes the socket (the program ends
// its window and exits), waits a little for the program and then kills it.
// The outcome of a window travels over the socket, never as an exit status:
// the host's workers reap their children themselves.
class DialogProcess {
public:
    // detached: the program leaves a window open after the conversation ends
    // (the certificate window); it hands itself over to the system at once,
    // so nobody has to wait for it.
    DialogProcess(const std::string& program, bool detached);
    DialogProcess(const DialogProcess&) = delete;
    DialogProcess& operator=(const DialogProcess&) = delete;
    ~DialogProcess();

    int socket() const { return socket_.get(); }
    // Hands the caller the library's end of the channel, which outlives the
    // program's start-up (a detached window keeps the other end).
    UniqueFd releaseSocket() { return std::move(socket_); }

    // Waits up to timeoutMs for the program to exit, then kills it.
    void finish(int timeoutMs);

private:
    UniqueFd socket_;
    UniqueFd pidfd_;
    pid_t pid_ = -1;
};

// Returns true when the program at the other end of the channel has let it
// go (ended), false when timeoutMs (-1: no limit) ran out first; what it
// still sends is read and dropped.
bool waitForPeerEnd(int socket, int timeoutMs = -1);

// The program could not be started: its text names the program and the cause.
class ProgramNotStarted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace dialogs
