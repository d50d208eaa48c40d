#include "standins/cryptoapi-csp/csp_config.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/error_log.h"
#include "common/vendor-api/cryptoapi.h"
#include "platform/folders/user_folders.h"
#include "standins/cryptoapi-csp/container_folder.h"

namespace capi_csp {
namespace {

// "5.0" → 0x0500; anything unreadable keeps the default.
uint32_t parseVersion(const std::string& text, uint32_t fallback) {
    unsigned major = 0;
    unsigned minor = 0;
    if (std::sscanf(text.c_str(), "%u.%u", &major, &minor) < 1 || major > 255 || minor > 255) {
        return fallback;
    }
    return (major << 8) | minor;
}

}  // namespace

bool CspConfig::isViPNet() const {
    return providerName.substr(0, providerName.find(' ')) == "Infotecs";
}

std::string CspConfig::qualifiedName(const std::string& plainName) const {
    if (isViPNet()) {
        return "1|2\\5|" + mediaCode + "\\17|" + mediumName + "\\8|" + plainName;
    }
    return fullyQualifiedName(plainName);
}

bool CspConfig::serves(uint32_t providerType) const {
    if (providerName.empty()) {
        return false;
    }
    if (isViPNet() && (providerType == PROV_VIPNET_2001 || providerType == PROV_VIPNET_2012_256 ||
                       providerType == PROV_VIPNET_2012_512)) {
        return true;
    }
    return providerType == PROV_GOST_2001_DH || providerType == PROV_GOST_2012_256 ||
           providerType == PROV_GOST_2012_512 || providerType == PROV_RSA_AES;
}

uint32_t CspConfig::storageOf(uint32_t providerType) const {
    if (isViPNet() &&
        (providerType == PROV_VIPNET_2012_256 || providerType == PROV_VIPNET_2012_512)) {
        return PROV_VIPNET_2001;
    }
    const bool cryptoPro = providerName.substr(0, providerName.find(' ')) == "Crypto-Pro";
    return cryptoPro && providerType != PROV_RSA_AES ? PROV_GOST_2001_DH : providerType;
}

CspConfig loadCspConfig() {
    CspConfig config;
    const auto folder = platform::folders::configHome();
    if (!folder) {
        return config;
    }
    const std::string path = *folder + "/quolt/capi.json";
    nlohmann::json json;
    try {
        json = readBoundedJsonFile(path).value_or(nlohmann::json());
    } catch (const std::exception& error) {
        // CryptoAPI has no words for it; the log names the file.
        writeErrorLog(error.what());
        return config;
    }
    if (!json.is_object()) {
        return config;
    }
    const auto text = [&](const char* key) {
        const auto found = json.find(key);
        return found != json.end() && found->is_string() ? found->get<std::string>()
                                                         : std::string();
    };
    config.providerName = text("provider");
    config.version = parseVersion(text("version"), config.version);
    config.defaultContainer = text("defaultContainer");
    if (const auto windows = json.find("windowContainers");
        windows != json.end() && windows->is_array()) {
        for (const auto& name : *windows) {
            if (name.is_string()) {
                config.windowContainers.insert(name.get<std::string>());
            }
        }
    }
    if (const auto medium = json.find("vipnetMedium");
        medium != json.end() && medium->is_object()) {
        config.mediaCode = medium->value("code", config.mediaCode);
        config.mediumName = medium->value("name", config.mediumName);
    }
    if (const auto readers = json.find("readers"); readers != json.end() && readers->is_array()) {
        for (const auto& name : *readers) {
            if (name.is_string()) {
                config.readers.push_back(name.get<std::string>());
            }
        }
    }
    return config;
}

}  // namespace capi_csp
