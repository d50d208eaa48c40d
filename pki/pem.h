#pragma once

// PEM armour of certificates and certificate revocation lists. The functions
// work on bytes that hold text; the Base64 step is the foundation's strict
// codec.

#include "common/bytes.h"

// True when the text contains "-----BEGIN CERTIFICATE-----" anywhere.
bool isPemCertificate(const Bytes& data);
// True when the text contains "-----BEGIN X509 CRL-----" anywhere.
bool isPemCrl(const Bytes& data);

// The DER inside the armour. Text before the begin marker is ignored; CR and
// LF are dropped everywhere; once they are gone the text must end with the end
// marker. Without the begin marker, without the end marker at the end, or with
// the two overlapping, throws std::invalid_argument with the text of
// X509-002002; a body that is not Base64 throws the decoder's
// std::invalid_argument.
Bytes pemToDerCertificate(const Bytes& pem);
Bytes pemToDerCrl(const Bytes& pem);

// The certificate in PEM: begin line, Base64 in lines of 64 characters, end
// line, each ending in LF. Input that already holds the begin marker is
// returned unchanged.
Bytes derToPemCertificate(const Bytes& der);
