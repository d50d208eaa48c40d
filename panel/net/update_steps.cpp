/*
 * Works out versions, size texts, progress steps and the server address for an update check. The
 * version and progress code uses only its arguments and object state, while sizeText also reads
 * the message catalogue and updateServer the registry. A ProgressSteps object remembers the last
 * position it reported and has no reset, so each transfer needs a new one.
 */
#include "panel/net/update_steps.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/host_settings.h"
#include "panel/widgets/panel_messages.h"
#include "platform/registry/registry_file.h"

namespace {

constexpr const char* kUpdateServerValue = "UpdateServer";
constexpr const char* kMakersUpdateHost = "update.quolt-signer.ru";

}  // namespace

LibraryVersion parseLibraryVersion(const std::string& text) {
    unsigned numbers[4] = {0, 0, 0, 0};
    // sscanf stops at the first part that does not match, and the parts after it keep their 0.
    std::sscanf(text.c_str(), "%u.%u.%u.%u", &numbers[0], &numbers[1], &numbers[2], &numbers[3]);
    return {static_cast<int32_t>(numbers[0]), static_cast<int32_t>(numbers[1]),
            static_cast<int32_t>(numbers[2]), static_cast<int32_t>(numbers[3])};
}

bool isNewerThan(const LibraryVersion& candidate, const LibraryVersion& installed) {
    const int32_t mine[] = {candidate.major, candidate.minor, candidate.patch, candidate.build};
    const int32_t theirs[] = {installed.major, installed.minor, installed.patch, installed.build};
    for (int i = 0; i < 4; ++i) {
        // The fields are signed, so 4000000000 is stored as a negative number; the cast back makes
        // it compare above 5 again.
        const auto a = static_cast<uint32_t>(mine[i]);
        const auto b = static_cast<uint32_t>(theirs[i]);
        if (a != b) {
            return a > b;
        }
    }
    return false;
}

std::string sizeText(uint64_t bytes) {
    double value = static_cast<double>(bytes) / 1024;
    const char* unit = "QSCP-006120";
    if (value > 1024) {
        value /= 1024;
        unit = "QSCP-006121";
    }
    std::ostringstream text;
    text.precision(3);
    text << value << " " << panelCatalog.text(unit);
    return text.str();
}

ProgressSteps::Step ProgressSteps::advance(uint64_t total, uint64_t now) {
    Step step;
    if (total == 0) {
        return step;
    }
    const auto percent = static_cast<int>(now * 100 / total);
    // The distance counts from the last reported position: after 40, 47 is held back and 48 moves.
    // Reaching 100 sets done without a move.
    if (percent - lastPercent_ > 7 && percent < 100) {
        lastPercent_ = percent;
        step.moveTo = percent;
    }
    step.done = percent >= 100;
    return step;
}

UpdateServer updateServer() {
    UpdateServer server{kMakersUpdateHost, 443};
    const auto value = platform::registry::readString(kHostSettingsKey, kUpdateServerValue);
    if (!value || value->empty()) {
        return server;
    }
    const size_t colon = value->rfind(':');
    server.host = value->substr(0, colon);
    if (colon != std::string::npos) {
        const long port = std::strtol(value->c_str() + colon + 1, nullptr, 10);
        // Text that is no number reads as 0 and, like a port out of range, leaves 443 in place.
        if (port > 0 && port < 65536) {
            server.port = static_cast<int32_t>(port);
        }
    }
    return server;
}
