#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/files/unique_fd.h"

// One control panel per user: the first panel holds an flock on a lock file
// and listens on a Unix socket beside it, in the user's runtime folder. A
// later start finds the lock taken and asks the first panel, over the
// socket, to show or to destroy its main window.
namespace instance {

// $XDG_RUNTIME_DIR; when unset, "quolt-<uid>" under the temporary folder,
// made with mode 0700. std::runtime_error when that folder is someone
// else's, is no folder, or is open to others.
std::string runtimeFolder();

// What a later start asks of the first panel, for the main window of the
// class name.
enum class Request { Show, Quit };
struct Message {
    Request request = Request::Show;
    std::string className;
};
std::string encode(const Message& message);
// None for anything that is not a request.
std::optional<Message> decode(const std::string& line);

// The first panel's hold: the lock and the listening socket.
class InstanceLock {
public:
    // The lock of the folder, or none when another process holds it.
    // std::runtime_error when the lock file or the socket cannot be made.
    static std::unique_ptr<InstanceLock> acquire(const std::string& folder);
    ~InstanceLock();

    // The listening socket (non-blocking).
    int socket() const { return listener_.get(); }
    // The message of one connection waiting on the socket; none when it is
    // no request or comes from another user.
    std::optional<Message> receive() const;

private:
    InstanceLock(UniqueFd lock, UniqueFd listener, std::string socketPath);

    UniqueFd lock_;
    UniqueFd listener_;
    std::string socketPath_;
};

// Sends the message to the panel that holds the folder's lock; false when
// none answers. Does not wait for the request to be carried out. With
// sameProgramOnly, the message goes only to a panel that runs this very
// program file: "--quit" of one installation leaves another's panel alone.
bool send(const std::string& folder, const Message& message, bool sameProgramOnly = false);

}  // namespace instance
