#pragma once

// One key of a key store: its names, identifiers, algorithms, parameter set,
// crypto type, certificate and two flags. The record holds no key material;
// stores that need private data keep it in subclasses of their own.

#include <cstdint>
#include <string>
#include <string_view>

#include "pki/algorithm.h"
#include "pki/x509.h"

class KeyRecord {
public:
    // keyNumber value of a key that has none.
    static constexpr uint8_t kNoKeyNumber = 255;

    KeyRecord() = default;
    KeyRecord(const KeyRecord&) = default;
    KeyRecord& operator=(const KeyRecord&) = default;
    virtual ~KeyRecord() = default;

    std::string alias() const { return alias_; }
    // Stored without the bytes 0x01..0x20 at either end.
    void setAlias(std::string_view alias);

    uint16_t systemId() const noexcept { return systemId_; }
    void setSystemId(uint16_t systemId) noexcept { systemId_ = systemId; }

    // 0: none. Also the signer serial number of signatures the store makes.
    uint64_t externalKeyId() const noexcept { return externalKeyId_; }
    void setExternalKeyId(uint64_t id) noexcept { externalKeyId_ = id; }

    uint8_t keyNumber() const noexcept { return keyNumber_; }
    void setKeyNumber(uint8_t keyNumber) noexcept { keyNumber_ = keyNumber; }

    Algorithm signAlgorithm() const { return signAlgorithm_; }
    // Also sets the digest algorithm the signature pairs with; an empty
    // algorithm leaves the digest as it was. UnsupportedAlgorithm when the
    // signature pairs with no digest, after the signature was replaced.
    void setSignAlgorithm(const Algorithm& algorithm);
    Algorithm digestAlgorithm() const { return digestAlgorithm_; }

    // The GOST R 34.10 parameter set; empty for RSA keys.
    std::string paramsOid() const { return paramsOid_; }
    void setParamsOid(std::string_view paramsOid) { paramsOid_ = paramsOid; }

    std::string cryptoType() const { return cryptoType_; }
    void setCryptoType(std::string_view cryptoType) { cryptoType_ = cryptoType; }

    X509 certificate() const { return certificate_; }
    void setCertificate(const X509& certificate);

    bool hasPassword() const noexcept { return hasPassword_; }
    void setHasPassword(bool hasPassword) noexcept { hasPassword_ = hasPassword; }

    // False: alias, password, ids, certificates and the key itself stay as
    // they are.
    bool isEditable() const noexcept { return isEditable_; }
    void setEditable(bool editable) noexcept { isEditable_ = editable; }

    // The key can be used: EmptyKeyAlias, then UnknownAlgorithm for a
    // signature algorithm without OID, then Gost3410ECParamsEmpty for a GOST
    // key without parameter set.
    virtual void check() const;
    void checkAlias() const;
    void checkParams() const;

private:
    std::string alias_;
    uint16_t systemId_ = 0;
    uint64_t externalKeyId_ = 0;
    uint8_t keyNumber_ = kNoKeyNumber;
    Algorithm signAlgorithm_;
    Algorithm digestAlgorithm_;
    std::string paramsOid_;
    std::string cryptoType_;
    X509 certificate_;
    bool hasPassword_ = true;
    bool isEditable_ = true;
};

// The signature algorithm of a key that only tells its GOST R 34.10
// parameter set (or the RSA key OID). UnsupportedAlgorithm for any set
// outside the fixed table, the 2001 test set included.
Algorithm findSignAlgorithmIdByParamsId(std::string_view paramsOid);
