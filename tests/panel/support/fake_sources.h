/*
 * Serves the diagnostics code fixed or test-set facts in place of those of the real machine. A
 * test changes the public fields first and then passes the object on; each answer is read from the
 * fields at the time of the call. Failure flags are checked before an answer is given and end the
 * call with a runtime_error. Package questions go through a second fake held inside the first.
 */
#pragma once

// Information sources that answer what a test sets: a fixed host, library,
// system and package source. A fact set to fail throws.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "panel/diagnostics/information_sources.h"
#include "panel/net/proxy_settings.h"

namespace diagnostics {

class FakePackageSource : public PackageSource {
public:
    std::optional<std::string> installedVersion(const std::string& package) override {
        return lookup(installed, package);
    }
    std::optional<std::string> programVersion(const std::string& program) override {
        return lookup(programs, program);
    }
    std::optional<std::string> defaultBrowserEntry() override { return defaultEntry; }

    std::map<std::string, std::string> installed;
    std::map<std::string, std::string> programs;
    std::optional<std::string> defaultEntry;

private:
    // A missing key gives nullopt, while a key stored with an empty string gives that empty
    // string, so a test can tell the two apart.
    static std::optional<std::string> lookup(const std::map<std::string, std::string>& map,
                                             const std::string& key) {
        const auto found = map.find(key);
        return found == map.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
};

class FakeInformationSources : public InformationSources {
public:
    HostStatus hostStatus() override { return status; }
    std::string hostVersion() override { return "8.24.2"; }
    std::string libraryVersion() override { return library; }
    std::string clientIdText() override { return clientId; }
    std::string crashInfoText() override { return crashInfo; }
    std::vector<std::string> cryptoTypeLines() override {
        failIf(libraryFails);
        return cryptoTypes;
    }
    std::vector<std::string> smartCardReaders() override {
        failIf(libraryFails);
        return readers;
    }
    std::string hostFolder() override { return "/home/user/.local/share/QUOLT/QUOLT Signer Host"; }
    std::string userName() override {
        failIf(userFails);
        return "user";
    }
    bool isUserAdmin() override {
        failIf(adminFails);
        return admin;
    }
    OsVersion osVersion() override {
        failIf(systemFails);
        return {"Debian GNU/Linux", "12", 64};
    }
    ProxyInfo currentProxyInfo() override { return proxy; }
    // The address is recorded before the evaluation, so it is kept even if that throws. The
    // leading :: reaches the free function, which this method's name would otherwise hide.
    ProxyInfo autoProxyForUrl(const std::string& scriptUrl, const std::string& url) override {
        askedUrls.push_back(url);
        return ::autoProxyForUrl("QUOLT Signer", scriptUrl, url, pacRunner);
    }
    // Returns a reference to the member, so it is valid only as long as this object lives.
    PackageSource& packages() override {
        failIf(systemFails);
        return packageSource;
    }
    std::vector<std::string> resolveIpv4Addresses(const std::string& host) override {
        failIf(resolveFails);
        return {"127.0.0.1", host == "127.0.0.1" ? "127.0.0.2" : "10.0.0.1"};
    }

    HostStatus status{true, "00d. : 00h. : 01m. : 05s.", "5043", "127.0.0.1"};
    std::string library = "8.24.2";
    std::string clientId = "0123456789ABCDEF\r\nFEDCBA9876543210";
    std::string crashInfo = "-";
    std::vector<std::string> cryptoTypes{"GOST R 34.10-2012", "RSA"};
    std::vector<std::string> readers{"Virtual PCD 00 00"};
    bool admin = true;
    ProxyInfo proxy;
    std::string pacRunner;  // evaluates scripts through the real runner when set
    std::vector<std::string> askedUrls;
    FakePackageSource packageSource;
    // One flag can cover several facts: libraryFails stops the crypto types and the readers but
    // not the version or client id, and systemFails stops both osVersion and packages.
    bool libraryFails = false, userFails = false, adminFails = false, systemFails = false,
         resolveFails = false;

private:
    static void failIf(bool fails) {
        if (fails) {
            throw std::runtime_error("fact not available");
        }
    }
};

}  // namespace diagnostics
