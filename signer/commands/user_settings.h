#pragma once

// The per-user settings moved to common/settings; this header stays until the
// benchmarks include them from there.
#include "common/settings/user_settings.h"
