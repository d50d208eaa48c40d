#pragma once

#include <string>

// Texts the panel shows for the host's state.

// "<a>127.0.0.1:port</a>"; "-" when the port is "-".
std::string localServerLinkText(const std::string& port);
// "https://127.0.0.1:port".
std::string localServerUrl(const std::string& port);
// "Запущен" / "Running" or "Остановлен" / "Stopped".
std::string serverStatusText(bool running);
