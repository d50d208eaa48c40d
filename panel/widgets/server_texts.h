#pragma once

#include <cstdint>
#include <string>

// Texts the panel shows for the host's state.

// "<a>127.0.0.1:port</a>"; "-" when the port is "-".
std::string localServerLinkText(const std::string& port);
// "https://127.0.0.1:port".
std::string localServerUrl(const std::string& port);
// "Запущен" / "Running" or "Остановлен" / "Stopped".
std::string serverStatusText(bool running);
// The web address a link of the command opens, shown as its tooltip: the
// document, the maker's site and the documentation (12, 13, 14), the local
// server without its port (15); empty for any other command.
std::string linkTargetText(int32_t commandId);
