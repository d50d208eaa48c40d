#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "panel/diagnostics/diagnostics.h"
#include "panel/widgets/desktop_services.h"
#include "panel/widgets/host_controller.h"

// Mail programs the support mail is refused for: display name → a part of
// the name under which the desktop records the default mail program.
extern const std::map<std::string, std::string> unsupportedMailClients;

// "mailto:" link to the recipients (joined with ",") with the subject and the
// body percent-encoded as RFC 6068 asks: every byte but the unreserved ones
// ("A"–"Z", "a"–"z", "0"–"9", "-", ".", "_", "~") becomes "%XX", and a line
// break (LF or CR LF) becomes "%0D%0A".
std::string mailtoLink(const std::vector<std::string>& recipients, const std::string& subject,
                       const std::string& body);

// Starts the default mail program with a mail to support that carries the
// diagnostics information. Reports every failure in a box; never throws.
void sendSupportMail(DesktopServices& desktop, Diagnostics& diagnostics,
                     SignerLibraryBridge& library);
