#pragma once

// The pieces of the update check that decide without the network: version
// numbers of the update description, the size texts and steps of the
// progress dialog, and where the maker's update server is.

#include <cstdint>
#include <optional>
#include <string>

#include "common/transmit_basics.h"

// Up to four decimal numbers joined by "."; missing numbers are 0, so "2.9"
// is 2.9.0.0 and a text without digits 0.0.0.0.
LibraryVersion parseLibraryVersion(const std::string& text);
// Major, then minor, patch and build, as unsigned numbers; equal is not newer.
bool isNewerThan(const LibraryVersion& candidate, const LibraryVersion& installed);

// Bytes in KB, or in MB above 1024 KB, with three significant digits:
// 1536 → "1.5 KB", 5000000 → "4.77 MB", 0 → "0 KB".
std::string sizeText(uint64_t bytes);

// The percentages a progress bar shows: it moves only by more than 7
// points, and never divides by an unknown (zero) total.
class ProgressSteps {
public:
    struct Step {
        std::optional<int> moveTo;  // the bar's new position
        bool done = false;          // 100 % reached
    };
    Step advance(uint64_t total, uint64_t now);

private:
    int lastPercent_ = 0;
};

// The maker's update server: the registry value "UpdateServer" of the host
// key ("host:port"), else the maker's own host on 443.
struct UpdateServer {
    std::string host;
    int32_t port = 443;
};
UpdateServer updateServer();

inline constexpr const char* kUpdateDescriptionPath = "signer/update/update.json";
inline constexpr const char* kUpdateArchivePath = "signer/update/linux/QUOLTSigner.zip";
inline constexpr const char* kUpdateSignaturePath = "signer/update/linux/QUOLTSigner.zip.p7";
