#include "standins/cryptoapi-csp/container_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/hex.h"
#include "common/text_utils.h"
#include "platform/files/unique_fd.h"
#include "platform/folders/user_folders.h"

namespace capi_csp {
namespace {

bool makeFolder(const std::string& path) {
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

constexpr std::string_view kQualifiedPrefix = "\\\\.\\QUOLT\\";
constexpr std::string_view kUniquePrefix = "QUOLT-";
constexpr const char* kKeyFile = "key";
constexpr const char* kCertificateFile = "certificate";

}  // namespace

bool makePrivateFolders(const std::string& folder) {
    for (size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
        if (!makeFolder(folder.substr(0, slash))) {
            return false;
        }
    }
    return makeFolder(folder);
}

Bytes readWhole(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return {};
    }
    Bytes data;
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        data.insert(data.end(), buffer, buffer + got);
    }
    return data;
}

// A temporary 0600 file beside the target, flushed and renamed over it.
void replaceFile(const std::string& path, const Bytes& data) {
    const std::string temporary = path + ".tmp";
    {
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            throw std::runtime_error("cannot write " + path);
        }
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t wrote = ::write(fd.get(), data.data() + done, data.size() - done);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                ::unlink(temporary.c_str());
                throw std::runtime_error("cannot write " + path);
            }
            done += static_cast<size_t>(wrote);
        }
        if (::fsync(fd.get()) != 0) {
            ::unlink(temporary.c_str());
            throw std::runtime_error("cannot write " + path);
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

namespace {

std::string hexName(const std::string& name) {
    return utils::toLower(utils::toHex(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

}  // namespace

std::string capiDataFolder(const std::string& dataHome) {
    return dataHome + "/quolt/capi";
}

std::string fullyQualifiedName(const std::string& name) {
    return std::string(kQualifiedPrefix) + name;
}

std::string uniqueName(const std::string& name) {
    return std::string(kUniquePrefix) + hexName(name);
}

std::string plainName(const std::string& name) {
    // ViPNet's name of a container on a medium: "1|2\5|<code>\17|<medium>\8|<name>".
    constexpr std::string_view kMediaPrefix = "1|2\\5|";
    constexpr std::string_view kContainerMark = "\\8|";
    if (utils::startsWith(name, kMediaPrefix)) {
        const size_t at = name.find(kContainerMark);
        if (at != std::string::npos) {
            return name.substr(at + kContainerMark.size());
        }
    }
    if (utils::startsWith(name, kQualifiedPrefix)) {
        return name.substr(kQualifiedPrefix.size());
    }
    if (utils::startsWith(name, kUniquePrefix)) {
        const std::string_view hex = std::string_view(name).substr(kUniquePrefix.size());
        if (!hex.empty() && hex.size() % 2 == 0 &&
            hex.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
            const Bytes bytes = utils::fromHex(hex);
            return std::string(bytes.begin(), bytes.end());
        }
    }
    return name;
}

ContainerFolder::ContainerFolder(uint32_t providerType, const std::string& name)
    : name_(plainName(name)) {
    const std::string type = typeFolder(providerType);
    if (!type.empty() && !name_.empty()) {
        folder_ = type + "/" + hexName(name_);
    }
}

std::string ContainerFolder::typeFolder(uint32_t providerType) {
    const auto data = platform::folders::dataHome();
    if (!data) {
        return {};
    }
    return capiDataFolder(*data) + "/" + std::to_string(providerType);
}

std::string ContainerFolder::path(const char* file) const {
    return folder_ + "/" + file;
}

bool ContainerFolder::exists() const {
    struct stat status {};
    return !folder_.empty() && ::stat(path(kKeyFile).c_str(), &status) == 0 &&
           S_ISREG(status.st_mode);
}

bool ContainerFolder::create() {
    if (folder_.empty() || exists()) {
        return false;
    }
    // Every missing folder on the way, the data home included, is private.
    return makePrivateFolders(folder_);
}

bool ContainerFolder::remove() {
    if (!exists()) {
        return false;
    }
    ::unlink(path(kCertificateFile).c_str());
    ::unlink(path(kKeyFile).c_str());
    return ::rmdir(folder_.c_str()) == 0;
}

std::optional<StoredKey> ContainerFolder::readKey() const {
    if (folder_.empty()) {
        return std::nullopt;
    }
    const Bytes data = readWhole(path(kKeyFile));
    const auto json = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    try {
        StoredKey key;
        key.algorithmId = json.at("algorithm").get<uint32_t>();
        key.paramSetOid = json.at("paramSet").get<std::string>();
        key.hashOid = json.at("hash").get<std::string>();
        key.privateKey = utils::fromHex(json.at("private").get<std::string>());
        key.publicKey = utils::fromHex(json.at("public").get<std::string>());
        return key;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ContainerFolder::writeKey(const StoredKey& key) {
    nlohmann::json json{{"algorithm", key.algorithmId},
                        {"paramSet", key.paramSetOid},
                        {"hash", key.hashOid},
                        {"private", utils::toHex(key.privateKey)},
                        {"public", utils::toHex(key.publicKey)}};
    std::string text = json.dump();
    Bytes bytes(text.begin(), text.end());
    utils::wipe(text);
    try {
        replaceFile(path(kKeyFile), bytes);
    } catch (...) {
        utils::wipe(bytes);
        throw;
    }
    utils::wipe(bytes);
}

Bytes ContainerFolder::readCertificate() const {
    return folder_.empty() ? Bytes() : readWhole(path(kCertificateFile));
}

void ContainerFolder::writeCertificate(const Bytes& der) {
    replaceFile(path(kCertificateFile), der);
}

std::vector<std::string> ContainerFolder::list(uint32_t providerType) {
    std::vector<std::string> names;
    const std::string type = typeFolder(providerType);
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(type.c_str()), ::closedir);
    if (!folder) {
        return names;
    }
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string hex = entry->d_name;
        if (hex == "." || hex == ".." || hex.size() % 2 != 0 ||
            hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
            continue;
        }
        const Bytes bytes = utils::fromHex(hex);
        ContainerFolder container(providerType, std::string(bytes.begin(), bytes.end()));
        if (container.exists()) {
            names.push_back(container.name());
        }
    }
    return names;
}

}  // namespace capi_csp
