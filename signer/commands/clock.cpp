#include "signer/commands/clock.h"

#include <ctime>

int64_t SystemClock::now() const {
    return static_cast<int64_t>(std::time(nullptr));
}
