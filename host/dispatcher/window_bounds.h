#pragma once

#include <cstddef>
#include <cstdint>

// What the body of a request that stands at a window may hold, by its
// command: such a request stays for as long as the user takes, so each
// route keeps what it carries and no more.

// The parameters of a window beside a save's data and a certificate: a
// title, a start folder, a preset name, filters, a property's name.
inline constexpr uint64_t kWindowParamsBytes = 64 * 1024;

// The most a body of the window command may hold; 0 when only the
// configuration's body limit applies (a save, whose data waits at its
// window in the body's temporary file, never on the heap), and nothing
// of its own for a command that is no window command.
uint64_t windowBodyLimit(int32_t commandId);

// The most a window command's run before its window parses of the body:
// all of it but a save's data, which is lent to the library in place.
uint64_t windowParsedLimit(int32_t commandId);

// What a window command's run before its window holds, as the scheduler
// charges it: the body where it is in memory (a spooled one is mapped from
// its file), the parameters parsed out of it and the bytes they decode to.
size_t windowRunBytes(int32_t commandId, size_t bodyBytes, bool bodyMapped);
