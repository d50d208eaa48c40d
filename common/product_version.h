#pragma once

// The product's version, defined once: the signing library answers it from
// QS_getVersion, and every program carries it as a marker text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#define QUOLT_VERSION_MAJOR 2
#define QUOLT_VERSION_MINOR 8
#define QUOLT_VERSION_PATCH 24
#define QUOLT_VERSION_BUILD 2

#define QUOLT_VERSION_TEXT_(x) #x
#define QUOLT_VERSION_TEXT(x) QUOLT_VERSION_TEXT_(x)

// ELF files have no version resource. A program shows its version to other
// programs (the control panel's "app_version") through this text among its
// bytes: the prefix, four decimal numbers joined by ".", a NUL.
inline constexpr std::string_view kVersionMarkerPrefix = "QUOLT-FILE-VERSION:";

// Kept in every program that includes this header, referenced or not.
[[gnu::used]] inline constexpr char kVersionMarker[] = "QUOLT-FILE-VERSION:"  //
    QUOLT_VERSION_TEXT(QUOLT_VERSION_MAJOR) "."                               //
    QUOLT_VERSION_TEXT(QUOLT_VERSION_MINOR) "."                               //
    QUOLT_VERSION_TEXT(QUOLT_VERSION_PATCH) "."                               //
    QUOLT_VERSION_TEXT(QUOLT_VERSION_BUILD);

// A release's four numbers (major, minor, patch, build); compared number by
// number.
using ReleaseVersion = std::array<uint32_t, 4>;

inline constexpr ReleaseVersion kProductVersion{QUOLT_VERSION_MAJOR, QUOLT_VERSION_MINOR,
                                                QUOLT_VERSION_PATCH, QUOLT_VERSION_BUILD};

// The version markers among bytes, in their order: each is the prefix and
// four decimal numbers joined by "." and ended by a NUL; text that only
// looks like the prefix is passed over.
std::vector<ReleaseVersion> versionMarkersIn(std::string_view bytes);

// "a.b.c.d".
std::string versionText(const ReleaseVersion& version);
