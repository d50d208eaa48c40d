/*
 * Keeps CryptoCom keys on a Zembra token as PKCS#11 data objects, while the CryptoCom library does
 * the signing. The token holds one container object and, for a key, its encoded form and a
 * meta-information object with the record and the count of failed passwords. Key operations go
 * through ZembraKeyScope, which selects the key in the library and fills the caches of encoded
 * keys and passwords by way of setKeyPassword. The library is shared by the process, so selecting
 * keys and loading the container happen under fileCryptoMutex.
 */
#include "signer/pkcs11/zembra_ccom.h"

#include <optional>
#include <string_view>
#include <utility>

#include "common/code_pages.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "pki/gost_params.h"
#include "signer/csp/crypto_com.h"
#include "signer/csp/digest_ccom.h"
#include "signer/keystore/ccom_key_container.h"
#include "signer/keystore/crypto_com_engine.h"
#include "signer/keystore/file_crypto.h"
#include "signer/keystore/key_meta_info.h"
#include "signer/keystore/token_key_record.h"
#include "signer/pkcs11/pkcs11_helper.h"
#include "signer/pkcs11/pkcs11_module.h"
#include "signer/records/provider_errors.h"
#include "signer/records/secret_bytes.h"
#include "signer/tokens/card_connection.h"

namespace {

constexpr std::string_view kModuleStem = "zembra-pkcs";
constexpr std::string_view kContainerLabel = "CCOM_PSE";
// Set on the encoded keys, where the meta-information objects have it clear.
constexpr CK_ATTRIBUTE_TYPE kEncodedKeyMark = CKA_VENDOR_DEFINED;
// With this package initKeyContainer refuses to load a container.
constexpr std::string_view kBlockedPackage = "ccom33";
// This package can generate a container without a source of random input, so needInitRND starts
// that by itself.
constexpr std::string_view kSelfSeedingPackage = "ccom35";
// Failed key passwords are counted in the key's meta-information on the token, apart from the
// tries of the user PIN.
constexpr uint8_t kMaxFailedAttempts = 16;
// The ISO 7816 status for an unsatisfied security condition, reported when the module denies
// reading a key's meta-information.
constexpr uint16_t kAccessDeniedStatus = 0x6982;
// Signing and verifying must hash with the same setting, or signatures made here would not pass
// verifySign.
constexpr bool kReversedDigest = true;

std::mutex folderMutex;
std::string moduleFolder;

// Serves both to find the container and to create it, so an attribute changed here would no longer
// match the containers already on tokens.
pkcs11::Template containerTemplate() {
    pkcs11::Template t;
    t.addBool(CKA_TOKEN, true)
        .addNumber(CKA_CLASS, CKO_DATA)
        .addText(CKA_APPLICATION, pkcs11::kApplicationMarker)
        .addText(CKA_LABEL, kContainerLabel);
    return t;
}

// Used for searching as well as for creating, like the container's template; the label ties the
// object to the key's alias.
pkcs11::Template encodedKeyTemplate(const std::string& alias) {
    pkcs11::Template t;
    t.addBool(CKA_TOKEN, true)
        .addNumber(CKA_CLASS, CKO_DATA)
        .addBool(kEncodedKeyMark, true)
        .addBool(CKA_MODIFIABLE, true)
        .addText(CKA_APPLICATION, pkcs11::kApplicationMarker)
        .addText(CKA_LABEL, alias);
    return t;
}

// Without a label the search finds the records of all keys, not of one alias.
pkcs11::Template keyListTemplate() {
    pkcs11::Template t;
    t.addBool(CKA_TOKEN, true).addBool(CKA_MODIFIABLE, true).addNumber(CKA_CLASS, CKO_DATA);
    pkcs11::addApplicationMarks(t);
    return t;
}

// The certificate's CKA_ID is the key's alias; this is the link by which findKeyByCertificate gets
// from a certificate to its key.
pkcs11::Template certificateTemplate(const std::string& alias) {
    pkcs11::Template t;
    t.addBool(CKA_TOKEN, true)
        .addBytes(CKA_ID, utils::stringToBytes(alias))
        .addNumber(CKA_CLASS, CKO_CERTIFICATE);
    return t;
}

// The store's secret material is readable only after login: the module
// leaves data objects public unless told otherwise.
pkcs11::Template privateValue(pkcs11::Template t, const Bytes& value) {
    t.addBool(CKA_PRIVATE, true).addBytes(CKA_VALUE, value);
    return t;
}

// For clean-up steps whose own failure must not hide the error being handled or stop the steps
// after them.
template <typename Step>
void ignoring(Step step) {
    try {
        step();
    } catch (const std::exception&) {
    }
}

}  // namespace

void setZembraPkcs11Path(const char* folder, size_t length) {
    TraceScope trace("setZembraPkcs11Path=");
    std::lock_guard lock(folderMutex);
    moduleFolder = folder != nullptr ? std::string(folder, length) : std::string();
}

std::string zembraModulePath() {
    std::lock_guard lock(folderMutex);
    return moduleFolder.empty() ? std::string(kModuleStem)
                                : moduleFolder + "/" + std::string(kModuleStem);
}

ZembraCcom::ZembraCcom(const std::string& readerName) : Zembra(readerName) {}

ZembraCcom::~ZembraCcom() {
    // The encoded keys are overwritten before the map gives their memory back.
    for (auto& [alias, encoded] : encodedKeys_) {
        utils::wipe(encoded);
    }
}

// Opens a logged-in session. When the device is not found through the module already loaded, the
// call is repeated once with reuseModule false; that second call lets DeviceNotFound go up, so the
// recursion ends there.
std::shared_ptr<pkcs11::Helper> ZembraCcom::createPkcs11Session(const std::u16string& pin,
                                                                bool reuseModule) {
    // An empty PIN is refused before the module sees it, so it cannot cost a try.
    if (pin.empty()) {
        throw PinLengthRange();
    }
    try {
        return std::make_shared<pkcs11::Helper>(Pkcs11::instance(zembraModulePath(), reuseModule),
                                                id(), pkcs11::LoginType::kUser,
                                                utils::stringToBytes(utils::utf16ToUtf8(pin)));
    } catch (const pkcs11::Exception& e) {
        if (e.rv() != CKR_PIN_INCORRECT) {
            throw;
        }
        // The module's error does not tell how many tries are left, so the card is asked directly.
        // The inner block closes that connection before an error is raised.
        int tries = 0;
        {
            const ConnectedCard card(readerName());
            tries = Zembra::pinTriesLeft(*card);
        }
        if (tries > 0) {
            InvalidPassword::raise(tries);
        }
        throw PinBlocked();
    } catch (const DeviceNotFound&) {
        // Only the first call gets past this handler, to the repeated call below.
        if (!reuseModule) {
            throw;
        }
    }
    return createPkcs11Session(pin, false);
}

std::shared_ptr<pkcs11::Helper> ZembraCcom::openSession() {
    return createPkcs11Session(getPin(), true);
}

// PseNotInitialized is also a signal inside this class: needInitRND and initRND catch it to learn
// that the token has no container yet.
CK_OBJECT_HANDLE ZembraCcom::findPse(pkcs11::Helper& session) {
    const auto found = session.findObjects(containerTemplate());
    if (found.empty()) {
        throw ccom::ctx::PseNotInitialized();
    }
    return found.front();
}

CK_OBJECT_HANDLE ZembraCcom::findSecretKeyObject(pkcs11::Helper& session,
                                                 const std::string& alias) {
    const auto found = session.findObjects(encodedKeyTemplate(alias));
    if (found.empty()) {
        throw KeyNotFound();
    }
    return found.front();
}

// Hands the token's container to the library. When adoptKeyContainer returns a container, that one
// is encoded and written over the object's old value, so that token and library stay in step.
void ZembraCcom::initKeyContainer(pkcs11::Helper& session) {
    const CK_OBJECT_HANDLE object = findPse(session);
    ccom::KeyContainer onToken(session.readAttribute(object, CKA_VALUE));
    const auto engine = CryptoCom::instance();
    // The package is checked after the read, so a token without a container reports
    // PseNotInitialized whatever the package.
    if (engine->cryptoType() == kBlockedPackage) {
        throw ZembraCryptoComPackageError();
    }
    std::lock_guard lock(fileCryptoMutex());
    if (const auto loaded = engine->adoptKeyContainer(onToken)) {
        const SecretBytes encoded(loaded->encode());
        session.writeAttribute(object, encoded.bytes(), CKA_VALUE);
    }
}

// The caller gets a copy, from the cache when there is one, and has to wipe it itself.
Bytes ZembraCcom::readSecretKey(pkcs11::Helper& session, const std::string& alias) {
    if (const auto cached = encodedKeys_.find(alias); cached != encodedKeys_.end()) {
        return cached->second;
    }
    return session.readAttribute(findSecretKeyObject(session, alias), CKA_VALUE);
}

// Refusing empty values keeps a rule that ZembraKeyScope relies on: an alias found in the map has
// an encoded key that can be used.
void ZembraCcom::setCachedPkcs8(const std::string& alias, const Bytes& encoded) {
    if (alias.empty()) {
        throw EmptyKeyAlias();
    }
    if (encoded.empty()) {
        throw std::invalid_argument("Не заполнены данные закрытого ключа");
    }
    encodedKeys_[alias] = encoded;
}

// Tries the password in the library and keeps the count of failures on the token. With 15 failures
// recorded, one more wrong password writes 16 and reports 0 tries left; the next call throws
// KeyBlocked without trying the password at all. A right password sets the count back to 0.
void ZembraCcom::verifyKeyPassword(pkcs11::Helper& session, const std::string& alias,
                                   const Bytes& encodedKey, const std::u16string& password) {
    // The old password is dropped first, so that after a failure none is remembered for the key.
    forgetKeyPassword(alias);
    const CK_OBJECT_HANDLE meta = session.metaObjectId(alias, true);
    std::optional<KeyMetaInfo> block;
    try {
        block.emplace(session.readAttribute(meta, CKA_VALUE), false);
    } catch (const AccessDenied&) {
        throw DeviceError(kAccessDeniedStatus, "Доступ запрещен");
    }
    if (block->failedAttempts() >= kMaxFailedAttempts) {
        throw KeyBlocked();
    }
    const auto engine = CryptoCom::instance();
    std::lock_guard lock(fileCryptoMutex());
    try {
        engine->setKey(makeCryptoKeyId(id(), alias), encodedKey, password);
    } catch (const InvalidPassword&) {
        const auto failed = static_cast<uint8_t>(block->failedAttempts() + 1);
        // The new count has to be written before raise, which leaves the method by an exception.
        block->setFailedAttempts(failed);
        session.writeAttribute(meta, block->block(), CKA_VALUE);
        InvalidPassword::raise(kMaxFailedAttempts - failed);
    }
    // The token is written only when there is a count to clear.
    if (block->failedAttempts() != 0) {
        block->setFailedAttempts(0);
        session.writeAttribute(meta, block->block(), CKA_VALUE);
    }
    // Reached only after setKey has accepted the password, so a remembered password is one that
    // worked.
    cacheKeyPassword(alias, password);
}

void ZembraCcom::setKeyPassword(const Key& key, const std::u16string& password) {
    TraceScope trace("ZembraCcom::setKeyPassword");
    const auto session = openSession();
    // The container goes in before the password is tried. setKey can answer InvalidPassword for
    // want of it, as the second attempt in ZembraKeyScope shows, and here that would be counted as
    // a failure on the token.
    initKeyContainer(*session);
    Bytes encoded = readSecretKey(*session, key->alias());
    // The encoded key stays cached even when the password turns out wrong, which is why
    // ZembraKeyScope asks for the password as well as for this entry.
    setCachedPkcs8(key->alias(), encoded);
    // An empty password stands for the remembered one. It must be copied here, because
    // verifyKeyPassword begins by forgetting it.
    const std::u16string given = password.empty() ? getKeyPassword(key->alias()) : password;
    verifyKeyPassword(*session, key->alias(), encoded, given);
    utils::wipe(encoded);
}

KeyStore::Key ZembraCcom::createNewKey(const std::string& alias, uint16_t systemId,
                                       const Algorithm& signAlgorithm, const std::string& paramsOid,
                                       const std::string&, const std::u16string& password) {
    TraceScope trace("ZembraCcom::createNewKey");
    const auto session = openSession();
    const auto engine = CryptoCom::instance();
    // The record starts with external id 0 and key number 255; the number is replaced when
    // readKeyList next reads the token.
    auto record =
        std::make_shared<TokenKeyRecord>(alias, systemId, 0, 255, signAlgorithm, paramsOid,
                                         ccomParamSetCodes(), engine->storeCryptoType());
    // initKeyContainer takes the same lock again below, so this needs a mutex that one thread may
    // lock repeatedly.
    std::lock_guard lock(fileCryptoMutex());
    initKeyContainer(*session);
    Bytes encoded =
        engine->createNewKey(makeCryptoKeyId(id(), alias), signAlgorithm, paramsOid, password);
    CK_OBJECT_HANDLE keyObject = CK_INVALID_HANDLE;
    // A key is two objects, the encoded key first and its meta-information second. Only when both
    // are written does the key enter the list and the caches.
    try {
        keyObject = session->createObject(privateValue(encodedKeyTemplate(alias), encoded));
        const CK_OBJECT_HANDLE meta = session->createMetaInfo(alias, true);
        KeyMetaInfo block(session->readAttribute(meta, CKA_VALUE), true);
        block.setData(TokenKeyRecord::serialize(*record, TokenKeyRecord::Form::kZembra));
        block.setCryptoType(record->cryptoType());
        session->writeAttribute(meta, block.block(), CKA_VALUE);
    } catch (const pkcs11::Exception& e) {
        // A key without its record would be unlisted and still take room.
        if (keyObject != CK_INVALID_HANDLE) {
            ignoring([&] { session->deleteObject(keyObject); });
        }
        utils::wipe(encoded);
        // A full token gets its own error; other module errors go up unchanged.
        if (e.rv() == CKR_DEVICE_MEMORY) {
            throw CardIsFull();
        }
        throw;
    }
    addKey(record);
    cacheKeyPassword(alias, password);
    setCachedPkcs8(alias, encoded);
    utils::wipe(encoded);
    return record;
}

// The key passed in is not changed. A copy with the new id is written to the token, and
// readKeyList then builds new records, so callers see the id on keys fetched afterwards.
void ZembraCcom::setKeyExternalId(const Key& key, uint64_t id) {
    TraceScope trace("ZembraCcom::setKeyExternalId");
    const auto copy = std::make_shared<TokenKeyRecord>(
        key->alias(), key->systemId(), id, key->keyNumber(), key->signAlgorithm(), key->paramsOid(),
        ccomParamSetCodes(), key->cryptoType());
    const auto session = openSession();
    const CK_OBJECT_HANDLE meta = session->metaObjectId(key->alias(), true);
    // The block is read from the token first and only its data is set, so that the count of failed
    // passwords is not lost.
    KeyMetaInfo block(session->readAttribute(meta, CKA_VALUE), true);
    block.setData(TokenKeyRecord::serialize(*copy, TokenKeyRecord::Form::kZembra));
    session->writeAttribute(meta, block.block(), CKA_VALUE);
    readKeyList(*session);
}

void ZembraCcom::changeKeyPass(const Key& key, const std::u16string& newPassword) {
    TraceScope trace("ZembraCcom::changeKeyPass");
    Bytes encoded;
    {
        // The scope ends before the token is written: it is needed only to have the key selected
        // while the library encodes it under the new password.
        const ZembraKeyScope scope(key, *this);
        encoded = scope.engine().changeKeyPassword(newPassword);
    }
    const auto session = openSession();
    session->writeAttribute(findSecretKeyObject(*session, key->alias()), encoded, CKA_VALUE);
    // The caches follow the write, so when the write fails they still hold the old password with
    // the old encoding, as the token does.
    cacheKeyPassword(key->alias(), newPassword);
    setCachedPkcs8(key->alias(), encoded);
    utils::wipe(encoded);
}

// The scope opened and closed at the start only proves access: its constructor throws when the key
// cannot be selected with its password, and then nothing is deleted.
void ZembraCcom::deleteKey(const Key& key) {
    TraceScope trace("ZembraCcom::deleteKey");
    { const ZembraKeyScope scope(key, *this); }
    forgetKey(key);
    const auto session = openSession();
    // A missing object is passed over, so a key of which only some parts are left can still be
    // removed completely.
    try {
        session->deleteObject(findSecretKeyObject(*session, key->alias()));
    } catch (const KeyNotFound&) {
    }
    try {
        session->deleteMetaInfo(key->alias(), true);
    } catch (const KeyNotFound&) {
    }
    if (const auto found = session->findObjects(certificateTemplate(key->alias()));
        !found.empty()) {
        session->deleteObject(found.front());
    }
    removeKey(key);
}

// Finds out whether the user has to supply random input, by trying to load the token's container.
// This can write to the token: with the self-seeding package a missing or unusable container is
// replaced at once and the answer is false.
bool ZembraCcom::needInitRND() {
    TraceScope trace("ZembraCcom::needInitRND");
    const auto engine = CryptoCom::instance();
    if (engine->isInitializationInProcess()) {
        return true;
    }
    // Only these two errors mean that a new container is needed; others go up to the caller.
    try {
        const auto session = openSession();
        initKeyContainer(*session);
        return false;
    } catch (const ccom::ctx::PseNotInitialized&) {
    } catch (const CryptoComError&) {
    }
    if (engine->cryptoType() == kSelfSeedingPackage) {
        initRND(nullptr);
        return false;
    }
    return true;
}

// The source may be null, as in the call from needInitRND. The container is cleared as soon as it
// is encoded, and the encoded copy is wiped once it is on the token.
void ZembraCcom::initRND(const std::shared_ptr<RandomInputSource>& source) {
    TraceScope trace("ZembraCcom::initRND");
    ccom::KeyContainer container = CryptoCom::instance()->generateNewKeyContainer(source);
    Bytes encoded = container.encode();
    container.clear();
    const auto session = openSession();
    try {
        // An existing container is overwritten in place; a second object beside it would be
        // ambiguous, as findPse takes the first one found.
        session->writeAttribute(findPse(*session), encoded, CKA_VALUE);
    } catch (const ccom::ctx::PseNotInitialized&) {
        session->createObject(privateValue(containerTemplate(), encoded));
    }
    utils::wipe(encoded);
}

std::shared_ptr<DigestEngine> ZembraCcom::digestEngine() {
    return std::make_shared<DigestCcom>();
}

std::vector<SignedData> ZembraCcom::cmsSign(const Key& key,
                                            const std::vector<pkcs9::Attributes>& attributeSets,
                                            bool isUMarv) {
    TraceScope trace("ZembraCcom::cmsSign");
    return KeyStore::cmsSign(key, attributeSets, isUMarv);
}

// The scope at the start demands the key's password, as in deleteKey. The result is the alias as
// bytes, which is the id the certificate has on the token.
Bytes ZembraCcom::importUserCertificate(const Key& key, const Bytes& certificate) {
    TraceScope trace("ZembraCcom::importUserCertificate");
    { const ZembraKeyScope scope(key, *this); }
    // Parsing comes before the deletion, so data that is no certificate leaves the old one in
    // place.
    const X509 parsed(certificate);
    const auto session = openSession();
    // All earlier certificates of the key go, so that one remains; deleteKey and
    // deleteUserCertificate remove just the first they find.
    for (const CK_OBJECT_HANDLE old : session->findObjects(certificateTemplate(key->alias()))) {
        session->deleteObject(old);
    }
    pkcs11::Template object = certificateTemplate(key->alias());
    object.addBytes(CKA_SERIAL_NUMBER, parsed.serial())
        .addBytes(CKA_SUBJECT, parsed.subject())
        .addBool(CKA_PRIVATE, true)
        .addBytes(CKA_LABEL, utils::stringToBytes(key->alias()))
        .addBytes(CKA_VALUE, certificate)
        .addNumber(CKA_CERTIFICATE_TYPE, CKC_X_509);
    session->createObject(object);
    return utils::stringToBytes(key->alias());
}

void ZembraCcom::deleteUserCertificate(const Key& key) {
    TraceScope trace("ZembraCcom::deleteUserCertificate");
    const auto session = openSession();
    const auto found = session->findObjects(certificateTemplate(key->alias()));
    if (found.empty()) {
        throw CertificateNotFound();
    }
    session->deleteObject(found.front());
}

std::vector<SignedData> ZembraCcom::signByCert(const X509& certificate,
                                               const std::vector<pkcs9::Attributes>& attributeSets,
                                               bool isUMarv) {
    return cmsSign(findKeyByCertificate(certificate.id(), true), attributeSets, isUMarv);
}

// With cachedFirst a miss leads to a second call without it, which reads the list from the token
// again. That call throws KeyNotFound on a miss, so there are at most two rounds.
KeyStore::Key ZembraCcom::findKeyByCertificate(const Bytes& certificateId, bool cachedFirst) {
    if (!cachedFirst) {
        updateKeysInfo();
    }
    const std::string alias = utils::bytesToString(certificateId);
    const KeyMap current = keys();
    if (const auto found = current.find(alias); found != current.end()) {
        return found->second;
    }
    if (cachedFirst) {
        return findKeyByCertificate(certificateId, false);
    }
    throw KeyNotFound();
}

X509 ZembraCcom::findCertificateByKey(const Key& key) {
    return findCertificate(utils::stringToBytes(key->alias()), {kUserCertificateList}, true);
}

// An error from the library is ignored so that the cached encoded key is wiped in any case.
void ZembraCcom::forgetKey(const Key& key) {
    KeyStore::forgetKey(key);
    ignoring([&] { CryptoCom::instance()->forgetKey(makeCryptoKeyId(id(), key->alias())); });
    if (const auto found = encodedKeys_.find(key->alias()); found != encodedKeys_.end()) {
        utils::wipe(found->second);
        encodedKeys_.erase(found);
    }
}

// Works from the given public key alone, so no session is opened and no key is selected.
bool ZembraCcom::verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                            const Algorithm& signAlgorithm, const std::string& paramsOid,
                            bool isUMarv) {
    const Bytes digest = this->digest(data, findDigestAlgorithmBySignAlgorithm(signAlgorithm),
                                      kReversedDigest, gost3411ParamsOid(isUMarv));
    return CryptoCom::instance()->verifySign(digest, signature, publicKey, signAlgorithm,
                                             paramsOid);
}

PublicKey ZembraCcom::getPublicKey(const Key& key) {
    const ZembraKeyScope scope(key, *this);
    const auto session = openSession();
    return PublicKey(scope.engine().getPublicKey());
}

std::vector<X509> ZembraCcom::certificateList(int32_t listKind) {
    if (listKind != kUserCertificateList) {
        throw FunctionNotImplemented();
    }
    const auto session = openSession();
    pkcs11::Template search;
    search.addBool(CKA_TOKEN, true).addNumber(CKA_CLASS, CKO_CERTIFICATE);
    std::vector<X509> certificates;
    for (const CK_OBJECT_HANDLE object : session->findObjects(search)) {
        try {
            X509 certificate(session->readAttribute(object, CKA_VALUE));
            // The id comes from the object, not from the certificate's content, because it holds
            // the alias of the key.
            certificate.setId(session->readAttribute(object, CKA_ID));
            certificates.push_back(std::move(certificate));
        } catch (const std::exception&) {
            // An object that cannot be read or parsed is left out.
        }
    }
    return certificates;
}

void ZembraCcom::updateKeysInfo() {
    TraceScope trace("ZembraCcom::updateKeysInfo");
    const auto session = openSession();
    readKeyList(*session);
}

// Rebuilds the list from the meta-information objects; the encoded keys and their passwords are
// not needed for it.
void ZembraCcom::readKeyList(pkcs11::Helper& session) {
    clearKeys();
    for (const CK_OBJECT_HANDLE object : session.findObjects(keyListTemplate())) {
        const KeyMetaInfo block(session.readAttribute(object, CKA_VALUE), false);
        auto record =
            std::make_shared<TokenKeyRecord>(block.data(), ccomParamSetCodes(), block.cryptoType());
        addKey(record);
        // The key number is the low byte of the object handle: handle 0x105 gives 5.
        record->setKeyNumber(static_cast<uint8_t>(object & 0xFF));
    }
}

// One scope covers all items, so the key is selected once and other threads wait for the library
// until the last item is signed. The signatures come in the order of the items.
std::vector<Bytes> ZembraCcom::sign(const Key& key, const std::vector<Bytes>& items, bool isUMarv) {
    TraceScope trace("ZembraCcom::sign");
    const ZembraKeyScope scope(key, *this);
    const auto session = openSession();
    std::vector<Bytes> signatures;
    signatures.reserve(items.size());
    for (const Bytes& item : items) {
        const Bytes digest =
            this->digest(item, key->digestAlgorithm(), kReversedDigest, gost3411ParamsOid(isUMarv));
        signatures.push_back(scope.engine().sign(digest));
    }
    return signatures;
}

// Selects the key in the library and holds the lock for as long as the scope lives, so no other
// scope can change the selection meanwhile. What is missing from the caches is first fetched and
// checked through setKeyPassword.
ZembraKeyScope::ZembraKeyScope(const KeyStore::Key& key, ZembraCcom& store)
    : lock_(fileCryptoMutex()),
      engine_(CryptoCom::instance()),
      name_(makeCryptoKeyId(store.id(), key->alias())) {
    const std::string& alias = key->alias();
    if (store.encodedKeys_.count(alias) == 0 || !store.isKeyPasswordSet(key)) {
        store.setKeyPassword(key, std::u16string());
    }
    // The reference stays valid during the second attempt, since neither openSession nor
    // initKeyContainer changes the map.
    const Bytes& encoded = store.encodedKeys_.at(alias);
    const std::u16string password = store.getKeyPassword(alias);
    try {
        engine_->setKey(name_, encoded, password);
    } catch (const InvalidPassword&) {
        // The library may refuse the key because this token's container is not the one loaded, so
        // it is loaded and the key tried once more. A second refusal goes up and is not counted on
        // the token.
        const auto session = store.openSession();
        store.initKeyContainer(*session);
        engine_->setKey(name_, encoded, password);
    }
}

// Only the library forgets the key; the encoded key and the password stay cached for the next
// scope. An exception must not leave a destructor, as it would end the program.
ZembraKeyScope::~ZembraKeyScope() {
    try {
        engine_->forgetKey(name_);
    } catch (...) {
        // Nothing is left selected by a library that fails to forget.
    }
}
