#pragma once

// The trust material of the panel's HTTPS client: the CA-bundle file that
// libcurl verifies against, and the intermediate certificates fetched through
// a server certificate's caIssuers URIs. Fetched certificates are never
// trusted: they only fill gaps in the chain a server sends, while the roots
// come from the bundle alone.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "common/bytes.h"

namespace curl {

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// The certificate the server at host:port presents, taken from a handshake
// that checks nothing. std::runtime_error with HTTP-0017 … HTTP-0022.
Certificate serverCertificate(const std::string& host, int32_t port);

// The first caIssuers URI of the certificate's authorityInfoAccess; empty
// when it has none.
std::string caIssuersUri(X509* certificate);

// The DER certificate the URI serves, downloaded into memory. An empty URI
// throws "empty uri"; a failed download HTTP-0023 with the URI; a body that
// is no certificate gives none.
Certificate downloadCertificate(const std::string& uri);

// The server's issuer and that issuer's issuer, as far as their URIs lead
// (at most two). Any failure ends the fetch with what was gathered.
std::vector<Certificate> intermediateCertificates(const std::string& host, int32_t port);

// The bundle text: the initial text, the intermediate heading when
// withIntermediateHeading, the root heading, then every root of the
// system's store whose PEM text is not yet in the text.
std::string caBundleText(const std::string& initialText, bool withIntermediateHeading);

// A new file "tmpXXXXXX" in the temporary folder, readable by the user alone,
// holding text. filesys::FileIOError (QS-0016) when it cannot be made,
// filesys::WriteFileError (QS-0007) when it cannot be written.
std::string writeTemporaryBundle(const std::string& text);

}  // namespace curl
