#pragma once

// What the token base reads from the objects a module returns: key records
// with their CKA_ID, key numbers, the certificate of an "ftcgpk" data object,
// free key numbers and the names of keys made by other software.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "pki/x509.h"
#include "signer/keystore/token_key_record.h"

namespace pkcs11 {

// A key of a PKCS#11 token: its record and its CKA_ID.
class KeyRecord : public TokenKeyRecord {
public:
    // A listed key from its serialized record. Without hasPassword the key
    // has no password, whatever the record says.
    KeyRecord(Bytes id, const Bytes& record, const ParamSetMap& paramSets,
              const std::string& typeId, bool hasPassword, bool editable);
    // A key just generated.
    KeyRecord(const std::string& alias, uint16_t systemId, const Algorithm& signAlgorithm,
              const std::string& paramsOid, const ParamSetMap& paramSets, const std::string& typeId,
              Bytes id);

    const Bytes& id() const noexcept { return id_; }

private:
    Bytes id_;
};

// The key number of an id: its low byte read as a big-endian number.
uint8_t keyNumberOfId(const Bytes& id);

// The certificate an "ftcgpk" data object holds: its first four bytes (the
// outer SEQUENCE tag and a two-byte long-form length) dropped and the rest
// wrapped again as a SEQUENCE. Nothing for four bytes or fewer, or when the
// result is not a certificate.
std::optional<X509> fakturaCertificate(const Bytes& value, const Bytes& id);

// The smallest free key number after the taken ones; CardIsFull when 1 to 255
// are all taken.
uint8_t findMinFreeId(std::vector<uint8_t> taken);

// "subject (hexId)", else "label (hexId)", else hexId.
std::string makeKeyAlias(const std::string& subject, const std::string& label,
                         const std::string& hexId);

}  // namespace pkcs11
