#include "common/dynamic_library.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "common/message_catalog.h"
#include "common/text_utils.h"

namespace {

// The name without a trailing ".dll" in any case.
std::string withoutDllExtension(const std::string& name) {
    constexpr std::string_view kExtension = ".dll";
    if (name.size() > kExtension.size() && utils::toLower(std::string_view(name).substr(
                                               name.size() - kExtension.size())) == kExtension) {
        return name.substr(0, name.size() - kExtension.size());
    }
    return name;
}

bool isSharedObjectName(const std::string& name) {
    return utils::endsWith(name, ".so") || name.find(".so.") != std::string::npos;
}

// The folder of the shared object (or program) this code is part of.
std::string ownObjectFolder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ownObjectFolder), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    const std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// What the loader said about the call that just failed.
std::string loaderError() {
    const char* text = ::dlerror();
    return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

LoadLibraryError::LoadLibraryError(const std::string& name, std::string reason)
    : message_(baseMessages.formatText("QS-0009", name)), reason_(std::move(reason)) {}

MissingFunctionError::MissingFunctionError(const std::string& functionName, std::string reason)
    : std::runtime_error(baseMessages.formatText("QS-0003", functionName)),
      reason_(std::move(reason)) {}

std::vector<std::string> DynamicLibrary::candidatePaths(const std::string& name,
                                                        const std::string& folder) {
    if (name.find('/') != std::string::npos) {
        return {name};
    }
    const std::string stem = withoutDllExtension(name);
    std::vector<std::string> files;
    if (isSharedObjectName(stem)) {
        files = {stem};
    } else {
        files = {"lib" + stem + ".so", stem + ".so"};
    }
    std::vector<std::string> candidates;
    if (!folder.empty()) {
        for (const auto& file : files) {
            candidates.push_back(folder + "/" + file);
        }
    }
    // Without a "/" the loader searches its own path.
    candidates.insert(candidates.end(), files.begin(), files.end());
    return candidates;
}

DynamicLibrary::DynamicLibrary(const std::string& name, const std::string& folder) : name_(name) {
    std::vector<std::string> candidates = candidatePaths(name, folder);
    // Our own modules sit beside the object that loads them, which the
    // signing library's RUNPATH ($ORIGIN) finds for a bare name. A dlopen
    // wrapped by the sanitizers runs as their runtime's call, without that
    // path: the folder is tried by name as well, last.
    if (const std::string own = ownObjectFolder();
        !own.empty() && name.find('/') == std::string::npos) {
        for (const auto& candidate : candidatePaths(name, own)) {
            if (candidate.find('/') != std::string::npos) {
                candidates.push_back(candidate);
            }
        }
    }
    std::string reasons;
    for (const auto& candidate : candidates) {
        handle_ = ::dlopen(candidate.c_str(), kLibraryOpenFlags);
        if (handle_ != nullptr) {
            return;
        }
        reasons += (reasons.empty() ? "" : "; ") + loaderError();
    }
    throw LoadLibraryError(name, std::move(reasons));
}

DynamicLibrary::~DynamicLibrary() {
    ::dlclose(handle_);
}

void* DynamicLibrary::getFunction(const std::string& functionName) const {
    void* address = ::dlsym(handle_, functionName.c_str());
    if (address == nullptr) {
        throw MissingFunctionError(functionName, loaderError());
    }
    return address;
}

std::string DynamicLibrary::modulePath(const std::string& functionName) const {
    if (functionName.empty()) {
        throw std::invalid_argument("Function name is empty");
    }
    // The loader's own record of this handle names the file that was loaded;
    // a symbol's address could belong to a library this one depends on.
    link_map* map = nullptr;
    std::string path;
    if (::dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
        path = map->l_name;
    }
    if (!path.empty() && path.front() != '/') {
        if (char* absolute = ::realpath(path.c_str(), nullptr)) {
            path = absolute;
            std::free(absolute);
        }
    }
    if (path.empty()) {
        throw std::runtime_error(baseMessages.formatText("QS-0002", name_));
    }
    return path;
}

std::string DynamicLibrary::fileName(const std::string& baseName) {
    return "lib" + baseName + ".so";
}
