#pragma once

// Co-signing an encoded CMS SignedData: a signer is added and everything the
// CMS carried stays as it came. Its certificates, revocation lists and
// earlier signers keep their bytes and their order, whatever the format the
// new signer is written in, and BER from other writers (indefinite lengths,
// content in pieces) is taken as well: re-encoding an earlier signer in
// another form (an empty issuer, other halves) or leaving out a certificate
// it needs would break a signature someone has already made.

#include <cstdint>

#include "common/bytes.h"
#include "pki/cms_signed_data.h"

namespace cms {

// The CMS as SignedData::SignedData(der, format) reads it, BER too: what the
// checks before co-signing look at. Its errors as they come.
SignedData readToCosign(const Bytes& cms, int32_t format);

// The ContentInfo of cms with signer added after its signers, written in
// format. Its digest algorithm joins the container's after those there,
// unless one of them names it; with withCertificate, its certificate joins
// the container's after those there, unless it is one of them. A signer
// whose encoding is already there is not added again. The version, the
// content and every other element keep their bytes; only the containers
// around them are written again, with definite lengths. The errors of
// readToCosign for a CMS that cannot be read.
Bytes addSigner(const Bytes& cms, const SignerInfo& signer, int32_t format, bool withCertificate);

}  // namespace cms
