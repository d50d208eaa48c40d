#pragma once

#include <cstddef>
#include <string_view>

// Tracing hooks that the public methods open with their name
// ("FileKeyStore::createNewKey") and feed with detail lines. They record
// nothing: detail lines carry device commands and key names, which must not
// end up in a file.
class TraceScope {
public:
    // Written out rather than defaulted: a scope object is never used after
    // it is made, and a trivial type would draw unused-variable warnings.
    TraceScope() {}  // NOLINT(modernize-use-equals-default)
    explicit TraceScope(std::string_view /*methodName*/) {}
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
    ~TraceScope() {}  // NOLINT(modernize-use-equals-default)
};

inline void writeTrace(const char* /*text*/, size_t /*length*/) noexcept {}
inline void writeTrace(std::string_view /*text*/) noexcept {}
