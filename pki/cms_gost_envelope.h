#pragma once

// The cryptography of GOST CMS EnvelopedData (RFC 4490): content encrypted
// with GOST 28147-89 in CFB mode with CryptoPro key meshing under one random
// content key, which each recipient gets wrapped with the CryptoPro key wrap
// under a KEK agreed by VKO GOST R 34.10-2001 with an ephemeral key.

#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "pki/algorithm.h"
#include "pki/cms_enveloped_data.h"
#include "pki/x509.h"

namespace gostcms {

// One envelope in the making: the content key and IV are drawn and wrapped
// for every recipient at construction, and the content is encrypted once,
// straight into the caller's buffer. The same errors as encrypt below.
class EnvelopeWriter {
public:
    EnvelopeWriter(const std::vector<X509>& recipients, const Algorithm& contentAlgorithm,
                   size_t contentLength);
    ~EnvelopeWriter();
    EnvelopeWriter(const EnvelopeWriter&) = delete;
    EnvelopeWriter& operator=(const EnvelopeWriter&) = delete;

    // The length of the encoded ContentInfo.
    size_t size() const noexcept { return head_.size() + contentLength_; }
    // Writes the ContentInfo of data (contentLength bytes) to out (size()
    // bytes). Once only: the content key is wiped after it, and a second
    // call throws std::logic_error rather than reuse the key and IV.
    void write(const uint8_t* data, uint8_t* out);

private:
    Bytes contentKey_;
    Bytes iv_;
    Bytes head_;
    size_t contentLength_;
};

// The encoded ContentInfo for the recipients. UnsupportedAlgorithm for a
// content algorithm other than GOST 28147-89 and for a recipient whose key is
// not a GOST R 34.10-2001 key on a known curve (the GOST R 34.10-2012 keys
// among them: their agreement hashes with GOST R 34.11-2012).
Bytes encrypt(const Bytes& data, const std::vector<X509>& recipients,
              const Algorithm& contentAlgorithm);
// The same for a message given in place (a caller's buffer is not copied
// before encryption).
Bytes encrypt(const uint8_t* data, size_t length, const std::vector<X509>& recipients,
              const Algorithm& contentAlgorithm);

// The recipient information of the envelope that names the certificate
// (issuer and serial), if any.
std::optional<RecipientInfo> findRecipient(const EnvelopedData& envelope, const X509& certificate);

// The content opened with the recipient's private key (32 bytes big-endian,
// on the curve of keyParamSetOid); nothing when the wrapped key does not
// open with it. UnsupportedAlgorithm for an envelope made with another
// cipher or parameter set than this code knows.
std::optional<Bytes> decrypt(const EnvelopedData& envelope, const RecipientInfo& recipient,
                             const Bytes& privateKey, const std::string& keyParamSetOid);

}  // namespace gostcms
