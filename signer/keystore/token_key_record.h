#pragma once

// The record that tokens and the Zembra device keep beside each key: alias,
// system id, external id and the one-byte code of the GOST R 34.10 parameter
// set. Tokens hand its bytes (or, for one older token kind, an XML element)
// to these constructors and write serialize() back; where the bytes live on
// the medium is each device's own business.
//
// Binary record, integers big-endian:
//   0  2  system id
//   2  8  external key id
//   10 1  parameter-set code (in the device's code → OID map)
//   11 …  alias in cp1251, shortened with a fixed dictionary, no terminator
// The Zembra variant appends one byte: the index of the signature algorithm.

#include <cstdint>
#include <map>
#include <string>

#include "common/bytes.h"
#include "signer/keystore/key_record.h"

namespace tinyxml2 {
class XMLElement;
}

class TokenKeyRecord : public KeyRecord {
public:
    // The device's map from one-byte parameter-set code to the set's OID.
    using ParamSetMap = std::map<uint8_t, std::string>;

    enum class Form : int {
        kNew = 1,     // the binary record
        kZembra = 2,  // the binary record and the algorithm index
    };

    // The binary record. std::invalid_argument for fewer than 12 bytes; a
    // code missing from the map leaves the parameter set empty and, unless
    // zembra is set, fails the algorithm lookup with UnsupportedAlgorithm.
    TokenKeyRecord(uint8_t keyNumber, const Bytes& record, const ParamSetMap& paramSets,
                   const std::string& cryptoType, bool zembra);
    // The Zembra variant; the key number is 255. UnknownAlgorithm for an
    // algorithm index above 2.
    TokenKeyRecord(const Bytes& record, const ParamSetMap& paramSets,
                   const std::string& cryptoType);
    // The XML element of the older token kind; its numbers fail with the
    // standard conversion errors.
    explicit TokenKeyRecord(const tinyxml2::XMLElement& element);
    // A new key's values. Gost3410ECParamsUnsupported when the map has no
    // code for paramsOid.
    TokenKeyRecord(const std::string& alias, uint16_t systemId, uint64_t externalKeyId,
                   uint8_t keyNumber, const Algorithm& signAlgorithm, const std::string& paramsOid,
                   const ParamSetMap& paramSets, const std::string& cryptoType);

    uint8_t paramIndex() const noexcept { return paramIndex_; }

    // The record's bytes; the Zembra form fails with UnsupportedAlgorithm for
    // a signature algorithm it has no index for.
    static Bytes serialize(const TokenKeyRecord& record, Form form);

private:
    void readNewFormat(uint8_t keyNumber, const Bytes& record, const ParamSetMap& paramSets,
                       const std::string& cryptoType, bool zembra);

    uint8_t paramIndex_ = 0;
};

// The dictionary that shortens aliases in the binary record, on cp1251 text.
std::string encodeTokenAlias(const std::string& cp1251);
std::string decodeTokenAlias(const std::string& cp1251);
