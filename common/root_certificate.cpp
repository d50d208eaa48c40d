#include "common/root_certificate.h"

#include <cstdint>

#include "common/filesys.h"
#include "common/host_settings.h"

namespace {

// A CA certificate is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxCertificateSize = 64 * 1024;
constexpr uint8_t kDerSequence = 0x30;

// True when der is exactly one DER SEQUENCE (definite length, minimal
// long-form length octets allowed up to four).
bool isOneDerSequence(const Bytes& der) {
    if (der.size() < 2 || der[0] != kDerSequence) {
        return false;
    }
    size_t header = 2;
    size_t length = der[1];
    if (length & 0x80) {
        const size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || der.size() < 2 + octets || der[2] == 0) {
            return false;
        }
        length = 0;
        for (size_t i = 0; i < octets; ++i) {
            length = (length << 8) | der[2 + i];
        }
        if (length < 0x80) {
            return false;
        }
        header += octets;
    }
    return der.size() - header == length;
}

}  // namespace

Bytes loadRootCaCertificate(const std::filesystem::path& hostFolder) {
    const std::string path = (hostFolder / rootCaCertificateFileName).string();
    Bytes der;
    try {
        der = filesys::readFile(path, 0, kMaxCertificateSize);
    } catch (const filesys::FileIOError& e) {
        throw RootCaCertificateError(e.what());
    }
    if (!isOneDerSequence(der)) {
        throw RootCaCertificateError("The root certificate file \"" + path +
                                     "\" does not hold one DER certificate");
    }
    return der;
}

Bytes loadRootCaCertificate() {
    return loadRootCaCertificate(getHostFolder());
}
