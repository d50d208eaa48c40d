/*
 * Runs a token's PIN, key and signing operations as fixed sequences around steps such as setKey,
 * signHash and writeKeyInfoFile. Scoped guards open a connection, a login or a security
 * environment and undo it on the way out, also when an exception passes. Operations that use a key
 * log in first and take its password from getKeyPassword. Changes to a key's stored record go
 * through writeKeyRecord, followed by a refresh of the key list under the same login. Card
 * commands share one connection object, which the first connect creates.
 */
#include "signer/tokens/abstract_token.h"

#include "common/code_pages.h"
#include "common/trace.h"
#include "pki/crypto/gost3411.h"
#include "pki/gost_params.h"
#include "pki/x509.h"
#include "signer/keystore/digest_std.h"
#include "signer/keystore/token_key_record.h"
#include "signer/records/provider_errors.h"
#include "signer/tokens/cryptopro_token_container.h"

namespace {

constexpr size_t kPasswordHashSize = 8;
// The card files C0 kk hold the records of key kk.
constexpr uint8_t kKeyRecordFilePrefix = 0xC0;

// Runs before the login guard has looked at its token, so it has to accept null itself. A token
// without a PIN also yields an empty string, which the guard lets through for such a token.
std::u16string storedPin(AbstractToken* token) {
    if (token == nullptr || !token->hasPin()) {
        return {};
    }
    return token->getPin();
}

}  // namespace

// ---- guards ----

TokenConnectionGuard::TokenConnectionGuard(AbstractToken* token) : token_(token) {
    if (token_ == nullptr) {
        return;
    }
    try {
        // If a constructor throws, its destructor does not run, so the catch block has to
        // disconnect before passing the error on.
        token_->connect();
    } catch (...) {
        token_->disconnect();
        throw;
    }
}

TokenConnectionGuard::~TokenConnectionGuard() {
    if (token_ != nullptr) {
        token_->disconnect();
    }
}

TokenLoginGuard::TokenLoginGuard(AbstractToken* token) : TokenLoginGuard(token, storedPin(token)) {}

TokenLoginGuard::TokenLoginGuard(AbstractToken* token, const std::u16string& pin) : token_(token) {
    if (token_ == nullptr) {
        return;
    }
    // A missing PIN is refused before login is called, so an empty value is not tried on a token
    // that has a PIN.
    if (token_->hasPin() && pin.empty()) {
        throw PinLengthRange();
    }
    try {
        // A failed login may have got part of the way, so logout is tried here as well; the
        // destructor will not run for a guard that was not fully built.
        token_->login(pin);
    } catch (...) {
        try {
            token_->logout();
        } catch (...) {  // the login failure is the one to report
        }
        throw;
    }
}

TokenLoginGuard::~TokenLoginGuard() {
    if (token_ == nullptr) {
        return;
    }
    try {
        token_->logout();
    } catch (...) {  // never replaces an exception on its way out
    }
}

SecurityEnvironmentGuard::SecurityEnvironmentGuard(AbstractToken* token, uint8_t keyNumber,
                                                   bool publicKey)
    : token_(token) {
    if (token_ == nullptr) {
        return;
    }
    try {
        // The environment is restored even when setting it failed, and an error from that cleanup
        // is dropped so that the first one reaches the caller.
        token_->setSecurityEnvironment(keyNumber, publicKey);
    } catch (...) {
        try {
            token_->restoreSecurityEnvironment();
        } catch (...) {
        }
        throw;
    }
}

SecurityEnvironmentGuard::~SecurityEnvironmentGuard() {
    if (token_ == nullptr) {
        return;
    }
    try {
        token_->restoreSecurityEnvironment();
    } catch (...) {
    }
}

// ---- the token ----

AbstractToken::AbstractToken(const std::string& readerName) : readerName_(readerName) {}

void AbstractToken::connect() {
    // The connection object is made once and kept. After disconnect it still exists, so
    // executeCommand throws DeviceNotFound by itself only if connect was never called.
    if (connection_ == nullptr) {
        connection_ = makeCardConnection();
    }
    connection_->connect(readerName_);
}

void AbstractToken::disconnect() noexcept {
    if (connection_ != nullptr) {
        connection_->disconnect();
    }
}

void AbstractToken::beginTransaction() {
    if (connection_ == nullptr) {
        throw DeviceNotFound();
    }
    connection_->beginTransaction();
}

void AbstractToken::endTransaction() noexcept {
    if (connection_ != nullptr) {
        connection_->endTransaction();
    }
}

apdu::Response AbstractToken::executeCommand(const apdu::Command& command, bool noCheck) {
    if (connection_ == nullptr) {
        throw DeviceNotFound();
    }
    return connection_->executeCommand(command, noCheck);
}

bool AbstractToken::checkDeviceInfo(const Bytes& answer) {
    // The answer needs at least four bytes and must not begin with A0 00 00. For example, A0 00 00
    // 01 is refused and A0 00 01 00 accepted, while any three-byte answer is refused.
    return answer.size() >= 4 && !(answer[0] == 0xA0 && answer[1] == 0x00 && answer[2] == 0x00);
}

bool AbstractToken::isPinSet() {
    TraceScope trace("AbstractToken::isPinSet");
    try {
        // The connection is opened and closed at once, just to see that the token can still be
        // reached. If it cannot, the cache is cleared and the error passed on, so the question is
        // not answered from old state.
        TokenConnectionGuard connection(this);
    } catch (...) {
        clearCache();
        throw;
    }
    return !hasPin() || pinAtHand();
}

void AbstractToken::setPin(const std::u16string& pin) {
    TraceScope trace("AbstractToken::setPin");
    // The old PIN is dropped first and the new one cached only after the login with it succeeded.
    // A rejected PIN therefore leaves neither of them behind.
    forgetPin();
    TokenLoginGuard login(this, pin);
    cachePin(pin);
}

void AbstractToken::setKeyPassword(const Key& key, const std::u16string& password) {
    TraceScope trace("AbstractToken::setKeyPassword");
    TokenLoginGuard login(this);
    // The login uses the PIN already stored; the password given here is for the key only. It is
    // cached after setKey has accepted it, so a failure leaves no password cached for this alias.
    forgetKeyPassword(key->alias());
    setKey(key, password);
    cacheKeyPassword(key->alias(), password);
}

KeyStore::Key AbstractToken::createNewKey(const std::string& alias, uint16_t systemId,
                                          const Algorithm& signAlgorithm,
                                          const std::string& paramsOid,
                                          const std::string& cryptoType,
                                          const std::u16string& password) {
    TraceScope trace("AbstractToken::createNewKey");
    TokenLoginGuard login(this);
    Key key = generateKeyPair(alias, systemId, signAlgorithm, paramsOid, cryptoType, password);
    writeKeyRecord(key);
    // The Impl form is used because the login is already held. updateKeysInfo would open a second
    // login guard inside this one and log out when it ended.
    updateKeysInfoImpl();
    return key;
}

void AbstractToken::setKeyExternalId(const Key& key, uint64_t id) {
    TraceScope trace("AbstractToken::setKeyExternalId");
    TokenLoginGuard login(this);
    // The key's password is checked before the record is touched, so a wrong one stops the change
    // with the id as it was.
    verifyPassword(key, getKeyPassword(key->alias()));
    key->setExternalKeyId(id);
    writeKeyRecord(key);
    updateKeysInfoImpl();
}

void AbstractToken::changeKeyAlias(const Key& key, const std::string& newAlias) {
    TraceScope trace("AbstractToken::changeKeyAlias");
    TokenLoginGuard login(this);
    // Cached passwords are filed by alias. Both the old alias and its password are read before the
    // rename, and the password is then cached again under the new alias; otherwise it would stay
    // filed under a name the key no longer has.
    const std::string oldAlias = key->alias();
    const std::u16string password = getKeyPassword(oldAlias);
    verifyPassword(key, password);
    forgetKeyPassword(oldAlias);
    key->setAlias(newAlias);
    cacheKeyPassword(key->alias(), password);
    writeKeyRecord(key);
    updateKeysInfoImpl();
}

void AbstractToken::changeKeyPass(const Key& key, const std::u16string& newPassword) {
    TraceScope trace("AbstractToken::changeKeyPass");
    TokenLoginGuard login(this);
    verifyPassword(key, getKeyPassword(key->alias()));
    changePassword(key, newPassword);
    // Reached only if changePassword did not throw, so after a failed change the cache still has
    // the old password.
    cacheKeyPassword(key->alias(), newPassword);
}

std::shared_ptr<DigestEngine> AbstractToken::digestEngine() {
    return std::make_shared<DigestStd>();
}

std::vector<Bytes> AbstractToken::hashItems(const Key& key, const std::vector<Bytes>& items,
                                            bool reverse, bool isUMarv) {
    const std::string paramsOid = gost3411ParamsOid(isUMarv);
    std::vector<Bytes> digests;
    digests.reserve(items.size());
    for (const auto& item : items) {
        // Digests keep the order of the items, and sign relies on this: signature i belongs to
        // item i.
        digests.push_back(digest(item, key->digestAlgorithm(), reverse, paramsOid));
    }
    return digests;
}

std::vector<Bytes> AbstractToken::sign(const Key& key, const std::vector<Bytes>& items,
                                       bool isUMarv) {
    TraceScope trace("AbstractToken::sign");
    // Hashing needs no card, so it comes before the login.
    const std::vector<Bytes> digests =
        hashItems(key, items, !key->digestAlgorithm().isSha(), isUMarv);
    TokenLoginGuard login(this);
    setKey(key, getKeyPassword(key->alias()));
    // Declared after the login guard and so destroyed before it: the environment is restored while
    // the login still holds. Swapping the two declarations would log out first.
    SecurityEnvironmentGuard environment(this, key->keyNumber(), false);
    setHashEnvironment(false);
    std::vector<Bytes> signatures;
    signatures.reserve(digests.size());
    for (const auto& hash : digests) {
        signatures.push_back(signHash(key, hash, key->signAlgorithm()));
    }
    return signatures;
}

std::vector<SignedData> AbstractToken::cmsSign(const Key& key,
                                               const std::vector<pkcs9::Attributes>& attributeSets,
                                               bool isUMarv) {
    TraceScope trace("AbstractToken::cmsSign");
    TokenLoginGuard login(this);
    setKey(key, getKeyPassword(key->alias()));
    SecurityEnvironmentGuard environment(this, key->keyNumber(), false);
    setHashEnvironment(false);
    const std::string paramsOid = gost3411ParamsOid(isUMarv);
    std::vector<SignedData> result;
    result.reserve(attributeSets.size());
    for (const auto& attributes : attributeSets) {
        // The signature covers the encoded attribute set, not the content itself. The same
        // attributes then go into the SignedData beside the signature, so the two must stay
        // paired.
        const Bytes hash = digest(attributes.encode(), key->digestAlgorithm(), true, paramsOid);
        const Bytes signature = signHash(key, hash, key->signAlgorithm());
        result.emplace_back(key->externalKeyId(), key->signAlgorithm(), key->certificate(),
                            signature, attributes, isUMarv, Algorithm());
    }
    return result;
}

KeyStore::Key AbstractToken::findKeyByCertificate(const Bytes& certificateId, bool useCache) {
    TraceScope trace("AbstractToken::findKeyByCertificate");
    if (!useCache) {
        updateKeysInfo();
    }
    // Only the low byte of the id is compared, since key numbers are one byte: an id with the
    // value 0x0102 looks for key 2.
    const auto number = static_cast<uint8_t>(bytesToUint64(certificateId));
    for (const auto& [alias, key] : keys()) {
        if (key->keyNumber() == number) {
            return key;
        }
    }
    if (useCache) {
        // A miss in the cached list is retried once with a refreshed list. The second call has
        // useCache false, so it ends in a key or in KeyNotFound and does not recurse again.
        return findKeyByCertificate(certificateId, false);
    }
    throw KeyNotFound();
}

X509 AbstractToken::findCertificateByKey(const Key& key) {
    TraceScope trace("AbstractToken::findCertificateByKey");
    // The key number serves as the certificate id, widened to two bytes: key 5 looks for 00 05.
    return findCertificate(toBigEndian16(key->keyNumber()), {kUserCertificateList, 0}, true);
}

PublicKey AbstractToken::getPublicKey(const Key& key) {
    TraceScope trace("AbstractToken::getPublicKey");
    TokenLoginGuard login(this);
    setKey(key, getKeyPassword(key->alias()));
    return PublicKey(getPublicKeyImpl(key));
}

void AbstractToken::updateKeysInfo() {
    TraceScope trace("AbstractToken::updateKeysInfo");
    TokenLoginGuard login(this);
    updateKeysInfoImpl();
}

void AbstractToken::createCryptoProContainer() {
    const int deviceVersion = version();
    // The version is checked before the connection is opened, so an unsupported device is turned
    // away without starting a container.
    if (deviceVersion != CryptoProTokenContainer::kUMarv2KeySt19Version &&
        deviceVersion != CryptoProTokenContainer::kMSKeyKVersion) {
        throw InvalidTokenCPC();
    }
    TokenConnectionGuard connection(this);
    CryptoProTokenContainer container(files_, *this, [this] { return serialData(); });
    container.create(deviceVersion);
}

bool AbstractToken::verifyRsaSign(const Bytes&, const Bytes&, const RsaPublicKey&,
                                  const Algorithm&) {
    throw FunctionNotImplemented();
}

Bytes AbstractToken::makePasswordHash(const std::u16string& password) {
    // The password is hashed as big-endian UTF-16, so "A" goes in as 00 41, and only the first
    // eight bytes of the digest are kept. An empty password also gives eight bytes. Changing the
    // byte order or the length would no longer match hashes made earlier.
    Bytes hash = icrypto::gost3411Hash(utils::utf16ToBigEndian(password));
    hash.resize(kPasswordHashSize);
    return hash;
}

void AbstractToken::writeKeyInfoFile(const Bytes&, const Bytes&) {
    // writeKeyRecord ends in this call, so creating a key or changing its alias or external id can
    // complete only where a token class supplies its own version.
    throw FunctionNotImplemented();
}

void AbstractToken::addKeyToList(uint8_t keyNumber, const Bytes& record, bool algorithmFlag,
                                 bool hasPassword, bool editable) {
    TraceScope trace("AbstractToken::addKeyToList");
    try {
        auto key = std::make_shared<TokenKeyRecord>(keyNumber, record, paramSetMap(), cryptoType(),
                                                    algorithmFlag);
        key->setEditable(editable);
        if (!hasPassword) {
            // For a key without a password, an empty one is cached under its alias, the same name
            // by which the other methods ask getKeyPassword.
            cacheKeyPassword(key->alias(), u"");
            key->setHasPassword(false);
        }
        addKey(key);
    } catch (const std::exception&) {
        // One unreadable record must not hide the token's other keys.
    }
}

void AbstractToken::writeKeyRecord(const Key& key) {
    TraceScope trace("AbstractToken::writeKeyRecord");
    // Keys made by the token classes are token records already; any other
    // record gets its parameter-set code from the token's map.
    auto record = std::dynamic_pointer_cast<TokenKeyRecord>(key);
    if (record == nullptr) {
        // The converted record serves only for this write; the caller's key object stays as it is.
        record = std::make_shared<TokenKeyRecord>(
            key->alias(), key->systemId(), key->externalKeyId(), key->keyNumber(),
            key->signAlgorithm(), key->paramsOid(), paramSetMap(), key->cryptoType());
    }
    // The key number is the second byte of the file id, so key 3 is written to C0 03.
    writeKeyInfoFile(Bytes{kKeyRecordFilePrefix, key->keyNumber()},
                     TokenKeyRecord::serialize(*record, TokenKeyRecord::Form::kNew));
}

// ---- file commands ----

bool AbstractToken::selectFile(const Bytes& idOrPath, bool tolerateMissing, uint8_t p1) {
    // This and the file commands below only forward to files_. They open no connection and do no
    // login themselves, so the caller's guard has to cover them.
    return files_.selectFile(idOrPath, tolerateMissing, p1);
}

Bytes AbstractToken::getFileMeta(const Bytes& fileId, uint8_t p1) {
    return files_.getFileMeta(fileId, p1);
}

Bytes AbstractToken::readBinaryData(uint16_t count) {
    return files_.readBinaryData(count);
}

void AbstractToken::writeBinaryData(const Bytes& data) {
    files_.writeBinaryData(data);
}

void AbstractToken::createFile(const Bytes& fcp) {
    files_.createFile(fcp);
}

void AbstractToken::createFile(std::string_view fcpHex) {
    files_.createFile(fcpHex);
}

bool AbstractToken::deleteFile(const Bytes& fileId, bool tolerateMissing) {
    return files_.deleteFile(fileId, tolerateMissing);
}

void AbstractToken::activateFile(const Bytes& fileId) {
    files_.activateFile(fileId);
}

void AbstractToken::changeReferenceData(uint8_t reference, const Bytes& newData) {
    files_.changeReferenceData(reference, newData);
}

void AbstractToken::walkCurrentDf(const std::function<void(const Bytes& fcp)>& visit) {
    files_.walkCurrentDf(visit);
}
