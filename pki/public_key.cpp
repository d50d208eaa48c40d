#include "pki/public_key.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/byte_halves.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "pki/x509_errors.h"

namespace {

constexpr uint8_t kSequenceTag = 0x30;

// INTEGER content with a 00 sign byte in front of a set high bit, so that a
// modulus or exponent held without one is still read back as positive.
Bytes encodeUnsignedInteger(const Bytes& magnitude) {
    if (!magnitude.empty() && (magnitude.front() & 0x80) != 0) {
        Bytes content;
        content.reserve(magnitude.size() + 1);
        content.push_back(0x00);
        content.insert(content.end(), magnitude.begin(), magnitude.end());
        return der::encodeInteger(content);
    }
    return der::encodeInteger(magnitude);
}

// The tc26 256-bit sets B, C and D are defined without a hash parameter.
bool carriesDigestParams(const std::string& paramsOid) {
    return paramsOid != oid::kGost3410_12_256ParamSetB &&
           paramsOid != oid::kGost3410_12_256ParamSetC &&
           paramsOid != oid::kGost3410_12_256ParamSetD;
}

}  // namespace

Bytes RsaPublicKey::exponentBytes() const {
    return der::uint64ToBytes(exponent);
}

PublicKey::PublicKey(Bytes gostKey) : value_(std::in_place_index<0>, std::move(gostKey)) {}

PublicKey::PublicKey(RsaPublicKey rsaKey) : value_(std::in_place_index<1>, std::move(rsaKey)) {}

Bytes PublicKey::gostKey() const {
    const Bytes* key = std::get_if<0>(&value_);
    return key != nullptr ? *key : Bytes{};
}

RsaPublicKey PublicKey::rsaKey() const {
    const RsaPublicKey* key = std::get_if<1>(&value_);
    return key != nullptr ? *key : RsaPublicKey{};
}

bool PublicKey::empty() const noexcept {
    if (const Bytes* key = std::get_if<0>(&value_)) {
        return key->empty();
    }
    if (const RsaPublicKey* key = std::get_if<1>(&value_)) {
        return key->empty();
    }
    return true;
}

PublicKey PublicKey::reverseGostKey() const {
    const Bytes* key = std::get_if<0>(&value_);
    if (key == nullptr) {
        throw std::logic_error("not gost key");
    }
    return PublicKey(utils::reverseHalves(*key));
}

Bytes PublicKey::encode() const {
    if (const RsaPublicKey* key = std::get_if<1>(&value_)) {
        return der::encodeBitString(
            der::encodeSequence(
                {encodeUnsignedInteger(key->modulus), encodeUnsignedInteger(key->exponentBytes())}),
            0);
    }
    return der::encodeBitString(der::encodeOctetString(gostKey()), 0);
}

bool operator==(const PublicKey& left, const PublicKey& right) {
    return left.value_ == right.value_;
}

PublicKeyInfo::PublicKeyInfo(Algorithm algorithm, std::string paramsOid,
                             std::string digestParamsOid, PublicKey key)
    : algorithm(std::move(algorithm)),
      paramsOid(std::move(paramsOid)),
      digestParamsOid(std::move(digestParamsOid)),
      key(std::move(key)) {}

PublicKeyInfo::PublicKeyInfo(const Bytes& der) {
    try {
        const std::vector<Bytes> elements = der::decodeSequence(der);
        if (elements.empty()) {
            return;
        }
        const std::vector<Bytes> identifier = der::decodeSequence(elements[0]);
        const std::string keyOid = der::decodeOid(identifier.at(0));
        try {
            algorithm = findSignAlgorithmByOid(keyOid);
            digestParamsOid = ::digestParamsOid(algorithm);
        } catch (const UnsupportedAlgorithm&) {
            algorithm = findEncryptAlgorithmByOid(keyOid);
        }
        if (const Bytes& parameters = identifier.back(); parameters.front() == kSequenceTag) {
            paramsOid = der::decodeOid(der::decodeSequence(parameters).at(0));
        }
        if (elements.size() < 2) {
            return;
        }
        const Bytes keyBits = der::decodeBitString(elements[1]);
        if (algorithm.isGost()) {
            const Tlv keyElement(keyBits);
            key = PublicKey(keyElement.tag() == kSequenceTag ? der::decodeSequence(keyBits).at(0)
                                                             : keyElement.value());
        } else if (algorithm.isRsa()) {
            const std::vector<Bytes> numbers = der::decodeSequence(keyBits);
            RsaPublicKey rsa;
            rsa.modulus = utils::trimLeadingZeros(der::decodeInteger(numbers.at(0)));
            rsa.exponent = der::toUint64(der::decodeInteger(numbers.at(1)));
            key = PublicKey(std::move(rsa));
        }
    } catch (...) {
        // Lenient by design: the caller sees which fields could be read.
    }
}

Bytes PublicKeyInfo::encodeAlgorithmIdentifier() const {
    Bytes parameters;
    if (algorithm.isRsa()) {
        parameters = der::encodeNull();
    } else {
        std::vector<Bytes> sets{der::encodeOid(paramsOid)};
        if (carriesDigestParams(paramsOid)) {
            sets.push_back(der::encodeOid(digestParamsOid));
        }
        parameters = der::encodeSequence(sets);
    }
    return der::encodeSequence({der::encodeOid(algorithm.oid()), parameters});
}

Bytes PublicKeyInfo::encode() const {
    return der::encodeSequence({encodeAlgorithmIdentifier(), key.encode()});
}
