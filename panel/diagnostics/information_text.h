#pragma once

#include <string>

#include "panel/diagnostics/information_sources.h"

// The diagnostics information text: the "info" report of the archive and
// the body of the support mail. Sections that fail are left out.
namespace diagnostics {

// The user agent of the proxy-script evaluation.
inline constexpr const char* kProxyUserAgent = "QUOLT Signer";

std::string diagnosticsInfoText(InformationSources& sources);

std::string hostSection(InformationSources& sources);
std::string proxySection(InformationSources& sources);
std::string cryptoTypesSection(InformationSources& sources);
std::string smartCardReadersSection(InformationSources& sources);

}  // namespace diagnostics
