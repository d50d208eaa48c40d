#include "panel/app/diagnostics.h"

#include <stdexcept>

namespace {

[[noreturn]] void notAvailable() {
    throw std::runtime_error("diagnostics are not available in this build");
}

}  // namespace

std::string UnavailableDiagnostics::buildReport(bool) {
    notAvailable();
}

std::string UnavailableDiagnostics::informationText() {
    notAvailable();
}

std::vector<std::string> UnavailableDiagnostics::supportRecipients() {
    notAvailable();
}
