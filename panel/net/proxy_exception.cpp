#include "panel/net/proxy_exception.h"

#include <algorithm>
#include <exception>
#include <string>

#include "common/error_log.h"
#include "common/hex.h"
#include "common/runtime_errors.h"
#include "panel/widgets/panel_constants.h"
#include "platform/registry/registry_file.h"

namespace {

constexpr const char* kProxyEnable = "ProxyEnable";
constexpr const char* kProxyOverride = "ProxyOverride";
constexpr const char* kDefaultConnectionSettings = "DefaultConnectionSettings";
constexpr size_t kProxyLengthOffset = 12;

uint32_t readLength(const std::vector<uint8_t>& bytes, size_t offset) {
    if (offset + 4 > bytes.size()) {
        rt::throwInvalidVectorSubscript();
    }
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

void writeLength(std::vector<uint8_t>& bytes, size_t offset, uint32_t length) {
    for (size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(length >> (8 * i));
    }
}

std::string host() {
    return std::string(panel::kLocalServerHost);
}

bool holdsHost(const std::vector<uint8_t>& bytes) {
    const std::string name = host();
    return std::search(bytes.begin(), bytes.end(), name.begin(), name.end()) != bytes.end();
}

}  // namespace

std::vector<uint8_t> withLocalServerException(const std::vector<uint8_t>& settings) {
    const uint64_t proxyLength = readLength(settings, kProxyLengthOffset);
    const uint64_t listLengthOffset = kProxyLengthOffset + 4 + proxyLength;
    if (listLengthOffset > settings.size()) {
        rt::throwInvalidVectorSubscript();
    }
    const size_t at = static_cast<size_t>(listLengthOffset);
    const uint64_t listLength = readLength(settings, at);
    if (at + 4 + listLength > settings.size()) {
        rt::throwInvalidVectorSubscript();
    }
    const std::string entry = host() + ";";
    std::vector<uint8_t> edited(settings.begin(), settings.begin() + static_cast<long>(at) + 4);
    edited.insert(edited.end(), entry.begin(), entry.end());
    edited.insert(edited.end(), settings.begin() + static_cast<long>(at) + 4, settings.end());
    writeLength(edited, at, static_cast<uint32_t>(listLength + entry.size()));
    return edited;
}

void addLocalServerProxyBypass() {
    namespace registry = platform::registry;
    try {
        const auto enabled = registry::readBinary(kInternetSettingsKey, kProxyEnable);
        if (!enabled || enabled->empty() || enabled->front() == 0) {
            writeErrorLog("Proxy not enable");
            return;
        }
        writeErrorLog("Proxy is enable");

        const std::string oldOverride =
            registry::readString(kInternetSettingsKey, kProxyOverride).value_or("");
        if (oldOverride.find(host()) == std::string::npos) {
            writeErrorLog("ProxyOverride old value: " + oldOverride);
            const std::string newOverride = host() + ";" + oldOverride;
            bool written = false;
            try {
                written = registry::writeString(kInternetSettingsKey, kProxyOverride, newOverride);
            } catch (const registry::WriteError&) {
            }
            writeErrorLog(written ? "ProxyOverride new value: " + newOverride
                                  : std::string("Error setting ProxyOverride value"));
        }

        const std::vector<uint8_t> settings =
            registry::readBinary(kConnectionsKey, kDefaultConnectionSettings)
                .value_or(std::vector<uint8_t>());
        if (!holdsHost(settings)) {
            writeErrorLog("DefaultConnectionSettings old value: " + utils::toHex(settings));
            const std::vector<uint8_t> edited = withLocalServerException(settings);
            bool written = false;
            try {
                written =
                    registry::writeBinary(kConnectionsKey, kDefaultConnectionSettings, edited);
            } catch (const registry::WriteError&) {
            }
            writeErrorLog(written ? "DefaultConnectionSettings new value: " + utils::toHex(edited)
                                  : std::string("Error setting DefaultConnectionSettings value"));
        }
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
    } catch (...) {
        writeErrorLog("Error checking proxy exception");
    }
}
