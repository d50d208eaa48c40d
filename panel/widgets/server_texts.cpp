/*
 * Builds the address, status and tooltip strings the panel displays, each worked out from its
 * argument and the panel constants, except the status word, which comes from the panel's message
 * catalogue.
 */
#include "panel/widgets/server_texts.h"

#include "panel/widgets/command.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"

std::string localServerLinkText(const std::string& port) {
    // This value is passed through bare, so the result carries no link markup around an address
    // that has no port.
    if (port == panel::kNoValue) {
        return port;
    }
    return "<a>" + std::string(panel::kLocalServerHost) + ":" + port + "</a>";
}

std::string localServerUrl(const std::string& port) {
    return "https://" + std::string(panel::kLocalServerHost) + ":" + port;
}

std::string serverStatusText(bool running) {
    // The word is looked up at each call, so it follows the language the catalogue has at that
    // moment.
    return panelCatalog.textString(running ? "QSCP-000009" : "QSCP-000010");
}

std::string linkTargetText(int32_t commandId) {
    switch (commandId) {
        case kCommandOpenProductDocument:
            return std::string(panel::kProductDocumentUrl);
        case kCommandOpenMakerSite:
            return std::string(panel::kMakerSiteUrl);
        case kCommandOpenDocumentation:
            return std::string(panel::kDocumentationUrl);
        case kCommandOpenLocalServerPage:
            return localServerUrl("");
        default:
            return {};
    }
}
