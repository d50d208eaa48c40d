#pragma once

// The crash handler moved to common/crash; this header stays until the
// dispatcher's request entry includes it from there.
#include "common/crash/crash_handler.h"
