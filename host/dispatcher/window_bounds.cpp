#include "host/dispatcher/window_bounds.h"

#include <algorithm>

#include "common/routes.h"

namespace {

// A certificate the certificate window shows: far above any a CA issues,
// extensions and all.
constexpr uint64_t kCertificateBytes = 1024 * 1024;
// Beside it: its "format", the session and the request's envelope.
constexpr uint64_t kCertificateEnvelopeBytes = 4 * 1024;

}  // namespace

uint64_t windowBodyLimit(int32_t commandId) {
    switch (commandId) {
        case command_id::kSaveFile:
            // "data" is the file the user saves: as large as a body may be.
            return 0;
        case command_id::kShowCertificate:
            // "x509", the certificate as text: hex, its default, is twice
            // its size.
            return 2 * kCertificateBytes + kCertificateEnvelopeBytes;
        default:
            // The choosers: a title, a start folder, filters, a property's
            // name.
            return routes::isWindowCommand(commandId) ? kWindowParamsBytes : 0;
    }
}

uint64_t windowParsedLimit(int32_t commandId) {
    return commandId == command_id::kSaveFile ? kWindowParamsBytes : windowBodyLimit(commandId);
}

size_t windowRunBytes(int32_t commandId, size_t bodyBytes, bool bodyMapped) {
    const size_t parsed =
        static_cast<size_t>(std::min<uint64_t>(bodyBytes, windowParsedLimit(commandId)));
    return (bodyMapped ? 0 : bodyBytes) + parsed + parsed / 2;
}
