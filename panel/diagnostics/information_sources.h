#pragma once

#include <optional>
#include <string>
#include <vector>

#include "panel/net/proxy_info.h"
#include "panel/widgets/host_controller.h"

namespace diagnostics {

// The operating system as the information text names it.
struct OsVersion {
    std::string name;       // os-release NAME, "Debian GNU/Linux"
    std::string versionId;  // os-release VERSION_ID, "12"
    int bits = 64;          // of the running kernel

    bool operator==(const OsVersion&) const = default;
};

// Where the browsers' versions and the default browser are learnt.
class PackageSource {
public:
    virtual ~PackageSource() = default;
    // The version of an installed Debian package; none when not installed.
    virtual std::optional<std::string> installedVersion(const std::string& package) = 0;
    // The first line of "<program> --version" for a program in PATH.
    virtual std::optional<std::string> programVersion(const std::string& program) = 0;
    // The desktop file of the default web browser ("firefox-esr.desktop").
    virtual std::optional<std::string> defaultBrowserEntry() = 0;
};

// Everything the information text reports, as the panel and the system
// answer it. Each call may come from a thread of its own.
class InformationSources {
public:
    virtual ~InformationSources() = default;

    virtual HostStatus hostStatus() = 0;
    // "minor.patch.build"; empty when the host program carries no version.
    virtual std::string hostVersion() = 0;
    // "-" when the signing library cannot be loaded or asked.
    virtual std::string libraryVersion() = 0;
    virtual std::string clientIdText() = 0;
    // Two lines joined by "\n    ", or "-".
    virtual std::string crashInfoText() = 0;
    // Throw when the signing library cannot be asked.
    virtual std::vector<std::string> cryptoTypeLines() = 0;
    virtual std::vector<std::string> smartCardReaders() = 0;

    virtual std::string hostFolder() = 0;
    virtual std::string userName() = 0;
    virtual bool isUserAdmin() = 0;
    virtual OsVersion osVersion() = 0;

    virtual ProxyInfo currentProxyInfo() = 0;
    // The proxy that the script at scriptUrl chooses for url.
    virtual ProxyInfo autoProxyForUrl(const std::string& scriptUrl, const std::string& url) = 0;
    virtual PackageSource& packages() = 0;
    // Dotted IPv4 addresses; throws when the name does not resolve.
    virtual std::vector<std::string> resolveIpv4Addresses(const std::string& host) = 0;
};

}  // namespace diagnostics
