#pragma once

#include <cstddef>
#include <cstdint>

// What one web page may make the service hold. Each bound lies far above
// what a bank's page sends or keeps (a signing request of tens of megabytes
// is a handful of JSON values; a page keeps a few short properties and one
// or two sessions), and far below what would hurt the machine or the other
// sites. A request over a bound is refused with the error of a bad parameter
// (203), or of a body that does not parse (202) for the JSON bounds.
namespace limits {

// Levels of nesting of a JSON request body or stored property (an object or
// array inside another counts one more).
inline constexpr size_t kMaxJsonDepth = 64;

// JSON values (scalars, objects and arrays) of a body: a base allowance,
// plus one for every kBodyBytesPerJsonValue bytes of the body. A parsed
// value takes about 16 bytes, so a body expands to at most a few times its
// size however it is written.
inline constexpr size_t kJsonValuesBase = 4096;
inline constexpr size_t kBodyBytesPerJsonValue = 8;

// Properties a site stores: one value (its key and JSON text), and all of
// them together; and all sites' properties together, so the library's own
// settings always find room in the settings file.
inline constexpr uint64_t kMaxPropertyBytes = 256 * 1024;
inline constexpr uint64_t kMaxSitePropertyBytes = 1024 * 1024;
inline constexpr uint64_t kMaxAllSitesPropertyBytes = 16 * 1024 * 1024;

// Open sessions: of one site, and of all callers together. Opening one more
// drops the session idle longest, of the site or of the server holding most.
inline constexpr size_t kMaxSessionsPerSite = 64;
inline constexpr size_t kMaxSessions = 1024;

// Texts a page chooses that a session keeps: its "root" and the origin it
// was opened for.
inline constexpr size_t kMaxSessionRootBytes = 1024;
inline constexpr size_t kMaxOriginBytes = 2048;

// A configuration file of the service's own (a JSON settings file): read
// with the bounds of a request body, and no larger than this.
inline constexpr uint64_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// One line of the error log: longer texts are cut, with a mark.
inline constexpr size_t kMaxLogTextBytes = 1024;

}  // namespace limits
