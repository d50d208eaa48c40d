#pragma once

// CMS EnvelopedData with GOST key transport (the GostR3410-KeyTransport of
// the GOST CMS profile): the value classes a key store fills when it
// encrypts for recipient certificates and reads when it decrypts. The
// cryptography is the key store's; this is only the format.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "pki/algorithm.h"
#include "pki/cms_errors.h"
#include "pki/public_key.h"

// The wrapped session key with what the recipient needs to unwrap it. None of
// the sizes is checked here.
struct GostKeyTransport {
    Bytes encryptedKey;       // 32 bytes when well formed (KExp15: 32 + n)
    Bytes mac;                // 1 to 4 bytes (KExp15: none)
    std::string paramSetOid;  // GOST 28147-89 parameter set of the wrapping
    Bytes ukm;                // 8 bytes of user keying material (KExp15: 32)
    // KExp15 of the GOST R 34.12-2015 ciphers: the key-export algorithm and
    // the key agreement it names; both empty for the CryptoPro key wrap.
    std::string exportOid = {};
    std::string agreementOid = {};
};

class RecipientInfo {
public:
    // serial and issuer are those of the recipient's certificate (the serial
    // INTEGER's content and the encoded issuer Name).
    RecipientInfo(Bytes serial, Bytes issuer, GostKeyTransport keyTransport,
                  PublicKeyInfo ephemeralKey);
    // Reads a KeyTransRecipientInfo. ParseCmsContainerError for a structure
    // that is not one of version 0 with an issuer and serial;
    // Asn1DecodingError for a key transport that lacks a part; the registry's
    // error for an unknown key algorithm.
    explicit RecipientInfo(const Bytes& der);

    Bytes encode() const;

    const Bytes& serial() const noexcept { return serial_; }
    const Bytes& issuer() const noexcept { return issuer_; }
    GostKeyTransport encryptedKey() const { return keyTransport_; }
    // The sender's ephemeral key with the algorithm and parameter sets of the
    // key-encryption algorithm.
    PublicKeyInfo ephemeralPublicKey() const { return ephemeralKey_; }

private:
    void readKeyExport(const std::string& exportOid, const std::vector<Bytes>& keyAlgorithm,
                       const Bytes& encryptedKey);

    Bytes serial_;
    Bytes issuer_;
    GostKeyTransport keyTransport_;
    PublicKeyInfo ephemeralKey_;
};

class EnvelopedData {
public:
    // An empty encryptedContent is an empty content: the envelope still
    // carries its (empty) element, which other readers require.
    EnvelopedData(Bytes encryptedContent, Algorithm contentEncryptionAlgorithm, Bytes iv,
                  std::string paramSetOid, std::vector<RecipientInfo> recipients);
    // Reads a ContentInfo holding EnvelopedData, or a bare EnvelopedData
    // SEQUENCE. ParseCmsContainerError for a structure that is not one,
    // UnsupportedAlgorithm for a content cipher that is not GOST, and the
    // recipients' errors.
    explicit EnvelopedData(const Bytes& der);

    // The encrypted MAC of the GOST R 34.12-2015 ciphers, carried in an
    // unprotected attribute; empty for GOST 28147-89.
    void setContentMac(Bytes mac) { contentMac_ = std::move(mac); }
    const Bytes& contentMac() const noexcept { return contentMac_; }

    // The ContentInfo; recipients in DER order, equal ones once.
    Bytes encode() const;
    // The ContentInfo up to its encrypted content, for contentSize bytes of
    // content that the caller appends (the envelope's own content is not
    // used); room bytes more are reserved, so that a large content is
    // written once, in place. An empty content is written as an empty
    // element when contentElement is set, else left out (detached). The
    // lengths count encodeTail(), which follows the content.
    Bytes encodeHead(size_t contentSize, size_t room, bool contentElement = false) const;
    // The unprotected attributes after the content: the content MAC, if any.
    Bytes encodeTail() const;

    Bytes encryptedContent() const { return encryptedContent_; }
    Bytes iv() const { return iv_; }
    std::string paramSetOid() const { return paramSetOid_; }
    Algorithm contentEncryptionAlgorithm() const { return contentEncryptionAlgorithm_; }
    std::vector<RecipientInfo> recipientInfos() const { return recipientInfos_; }

private:
    void readEncryptedContentInfo(const Bytes& element);
    void readUnprotectedAttributes(const Bytes& element);

    Bytes encryptedContent_;
    Algorithm contentEncryptionAlgorithm_;
    Bytes iv_;
    std::string paramSetOid_;
    std::vector<RecipientInfo> recipientInfos_;
    Bytes contentMac_;
};

// "GOST 28147-89", "GOST R 34.12-2015 M" or "GOST R 34.12-2015 K" by OID,
// the two GOST R 34.12-2015 ones also by the OIDs of their CTR-ACPKM-OMAC
// mode; UnsupportedAlgorithm with the OID for any other, RSA encryption
// included.
Algorithm findContentEncryptionAlgorithmByOid(std::string_view oid);

// The OID an envelope names the content cipher with: CTR-ACPKM-OMAC for the
// GOST R 34.12-2015 ciphers, the algorithm's own for GOST 28147-89.
std::string envelopeCipherOid(const Algorithm& contentAlgorithm);
