#pragma once

// The cryptography of GOST CMS EnvelopedData, as the GOST engine of OpenSSL
// writes and reads it. One random content key encrypts the content:
// - GOST 28147-89 in CFB mode with CryptoPro key meshing (RFC 4490); each
//   recipient gets the key wrapped with the CryptoPro key wrap under a KEK
//   agreed with an ephemeral key by VKO GOST R 34.10-2001 (2001 keys) or
//   VKO_GOSTR3410_2012_256 (2012 keys);
// - Magma or Kuznyechik in CTR-ACPKM with an OMAC; each recipient, a GOST
//   R 34.10-2012 key, gets the key exported with KExp15 under keys agreed
//   with an ephemeral key by KEG (VKO GOST R 34.10-2012 and KDF_TREE).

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
    size_t size() const noexcept { return head_.size() + contentLength_ + tailSize_; }
    // Writes the ContentInfo of data (contentLength bytes) to out (size()
    // bytes). Once only: the content key is wiped after it, and a second
    // call throws std::logic_error rather than reuse the key and IV.
    void write(const uint8_t* data, uint8_t* out);

private:
    Algorithm contentAlgorithm_;
    Bytes contentKey_;
    Bytes iv_;  // GOST R 34.12-2015: the IV and the KDF seed of the parameters
    Bytes head_;
    size_t contentLength_;
    size_t tailSize_ = 0;
};

// The encoded ContentInfo for the recipients. UnsupportedAlgorithm for a
// content algorithm other than these three and for a recipient whose key is
// not a GOST key on a known curve (or a GOST R 34.10-2001 key with a GOST R
// 34.12-2015 cipher).
Bytes encrypt(const Bytes& data, const std::vector<X509>& recipients,
              const Algorithm& contentAlgorithm);
// The same for a message given in place (a caller's buffer is not copied
// before encryption).
Bytes encrypt(const uint8_t* data, size_t length, const std::vector<X509>& recipients,
              const Algorithm& contentAlgorithm);

// The recipient information of the envelope that names the certificate
// (issuer and serial), if any.
std::optional<RecipientInfo> findRecipient(const EnvelopedData& envelope, const X509& certificate);

// The content opened with the recipient's private key (32 or 64 bytes
// big-endian, on the curve of keyParamSetOid); nothing when the wrapped key
// does not open with it or the content's MAC does not match.
// UnsupportedAlgorithm for an envelope made with another cipher or parameter
// set than this code knows.
std::optional<Bytes> decrypt(const EnvelopedData& envelope, const RecipientInfo& recipient,
                             const Bytes& privateKey, const std::string& keyParamSetOid);

// The same for a KExp15 recipient whose KEG keys (64 bytes: the MAC key,
// then the encryption key) were agreed where its private key lives: over
// the first 24 bytes of the transport's UKM for a 256-bit key, the first 16
// for a 512-bit key. UnsupportedAlgorithm for another kind of recipient.
std::optional<Bytes> decryptWithExportKeys(const EnvelopedData& envelope,
                                           const RecipientInfo& recipient, const Bytes& exportKeys);

}  // namespace gostcms
