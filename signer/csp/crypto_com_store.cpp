/*
 * Keeps one GOST signing key in a plain folder: four PSE parts and the certificates lie in the
 * root, the key file under "keys", and the Crypto-COM engine does the cryptography. The engine
 * holds one PSE and one selected key for the whole process, so an operation that needs the private
 * key takes fileCryptoMutex(), loads this folder's PSE and key through selectKey, and uses them
 * before letting go. Key passwords are cached per alias, and an alias is the key's file name. A
 * new folder has no PSE until initRND writes its parts; until then, loading it ends in
 * PseNotInitialized.
 */
#include "signer/csp/crypto_com_store.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "common/filesys.h"
#include "common/hex.h"
#include "common/message_catalog.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "pki/algorithm.h"
#include "pki/gost_params.h"
#include "pki/pem.h"
#include "signer/csp/crypto_com.h"
#include "signer/csp/digest_ccom.h"
#include "signer/keystore/key_record.h"
#include "signer/records/key_descriptions.h"
#include "signer/records/provider_errors.h"

namespace {

// Bare names, since initKeyContainer compares them with the names in a folder listing; rootFile
// puts the slash in.
constexpr const char* kMk = "mk.db3";
constexpr const char* kKek = "kek.opq";
constexpr const char* kMasks = "masks.db3";
constexpr const char* kRand = "rand.opq";
// These two carry their own slash because they are appended straight to root_. The user path is
// also the id that importUserCertificate returns.
constexpr const char* kUserCertificate = "/cert.pem";
constexpr const char* kCaCertificate = "/cacert.pem";
// Shared by sign and verifySign: both must hash in the same byte order, or the store would reject
// its own signatures.
constexpr bool kReversedDigest = true;

// Kinds 0 and 3 have no branch of their own and are both handled as "other" certificates.
constexpr int32_t kUserCertificates = 1;
constexpr int32_t kCaCertificates = 2;
constexpr int32_t kLastKind = 3;

// Accepts 0 to 3 inclusive; -1 or 4 throws.
void checkKind(int32_t kind) {
    if (kind < 0 || kind > kLastKind) {
        throw std::invalid_argument(providerMessages.textString("CP-012003"));
    }
}

// Key aliases become file names: nothing that leaves the "keys" folder or
// that a file name cannot hold.
void checkAliasIsFileName(const std::string& alias) {
    // Two dots are refused anywhere in the name, so "a..b" fails as well as "../a".
    if (alias.empty() || alias == "." || alias == ".." || alias.find("..") != std::string::npos) {
        throw InvalidKeyAlias(alias);
    }
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from turning negative where char is
    // signed and being taken for control characters. The exception carries just the offending
    // character, not the alias.
    for (const char c : alias) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            throw InvalidKeyAlias(std::string(1, c));
        }
    }
}

// A listed key's alias is its file name already.
const std::string& storedKeyFile(const std::string& alias) {
    checkAliasIsFileName(alias);
    return alias;
}

// The length checks keep prefix and suffix from overlapping: "cert.pem" with its 8 characters is
// the shortest user name, "ca.pem" with 6 the shortest CA name. So "cacert.pem" is listed as kind
// 2 and "0123.pem" as kind 0 or 3.
bool passesFilter(const std::string& name, int32_t kind) {
    if (kind == kUserCertificates) {
        return name.size() >= 8 && utils::startsWith(name, "cert") && utils::endsWith(name, ".pem");
    }
    if (kind == kCaCertificates) {
        return name.size() >= 6 && utils::startsWith(name, "ca") && utils::endsWith(name, ".pem");
    }
    // Any other kind: the .pem files that are neither of the two above.
    return name.size() >= 5 && utils::endsWith(name, ".pem") && !utils::startsWith(name, "cert") &&
           !utils::startsWith(name, "ca");
}

// PSE parts and keys are for the user alone.
void writeSecret(const std::string& path, const Bytes& data) {
    filesys::writePrivateFile(path, data);
}

// A key file names no algorithm: the key takes its algorithm and parameter
// set from its certificate.
void takeAlgorithmFrom(KeyRecord& record, const X509& certificate) {
    // Set before the parameter set is tried, so the algorithm stays on the record even when
    // reading the parameters throws.
    record.setSignAlgorithm(certificate.signAlgorithm());
    try {
        record.setParamsOid(certificate.gost3410ParamsOid());
    } catch (const std::exception&) {
        // A certificate without a GOST parameter set leaves it empty.
    }
}

}  // namespace

// Looks in the folder itself and then in "/ca/" for kind 2 or "/cert/" for the others. A kind out
// of range throws, as it is checked outside the try. Each place has its own try, so a missing
// subfolder or an unreadable file ends the search of that place but not of the next.
std::vector<X509> findCertificatesInFolder(const std::string& folder, int32_t kind) {
    checkKind(kind);
    std::vector<X509> certificates;
    const std::string subFolder = kind == kCaCertificates ? "/ca/" : "/cert/";
    for (const std::string& place : {std::string(), subFolder}) {
        try {
            const std::string path = filesys::joinPath(folder, place);
            for (const auto& name : filesys::listFolder(path, true, false, false)) {
                if (!passesFilter(name, kind)) {
                    continue;
                }
                const Bytes bytes = filesys::readFile(filesys::joinPath(path, name));
                X509 certificate(isPemCertificate(bytes) ? pemToDerCertificate(bytes) : bytes);
                // The serial as id is what lets deleteCertificate rebuild the file name that
                // importCertificate chose.
                certificate.setId(certificate.serial());
                certificates.push_back(std::move(certificate));
            }
        } catch (const std::exception&) {
            // What this place held up to the failure stays listed.
        }
    }
    return certificates;
}

CryptoComStore::CryptoComStore(const std::string& folder, bool createNew) : root_(folder) {
    TraceScope trace("CryptoComStore::CryptoComStore");
    setId(folder);
    // A new folder has no PSE parts to load, so this path stops after making the directories, and
    // initRND must run before a key can be made. An existing folder is loaded at once, which makes
    // the constructor throw when a part is missing.
    if (createNew) {
        filesys::createDirectory(root_);
        filesys::createDirectory(root_ + "/keys/");
        return;
    }
    std::lock_guard lock(fileCryptoMutex());
    initKeyContainer(*CryptoCom::instance());
}

// Turns an alias given by the caller into a file name: "k" becomes "k.key", while a name with
// ".key" anywhere in it stays as it is. Aliases that come from a listed key go through
// storedKeyFile instead, which adds nothing.
std::string CryptoComStore::keyFileName(const std::string& alias) {
    checkAliasIsFileName(alias);
    return alias.find(".key") != std::string::npos ? alias : alias + ".key";
}

std::string CryptoComStore::keyPath(const std::string& fileName) const {
    return root_ + "/keys/" + fileName;
}

std::string CryptoComStore::rootFile(const std::string& name) const {
    return root_ + "/" + name;
}

// Puts this folder's PSE into the engine, which may hold another folder's at that moment. The
// callers here hold fileCryptoMutex() already, and must keep it until they have finished with the
// PSE.
void CryptoComStore::initKeyContainer(CryptoCom& engine) {
    const auto names = filesys::listFolder(root_, true, false, false);
    // Checking the listing first turns a missing part into PseNotInitialized, which needInitRND
    // catches, instead of a file-reading error.
    for (const char* part : {kMk, kKek, kMasks, kRand}) {
        if (std::find(names.begin(), names.end(), part) == names.end()) {
            throw ccom::ctx::PseNotInitialized();
        }
    }
    ccom::KeyContainer folder;
    folder.mk = filesys::readFile(rootFile(kMk));
    folder.kek = filesys::readFile(rootFile(kKek));
    folder.masks = filesys::readFile(rootFile(kMasks));
    folder.rand = filesys::readFile(rootFile(kRand));
    // When the engine hands back a container, its random state and masks replace those on disk;
    // the mk and kek files are left as they were.
    if (const auto loaded = engine.adoptKeyContainer(folder)) {
        writeSecret(rootFile(kRand), loaded->rand);
        writeSecret(rootFile(kMasks), loaded->masks);
    }
}

// Makes the key the engine's selected one; the caller holds fileCryptoMutex() and keeps it until
// the key has been used. The password is fetched before the isKeySet shortcut, so a failure there
// stops the call even if the engine already has the key. Otherwise the PSE goes in first, because
// the engine reads the encoded key within its current PSE.
void CryptoComStore::selectKey(CryptoCom& engine, const Key& key) {
    const std::u16string password = getKeyPassword(key->alias());
    const std::string name = makeCryptoKeyId(root_, key->alias());
    if (engine.isKeySet(name)) {
        return;
    }
    initKeyContainer(engine);
    engine.setKey(name, filesys::readFile(keyPath(storedKeyFile(key->alias()))), password);
}

std::string CryptoComStore::cryptoType() {
    return CryptoCom::instance()->storeCryptoType();
}

int32_t CryptoComStore::keyStoreType() {
    return keystore_kind::kCryptoCom;
}

bool CryptoComStore::isPinSet() {
    return true;
}

void CryptoComStore::setPin(const std::u16string&) {
    throw FunctionNotImplemented();
}

void CryptoComStore::changePin(const std::u16string&) {
    throw FunctionNotImplemented();
}

// Tests the password by really opening the key file, without the isKeySet shortcut of selectKey.
// The old password is forgotten first and the new one cached last, so a wrong one throws
// InvalidPassword and leaves nothing cached.
void CryptoComStore::setKeyPassword(const Key& key, const std::u16string& password) {
    TraceScope trace("CryptoComStore::setKeyPassword");
    forgetKeyPassword(key->alias());
    const auto engine = CryptoCom::instance();
    std::lock_guard lock(fileCryptoMutex());
    initKeyContainer(*engine);
    engine->setKey(makeCryptoKeyId(root_, key->alias()),
                   filesys::readFile(keyPath(storedKeyFile(key->alias()))), password);
    cacheKeyPassword(key->alias(), password);
}

KeyStore::Key CryptoComStore::createNewKey(const std::string& alias, uint16_t systemId,
                                           const Algorithm& signAlgorithm,
                                           const std::string& paramsOid, const std::string&,
                                           const std::u16string& password) {
    TraceScope trace("CryptoComStore::createNewKey");
    // The folder holds a single key, so a second one is refused before anything is generated or
    // written.
    if (!updatedKeys().empty()) {
        throw std::runtime_error(providerMessages.textString("CP-012002"));
    }
    const std::string fileName = keyFileName(alias);
    const auto engine = CryptoCom::instance();
    std::lock_guard lock(fileCryptoMutex());
    initKeyContainer(*engine);
    // The key id is built from the file name, not from the alias passed in. For alias "k" both the
    // id and the record use "k.key", so a later selectKey finds the key the engine already holds.
    Bytes encoded =
        engine->createNewKey(makeCryptoKeyId(root_, fileName), signAlgorithm, paramsOid, password);
    writeSecret(keyPath(fileName), encoded);
    // The encoding is wiped from memory once it is on disk; the record added below carries no key
    // bytes.
    utils::wipe(encoded);
    auto record = std::make_shared<KeyRecord>();
    record->setCryptoType(engine->storeCryptoType());
    record->setAlias(fileName);
    record->setSignAlgorithm(signAlgorithm);
    record->setParamsOid(paramsOid);
    record->setSystemId(systemId);
    addKey(record);
    cacheKeyPassword(fileName, password);
    return record;
}

KeyStore::Key CryptoComStore::createNewRsaKey(const std::string&, uint16_t, const std::u16string&,
                                              uint32_t) {
    throw FunctionNotImplemented();
}

void CryptoComStore::setKeyExternalId(const Key&, uint64_t) {
    throw FunctionNotImplemented();
}

void CryptoComStore::changeKeyAlias(const Key& key, const std::string& newAlias) {
    TraceScope trace("CryptoComStore::changeKeyAlias");
    // The password is checked first and the new file written before the
    // old one goes, so a failure leaves the key where it was.
    const std::u16string password = getKeyPassword(key->alias());
    const std::string newName = keyFileName(newAlias);
    const auto present = filesys::listFolder(root_ + "/keys/", true, false, false);
    // Renaming "k.key" to "k" gives the same file name again, which must not count as a clash with
    // itself.
    if (newName != key->alias() &&
        std::find(present.begin(), present.end(), newName) != present.end()) {
        throw KeyAliasAlreadyExist(newName);
    }
    const Bytes bytes = filesys::readFile(keyPath(storedKeyFile(key->alias())));
    writeSecret(keyPath(newName), bytes);
    // With an unchanged name the file just written is the key's only copy, so it must not be
    // deleted.
    if (newName != key->alias()) {
        filesys::deleteFile(keyPath(storedKeyFile(key->alias())));
    }
    forgetKeyPassword(key->alias());
    cacheKeyPassword(newName, password);
}

// Opens the key with the cached password, has the engine encode it again under the new one, and
// overwrites the key file. The new password is cached last, so a failure before that leaves the
// cached one unchanged.
void CryptoComStore::changeKeyPass(const Key& key, const std::u16string& newPassword) {
    TraceScope trace("CryptoComStore::changeKeyPass");
    const auto engine = CryptoCom::instance();
    std::lock_guard lock(fileCryptoMutex());
    selectKey(*engine, key);
    Bytes encoded = engine->changeKeyPassword(newPassword);
    writeSecret(keyPath(storedKeyFile(key->alias())), encoded);
    utils::wipe(encoded);
    cacheKeyPassword(key->alias(), newPassword);
}

void CryptoComStore::deleteKey(const Key& key) {
    TraceScope trace("CryptoComStore::deleteKey");
    const auto engine = CryptoCom::instance();
    std::lock_guard lock(fileCryptoMutex());
    // The key has to be selected before anything is removed: if its password is missing or does
    // not open it, the call throws with the files still in place.
    selectKey(*engine, key);
    filesys::deleteFile(keyPath(storedKeyFile(key->alias())));
    deleteUserCertificate(key);
    removeKey(key);
}

// Answers by trying to load the PSE: success means no initialization is needed. Despite being a
// query it can write files, because for "ccom35" it generates the parts itself and then answers
// false.
bool CryptoComStore::needInitRND() {
    TraceScope trace("CryptoComStore::needInitRND");
    const auto engine = CryptoCom::instance();
    {
        std::lock_guard lock(fileCryptoMutex());
        try {
            initKeyContainer(*engine);
            return false;
        } catch (const ccom::ctx::PseNotInitialized&) {
        } catch (const CryptoComError& e) {
            // Code 4 is treated like missing parts and leads on to initialization; other engine
            // errors go to the caller.
            if (e.code() != 4) {
                throw;
            }
        }
    }
    // Reached after the block above has released the lock, since initRND must not run under it.
    // This release gathers its own entropy, hence the null source.
    if (engine->cryptoType() == "ccom35") {
        initRND(nullptr);
        return false;
    }
    return true;
}

// Generates a new PSE and overwrites the four parts in the root. The engine does not get them
// here; the next initKeyContainer loads them from disk.
void CryptoComStore::initRND(const std::shared_ptr<RandomInputSource>& source) {
    TraceScope trace("CryptoComStore::initRND");
    // Not under the engine lock: the characters may take the user long.
    ccom::KeyContainer container = CryptoCom::instance()->generateNewKeyContainer(source);
    writeSecret(rootFile(kMk), container.mk);
    writeSecret(rootFile(kKek), container.kek);
    writeSecret(rootFile(kMasks), container.masks);
    writeSecret(rootFile(kRand), container.rand);
    container.clear();
}

std::shared_ptr<DigestEngine> CryptoComStore::digestEngine() {
    return std::make_shared<DigestCcom>();
}

Bytes CryptoComStore::importUserCertificate(const Key& key, const Bytes& certificate) {
    // Parsed before the write, so bytes that are no certificate throw and the present "/cert.pem"
    // survives.
    const X509 parsed(certificate);
    filesys::writePrivateFile(root_ + kUserCertificate, derToPemCertificate(certificate));
    // The key signs at once, not only once the folder is listed again.
    if (key) {
        takeAlgorithmFrom(*key, parsed);
    }
    // The id returned is the path text itself, the 9 bytes of "/cert.pem" without the terminating
    // zero, not the serial as for other kinds.
    return Bytes(kUserCertificate,
                 kUserCertificate + std::char_traits<char>::length(kUserCertificate));
}

void CryptoComStore::deleteUserCertificate(const Key&) {
    filesys::deleteFile(root_ + kUserCertificate);
}

// User and CA certificates have one fixed file each, so a new import replaces the last. Other
// kinds get a file per serial: serial bytes 01 23 give "0123.pem" in the root.
Bytes CryptoComStore::importCertificate(const Bytes& certificate, int32_t listKind) {
    const X509 parsed(certificate);
    const Bytes serial = parsed.serial();
    checkKind(listKind);
    if (listKind == kUserCertificates) {
        return importUserCertificate(nullptr, certificate);
    }
    const std::string path = listKind == kCaCertificates
                                 ? root_ + kCaCertificate
                                 : root_ + "/" + utils::toHex(serial) + ".pem";
    filesys::writePrivateFile(path, derToPemCertificate(certificate));
    return serial;
}

// The id matters just for kinds 0 and 3, where it must be the serial that importCertificate
// returned. For the user and CA kinds it is ignored and the one fixed file goes.
void CryptoComStore::deleteCertificate(const Bytes& certificateId, int32_t listKind) {
    checkKind(listKind);
    if (listKind == kUserCertificates) {
        deleteUserCertificate(nullptr);
    } else if (listKind == kCaCertificates) {
        filesys::deleteFile(root_ + kCaCertificate);
    } else {
        filesys::deleteFile(root_ + "/" + utils::toHex(certificateId) + ".pem");
    }
}

void CryptoComStore::importCertificateCrl(const Bytes&) {
    throw FunctionNotImplemented();
}

std::vector<SignedData> CryptoComStore::signByCert(
    const X509& /*certificate*/, const std::vector<pkcs9::Attributes>& attributeSets,
    bool isUMarv) {
    TraceScope trace("CryptoComStore::signByCert");
    // The folder holds one key: it signs whatever the certificate.
    const Key key = findKeyByCertificate({}, true);
    const auto engine = CryptoCom::instance();
    // Held through cmsSign, so that no other holder of the lock can select a different key between
    // selectKey and the signing.
    std::lock_guard lock(fileCryptoMutex());
    selectKey(*engine, key);
    return cmsSign(key, attributeSets, isUMarv);
}

std::vector<Bytes> CryptoComStore::cmsEncrypt(const std::vector<Bytes>&, const std::vector<X509>&,
                                              const Algorithm&) {
    throw FunctionNotImplemented();
}

void CryptoComStore::cmsDecrypt(std::vector<std::optional<Bytes>>&, const std::vector<Bytes>&) {
    throw FunctionNotImplemented();
}

KeyStore::Key CryptoComStore::findKeyByCertificate(const Bytes&, bool) {
    const KeyMap keys = updatedKeys();
    if (keys.empty()) {
        throw KeyNotFound();
    }
    return keys.begin()->second;
}

// The key argument is not looked at: the list has one entry at most, and its certificate is the
// answer.
X509 CryptoComStore::findCertificateByKey(const Key&) {
    const KeyMap current = keys();
    if (current.empty()) {
        throw CertificateNotFound();
    }
    return current.begin()->second->certificate();
}

void CryptoComStore::forgetKey(const Key& key) {
    KeyStore::forgetKey(key);
    try {
        CryptoCom::instance()->forgetKey(makeCryptoKeyId(root_, key->alias()));
    } catch (const std::exception&) {
        // An engine that cannot be reached holds no key of ours.
    }
}

// Needs neither the folder's key nor its password, as the public key comes from the caller. The
// digest must be built as in sign, reversed and with the parameter set chosen by the same isUMarv,
// or a good signature will not verify.
bool CryptoComStore::verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                                const Algorithm& signAlgorithm, const std::string& paramsOid,
                                bool isUMarv) {
    const Bytes digest = this->digest(data, findDigestAlgorithmBySignAlgorithm(signAlgorithm),
                                      kReversedDigest, gost3411ParamsOid(isUMarv));
    return CryptoCom::instance()->verifySign(digest, signature, publicKey, signAlgorithm,
                                             paramsOid);
}

RsaPublicKey CryptoComStore::getRsaPublicKey(const Key&) {
    throw FunctionNotImplemented();
}

// The public key is taken from the selected private key, so this needs the key's password too,
// unlike reading it from a certificate.
PublicKey CryptoComStore::getPublicKey(const Key& key) {
    const auto engine = CryptoCom::instance();
    std::lock_guard lock(fileCryptoMutex());
    selectKey(*engine, key);
    return PublicKey(engine->getPublicKey());
}

std::vector<X509> CryptoComStore::certificateList(int32_t listKind) {
    return findCertificatesInFolder(root_, listKind);
}

// Rebuilds the list from disk with one record at most: the first name in "keys" becomes the alias,
// and further files there are ignored. The first user certificate found supplies algorithm and
// parameter set; without one the record has just its type and alias. An empty folder leaves the
// list empty.
void CryptoComStore::updateKeysInfo() {
    clearKeys();
    const auto names = filesys::listFolder(root_ + "/keys/", true, false, false);
    if (names.empty()) {
        return;
    }
    auto record = std::make_shared<KeyRecord>();
    record->setCryptoType(cryptoType());
    record->setAlias(names.front());
    const auto certificates = certificateList(kUserCertificates);
    if (!certificates.empty()) {
        takeAlgorithmFrom(*record, certificates.front());
        record->setCertificate(certificates.front());
    }
    addKey(record);
}

// Hashes the items before taking the lock here, so that long data does not hold up other users of
// the engine. One selectKey then serves the whole batch, and the signatures come back in the order
// of the items.
std::vector<Bytes> CryptoComStore::sign(const Key& key, const std::vector<Bytes>& items,
                                        bool isUMarv) {
    TraceScope trace("CryptoComStore::sign");
    std::vector<Bytes> digests;
    digests.reserve(items.size());
    for (const Bytes& item : items) {
        digests.push_back(
            digest(item, key->digestAlgorithm(), kReversedDigest, gost3411ParamsOid(isUMarv)));
    }
    const auto engine = CryptoCom::instance();
    std::lock_guard lock(fileCryptoMutex());
    selectKey(*engine, key);
    std::vector<Bytes> signatures;
    signatures.reserve(digests.size());
    for (const Bytes& digest : digests) {
        signatures.push_back(engine->sign(digest));
    }
    return signatures;
}

std::vector<Bytes> CryptoComStore::rsaSign(const Key&, const std::vector<Bytes>&,
                                           const std::vector<Algorithm>&) {
    throw FunctionNotImplemented();
}
