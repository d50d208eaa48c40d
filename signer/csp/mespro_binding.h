#pragma once

// The MESSAGE-PRO library, loaded by name at run time once per process: its
// function table, the three password callbacks it is given, the statuses it
// answers turned into exceptions, and the scope guards around its buffers,
// signing contexts and token logins.
//
// No C++ exception crosses the library: a callback that fails keeps its
// exception for the thread and answers the library's failure value, and
// checkResponse rethrows it once the call that asked has returned.

#include <exception>
#include <memory>
#include <string>

#include "common/vendor-api/message_pro.h"

class DynamicLibrary;

namespace mespro {

// The library's exports, in the order they are resolved.
struct Api {
#define MESPRO_POINTER(result, name, arguments) result(*name) arguments = nullptr;
    MESPRO_FUNCTIONS(MESPRO_POINTER)
#undef MESPRO_POINTER
};

// Loads the library "mespro" from the signing library's folder, then the
// system's, resolves every export and registers the callbacks; does nothing
// once that has succeeded. LoadLibraryError when there is no library;
// std::runtime_error (QS-0003) naming the first missing export, after which
// the table stays unloaded and the next call tries again.
void loadLibrary();
void ensureLoaded();

// The loaded table; loadLibrary first.
const Api& api();

// The table of the library in folder, without registering anything, for
// the check of a library's exports.
std::shared_ptr<DynamicLibrary> resolveExports(const std::string& folder, Api& table);

// 0 returns. Otherwise a callback's kept exception is rethrown first; else
// mespro::Exception::raise(status). A success drops what a callback kept.
void checkResponse(int status);

// Keeps the exception of a failed callback for checkResponse.
void keepCallbackError(std::exception_ptr error) noexcept;
// Rethrows a kept callback exception, if any, for calls whose failure is
// not a status.
void rethrowCallbackError();

// A text for the library: a null pointer for an empty one.
inline const char* textOrNull(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

// Releases a library buffer on every exit.
class BufferGuard {
public:
    BufferGuard() = default;
    ~BufferGuard();
    BufferGuard(const BufferGuard&) = delete;
    BufferGuard& operator=(const BufferGuard&) = delete;
    char** out() { return &buffer_; }
    char* get() const { return buffer_; }

private:
    char* buffer_ = nullptr;
};

// Releases a signing context on every exit.
class SignContextGuard {
public:
    explicit SignContextGuard(MESPRO_SIGN_CTX* context) : context_(context) {}
    ~SignContextGuard();
    SignContextGuard(const SignContextGuard&) = delete;
    SignContextGuard& operator=(const SignContextGuard&) = delete;
    MESPRO_SIGN_CTX* get() const { return context_; }

private:
    MESPRO_SIGN_CTX* context_;
};

// Logs the token of the PSE path out on every exit.
class TokenLogout {
public:
    explicit TokenLogout(const char* psePath) : path_(psePath != nullptr ? psePath : "") {}
    ~TokenLogout();
    TokenLogout(const TokenLogout&) = delete;
    TokenLogout& operator=(const TokenLogout&) = delete;

private:
    std::string path_;
};

}  // namespace mespro
