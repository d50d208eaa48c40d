#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "panel/diagnostics/information_sources.h"

// Sections of the information text about the machine: the operating system,
// the browsers and whether the local server's host name resolves. Each is a
// heading, then one item per line after "\n    ".
namespace diagnostics {

// Between the items of a section.
inline constexpr const char* kItemSeparator = "\n    ";

// The catalogue text with "%1", "%2" … replaced by the arguments in turn
// (text an argument brings in is seen by the later ones, never by its own).
std::string formatArguments(std::string text, std::initializer_list<std::string> arguments);
std::string joinTexts(const std::vector<std::string>& texts, const std::string& separator);

// "OS info: <NAME> <VERSION_ID> x<bits>".
std::string osSection(const OsVersion& version);
// From os-release (/etc, else /usr/lib) and uname; std::runtime_error when
// neither os-release file can be read.
OsVersion currentOsVersion();
// NAME and VERSION_ID of an os-release text, quotes removed.
OsVersion parseOsRelease(const std::string& text, int bits);
// Root, or a member of the "sudo" group.
bool isUserAdmin();

// The browsers with a version, the default one marked.
std::string browsersSection(PackageSource& packages);
// The display name of the default browser, matched on its desktop file.
std::optional<std::string> defaultBrowser(PackageSource& packages);

// QSCP-008010 with the addresses, or QSCP-008009 when host does not resolve.
std::string domainNameSection(InformationSources& sources, const std::string& host);
// getaddrinfo's IPv4 answers; detector::InternalError when it fails.
std::vector<std::string> resolveIpv4Addresses(const std::string& host);

// The bypass list without a trailing "<local>".
std::string stripLocalBypass(const std::string& bypass);

}  // namespace diagnostics
