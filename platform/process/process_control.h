#pragma once

#include <cstdint>

// Questions about one process and its end, for the control panel's host
// control. None of them throws.
namespace detector {

// The first process of processList whose parent is pid; 0 when there is none
// (and for pid 0). InternalError when the list cannot be read.
uint32_t childProcessId(uint32_t pid);

// The process exists and has not ended (a zombie has); false for pid 0.
bool isProcessAlive(uint32_t pid);

// Ends the process with SIGKILL. Ids below 2 are refused: kill(2) reads 0
// and -1 as whole process groups, and 1 is init.
void killProcess(uint32_t pid);

// When the process started, in clock ticks after boot: with its id, what
// tells it from a later process given the same id. 0 when it has ended.
uint64_t processStartTicks(uint32_t pid);

// Whole seconds since the process started (its start time in
// /proc/<pid>/stat against /proc/uptime); 0 when it cannot be read or the
// process has ended.
uint64_t processUptime(uint32_t pid);

}  // namespace detector
