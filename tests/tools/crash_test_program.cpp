// Crashes in the way its first argument names, with the crash handler
// installed for the log template of its second argument.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "common/crash/crash_handler.h"

extern "C" {

// Kept out of line and exported, so the stack trace can name them; the
// undefined-behaviour checks of the sanitizer build would stop these crashes
// before the signal they are there to raise.
#define CRASH_FUNCTION __attribute__((noinline, visibility("default"), no_sanitize("undefined")))

CRASH_FUNCTION void crashByNullWrite() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

// Stops only at a depth no stack has, so the compiler sees an end.
CRASH_FUNCTION int crashByRecursion(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == 1 << 30) {
        return frame[0];
    }
    return crashByRecursion(depth + 1) + frame[0];
}

CRASH_FUNCTION int crashByDivision(int divisor) {
    volatile int dividend = 7;
    return dividend / divisor;
}

CRASH_FUNCTION void crashByTrap() {
    __asm__ volatile("int3");
}

CRASH_FUNCTION void crashByAbort() {
    std::abort();
}
}

namespace {
void markCallback() {
    const char text[] = "callback\n";
    [[maybe_unused]] const auto written = ::write(2, text, sizeof text - 1);
}
}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        return 2;
    }
    installCrashHandler(argv[2], markCallback);
    const std::string_view mode(argv[1]);
    if (mode == "null") {
        crashByNullWrite();
    } else if (mode == "recursion") {
        return crashByRecursion(0);
    } else if (mode == "divide") {
        volatile int zero = 0;
        return crashByDivision(zero);
    } else if (mode == "trap") {
        crashByTrap();
    } else if (mode == "abort") {
        crashByAbort();
    }
    return 0;
}
