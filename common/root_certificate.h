#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "common/bytes.h"

// The bank's root CA certificate that "/pardiv/ca/import" installs into the
// system root store and "/pardiv/ca/find" looks for. The deployment supplies
// it as one DER certificate in this file under the host folder; the bytes are
// handed on unchanged.
inline constexpr std::string_view rootCaCertificateFileName = "conf/root_ca.cer";

// The root certificate file is missing, unreadable, or not one DER element.
class RootCaCertificateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the DER root certificate from rootCaCertificateFileName under
// hostFolder. Checks only the framing: one DER SEQUENCE whose encoded length
// covers the file exactly; the certificate itself is the PKI layer's to read.
// Throws RootCaCertificateError.
Bytes loadRootCaCertificate(const std::filesystem::path& hostFolder);

// The root certificate of this installation, from the host folder.
Bytes loadRootCaCertificate();
