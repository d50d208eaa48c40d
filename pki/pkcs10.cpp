#include "pki/pkcs10.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/base64.h"
#include "common/message_catalog.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "pki/x509_errors.h"

namespace {

constexpr size_t kRequestElements = 3;
constexpr size_t kRequestInfoElements = 4;
constexpr size_t kSubjectIndex = 1;
constexpr size_t kPublicKeyInfoIndex = 2;
constexpr size_t kAttributesIndex = 3;

std::vector<Bytes> splitRequestInfo(const Bytes& requestInfo) {
    std::vector<Bytes> elements = der::decodeSequence(requestInfo);
    if (elements.size() != kRequestInfoElements) {
        throw ParsePkcs10Error();
    }
    return elements;
}

PublicKey readGostKey(const der::ElementList& identifier, const Bytes& keyBits,
                      std::string& paramsOid) {
    const Bytes& parameters = identifier.back();
    if (Tlv(parameters).tag() != der::kSequence) {
        throw ParsePkcs10Error();
    }
    paramsOid = der::decodeOid(der::decodeSequence(parameters).front());
    return PublicKey(der::decodeOctetString(keyBits));
}

PublicKey readRsaKey(const Bytes& keyBits) {
    const der::ElementList numbers = der::decodeSequence(keyBits);
    if (numbers.size() != 2) {
        throw ParsePkcs10Error();
    }
    RsaPublicKey key;
    key.modulus = utils::trimLeadingZeros(der::decodeInteger(numbers[0]));
    key.exponent = der::toUint64(der::decodeInteger(numbers[1]));
    return PublicKey(std::move(key));
}

[[noreturn]] void throwNotPem() {
    throw std::invalid_argument(x509Messages.textString("X509-001002"));
}

}  // namespace

Bytes Pkcs10RequestInfo::encode() const {
    return der::encodeSequence({der::encodeInteger(version), SubjectDNParser(subject).encode(),
                                publicKeyInfo.encode(), pkcs10::encodeAttributes(extensions)});
}

Pkcs10::Pkcs10(const Bytes& der) {
    const der::ElementList request = der::decodeSequence(der);
    if (request.size() != kRequestElements) {
        throw ParsePkcs10Error();
    }
    infoElements_ = splitRequestInfo(request[0]);
    const der::ElementList identifier = der::decodeSequence(request[1]);
    signatureAlgorithmOid_ = findSignAlgorithmByIdentifier(identifier.front()).oid();
    signature_ = der::decodeBitString(request[2]);
}

Pkcs10::Pkcs10(const Algorithm& signatureAlgorithm, const Bytes& requestInfo, Bytes signature)
    : infoElements_(splitRequestInfo(requestInfo)),
      signatureAlgorithmOid_(signatureAlgorithm.oid()),
      signature_(std::move(signature)) {}

Bytes Pkcs10::requestInfo() const {
    return der::encodeSequence(infoElements_);
}

Bytes Pkcs10::encode() const {
    const Bytes identifier =
        der::encodeSequence({der::encodeOid(signatureAlgorithmOid_), der::encodeNull()});
    return der::encodeSequence({requestInfo(), identifier, der::encodeBitString(signature_, 0)});
}

SubjectDN Pkcs10::subject() const {
    return SubjectDNParser(SubjectDN{}).parse(infoElements_[kSubjectIndex]);
}

PublicKeyInfo Pkcs10::publicKeyInfo() const {
    const der::ElementList parts = der::decodeSequence(infoElements_[kPublicKeyInfoIndex]);
    if (parts.size() != 2) {
        throw ParsePkcs10Error();
    }
    const der::ElementList identifier = der::decodeSequence(parts[0]);
    PublicKeyInfo info;
    info.algorithm = findSignAlgorithmByIdentifier(identifier.front());
    info.digestParamsOid = digestParamsOid(info.algorithm);
    const Bytes keyBits = der::decodeBitString(parts[1]);
    if (info.algorithm.isGost()) {
        info.key = readGostKey(identifier, keyBits, info.paramsOid);
    } else if (info.algorithm.isRsa()) {
        info.key = readRsaKey(keyBits);
    } else {
        throw UnknownPublicKeyType();
    }
    return info;
}

RequestExtensions Pkcs10::extensions() const {
    return pkcs10::decodeAttributes(infoElements_[kAttributesIndex]);
}

namespace pkcs10 {

bool isPem(const Bytes& text) {
    const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
    return view.find(pem::kRequestBegin) != std::string_view::npos ||
           view.find(pem::kNewRequestBegin) != std::string_view::npos;
}

Bytes pem_to_x509(const Bytes& text) {
    if (!isPem(text)) {
        throwNotPem();
    }
    std::string flat(text.begin(), text.end());
    flat.erase(std::remove(flat.begin(), flat.end(), '\n'), flat.end());
    flat.erase(std::remove(flat.begin(), flat.end(), '\r'), flat.end());

    std::string_view begin = pem::kRequestBegin;
    std::string_view end = pem::kRequestEnd;
    size_t start = flat.find(begin);
    if (start == std::string::npos) {
        begin = pem::kNewRequestBegin;
        end = pem::kNewRequestEnd;
        start = flat.find(begin);
    }
    const size_t bodyStart = start + begin.size();
    // The end marker is not searched: it is taken to close the text.
    if (flat.size() < end.size() || flat.size() - end.size() < bodyStart) {
        throwNotPem();
    }
    return utils::base64Decode(
        std::string_view(flat).substr(bodyStart, flat.size() - end.size() - bodyStart));
}

}  // namespace pkcs10
