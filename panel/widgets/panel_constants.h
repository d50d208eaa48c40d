#pragma once

// The control panel's fixed names: links, settings keys, message-code
// prefixes, the keys of the UI description, the host program's files and the
// small tables the settings tab writes. Every part of the panel uses these and
// no second spelling.

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace panel {

// The product's name as the panel shows it ("%1" of its texts) and the
// caption of every message box of the panel.
inline constexpr std::string_view kProductName = "QUOLT Signer";
inline constexpr std::string_view kMessageBoxCaption = "QUOLT Signer";

// Links the panel opens. The host names are the maker's; until the real ones
// are set they sit in a reserved example domain. The paths are fixed.
inline constexpr std::string_view kProductDocumentUrl =
    "https://signer.example.com/files/signer.pdf";
inline constexpr std::string_view kMakerSiteUrl = "https://www.example.com/";
inline constexpr std::string_view kDocumentationUrl =
    "https://signer.example.com/quolt_signer/doc/";
// The texts the catalogue holds for the maker's link and legal notice.
inline constexpr const char* kMakerLinkText = "<a>www.example.com</a>";
inline constexpr const char* kLegalNotice = "© 2014–2026 QUOLT, www.example.com";

// The host name under which the panel addresses the local server; it names
// the address on the certificate the host is staged with.
inline constexpr std::string_view kLocalServerHost = "127.0.0.1";

// Where users write about a problem: the address the crash notice
// (QS-011001) names.
inline constexpr std::string_view kSupportAddress = "support@quolt.ru";

// Keys of the per-user settings store.
namespace settings {
inline constexpr std::string_view kUsedFileKeyStore = "QS_USED_FILE_KEYSTORE";
inline constexpr std::string_view kUsedMessageProKeyStore = "QS_USED_MESSAGEPRO_KEYSTORE";
inline constexpr std::string_view kCheckForUpdates = "qs_check_for_updates";
inline constexpr std::string_view kPortAutoselect = "qs_port_autoselect";
inline constexpr std::string_view kCommands = "qs_commands";
inline constexpr std::string_view kCertExpirationNotification =
    "qs_cert_expiration_notification_8.24";
inline constexpr std::string_view kCertTwoWeeksExpiration = "qs_cert_2weeks_expiration_8.24";
inline constexpr std::string_view kProxyUser = "QS_PROXY_USER";
inline constexpr std::string_view kProxyPassword = "QS_PROXY_PASSWORD";
}  // namespace settings

// Message-code prefixes: the panel's own catalogue, the library's copy.
inline constexpr std::string_view kPanelCodePrefix = "QSCP-";
inline constexpr std::string_view kLibraryCodePrefix = "QS-";

// Keys of the UI description.
namespace uikey {
inline constexpr const char* kWindow = "window";
inline constexpr const char* kMenu = "menu";
inline constexpr const char* kWidgets = "widgets";
inline constexpr const char* kKeyInfoWindow = "keyinfo_window";
inline constexpr const char* kKeyInfoWidgets = "keyinfo_widgets";
inline constexpr const char* kTokenInfoWindow = "tokeninfo_window";
inline constexpr const char* kTokenInfoWidgets = "tokeninfo_widgets";
inline constexpr const char* kTitle = "title";
inline constexpr const char* kSize = "size";
inline constexpr const char* kX = "x";
inline constexpr const char* kY = "y";
inline constexpr const char* kClassName = "className";
inline constexpr const char* kUpdateTime = "updateTime";
inline constexpr const char* kItems = "items";
inline constexpr const char* kCommandId = "commandId";
inline constexpr const char* kText = "text";
inline constexpr const char* kButtons = "buttons";
inline constexpr const char* kLabels = "labels";
inline constexpr const char* kCheckboxes = "checkboxs";
inline constexpr const char* kComboboxes = "comboboxs";
inline constexpr const char* kSyslinks = "syslinks";
inline constexpr const char* kImages = "images";
inline constexpr const char* kTabpanels = "tabpanels";
inline constexpr const char* kId = "id";
inline constexpr const char* kValues = "values";
inline constexpr const char* kTabs = "tabs";
inline constexpr const char* kDisposition = "disposition";
inline constexpr const char* kPosition = "position";
inline constexpr const char* kTabIndex = "tabIndex";
inline constexpr const char* kStyle = "style";
inline constexpr const char* kTextSize = "textSize";
inline constexpr const char* kTextStyle = "textStyle";
inline constexpr const char* kFontStyle = "fontStyle";
}  // namespace uikey

// The UI description's file, directly in the host folder.
inline constexpr std::string_view kUiDescriptionFileName = "QSHControlPanel.json";

// The host program's files, relative to the host folder.
inline constexpr std::string_view kConfigFolderName = "conf";
inline constexpr std::string_view kConfigFileName = "nginx.conf";
inline constexpr std::string_view kLogFolderName = "logs";
inline constexpr std::string_view kTemporaryFolderName = "tmp";
inline constexpr std::string_view kPidFileName = "nginx.pid";
inline constexpr std::string_view kOldPidFileName = "nginx.pid.oldbin";
inline constexpr std::string_view kHostExecutableName = "QUOLTSignerHost";
// The arguments of a stop launch, with the leading blank.
inline constexpr std::string_view kStopArguments = " -s quit";

// Shown for a value that is not available.
inline constexpr std::string_view kNoValue = "-";
// Between the lines of the diagnostics report.
inline constexpr std::string_view kLineBreak = "\r\n";

// The host's log levels by the index of the log-level choice.
inline constexpr std::array<std::string_view, 3> logLevelNames{"error", "info", "debug"};

// The registry's language texts by catalogue language.
extern const std::map<std::string, int> languageCodes;

// Paths under the host folder (getHostFolder), "/" as separator.
std::string uiDescriptionPath();
std::string logFolderPath();
std::string temporaryFolderPath();
std::string hostExecutablePath();

}  // namespace panel
