#pragma once

// The transcript of a test run: every C_* call a test makes and every APDU
// its simulated card sees, written when KAMVO_TRANSCRIPT names a folder, so
// that two runs of the module's tests can be compared line by line
// (scripts/kamvo-transcript.sh). Each test gets a file of its own,
// <folder>/<program>/<Suite.Test>.log, and each line names the thread that
// wrote it by the order in which the test's threads first wrote. Without
// the variable nothing is formatted or written.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kamvo::testing::transcript {

// Whether KAMVO_TRANSCRIPT is set (read once).
bool on();

// Appends one line to the running test's file.
void write(const std::string& line);

// Lower-case hex, or "-" for nothing; above 4 KiB the length and the
// FNV-1a hash of the bytes.
std::string hex(const void* data, size_t length);

}  // namespace kamvo::testing::transcript
