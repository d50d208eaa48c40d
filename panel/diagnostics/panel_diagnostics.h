#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "panel/diagnostics/diagnostics.h"
#include "panel/diagnostics/diagnostics_report.h"
#include "panel/diagnostics/information_sources.h"
#include "panel/widgets/host_controller.h"

class DesktopServices;

namespace diagnostics {

// Browser facts from dpkg-query, "<program> --version" and xdg-settings.
class DebianPackageSource : public PackageSource {
public:
    std::optional<std::string> installedVersion(const std::string& package) override;
    std::optional<std::string> programVersion(const std::string& program) override;
    std::optional<std::string> defaultBrowserEntry() override;
};

// The information as the running panel has it: its host controller, the
// signing library loaded in the panel, the desktop's proxy settings and the
// system.
class PanelInformationSources : public InformationSources {
public:
    PanelInformationSources(std::shared_ptr<HostController> host,
                            std::shared_ptr<DesktopServices> desktop);

    HostStatus hostStatus() override;
    std::string hostVersion() override;
    std::string libraryVersion() override;
    std::string clientIdText() override;
    std::string crashInfoText() override;
    std::vector<std::string> cryptoTypeLines() override;
    std::vector<std::string> smartCardReaders() override;
    std::string hostFolder() override;
    std::string userName() override;
    bool isUserAdmin() override;
    OsVersion osVersion() override;
    ProxyInfo currentProxyInfo() override;
    ProxyInfo autoProxyForUrl(const std::string& scriptUrl, const std::string& url) override;
    PackageSource& packages() override { return packages_; }
    std::vector<std::string> resolveIpv4Addresses(const std::string& host) override;

private:
    std::shared_ptr<HostController> host_;
    std::shared_ptr<DesktopServices> desktop_;
    DebianPackageSource packages_;
};

// The diagnostics as the panel's commands 10 and 11 use them. The host
// folder is taken once, when the panel starts.
class PanelDiagnostics : public Diagnostics {
public:
    PanelDiagnostics(const std::string& hostFolder, std::shared_ptr<InformationSources> sources);

    // The archive's path; empty when it could not be packed or written.
    std::string buildReport(bool withInformation) override;
    std::string informationText() override;
    // The support address that the crash notice names.
    std::vector<std::string> supportRecipients() override;

private:
    std::shared_ptr<InformationSources> sources_;
    DiagnosticsReport report_;
};

// Tells the user that the panel ended abnormally and where to write; the
// crash handler has the panel started again only to show it.
void showCrashNotice(DesktopServices& desktop);

}  // namespace diagnostics
