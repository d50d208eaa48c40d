#include "signer/keystore/file_key_store.h"

#include <sys/stat.h>

#include "common/file_lock.h"
#include "common/filesys.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "signer/keystore/file_crypto_factory.h"
#include "signer/keystore/file_key_record.h"
#include "signer/keystore/file_key_use.h"
#include "signer/keystore/key_store_cipher.h"
#include "signer/keystore/key_store_container.h"
#include "signer/keystore/masked_secret_cache.h"
#include "signer/records/provider_errors.h"

namespace {

constexpr size_t kLibraryFormMinimum = 101;
constexpr uint8_t kDerSequenceTag = 0x30;

Bytes readKeyStoreFile(const std::string& path) {
    return filesys::readFile(path, keystorefile::kMinFileSize, keystorefile::kMaxFileSize);
}

bool pathExists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// A file with nothing in it holds no key to lose: a new store may be written
// over it, as a user who makes the file before choosing it expects. A link
// is never taken for one.
bool isEmptyFile(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
}

// A wide password that wipes itself.
class Password {
public:
    explicit Password(std::u16string text) : text_(std::move(text)) {}
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
    ~Password() { wipeWideString(text_); }
    const std::u16string& text() const { return text_; }

private:
    std::u16string text_;
};

}  // namespace

FileKeyStore::FileKeyStore(const std::string& path, bool createNew) {
    TraceScope trace("FileKeyStore::FileKeyStore");
    setId(path);
    if (createNew && isEmptyFile(path)) {
        create();
        return;
    }
    try {
        checkHeader(readKeyStoreFile(path));
        removeLeftoversOfKilledWriters();
    } catch (const filesys::ReadFileError&) {
        // Only a file that is not there is created: one that exists but
        // cannot be read must never be replaced.
        if (!createNew || pathExists(path)) {
            throw;
        }
        if (path.find('.') == std::string::npos) {
            setId(path + ".dat");
        }
        create();
    }
}

void FileKeyStore::create() {
    const ExclusiveFileLock lock(lockPath(id()));
    if (pathExists(id()) && !isEmptyFile(id())) {
        checkHeader(readKeyStoreFile(id()));
        return;
    }
    writeContent(KeyStoreContent{});
}

void FileKeyStore::removeLeftoversOfKilledWriters() const {
    // A copy of the file left by a writer killed between naming it and
    // renaming it may hold a key under a password since retired; it must
    // not wait for the next write, which may never come. Without a lock file
    // no writer has been at work: nothing to remove, and nothing to create
    // beside a file that is only read.
    if (!pathExists(lockPath(id()))) {
        return;
    }
    try {
        const ExclusiveFileLock idle(lockPath(id()), std::chrono::milliseconds(0));
        filesys::removeTemporaryLeftovers(id());
    } catch (const std::runtime_error&) {
        // A writer is at work (and removes them itself) or the folder cannot
        // take the lock file: the file is read all the same.
    }
}

std::string FileKeyStore::lockPath(const std::string& path) {
    return lockFileFor(path);
}

std::string FileKeyStore::cryptoType() {
    throw FunctionNotImplemented();
}

int32_t FileKeyStore::keyStoreType() {
    return keystore_kind::kKeyStoreFile;
}

bool FileKeyStore::isPinSet() {
    return true;
}

void FileKeyStore::setPin(const std::u16string& /*pin*/) {
    throw FunctionNotImplemented();
}

void FileKeyStore::changePin(const std::u16string& /*newPin*/) {
    throw FunctionNotImplemented();
}

void FileKeyStore::checkHeader(const Bytes& file) {
    keystorefile::checkHeader(file, containerPassword());
}

Bytes FileKeyStore::decode(const Bytes& file, std::u16string_view password) {
    return keystorefile::decode(file, password);
}

Bytes FileKeyStore::data() {
    return buildKeyStoreDocument(crc2Rand_, keys());
}

KeyStoreContent FileKeyStore::readContent() const {
    const Bytes file = readKeyStoreFile(id());
    checkHeader(file);
    Bytes xml = decode(file, containerPassword());
    KeyStoreContent content = parseKeyStoreDocument(xml, id());
    utils::wipe(xml);
    return content;
}

void FileKeyStore::writeContent(const KeyStoreContent& content) const {
    const KeyMap keys(content.keys.begin(), content.keys.end());
    Bytes xml = buildKeyStoreDocument(content.crc2Rand, keys);
    const Bytes file = keystorefile::encode(xml, containerPassword());
    utils::wipe(xml);
    // Under the file's lock, so no temporary file here is still being
    // written; an old one would keep a key readable under a retired password.
    filesys::removeTemporaryLeftovers(id());
    filesys::writePrivateFile(id(), file);
}

void FileKeyStore::useContent(const KeyStoreContent& content) {
    clearKeys();
    crc2Rand_ = content.crc2Rand;
    for (const auto& [alias, record] : content.keys) {
        addKey(record);
    }
}

void FileKeyStore::changeFile(const std::function<void(KeyStoreContent&)>& change) {
    const ExclusiveFileLock lock(lockPath(id()));
    KeyStoreContent content = readContent();
    try {
        change(content);
    } catch (...) {
        useContent(readContent());
        throw;
    }
    writeContent(content);
    useContent(content);
}

void FileKeyStore::changeFileKey(const Key& key,
                                 const std::function<void(KeyStoreContent&)>& change) {
    try {
        changeFile(change);
    } catch (const PasswordRequired&) {
        // Outside the file's lock: the engine's lock is taken before it
        // everywhere else.
        forgetFileKey(*this, key, engineKeyName(key));
        throw;
    }
}

void FileKeyStore::cacheKeyPassword(const std::string& alias, const std::u16string& password) {
    // Checked against nothing known here: a change asks for it again.
    checkedKeys_.erase(utils::trim(alias));
    KeyStore::cacheKeyPassword(alias, password);
}

void FileKeyStore::forgetKeyPassword(const std::string& alias) {
    checkedKeys_.erase(utils::trim(alias));
    KeyStore::forgetKeyPassword(alias);
}

void FileKeyStore::rememberCheckedKey(const FileKeyRecord& record) {
    checkedKeys_[record.alias()] = CheckedKey{record.encodedKey(), record.externalKeyId()};
}

void FileKeyStore::cacheCheckedPassword(const FileKeyRecord& record,
                                        const std::u16string& password) {
    cacheKeyPassword(record.alias(), password);
    rememberCheckedKey(record);
}

std::optional<FileKeyStore::CheckedKey> FileKeyStore::checkedKey(const std::string& alias) const {
    const auto found = checkedKeys_.find(utils::trim(alias));
    if (found == checkedKeys_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void FileKeyStore::requireCheckedAgainst(const std::optional<CheckedKey>& checked,
                                         const FileKeyRecord& current) {
    if (!checked || checked->encodedKey != current.encodedKey() ||
        checked->externalKeyId != current.externalKeyId()) {
        throw PasswordRequired(current.alias());
    }
}

void FileKeyStore::updateKeysInfo() {
    TraceScope trace("FileKeyStore::updateKeysInfo");
    clearKeys();
    useContent(readContent());
}

std::string FileKeyStore::engineKeyName(const Key& key) const {
    return makeCryptoKeyId(id(), key->alias());
}

void FileKeyStore::prepareKey(const Key& key) {
    requirePasswordForThisCopy(key);
    prepareFileKey(*this, key, engineKeyName(key));
}

void FileKeyStore::requirePasswordForThisCopy(const Key& key) {
    const std::optional<CheckedKey> checked = checkedKey(key->alias());
    const auto record = toFileKeyRecord(key);
    if (checked && (checked->encodedKey != record->encodedKey() ||
                    checked->externalKeyId != record->externalKeyId())) {
        forgetFileKey(*this, key, engineKeyName(key));
        throw PasswordRequired(key->alias());
    }
}

void FileKeyStore::setKeyPassword(const Key& key, const std::u16string& password) {
    TraceScope trace("FileKeyStore::setKeyPassword");
    setFileKeyPassword(*this, key, password, engineKeyName(key), [&](AbstractFileCrypto& engine) {
        auto* cryptoCom = dynamic_cast<CryptoComFileCrypto*>(&engine);
        if (cryptoCom == nullptr) {
            return;
        }
        const auto record = toFileKeyRecord(findKeyByAlias(key->alias(), false));
        cryptoCom->initKeyContainer(record->keyContainer());
        replaceKeyContainer(record->externalKeyId(), cryptoCom->getKeyContainer());
    });
    // The password opened the key as the caller's record holds it.
    rememberCheckedKey(*toFileKeyRecord(key));
}

KeyStore::Key FileKeyStore::createNewKey(const std::string& alias, uint16_t systemId,
                                         const Algorithm& signAlgorithm,
                                         const std::string& paramsOid,
                                         const std::string& /*cryptoType*/,
                                         const std::u16string& password) {
    TraceScope trace("FileKeyStore::createNewKey");
    std::lock_guard engineLock(fileCryptoMutex());
    const auto engine = cryptoComEngine();
    engine->initKeyContainer(keyContainer_);
    keyContainer_.clear();

    const std::string name = makeCryptoKeyId(id(), alias);
    const std::u16string keyPassword = engine->storeCryptoType() == "ccom35" ? password : u"";
    Bytes encoded = engine->createNewKey(name, signAlgorithm, paramsOid, keyPassword);
    const bool raw = encoded.size() < kLibraryFormMinimum || encoded[0] != kDerSequenceTag;
    engine->setKey(name, PrivateKeyInfo(encoded, signAlgorithm, paramsOid, raw), password);
    Bytes stored = encoded;
    if (raw) {
        stored = protectPrivateKey(encoded, utils::trim(alias), password);
        utils::wipe(encoded);
    }
    auto record = std::make_shared<FileKeyRecord>(id(), alias, systemId, signAlgorithm, paramsOid,
                                                  engine->storeCryptoType(),
                                                  engine->getKeyContainer(), stored);
    changeFile([&](KeyStoreContent& content) {
        if (content.keys.count(record->alias()) != 0) {
            throw KeyAliasAlreadyExist(record->alias());
        }
        content.keys[record->alias()] = record;
    });
    cacheCheckedPassword(*record, password);
    return record;
}

void FileKeyStore::changeKeyInfo(const Key& key, uint64_t externalKeyId, const std::string& alias,
                                 const std::u16string& newPassword) {
    TraceScope trace("FileKeyStore::changeKeyInfo");
    // Re-encrypting a key opened with a wrong password would lose the real
    // key for good.
    requireFileKeyMatchesCertificate(*this, key, engineKeyName(key));
    const std::string oldAlias = utils::trim(key->alias());
    const Password oldPassword(getKeyPassword(oldAlias));
    const std::optional<CheckedKey> checked = checkedKey(oldAlias);
    forgetKeyPassword(oldAlias);

    std::shared_ptr<FileKeyRecord> changed;
    changeFileKey(key, [&](KeyStoreContent& content) {
        const auto current = content.keys.find(oldAlias);
        if (current == content.keys.end()) {
            throw KeyNotFound();
        }
        requireCheckedAgainst(checked, *current->second);
        // The entry as the file holds it now, with only these fields
        // changed: a copy of the record read earlier would undo what other
        // stores wrote since (a certificate imported meanwhile).
        changed = std::make_shared<FileKeyRecord>(*current->second);
        changed->setAlias(alias);
        if (changed->alias() != oldAlias && content.keys.count(changed->alias()) != 0) {
            throw KeyAliasAlreadyExist(changed->alias());
        }
        if (changed->hasLibraryFormKey()) {
            changed->setExternalKeyId(externalKeyId);
            std::lock_guard engineLock(fileCryptoMutex());
            changed->setEncodedKey(cryptoComEngine()->changeKeyPassword(newPassword));
        } else {
            Bytes raw = unprotectPrivateKey(current->second->encodedKey(),
                                            fileKeyIdText(*current->second), oldPassword.text());
            changed->setExternalKeyId(externalKeyId);
            changed->setEncodedKey(protectPrivateKey(raw, fileKeyIdText(*changed), newPassword));
            utils::wipe(raw);
        }
        content.keys.erase(current);
        content.keys[changed->alias()] = changed;
    });
    // The caller's record follows the file.
    const auto record = toFileKeyRecord(key);
    *record = *changed;
    addKey(record);
    cacheCheckedPassword(*record, newPassword);
}

void FileKeyStore::changeKeyAlias(const Key& key, const std::string& newAlias) {
    TraceScope trace("FileKeyStore::changeKeyAlias");
    std::lock_guard engineLock(fileCryptoMutex());
    prepareKey(key);
    const std::string oldName = engineKeyName(key);
    const Password password(getKeyPassword(key->alias()));
    changeKeyInfo(key, key->externalKeyId(), newAlias, password.text());
    const auto engine = getFileCrypto(key->cryptoType());
    if (engine->isKeySet(oldName)) {
        engine->changeAlias(makeCryptoKeyId(id(), utils::trim(newAlias)));
    }
}

void FileKeyStore::changeKeyPass(const Key& key, const std::u16string& newPassword) {
    TraceScope trace("FileKeyStore::changeKeyPass");
    std::lock_guard engineLock(fileCryptoMutex());
    prepareKey(key);
    changeKeyInfo(key, key->externalKeyId(), key->alias(), newPassword);
}

void FileKeyStore::setKeyExternalId(const Key& key, uint64_t id) {
    TraceScope trace("FileKeyStore::setKeyExternalId");
    std::lock_guard engineLock(fileCryptoMutex());
    prepareKey(key);
    const Password password(getKeyPassword(key->alias()));
    changeKeyInfo(key, id, key->alias(), password.text());
}

void FileKeyStore::deleteKey(const Key& key) {
    TraceScope trace("FileKeyStore::deleteKey");
    {
        std::lock_guard engineLock(fileCryptoMutex());
        prepareKey(key);
    }
    const std::string alias = utils::trim(key->alias());
    const std::optional<CheckedKey> checked = checkedKey(alias);
    changeFileKey(key, [&](KeyStoreContent& content) {
        const auto current = content.keys.find(alias);
        if (current == content.keys.end()) {
            throw KeyNotFound();
        }
        requireCheckedAgainst(checked, *current->second);
        content.keys.erase(current);
    });
    // Nothing of a deleted key stays behind: its password, public key and
    // the engine's copy.
    forgetKey(key);
}

void FileKeyStore::replaceKeyContainer(uint64_t externalKeyId,
                                       const ccom::KeyContainer& container) {
    changeFile([&](KeyStoreContent& content) {
        for (auto& [alias, record] : content.keys) {
            if (record->externalKeyId() == externalKeyId) {
                record->setKeyContainer(container);
                return;
            }
        }
        throw KeyNotFound();
    });
}

bool FileKeyStore::needInitRND() {
    TraceScope trace("FileKeyStore::needInitRND");
    const auto engine = cryptoComEngine();
    if (engine->isInitializationInProcess()) {
        return true;
    }
    if (keyContainer_.isEmpty()) {
        try {
            keyContainer_ = engine->getKeyContainer();
        } catch (const ccom::ctx::PseNotInitialized&) {
            if (engine->cryptoType() == "ccom35") {
                initRND(nullptr);
            }
        } catch (const CryptoComError&) {
            if (engine->cryptoType() == "ccom35") {
                initRND(nullptr);
            }
        }
    }
    return keyContainer_.isEmpty();
}

void FileKeyStore::initRND(const std::shared_ptr<RandomInputSource>& source) {
    TraceScope trace("FileKeyStore::initRND");
    keyContainer_ = cryptoComEngine()->generateNewKeyContainer(source);
}

std::shared_ptr<DigestEngine> FileKeyStore::digestEngine() {
    return fileStoreDigestEngine();
}

void FileKeyStore::setKeyCertificate(const Key& key, const X509& certificate) {
    const std::string alias = key->alias();
    changeFile([&](KeyStoreContent& content) {
        const auto found = content.keys.find(alias);
        if (found == content.keys.end()) {
            throw KeyNotFound();
        }
        auto changed = std::make_shared<FileKeyRecord>(*found->second);
        changed->setCertificate(certificate);
        found->second = changed;
    });
}

Bytes FileKeyStore::importUserCertificate(const Key& key, const Bytes& certificate) {
    TraceScope trace("FileKeyStore::importUserCertificate");
    const X509 stored = fileCertificate(certificate);
    setKeyCertificate(key, stored);
    return stored.id();
}

void FileKeyStore::deleteUserCertificate(const Key& key) {
    TraceScope trace("FileKeyStore::deleteUserCertificate");
    setKeyCertificate(key, X509());
}

Bytes FileKeyStore::importCertificate(const Bytes& /*certificate*/, int32_t /*listKind*/) {
    throw FunctionNotImplemented();
}

void FileKeyStore::deleteCertificate(const Bytes& /*certificateId*/, int32_t /*listKind*/) {
    throw FunctionNotImplemented();
}

std::vector<SignedData> FileKeyStore::signByCert(
    const X509& /*certificate*/, const std::vector<pkcs9::Attributes>& /*attributeSets*/,
    bool /*isUMarv*/) {
    throw FunctionNotImplemented();
}

KeyStore::Key FileKeyStore::findKeyByCertificate(const Bytes& certificateId, bool useCache) {
    TraceScope trace("FileKeyStore::findKeyByCertificate");
    for (;;) {
        for (const auto& [alias, key] : useCache ? keys() : updatedKeys()) {
            if (!key->certificate().empty() && key->certificate().id() == certificateId) {
                return key;
            }
        }
        if (!useCache) {
            throw KeyNotFound();
        }
        useCache = false;
    }
}

std::optional<platform::FileStamp> FileKeyStore::fileStamp() const {
    struct stat status {};
    if (::stat(id().c_str(), &status) != 0) {
        return std::nullopt;
    }
    return platform::FileStamp(status);
}

X509 FileKeyStore::findCertificateByKey(const Key& key) {
    TraceScope trace("FileKeyStore::findCertificateByKey");
    const std::string alias = utils::trim(key->alias());
    // Stamped before the read: a file replaced meanwhile no longer matches.
    const std::optional<platform::FileStamp> stamp = fileStamp();
    const auto remembered = keysWithoutCertificate_.find(alias);
    if (stamp && remembered != keysWithoutCertificate_.end() && remembered->second == *stamp) {
        throw CertificateNotFound();
    }
    keysWithoutCertificate_.erase(alias);
    const X509 certificate = findKeyByAlias(alias, false)->certificate();
    if (certificate.empty()) {
        if (stamp && platform::isSettled(*stamp)) {
            keysWithoutCertificate_.insert_or_assign(alias, *stamp);
        }
        throw CertificateNotFound();
    }
    return certificate;
}

std::vector<X509> FileKeyStore::certificateList(int32_t listKind) {
    TraceScope trace("FileKeyStore::certificateList");
    if (listKind != kUserCertificateList) {
        throw FunctionNotImplemented();
    }
    std::vector<X509> certificates;
    for (const auto& [alias, key] : updatedKeys()) {
        if (!key->certificate().empty()) {
            certificates.push_back(key->certificate());
        }
    }
    return certificates;
}

void FileKeyStore::forgetKey(const Key& key) {
    TraceScope trace("FileKeyStore::forgetKey");
    forgetFileKey(*this, key, engineKeyName(key));
}

bool FileKeyStore::verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                              const Algorithm& signAlgorithm, const std::string& paramsOid,
                              bool isUMarv) {
    TraceScope trace("FileKeyStore::verifySign");
    return verifyWithCryptoCom(*this, data, signature, publicKey, signAlgorithm, paramsOid,
                               isUMarv);
}

PublicKey FileKeyStore::getPublicKey(const Key& key) {
    TraceScope trace("FileKeyStore::getPublicKey");
    requirePasswordForThisCopy(key);
    return fileKeyPublicKey(*this, key, engineKeyName(key));
}

std::vector<Bytes> FileKeyStore::sign(const Key& key, const std::vector<Bytes>& items,
                                      bool isUMarv) {
    TraceScope trace("FileKeyStore::sign");
    requirePasswordForThisCopy(key);
    return signWithFileKey(*this, key, items, isUMarv, engineKeyName(key));
}
