#include "signer/keystore/certified_key_marks.h"

#include "common/random.h"
#include "common/secure_wipe.h"
#include "pki/crypto/sha.h"

namespace {

constexpr size_t kDigestKeySize = 32;

// A length before each variable part, so that no two inputs run together.
void appendPart(Bytes& message, const uint8_t* data, size_t size) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        message.push_back(static_cast<uint8_t>(size >> shift));
    }
    message.insert(message.end(), data, data + size);
}

}  // namespace

CertifiedKeyMarks::~CertifiedKeyMarks() {
    utils::wipeMemory(digestKey_.data(), digestKey_.size());
}

void CertifiedKeyMarks::remember(const std::string& alias, const Bytes& privateKey,
                                 const std::string& paramsOid, const Bytes& certificate) {
    if (digestKey_.empty()) {
        digestKey_ = qs::getRandom(kDigestKeySize);
    }
    marks_[alias] = markOf(privateKey, paramsOid, certificate);
}

bool CertifiedKeyMarks::holds(const std::string& alias, const Bytes& privateKey,
                              const std::string& paramsOid, const Bytes& certificate) const {
    const auto found = marks_.find(alias);
    if (found == marks_.end()) {
        return false;
    }
    return utils::equalInConstantTime(markOf(privateKey, paramsOid, certificate), found->second);
}

void CertifiedKeyMarks::forget(const std::string& alias) {
    marks_.erase(alias);
}

void CertifiedKeyMarks::clear() {
    marks_.clear();
}

Bytes CertifiedKeyMarks::markOf(const Bytes& privateKey, const std::string& paramsOid,
                                const Bytes& certificate) const {
    Bytes message;
    message.reserve(12 + privateKey.size() + paramsOid.size() + certificate.size());
    appendPart(message, privateKey.data(), privateKey.size());
    appendPart(message, reinterpret_cast<const uint8_t*>(paramsOid.data()), paramsOid.size());
    appendPart(message, certificate.data(), certificate.size());
    Bytes mark = icrypto::hmacSha256(digestKey_, message);
    utils::wipeMemory(message.data(), message.size());
    return mark;
}
