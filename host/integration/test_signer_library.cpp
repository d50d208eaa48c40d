// A stand-in signing library for the host's tests: it exports the two
// functions of the real one and answers every request with what it was
// given. A request whose params carry "ms" waits that many milliseconds
// first, as a call waiting for the user's PIN would; one whose params carry
// "startedFile" and "releaseFile" makes the first file once it runs and then
// waits until the second exists, so that a test holds it for as long as it
// needs; one whose params carry "crash" writes through a null pointer, as a
// faulty library would. Built with QUOLT_TEST_SIGNER_VERSION it is the next
// release of an update test.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/routes.h"
#include "signer/commands/transmit.h"

namespace {

// The undefined-behaviour checks of the sanitizer build would stop the write
// before the signal that the host's crash handler is there to catch. The
// pointer itself is volatile, so the compiler cannot see the null and drop
// the write as unreachable.
__attribute__((noinline, no_sanitize("undefined"))) void crashByNullWrite() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// Polled rather than watched: the call stands in for a user who answers in
// their own time. A test that never releases it has failed; the call then
// ends after a minute so that its host can stop.
void holdUntilReleased(const nlohmann::json& params) {
    const std::string started = params.value("startedFile", "");
    const std::string release = params.value("releaseFile", "");
    if (!started.empty()) {
        std::ofstream(started).flush();
    }
    if (release.empty()) {
        return;
    }
    constexpr auto kLongestHold = std::chrono::minutes(1);
    constexpr auto kPollInterval = std::chrono::milliseconds(10);
    const auto deadline = std::chrono::steady_clock::now() + kLongestHold;
    while (!std::filesystem::exists(release) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollInterval);
    }
}

#ifdef QUOLT_TEST_SIGNER_VERSION_TEXT
// The next release's own version marker, beside the build's.
[[gnu::used]] const char kNextReleaseMarker[] =
    "QUOLT-FILE-VERSION:" QUOLT_TEST_SIGNER_VERSION_TEXT;
#endif

}  // namespace

extern "C" {

LibraryVersion QS_getVersion() {
#ifdef QUOLT_TEST_SIGNER_VERSION
    // The copy that an update test ships as the next release.
    return LibraryVersion{QUOLT_TEST_SIGNER_VERSION};
#else
    return kLibraryVersion;
#endif
}

int32_t transmit(TransmitRequest* request, TransmitResponse* response) {
    if (request == nullptr || response == nullptr) {
        return 203;
    }
    if (request->params.is_object()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(request->params.value("ms", 0)));
        holdUntilReleased(request->params);
        if (request->params.value("crash", false)) {
            crashByNullWrite();
        }
    }
#ifdef QUOLT_TEST_SIGNER_VERSION
    // The control panel that loads the next release opens its session
    // first and takes the answer for the session's id.
    if (request->commandId == command_id::kOpenSession) {
        response->result = "next-release-session";
        return 0;
    }
#endif
    response->result = {{"commandId", request->commandId},
                        {"route", request->route},
                        {"origin", request->origin},
                        {"params", request->params}};
    return 0;
}
}
