/*
 * Supplies the real facts behind the diagnostics text and ties them to the report. Browser facts
 * come from short external commands, whose missing or unusable answers become an empty optional.
 * The other facts are passed on from the host controller, the signing library and system
 * functions; some library texts fall back to a placeholder, while the list queries let exceptions
 * through to the caller. The diagnostics object gives the same sources to the report and to the
 * separate information text, so both are made by the same function.
 */
#include "panel/diagnostics/panel_diagnostics.h"

#include <unistd.h>

#include <exception>

#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "common/text_utils.h"
#include "panel/diagnostics/command_runner.h"
#include "panel/diagnostics/environment_sections.h"
#include "panel/diagnostics/information_text.h"
#include "panel/net/file_version.h"
#include "panel/net/proxy_settings.h"
#include "panel/net/signer_library.h"
#include "panel/widgets/desktop_services.h"
#include "panel/widgets/panel_constants.h"

namespace diagnostics {
namespace {

// Passed to each command started below, so a change here affects the package, program and default
// browser queries alike.
constexpr int kQuerySeconds = 5;
constexpr const char* kCrashCaption = "QUOLTSigner";

// Without a line break find gives npos, and substr then takes the whole text. Empty input gives an
// empty result, which the callers treat as no answer.
std::string firstLine(const std::string& text) {
    return utils::trim(text.substr(0, text.find('\n')));
}

bool isProgramInPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    // getenv gives null when PATH is not set; the empty text stands in for it, as a null pointer
    // must not be turned into a string.
    for (const std::string& folder : utils::split(path != nullptr ? path : "", ':', false, false)) {
        if (::access((folder + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::string orNoValue(const std::string& value) {
    return value.empty() ? std::string(panel::kNoValue) : value;
}

}  // namespace

std::optional<std::string> DebianPackageSource::installedVersion(const std::string& package) {
    const auto answer = runCommand(
        {"dpkg-query", "-W", "-f=${db:Status-Status} ${Version}", package}, kQuerySeconds);
    // The blank at the end belongs to the prefix, so cutting it off leaves the bare version:
    // "installed 115.5.0esr-1~deb12u1" gives "115.5.0esr-1~deb12u1". A package that was removed
    // but kept its configuration reports "config-files" instead and counts as not installed.
    constexpr std::string_view kInstalled = "installed ";
    if (!answer || !utils::startsWith(*answer, kInstalled)) {
        return std::nullopt;
    }
    const std::string version = firstLine(answer->substr(kInstalled.size()));
    return version.empty() ? std::nullopt : std::optional<std::string>(version);
}

std::optional<std::string> DebianPackageSource::programVersion(const std::string& program) {
    // Looking in PATH first means that no command is started for a browser that is not there.
    if (!isProgramInPath(program)) {
        return std::nullopt;
    }
    const auto answer = runCommand({program, "--version"}, kQuerySeconds);
    const std::string version = answer ? firstLine(*answer) : std::string();
    return version.empty() ? std::nullopt : std::optional<std::string>(version);
}

std::optional<std::string> DebianPackageSource::defaultBrowserEntry() {
    const auto answer = runCommand({"xdg-settings", "get", "default-web-browser"}, kQuerySeconds);
    const std::string entry = answer ? firstLine(*answer) : std::string();
    // Only a desktop entry name is accepted. Empty output and messages of another form fail the
    // suffix check and count as no default browser.
    return utils::endsWith(entry, ".desktop") ? std::optional<std::string>(entry) : std::nullopt;
}

PanelInformationSources::PanelInformationSources(std::shared_ptr<HostController> host,
                                                 std::shared_ptr<DesktopServices> desktop)
    : host_(std::move(host)), desktop_(std::move(desktop)) {}

HostStatus PanelInformationSources::hostStatus() {
    return host_->status();
}

std::string PanelInformationSources::hostVersion() {
    return fileVersion(panel::hostExecutablePath());
}

std::string PanelInformationSources::libraryVersion() {
    // The leading "::" is needed: inside the class the plain name finds this method, which takes
    // no argument, and the call would not compile.
    return orNoValue(::libraryVersion(desktop_));
}

// A library that cannot be loaded or asked gives the placeholder, so the caller can still write
// the rest of its section.
std::string PanelInformationSources::clientIdText() {
    try {
        return orNoValue(SignerLibrary::instance(desktop_)->clientIdText());
    } catch (const std::exception&) {
        return std::string(panel::kNoValue);
    }
}

std::string PanelInformationSources::crashInfoText() {
    try {
        return orNoValue(SignerLibrary::instance(desktop_)->crashInfoText());
    } catch (const std::exception&) {
        return std::string(panel::kNoValue);
    }
}

// Nothing is caught here or in the reader list below: an exception reaches the caller, which can
// tell a failed query from an empty list.
std::vector<std::string> PanelInformationSources::cryptoTypeLines() {
    return SignerLibrary::instance(desktop_)->cryptoTypeLines();
}

std::vector<std::string> PanelInformationSources::smartCardReaders() {
    return SignerLibrary::instance(desktop_)->listSmartCardReaders();
}

std::string PanelInformationSources::hostFolder() {
    return getHostFolder();
}

std::string PanelInformationSources::userName() {
    return utils::currentUserName();
}

bool PanelInformationSources::isUserAdmin() {
    // The namespace is written out because the plain name would call this method again without
    // end. The same holds for the "::" in the proxy query and for the address lookup below.
    return diagnostics::isUserAdmin();
}

OsVersion PanelInformationSources::osVersion() {
    return currentOsVersion();
}

ProxyInfo PanelInformationSources::currentProxyInfo() {
    return ::currentProxyInfo();
}

ProxyInfo PanelInformationSources::autoProxyForUrl(const std::string& scriptUrl,
                                                   const std::string& url) {
    return ::autoProxyForUrl(kProxyUserAgent, scriptUrl, url);
}

std::vector<std::string> PanelInformationSources::resolveIpv4Addresses(const std::string& host) {
    return diagnostics::resolveIpv4Addresses(host);
}

// The parameter is moved into sources_ first, so the lambda must copy the member and not the
// emptied parameter. This relies on sources_ being declared before report_, as members are
// initialised in declaration order. The lambda holds its own shared pointer rather than this, and
// builds the text only when the report calls it.
PanelDiagnostics::PanelDiagnostics(const std::string& hostFolder,
                                   std::shared_ptr<InformationSources> sources)
    : sources_(std::move(sources)),
      report_(hostFolder, [sources = sources_] { return diagnosticsInfoText(*sources); }) {}

std::string PanelDiagnostics::buildReport(bool withInformation) {
    return report_.build(withInformation);
}

// Built anew on each call, so it shows the facts of that moment and not those of an earlier
// report.
std::string PanelDiagnostics::informationText() {
    return diagnosticsInfoText(*sources_);
}

std::vector<std::string> PanelDiagnostics::supportRecipients() {
    return {std::string(panel::kSupportAddress)};
}

// Needs only the desktop, neither the host nor the information sources. The message text comes
// from the catalogue, while the caption is fixed.
void showCrashNotice(DesktopServices& desktop) {
    desktop.showMessage(kCrashCaption, libraryMessages.textString("QS-011001"), MessageKind::Error);
}

}  // namespace diagnostics
