#pragma once

#include <chrono>
#include <ctime>
#include <string>

class DesktopServices;

// The expiry check of the host's TLS server certificate, once per panel start.

// The certificate nginx.conf names, under the host folder.
inline constexpr const char* kServerCertificateFile = "conf/quolt-server.crt";

// notAfter of the first certificate of that file, in seconds since 1970
// (UTC). Throws on a read, PEM or certificate error.
std::time_t serverCertificateExpiry();

// True while the certificate is valid (also when it ends within 14 days);
// false when it has ended, was reported as ended before, or the check
// failed. Each of the two notices (ended, ends within two weeks) is shown
// once per user and remembered in the settings store.
bool checkServerCertificate(DesktopServices& desktop, std::chrono::system_clock::time_point now =
                                                          std::chrono::system_clock::now());
