#pragma once

#include <dlfcn.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

// A library that could not be loaded; the message is the QS-0009 text with
// the name as the caller gave it. The loader's own account of why (a missing
// file, a missing dependency, an undefined symbol) is kept beside it for the
// logs: the message alone cannot tell the three apart.
class LoadLibraryError : public std::exception {
public:
    explicit LoadLibraryError(const std::string& name, std::string reason = {});
    const char* what() const noexcept override { return message_.c_str(); }
    // dlerror()'s text for every file tried, in order, joined by "; ".
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string message_;
    std::string reason_;
};

// A function the library does not export: the QS-0003 text, with dlerror()'s
// text kept beside it.
class MissingFunctionError : public std::runtime_error {
public:
    MissingFunctionError(const std::string& functionName, std::string reason);
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string reason_;
};

// How libraries of other vendors are opened. Under AddressSanitizer they stay
// mapped after dlclose: LeakSanitizer can then still find what their
// process-lifetime objects hold and name the frames of what they allocated.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kLibraryOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
#else
inline constexpr int kLibraryOpenFlags = RTLD_NOW | RTLD_LOCAL;
#endif

// A loaded shared library, unloaded when the object goes.
//
// A name without "/" is a library name in the system's own spelling: "X",
// "X.dll" (any case of the extension) are looked for as "libX.so", then "X.so",
// first in the given folder and then on the loader's search path; a name that
// already ends in ".so" (or has a ".so." version) is taken as the file name. A
// name with "/" is a path and is used as it stands.
class DynamicLibrary {
public:
    explicit DynamicLibrary(const std::string& name, const std::string& folder = {});
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    virtual ~DynamicLibrary();

    // The address of an exported function; MissingFunctionError when the
    // library does not export it.
    void* getFunction(const std::string& functionName) const;

    // The full path of the loaded library file. functionName names one of the
    // library's functions and must not be empty (std::invalid_argument
    // "Function name is empty"); std::runtime_error with the QS-0002 text when
    // the path cannot be found.
    std::string modulePath(const std::string& functionName) const;

    // The name as given to the constructor.
    const std::string& name() const { return name_; }

    // The file name of a library given by its base name: "libccom.so" for "ccom".
    static std::string fileName(const std::string& baseName);

    // The files tried for name in folder, in order.
    static std::vector<std::string> candidatePaths(const std::string& name,
                                                   const std::string& folder);

private:
    void* handle_ = nullptr;
    std::string name_;
};
