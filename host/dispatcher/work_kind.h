#pragma once

#include <cstddef>

#include "host/dispatcher/quolt_dispatch.h"

// What a request needs of the host's threads, which decides when it may run;
// the nginx module names the same kinds QUOLT_KIND_*.
enum class WorkKind {
    // Answered at once, without windows or file I/O: sessions, "/info",
    // properties. Also where a request whose command is not yet known (it is
    // named in the body) is first looked at.
    kGeneral = QUOLT_KIND_GENERAL,
    // Keys and signatures: the signing library has one conversation with a
    // card or store at a time, so one runs at a time, except while the one
    // under way waits for the user at a prompt.
    kCrypto = QUOLT_KIND_CRYPTO,
    // May stand at a window for as long as the user takes.
    kWindows = QUOLT_KIND_WINDOWS,
    // Reads and writes of folders a page was already allowed: long on large
    // files, so they have threads of their own.
    kFiles = QUOLT_KIND_FILES,
};

inline constexpr size_t kWorkKinds = 4;

constexpr size_t kindIndex(WorkKind kind) {
    return static_cast<size_t>(kind);
}
