#pragma once

#include "common/bytes.h"

// True when signature is a DER CMS SignedData whose first signer signed the
// archive with RSA (plain rsaEncryption, PKCS#1 v1.5) over SHA-256 signed
// attributes, with the key of certificate. Any other signature, any
// malformed input and any failure inside give false; only the first signer
// is looked at.
bool verifyUpdateSignature(const Bytes& certificate, const Bytes& archive, const Bytes& signature);
