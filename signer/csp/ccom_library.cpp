#include "signer/csp/ccom_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "ccom_digests.h"
#include "common/dynamic_library.h"
#include "common/filesys.h"
#include "common/hex.h"
#include "common/message_catalog.h"
#include "common/text_format.h"
#include "pki/crypto/gost3411.h"
#include "signer/records/provider_errors.h"

namespace ccom {
namespace {

constexpr uint64_t kMinLibrarySize = 1024 * 1024;
// Under AddressSanitizer or ThreadSanitizer our own build of the library
// carries instrumented code and its metadata, several megabytes more than a
// release (some 6 MB of code besides its padding): those builds accept it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kMaxLibrarySize = 16 * 1024 * 1024;
#else
constexpr uint64_t kMaxLibrarySize = 5 * 1024 * 1024;
#endif
constexpr int kNotGenuine = 100;

// The releases in the order their digests are compared.
const std::pair<const char*, const char*> kReleases[] = {
    {"ccom35", ccom_digests::kccom35},
    {"ccom34", ccom_digests::kccom34},
    {"ccom33_40_41", ccom_digests::kccom33_40_41},
    {"ccom341", ccom_digests::kccom341},
    {"ccom33", ccom_digests::kccom33},
};

// The folder of the file this code was linked into: the signing library,
// or a test program that links the signing code statically.
std::string ownFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&librarySearchFolders), &info) != 0 &&
        info.dli_fname != nullptr) {
        char resolved[PATH_MAX];
        if (realpath(info.dli_fname, resolved) != nullptr) {
            const std::string path(resolved);
            return path.substr(0, path.rfind('/'));
        }
    }
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return {};
    }
    const std::string path(self, static_cast<size_t>(length));
    return path.substr(0, path.rfind('/'));
}

// An open regular file; the descriptor is what gets hashed and loaded.
UniqueFd openLibraryFile(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        throw filesys::ReadFileError(path);
    }
    return fd;
}

Bytes readAll(int fd, const std::string& path, uint64_t minSize, uint64_t maxSize) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        throw filesys::ReadFileError(path);
    }
    const auto size = static_cast<uint64_t>(status.st_size);
    if (minSize != 0 && size < minSize) {
        throw filesys::FileIOError(path, "QS-0010", false);
    }
    if (maxSize != 0 && size > maxSize) {
        throw filesys::FileIOError(path, "QS-0011", false);
    }
    Bytes bytes(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw filesys::ReadFileError(path);
        }
        done += static_cast<size_t>(got);
    }
    return bytes;
}

[[noreturn]] void notGenuine(const std::string& fileName) {
    throw CryptoComError(
        kNotGenuine,
        utils::format(providerMessages.textString("CP-007002").c_str(), fileName.c_str()));
}

}  // namespace

std::vector<std::string> librarySearchFolders() {
    // Every digest of a file key asks for these: resolving the path anew
    // took a system call per component each time, and a loaded file's
    // folder does not change.
    static const std::string own = ownFolder();
    std::vector<std::string> folders;
    if (!own.empty()) {
        folders.push_back(own);
    }
    for (const char* system : {"/usr/local/lib", "/usr/lib/" QUOLT_MULTIARCH,
                               "/lib/" QUOLT_MULTIARCH, "/usr/lib", "/lib"}) {
        folders.emplace_back(system);
    }
    return folders;
}

std::optional<std::string> findLibraryFile(const std::string& fileName,
                                           const std::vector<std::string>& folders) {
    for (const auto& folder : folders) {
        const std::string path = folder + "/" + fileName;
        struct stat status {};
        if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            return path;
        }
    }
    return std::nullopt;
}

std::string libraryDigest(const Bytes& bytes) {
    return utils::toHex(icrypto::gost3411Hash(bytes));
}

std::optional<std::string> releaseOfDigest(const std::string& digest) {
    for (const auto& [release, known] : kReleases) {
        if (digest == known) {
            return release;
        }
    }
    return std::nullopt;
}

bool isEntropyLibraryGenuine(const std::vector<std::string>& folders) {
    const std::string fileName = DynamicLibrary::fileName("scbrng");
    const auto path = findLibraryFile(fileName, folders);
    if (!path) {
        throw LoadLibraryError(fileName);
    }
    const UniqueFd fd = openLibraryFile(*path);
    return libraryDigest(readAll(fd.get(), *path, 0, 0)) == ccom_digests::kscbrng;
}

Library::Library(const std::vector<std::string>& folders) {
    const std::string fileName = DynamicLibrary::fileName("ccom");
    const auto path = findLibraryFile(fileName, folders);
    if (!path) {
        throw CryptoComLoadError();
    }
    path_ = *path;
    const UniqueFd fd = openLibraryFile(path_);
    const auto release =
        releaseOfDigest(libraryDigest(readAll(fd.get(), path_, kMinLibrarySize, kMaxLibrarySize)));
    if (!release) {
        notGenuine(fileName);
    }
    release_ = *release;
    // The descriptor names the very file that was hashed. The library is
    // unloaded with its engine in every build, never kept loaded as other
    // vendors' libraries are under AddressSanitizer: the loader knows a file
    // by its device and inode, and a new copy of a release can get the inode
    // of an earlier, deleted one; a kept library would then be handed back in
    // place of the file just hashed.
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd.get());
    handle_ = dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        throw CryptoComLoadError();
    }
    try {
#define CCOM_RESOLVE(result, name, arguments)                                       \
    functions_.name = reinterpret_cast<result(*) arguments>(dlsym(handle_, #name)); \
    if (functions_.name == nullptr) {                                               \
        throw CryptoComLoadError();                                                 \
    }
        CCOM_FUNCTIONS(CCOM_RESOLVE)
#undef CCOM_RESOLVE
    } catch (...) {
        dlclose(handle_);
        throw;
    }
}

Library::~Library() {
    dlclose(handle_);
}

}  // namespace ccom
