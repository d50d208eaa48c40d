#pragma once

// The Crypto-COM library file: found, proven genuine and only then loaded.
// The file is looked for in the signing library's folder and then in the
// system's library folders; it is opened once, read and hashed through that
// descriptor, and exactly the bytes that were checked are what the loader
// maps (through /proc/self/fd), so a file swapped in between cannot run.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/vendor-api/crypto_com.h"
#include "platform/files/unique_fd.h"

namespace ccom {

// The library's entry points, resolved by name.
struct Functions {
#define CCOM_POINTER(result, name, arguments) result(*name) arguments = nullptr;
    CCOM_FUNCTIONS(CCOM_POINTER)
#undef CCOM_POINTER
};

// Where the library file is looked for, in order.
std::vector<std::string> librarySearchFolders();
// The first of the folders holding the file, or nothing.
std::optional<std::string> findLibraryFile(const std::string& fileName,
                                           const std::vector<std::string>& folders);

// The GOST R 34.11-94 digest (test parameter set, zero start vector) of a
// file's bytes as 64 upper-case hexadecimal digits.
std::string libraryDigest(const Bytes& bytes);
// The release whose built-in digest equals the given one, or nothing.
std::optional<std::string> releaseOfDigest(const std::string& digest);
// Whether the entropy library beside the given folder chain is genuine;
// LoadLibraryError when it is missing.
bool isEntropyLibraryGenuine(const std::vector<std::string>& folders);

class Library {
public:
    // Loads the library file found in folders. CryptoComLoadError when there
    // is none; the file layer's error when it is outside 1 to 5 MiB;
    // CryptoComError 100 ("CP-007002") when it is no release we know.
    explicit Library(const std::vector<std::string>& folders);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const Functions& functions() const { return functions_; }
    // The release recognised by the digest ("ccom34", "ccom33_40_41", ...).
    const std::string& release() const { return release_; }
    const std::string& path() const { return path_; }

private:
    void* handle_ = nullptr;
    Functions functions_;
    std::string release_;
    std::string path_;
};

}  // namespace ccom
