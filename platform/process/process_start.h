#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace detector {

// Starts a program detached from the caller: in a session of its own, in
// the program's folder, with standard input and output on /dev/null and no
// other descriptor of the caller (a worker's listening socket must not stay
// open in a program that outlives it), and with the caller's environment
// less "NGINX", by which nginx hands its sockets to a new binary. The
// program is not waited for: a thread of its own reaps it when it ends, so
// that no zombie is left behind. False when it could not be started; errno
// then says why.
bool startProcess(const std::string& path, const std::vector<std::string>& arguments);

// Reaps the child on a thread of its own once it ends, so that a program the
// caller does not wait for leaves no zombie behind.
void reapWhenEnded(pid_t child);

}  // namespace detector
