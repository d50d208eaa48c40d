#include "panel/app/support_mail.h"

#include <exception>

#include "common/error_log.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"

const std::map<std::string, std::string> unsupportedMailClients{
    {"BlueMail", "AppXy7hdrppc9sgq36030xawbfw42ayy05gt"},
    {"Spike", "Spike"},
};

namespace {

bool isUnreserved(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

std::string percentEncode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;  // the LF that follows writes the line break
        }
        if (byte == '\n') {
            encoded += "%0D%0A";
        } else if (isUnreserved(byte)) {
            encoded += static_cast<char>(byte);
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) {
            text += separator;
        }
        text += part;
    }
    return text;
}

}  // namespace

std::string mailtoLink(const std::vector<std::string>& recipients, const std::string& subject,
                       const std::string& body) {
    // Put together piece by piece: the encoded texts hold "%2…" and "%3…",
    // which a placeholder pattern would read as its own.
    return "mailto:" + joined(recipients, ",") + "?subject=" + percentEncode(subject) +
           "&body=" + percentEncode(body);
}

void sendSupportMail(DesktopServices& desktop, Diagnostics& diagnostics,
                     SignerLibraryBridge& library) {
    const std::string caption(panel::kMessageBoxCaption);
    try {
        const std::string mailClient = desktop.defaultMailClient();
        for (const auto& [name, fragment] : unsupportedMailClients) {
            if (mailClient.find(fragment) != std::string::npos) {
                desktop.showMessage(caption, panelCatalog.formatText("QSCP-007002", name),
                                    MessageKind::Information);
                writeErrorLog("Unsupported email-app attampted launch");
                return;
            }
        }
        const std::string body = diagnostics.informationText();
        const std::vector<std::string> recipients = diagnostics.supportRecipients();
        const std::string subject =
            std::string(panel::kProductName) + " " + library.libraryVersion();
        desktop.openMailLink(mailtoLink(recipients, subject, body));
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
        try {
            desktop.showMessage(caption, panelCatalog.textString("QSCP-007001"),
                                MessageKind::Information);
        } catch (const std::exception& boxError) {
            writeErrorLog(boxError.what());
        }
    }
}
