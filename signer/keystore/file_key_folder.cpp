#include "signer/keystore/file_key_folder.h"

#include "common/filesys.h"
#include "common/trace.h"
#include "signer/keystore/crypto_com_engine.h"
#include "signer/keystore/engine_registry.h"
#include "signer/keystore/file_key_record.h"
#include "signer/keystore/file_key_store.h"
#include "signer/keystore/file_key_use.h"
#include "signer/records/provider_errors.h"

FileKeyFolder::FileKeyFolder(const std::string& path) {
    TraceScope trace("FileKeyFolder::FileKeyFolder");
    filesys::listFolder(path, true, false, false);
    setId(path);
}

std::string FileKeyFolder::cryptoType() {
    throw FunctionNotImplemented();
}

int32_t FileKeyFolder::keyStoreType() {
    return keystore_kind::kKeyFileFolder;
}

bool FileKeyFolder::isPinSet() {
    return true;
}

void FileKeyFolder::setPin(const std::u16string& /*pin*/) {
    throw FunctionNotImplemented();
}

void FileKeyFolder::changePin(const std::u16string& /*newPin*/) {
    throw FunctionNotImplemented();
}

void FileKeyFolder::updateKeysInfo() {
    TraceScope trace("FileKeyFolder::updateKeysInfo");
    clearKeys();
    for (const std::string& name : filesys::listFolder(id(), true, false, false)) {
        try {
            FileKeyStore file(filesys::joinPath(id(), name), false);
            for (const auto& [alias, key] : file.updatedKeys()) {
                key->setAlias(makeCryptoKeyId(file.id(), alias));
                addKey(key);
            }
        } catch (const std::exception&) {
            // Not a key-store file, or one that cannot be used: its keys are
            // not offered, the other files' keys are.
        }
    }
}

void FileKeyFolder::prepareKey(const Key& key) {
    prepareFileKey(*this, key, key->alias());
}

void FileKeyFolder::initKeyContainer(AbstractFileCrypto& engine, const Key& key) {
    auto* cryptoCom = dynamic_cast<CryptoComFileCrypto*>(&engine);
    if (cryptoCom == nullptr) {
        return;
    }
    const auto record = toFileKeyRecord(key);
    cryptoCom->initKeyContainer(record->keyContainer());
    record->setKeyContainer(cryptoCom->getKeyContainer());
    FileKeyStore(record->storeId(), false)
        .replaceKeyContainer(record->externalKeyId(), record->keyContainer());
}

void FileKeyFolder::setKeyPassword(const Key& key, const std::u16string& password) {
    TraceScope trace("FileKeyFolder::setKeyPassword");
    if (key->externalKeyId() == 0) {
        throw EmptyExtKeyId();
    }
    setFileKeyPassword(*this, key, password, key->alias(),
                       [&](AbstractFileCrypto& engine) { initKeyContainer(engine, key); });
}

KeyStore::Key FileKeyFolder::createNewKey(const std::string& /*alias*/, uint16_t /*systemId*/,
                                          const Algorithm& /*signAlgorithm*/,
                                          const std::string& /*paramsOid*/,
                                          const std::string& /*cryptoType*/,
                                          const std::u16string& /*password*/) {
    throw FunctionNotImplemented();
}

void FileKeyFolder::setKeyExternalId(const Key& /*key*/, uint64_t /*id*/) {
    throw FunctionNotImplemented();
}

void FileKeyFolder::changeKeyAlias(const Key& /*key*/, const std::string& /*newAlias*/) {
    throw FunctionNotImplemented();
}

void FileKeyFolder::changeKeyPass(const Key& /*key*/, const std::u16string& /*newPassword*/) {
    throw FunctionNotImplemented();
}

void FileKeyFolder::deleteKey(const Key& /*key*/) {
    throw FunctionNotImplemented();
}

std::shared_ptr<DigestEngine> FileKeyFolder::digestEngine() {
    return fileStoreDigestEngine();
}

Bytes FileKeyFolder::importUserCertificate(const Key& /*key*/, const Bytes& /*certificate*/) {
    throw FunctionNotImplemented();
}

void FileKeyFolder::deleteUserCertificate(const Key& /*key*/) {
    throw FunctionNotImplemented();
}

Bytes FileKeyFolder::importCertificate(const Bytes& /*certificate*/, int32_t /*listKind*/) {
    throw FunctionNotImplemented();
}

void FileKeyFolder::deleteCertificate(const Bytes& /*certificateId*/, int32_t /*listKind*/) {
    throw FunctionNotImplemented();
}

std::vector<SignedData> FileKeyFolder::signByCert(
    const X509& /*certificate*/, const std::vector<pkcs9::Attributes>& /*attributeSets*/,
    bool /*isUMarv*/) {
    throw FunctionNotImplemented();
}

KeyStore::Key FileKeyFolder::findKeyByCertificate(const Bytes& /*certificateId*/,
                                                  bool /*useCache*/) {
    throw FunctionNotImplemented();
}

X509 FileKeyFolder::findCertificateByKey(const Key& /*key*/) {
    throw FunctionNotImplemented();
}

std::vector<X509> FileKeyFolder::certificateList(int32_t /*listKind*/) {
    throw FunctionNotImplemented();
}

void FileKeyFolder::forgetKey(const Key& key) {
    TraceScope trace("FileKeyFolder::forgetKey");
    forgetFileKey(*this, key, key->alias());
}

bool FileKeyFolder::verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                               const Algorithm& signAlgorithm, const std::string& paramsOid,
                               bool isUMarv) {
    TraceScope trace("FileKeyFolder::verifySign");
    return verifyWithCryptoCom(*this, data, signature, publicKey, signAlgorithm, paramsOid,
                               isUMarv);
}

PublicKey FileKeyFolder::getPublicKey(const Key& key) {
    TraceScope trace("FileKeyFolder::getPublicKey");
    return fileKeyPublicKey(*this, key, key->alias());
}

std::vector<Bytes> FileKeyFolder::sign(const Key& key, const std::vector<Bytes>& items,
                                       bool isUMarv) {
    TraceScope trace("FileKeyFolder::sign");
    return signWithFileKey(*this, key, items, isUMarv, key->alias());
}

std::shared_ptr<KeyStore> getFileKeyStore(int32_t storeType, const std::string& path,
                                          bool createNew) {
    TraceScope trace("getFileKeyStore");
    if (storeType == keystore_kind::kKeyStoreFile) {
        return std::make_shared<FileKeyStore>(path, createNew);
    }
    if (storeType == keystore_kind::kKeyFileFolder) {
        return std::make_shared<FileKeyFolder>(path);
    }
    // The Crypto-COM store is the Crypto-COM family's own.
    if (const FileKeyStoreMaker* make = findFileKeyStoreMaker(storeType)) {
        return (*make)(path, createNew);
    }
    throw KeyStoreNotSelected();
}
