// Crashes in the way its first argument names, with the crash handler
// installed for the log template of its second argument.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "host/crash/crash_handler.h"

extern "C" {

// Kept out of line and visible, so the stack trace can name them.
__attribute__((noinline)) void crashByNullWrite() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

__attribute__((noinline)) int crashByRecursion(volatile int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return crashByRecursion(depth + 1) + frame[0];
}

__attribute__((noinline)) int crashByDivision(volatile int divisor) {
    return 7 / divisor;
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
        return crashByDivision(0);
    } else if (mode == "trap") {
        __asm__ volatile("int3");
    } else if (mode == "abort") {
        std::abort();
    }
    return 0;
}
