/*
 * Assembles the diagnostics text from independent sections that draw their data from one
 * InformationSources object. diagnosticsInfoText wraps each section in a task, hands the list to
 * runTasks and joins the returned texts with blank lines. The section builders let most source
 * errors escape to their caller, and catch and log those that would cost only a detail, such as
 * the administrator suffix or the proxy script's answer.
 */
#include "panel/diagnostics/information_text.h"

#include <exception>

#include "common/error_log.h"
#include "panel/diagnostics/diagnostics_report.h"
#include "panel/diagnostics/environment_sections.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"
#include "panel/widgets/server_texts.h"

namespace diagnostics {
namespace {

std::string text(const char* code) {
    return panelCatalog.textString(code);
}

std::string orNoValue(const std::string& value) {
    return value.empty() ? std::string(panel::kNoValue) : value;
}

}  // namespace

std::string hostSection(InformationSources& sources) {
    const std::string crlf(panel::kLineBreak);
    // Read once, so that port, address and running state in the text come from the same answer.
    const HostStatus status = sources.hostStatus();
    std::string adminSuffix;
    // A failed check costs just the suffix after the user name: it is logged and the rest of the
    // section is still built. The other source calls here are not guarded, and an exception from
    // them ends the section.
    try {
        adminSuffix = sources.isUserAdmin() ? text("QSCP-008003") : "";
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
    }
    return text("QSCP-005001") + " " + sources.hostVersion() + crlf +     //
           text("QSCP-005002") + " " + sources.libraryVersion() + crlf +  //
           text("QSCP-005004") + " " + status.port + crlf +               //
           text("QSCP-005005") + " " + status.address + crlf +            //
           text("QSCP-005006") + " " +                                    //
           text(status.running ? "QSCP-000009" : "QSCP-000010") + crlf + crlf +
           text("QSCP-005012") + crlf + sources.clientIdText() + crlf + crlf + text("QSCP-008001") +
           sources.hostFolder() + crlf + crlf +  //
           text("QSCP-008002") + sources.userName() + adminSuffix + crlf + crlf +
           text("QSCP-008016") + crlf + "    " + sources.crashInfoText();
}

std::string proxySection(InformationSources& sources) {
    ProxyInfo info = sources.currentProxyInfo();
    // State and script are taken from the configured settings before info is overwritten below
    // with the script's answer. Moving them down would report the chosen proxy's data instead.
    const std::string state =
        text(!info.proxy.empty() || !info.autoConfigUrl.empty() ? "QSCP-008011" : "QSCP-008012");
    const std::string script = orNoValue(info.autoConfigUrl);
    if (!info.autoConfigUrl.empty()) {
        try {
            const std::string url = localServerUrl(sources.hostStatus().port);
            // If this throws, info keeps the configured values, and the server and bypass shown
            // are those of the manual settings.
            info = sources.autoProxyForUrl(info.autoConfigUrl, url);
        } catch (const std::exception& error) {
            writeErrorLog(error.what());
        }
    }
    // The port is shown only together with a proxy name; without one its value means nothing.
    const std::string server = info.proxy.empty() ? std::string(panel::kNoValue)
                                                  : info.proxy + ":" + std::to_string(info.port);
    // Stripping comes before the empty check, so a list of just "<local>" is shown as having no
    // value.
    const std::string bypass = orNoValue(stripLocalBypass(info.bypass));
    // The script address goes last on purpose of order: formatArguments rescans earlier arguments
    // for later placeholders, so a "%20" in an address placed first would have its "%2" replaced.
    return formatArguments(text("QSCP-008007"), {state, server, bypass, script});
}

// The first item's indent is written here because joinTexts adds separators only between items. An
// empty list therefore leaves the heading and a line of four spaces.
std::string cryptoTypesSection(InformationSources& sources) {
    return text("QSCP-008014") + std::string(panel::kLineBreak) + "    " +
           joinTexts(sources.cryptoTypeLines(), kItemSeparator);
}

std::string smartCardReadersSection(InformationSources& sources) {
    return text("QSCP-008015") + std::string(panel::kLineBreak) + "    " +
           joinTexts(sources.smartCardReaders(), kItemSeparator);
}

std::string diagnosticsInfoText(InformationSources& sources) {
    // The system has no security center to ask: the antivirus and firewall
    // sections are not there, as on a machine without one.
    const std::vector<TextTask> sections{
        [&sources] { return hostSection(sources); },
        [&sources] { return proxySection(sources); },
        [&sources] { return osSection(sources.osVersion()); },
        [&sources] { return browsersSection(sources.packages()); },
        [&sources] { return cryptoTypesSection(sources); },
        [&sources] { return smartCardReadersSection(sources); },
        [&sources] { return domainNameSection(sources, std::string(panel::kLocalServerHost)); },
    };
    const std::string crlf(panel::kLineBreak);
    std::string result = crlf + crlf + "--" + crlf + crlf;
    for (const std::string& section : runTasks(sections, true)) {
        // The blank line follows the last section too, so the text ends with two line breaks.
        result += section + crlf + crlf;
    }
    return result;
}

}  // namespace diagnostics
