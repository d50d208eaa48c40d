#pragma once

#include <optional>
#include <string>
#include <vector>

// Runs the small system programs whose output the diagnostics keep (ping,
// nslookup, journalctl, dpkg-query, a browser's --version).
namespace diagnostics {

// Starts the program (arguments[0], looked up in PATH) with standard input
// from /dev/null and standard output and error both into one pipe; no other
// descriptor of the panel reaches it. The output is read while the program
// runs, so a program that writes more than the pipe holds is not stalled.
// At the limit the program and everything it started in its process group
// are ended, and what was read until then is kept. The answer is the bytes
// as the program wrote them; none when the program could not be started or
// ended without writing anything before the limit.
std::optional<std::string> runCommand(const std::vector<std::string>& arguments, int limitSeconds);

}  // namespace diagnostics
