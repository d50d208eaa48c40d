/*
 * Turns facts about the machine into text blocks of a diagnostics report: the operating system,
 * the browsers and the addresses of a host name. The facts come from system calls or through the
 * PackageSource and InformationSources interfaces, then go into catalogue templates by way of
 * formatArguments, or under a heading as indented items by way of joinTexts. One browser table
 * drives both the version list and the recognition of the default browser, so its order settles
 * the order of lines and which match wins. The wording follows the current language of the shared
 * panelCatalog.
 */
#include "panel/diagnostics/environment_sections.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/text_utils.h"
#include "panel/widgets/panel_messages.h"
#include "platform/process/tcp_connections.h"

namespace diagnostics {
namespace {

// The seven browsers the report knows, in the byte order of their display
// names. Internet Explorer has no Linux package and never gets a line.
struct Browser {
    const char* name;
    std::vector<const char*> packages;
    const char* program;          // for "--version" when no package is installed
    const char* desktopFragment;  // a part of the default browser's desktop file
};

// Built on the first call and shared by reference afterwards. An entry may have no packages and
// null pointers, so code that walks the table has to test program and desktopFragment before using
// them.
const std::vector<Browser>& browsers() {
    static const std::vector<Browser> table{
        {"Atom", {"atom"}, "atom", "atom"},
        {"Chrome", {"google-chrome-stable"}, "google-chrome", "google-chrome"},
        {"Firefox", {"firefox-esr", "firefox"}, "firefox", "firefox"},
        {"Internet Explorer", {}, nullptr, nullptr},
        {"Microsoft Edge", {"microsoft-edge-stable"}, "microsoft-edge", "microsoft-edge"},
        {"Opera", {"opera-stable", "opera"}, "opera", "opera"},
        {"Yandex", {"yandex-browser-stable"}, "yandex-browser", "yandex-browser"},
    };
    return table;
}

// Packages are asked in table order and the first one installed wins, so firefox-esr hides
// firefox; the program is run only when none of them is installed. An empty result means the
// browser was not found.
std::string browserVersion(const Browser& browser, PackageSource& packages) {
    for (const char* package : browser.packages) {
        if (auto version = packages.installedVersion(package)) {
            return *version;
        }
    }
    if (browser.program != nullptr) {
        if (auto version = packages.programVersion(browser.program)) {
            return *version;
        }
    }
    return {};
}

std::string unquoted(std::string value) {
    // The length test keeps a lone quote from counting as both the opening and the closing one;
    // such a value stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    std::string plain;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            ++i;
        }
        plain += value[i];
    }
    return plain;
}

}  // namespace

std::string formatArguments(std::string text, std::initializer_list<std::string> arguments) {
    int number = 0;
    for (const std::string& argument : arguments) {
        const std::string placeholder = "%" + std::to_string(++number);
        // The search resumes behind the inserted text, so an argument that contains its own
        // placeholder cannot make the loop endless.
        for (size_t at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + argument.size())) {
            text.replace(at, placeholder.size(), argument);
        }
    }
    return text;
}

std::string joinTexts(const std::vector<std::string>& texts, const std::string& separator) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
        // The separator goes only between items: one text comes back unchanged and an empty list
        // gives an empty string.
        joined += (i == 0 ? "" : separator) + texts[i];
    }
    return joined;
}

OsVersion parseOsRelease(const std::string& text, int bits) {
    const auto values = utils::parseKeyValueLines(text, '=', true);
    OsVersion version;
    version.bits = bits;
    // A key that is absent leaves its field empty instead of failing.
    if (auto name = values.find("NAME"); name != values.end()) {
        version.name = unquoted(name->second);
    }
    if (auto id = values.find("VERSION_ID"); id != values.end()) {
        version.versionId = unquoted(id->second);
    }
    return version;
}

OsVersion currentOsVersion() {
    utsname system{};
    ::uname(&system);
    // Machine names such as x86_64 and aarch64 contain "64", while i686 does not and gives 32. The
    // structure starts zeroed, so a failed uname leaves an empty name and also gives 32.
    const int bits = std::string(system.machine).find("64") != std::string::npos ? 64 : 32;
    // The first file that opens is used even if it lacks NAME or VERSION_ID; the second path is
    // tried only when the first cannot be opened.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            return parseOsRelease(
                {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}, bits);
        }
    }
    throw std::runtime_error("the operating system's os-release file cannot be read");
}

std::string osSection(const OsVersion& version) {
    return formatArguments(panelCatalog.textString("QSCP-008004"),
                           {version.name, version.versionId, std::to_string(version.bits), "", ""});
}

// Judges the running process by its effective ids, not by the group database alone: a user just
// added to the group is not recognised until a process starts with the new membership.
bool isUserAdmin() {
    if (::geteuid() == 0) {
        return true;
    }
    std::array<char, 4096> buffer{};
    group entry{};
    group* found = nullptr;
    // A lookup error and a missing group both count as not being an administrator. The strings in
    // entry point into buffer, but only the numeric gr_gid is used below.
    if (::getgrnam_r("sudo", &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return false;
    }
    // The effective group is tested separately because POSIX does not promise that getgroups
    // includes it.
    if (::getegid() == found->gr_gid) {
        return true;
    }
    // The first call asks just for the number of groups, the second fills the vector. If the
    // second fails it returns -1 and the loop does not run.
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
    const int got = ::getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<size_t>(i)] == found->gr_gid) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> defaultBrowser(PackageSource& packages) {
    const std::optional<std::string> entry = packages.defaultBrowserEntry();
    if (!entry) {
        return std::nullopt;
    }
    for (const Browser& browser : browsers()) {
        // The null test must come first, since searching for a null pointer is undefined
        // behaviour.
        if (browser.desktopFragment != nullptr &&
            entry->find(browser.desktopFragment) != std::string::npos) {
            return std::string(browser.name);
        }
    }
    return std::nullopt;
}

std::string browsersSection(PackageSource& packages) {
    const std::string marker = panelCatalog.textString("QSCP-008013");
    const std::optional<std::string> preferred = defaultBrowser(packages);
    // The heading is the first element, so joinTexts puts the indent before each browser and
    // leaves the bare heading when none has a version.
    std::vector<std::string> lines{panelCatalog.textString("QSCP-008008")};
    for (const Browser& browser : browsers()) {
        const std::string version = browserVersion(browser, packages);
        if (version.empty()) {
            continue;
        }
        // The marker replaces the space between name and version, so the catalogue text must bring
        // its own spaces on both sides. An empty preferred equals no name and marks nothing.
        lines.push_back(browser.name + (preferred == browser.name ? marker : " ") + version);
    }
    return joinTexts(lines, kItemSeparator);
}

std::vector<std::string> resolveIpv4Addresses(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo may repeat an address for each type, and the list would
    // show duplicates.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        throw detector::InternalError();
    }
    std::vector<std::string> addresses;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        std::array<char, INET_ADDRSTRLEN> text{};
        const auto* address = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text.data(), text.size()) != nullptr) {
            addresses.emplace_back(text.data());
        }
    }
    ::freeaddrinfo(found);
    return addresses;
}

std::string domainNameSection(InformationSources& sources, const std::string& host) {
    std::vector<std::string> addresses;
    // Whatever the lookup throws becomes the "not available" text, so an unresolved name still
    // yields a section.
    try {
        addresses = sources.resolveIpv4Addresses(host);
    } catch (...) {
        return panelCatalog.formatText("QSCP-008009", host);
    }
    return formatArguments(panelCatalog.textString("QSCP-008010"),
                           {host, joinTexts(addresses, kItemSeparator)});
}

// Only the marker itself is cut, not the delimiter before it: "*.corp;<local>" has 14 characters,
// loses 7 and leaves "*.corp;".
std::string stripLocalBypass(const std::string& bypass) {
    constexpr std::string_view kLocal = "<local>";
    return utils::endsWith(bypass, kLocal) ? bypass.substr(0, bypass.size() - kLocal.size())
                                           : bypass;
}

}  // namespace diagnostics
