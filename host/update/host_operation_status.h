#pragma once

#include <cstdint>

// The status of a host operation that failed (an update, a restart, the start
// of one of the host folder's programs), in the library's status space.
inline constexpr uint16_t kHostOperationFailed = 207;
