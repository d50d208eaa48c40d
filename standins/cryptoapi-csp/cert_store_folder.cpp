#include "standins/cryptoapi-csp/cert_store_folder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/text_utils.h"
#include "pki/crypto/sha.h"
#include "platform/folders/user_folders.h"
#include "standins/cryptoapi-csp/container_folder.h"

namespace capi_csp {

namespace {

constexpr std::string_view kCertificateExtension = ".der";

std::optional<KeyProviderInfo> readKeyProvider(const std::string& path) {
    const Bytes data = readWhole(path);
    const auto json = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    try {
        return KeyProviderInfo{json.at("container").get<std::string>(),
                               json.at("providerType").get<uint32_t>(),
                               json.at("keySpec").get<uint32_t>()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<CertStoreFolder> CertStoreFolder::open(const std::string& name) {
    const std::string upper = utils::toUpper(name);
    if (upper != "MY" && upper != "ROOT") {
        return std::nullopt;
    }
    const auto data = platform::folders::dataHome();
    if (!data) {
        return std::nullopt;
    }
    return CertStoreFolder(capiDataFolder(*data) + "/stores/" + upper);
}

CertStoreFolder::CertStoreFolder(std::string folder) : folder_(std::move(folder)) {}

std::string CertStoreFolder::pathOf(const Bytes& der, const char* extension) const {
    return folder_ + "/" + utils::toLower(utils::toHex(icrypto::sha1Digest(der))) + extension;
}

bool CertStoreFolder::contains(const Bytes& der) const {
    struct stat status {};
    return ::stat(pathOf(der, ".der").c_str(), &status) == 0;
}

bool CertStoreFolder::addNew(const StoredCertificate& certificate) {
    if (contains(certificate.der)) {
        return false;
    }
    if (!makePrivateFolders(folder_)) {
        throw std::runtime_error("cannot make " + folder_);
    }
    // The property first: a certificate never shows without its key.
    if (certificate.keyProvider) {
        const nlohmann::json json{{"container", certificate.keyProvider->container},
                                  {"providerType", certificate.keyProvider->providerType},
                                  {"keySpec", certificate.keyProvider->keySpec}};
        const std::string text = json.dump();
        replaceFile(pathOf(certificate.der, ".key"), Bytes(text.begin(), text.end()));
    }
    replaceFile(pathOf(certificate.der, ".der"), certificate.der);
    return true;
}

std::vector<StoredCertificate> CertStoreFolder::certificates() const {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(folder_.c_str()), ::closedir);
    if (folder) {
        while (const dirent* entry = ::readdir(folder.get())) {
            const std::string name = entry->d_name;
            if (name.size() > kCertificateExtension.size() &&
                utils::endsWith(name, kCertificateExtension)) {
                names.push_back(name.substr(0, name.size() - kCertificateExtension.size()));
            }
        }
    }
    std::sort(names.begin(), names.end());
    std::vector<StoredCertificate> found;
    for (const std::string& stem : names) {
        StoredCertificate certificate;
        certificate.der = readWhole(folder_ + "/" + stem + ".der");
        if (certificate.der.empty()) {
            continue;
        }
        certificate.keyProvider = readKeyProvider(folder_ + "/" + stem + ".key");
        found.push_back(std::move(certificate));
    }
    return found;
}

}  // namespace capi_csp
