#pragma once

// OpenSSL's CMS_sign with its GOST engine, kept out of the benchmarks that
// also use our own X509 class (OpenSSL's X509 type has the same name).

#include <cstddef>
#include <memory>
#include <string>

#include "common/bytes.h"

class OpenSslCmsSigner {
public:
    // The key and certificate as PEM files.
    OpenSslCmsSigner(const std::string& keyPath, const std::string& certificatePath);
    ~OpenSslCmsSigner();
    OpenSslCmsSigner(const OpenSslCmsSigner&) = delete;
    OpenSslCmsSigner& operator=(const OpenSslCmsSigner&) = delete;

    bool ready() const;
    // A detached CMS over the data without certificates; the length of its
    // DER, 0 on failure.
    size_t sign(const Bytes& data) const;

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
};
