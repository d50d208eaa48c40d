/*
 * Builds key records from what a token returns and picks numbers and names for keys. A key's
 * number is the last byte of its id, and both constructors derive it that way, while the record
 * keeps the full id beside it.
 */
#include "signer/pkcs11/pkcs11_key_record.h"

#include <algorithm>

#include "pki/der.h"
#include "signer/records/provider_errors.h"

namespace pkcs11 {

namespace {

constexpr size_t kFakturaHeaderSize = 4;
constexpr uint8_t kSequenceTag = 0x30;

}  // namespace

// The base is initialized before id_, so keyNumberOfId reads the id before it is moved away. That
// order must stay.
KeyRecord::KeyRecord(Bytes id, const Bytes& record, const ParamSetMap& paramSets,
                     const std::string& typeId, bool hasPassword, bool editable)
    : TokenKeyRecord(keyNumberOfId(id), record, paramSets, typeId, false), id_(std::move(id)) {
    setEditable(editable);
    // This can clear the password flag but not set it; with hasPassword true the record's own flag
    // stands.
    if (!hasPassword) {
        setHasPassword(false);
    }
}

KeyRecord::KeyRecord(const std::string& alias, uint16_t systemId, const Algorithm& signAlgorithm,
                     const std::string& paramsOid, const ParamSetMap& paramSets,
                     const std::string& typeId, Bytes id)
    : TokenKeyRecord(alias, systemId, 0, keyNumberOfId(id), signAlgorithm, paramsOid, paramSets,
                     typeId),
      id_(std::move(id)) {}

// The id 01 05 gives 5, and an empty id gives 0.
uint8_t keyNumberOfId(const Bytes& id) {
    return id.empty() ? 0 : id.back();
}

std::optional<X509> fakturaCertificate(const Bytes& value, const Bytes& id) {
    if (value.size() <= kFakturaHeaderSize) {
        return std::nullopt;
    }
    try {
        const Bytes body(value.begin() + kFakturaHeaderSize, value.end());
        // Encoding again computes the length from the body, so the dropped header is not relied
        // on.
        X509 certificate(id, Tlv(kSequenceTag, body).encode());
        if (certificate.publicKey(0).empty()) {
            return std::nullopt;
        }
        return certificate;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Sorting lets one pass find the gap: 4, 1, 2, 2 becomes 1, 2, 2, 4 and gives 3. Duplicates and 0
// are passed over.
uint8_t findMinFreeId(std::vector<uint8_t> taken) {
    std::sort(taken.begin(), taken.end());
    // Wider than a byte, so that it can reach 256 when all numbers are taken.
    unsigned candidate = 1;
    for (const uint8_t number : taken) {
        if (number > candidate) {
            break;
        }
        if (number == candidate) {
            ++candidate;
        }
    }
    // Wrapping to 0 would give a new key the id of an existing one.
    if (candidate > 0xFF) {
        throw CardIsFull();
    }
    return static_cast<uint8_t>(candidate);
}

std::string makeKeyAlias(const std::string& subject, const std::string& label,
                         const std::string& hexId) {
    if (!subject.empty()) {
        return subject + " (" + hexId + ")";
    }
    if (!label.empty()) {
        return label + " (" + hexId + ")";
    }
    return hexId;
}

}  // namespace pkcs11
