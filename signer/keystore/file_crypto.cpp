#include "signer/keystore/file_crypto.h"

#include "common/text_utils.h"

PrivateKeyInfo::PrivateKeyInfo(Bytes keyBytes, Algorithm signAlgorithm, std::string paramsOid,
                               bool raw)
    : keyBytes(std::move(keyBytes)),
      signAlgorithm(std::move(signAlgorithm)),
      paramsOid(std::move(paramsOid)),
      raw(raw) {}

PrivateKeyInfo& PrivateKeyInfo::operator=(const PrivateKeyInfo& other) {
    if (this != &other) {
        utils::wipe(keyBytes);
        keyBytes = other.keyBytes;
        signAlgorithm = other.signAlgorithm;
        paramsOid = other.paramsOid;
        raw = other.raw;
    }
    return *this;
}

PrivateKeyInfo::PrivateKeyInfo(PrivateKeyInfo&& other) noexcept
    : keyBytes(std::move(other.keyBytes)),
      signAlgorithm(std::move(other.signAlgorithm)),
      paramsOid(std::move(other.paramsOid)),
      raw(other.raw) {
    other.keyBytes.clear();
}

PrivateKeyInfo& PrivateKeyInfo::operator=(PrivateKeyInfo&& other) noexcept {
    if (this != &other) {
        utils::wipe(keyBytes);
        keyBytes = std::move(other.keyBytes);
        other.keyBytes.clear();
        signAlgorithm = std::move(other.signAlgorithm);
        paramsOid = std::move(other.paramsOid);
        raw = other.raw;
    }
    return *this;
}

PrivateKeyInfo::~PrivateKeyInfo() {
    utils::wipe(keyBytes);
}

std::recursive_mutex& fileCryptoMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}
