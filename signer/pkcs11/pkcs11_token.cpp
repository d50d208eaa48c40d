/*
 * Runs a PKCS#11 token as a key store: login, key listing, key pairs, passwords, signatures,
 * certificates and CMS envelopes. The shared state is the session in helper_, which login creates
 * and logout drops; operations such as signing and deletion hold a TokenLoginGuard, while the
 * smaller steps they call expect an open session. Listing turns token objects into KeyRecord
 * entries, and the id in a record later leads back to the object handles and the user certificate.
 * CMS signing hashes the attributes before login and hands the module digests only.
 */
#include "signer/pkcs11/pkcs11_token.h"

#include <algorithm>
#include <stdexcept>

#include "common/byte_halves.h"
#include "common/hex.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "pki/cms_gost_envelope.h"
#include "pki/crypto/gost3411.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "pki/x509_errors.h"
#include "signer/keystore/key_meta_info.h"
#include "signer/keystore/verify_sign_engine.h"
#include "signer/pkcs11/pkcs11_result.h"
#include "signer/records/provider_errors.h"

namespace {

// First byte of the two-byte ids that getNextKeyId builds; the second is the key number, so number
// 5 gives the id 01 05.
constexpr uint8_t kKeyIdPrefix = 0x01;
constexpr std::string_view kFakturaLabel = "ftcgpk";

// Upper bound on the passes over the slot list in tokenInfo. There is no pause between passes.
constexpr int kTokenInfoRounds = 10;

// The bytes 0x01..0x20 removed at both ends.
std::string trimmed(std::string text) {
    // A zero byte and bytes from 0x80 up do not count as blank, so they stop the trimming. Tab, A,
    // space, B, newline becomes "A B", and a text of blanks alone becomes empty.
    const auto blank = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x01 && byte <= 0x20;
    };
    while (!text.empty() && blank(text.back())) {
        text.pop_back();
    }
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
    return text;
}

// Gives the PKCS#11 view of a key that the general interface hands over. A null key and a key of
// another kind both end in the logic_error, because the cast yields null for either. The reference
// points into the key object and lives no longer than it does.
const pkcs11::KeyRecord& pkcs11Key(const KeyStore::Key& key) {
    const auto* record = dynamic_cast<const pkcs11::KeyRecord*>(key.get());
    if (record == nullptr) {
        throw std::logic_error("not pkcs11 key");
    }
    return *record;
}

// The CryptoPro exchange sets stand for their signature sets.
std::string signatureParamSet(const std::string& paramsOid) {
    if (paramsOid == oid::kGost3410_2001CryptoProXchAParamSet) {
        return std::string(oid::kGost3410_2001CryptoProAParamSet);
    }
    // The letters do not line up here: exchange set B is the same curve as signature set C, not
    // signature set B.
    if (paramsOid == oid::kGost3410_2001CryptoProXchBParamSet) {
        return std::string(oid::kGost3410_2001CryptoProCParamSet);
    }
    return paramsOid;
}

// Keeps the first failure that is not a plain "not there" and lets the
// remaining steps run.
template <typename Step>
void tryStep(Step step, std::exception_ptr& firstFailure) {
    try {
        step();
    } catch (const KeyNotFound&) {
    } catch (const CertificateNotFound&) {
    } catch (...) {
        // Later failures are dropped once one is held. If the second and the fourth step both
        // fail, the caller gets the second step's exception.
        if (!firstFailure) {
            firstFailure = std::current_exception();
        }
    }
}

}  // namespace

Pkcs11Token::Pkcs11Token(const std::string& readerName, std::string moduleName)
    : AbstractToken(readerName), moduleName_(std::move(moduleName)) {
    Pkcs11::instance(moduleName_, true);
}

Pkcs11Token::~Pkcs11Token() = default;

// Looked up by name at each call, so the token keeps the module's name and no pointer of its own.
std::shared_ptr<Pkcs11> Pkcs11Token::module() const {
    return Pkcs11::instance(moduleName_, true);
}

// Guards the steps that need a session: outside a login they end in a logic_error and not in a
// null access. Do not keep the reference across login or logout, since both reset the object
// behind it.
pkcs11::Helper& Pkcs11Token::helper() const {
    if (!helper_) {
        throw std::logic_error("no PKCS#11 session outside a login");
    }
    return *helper_;
}

// Exact, case-sensitive match on the type id. The answer gates cmsEncrypt and cmsDecrypt, and it
// also decides whether generateKeyPair asks for a key that can derive.
bool Pkcs11Token::cmsEncryptionSupported(const std::string& typeId) {
    static const std::vector<std::string> kTypes{"kamvo",        "rutoken_2", "rutoken_2100",
                                                 "rutoken_3000", "rutoken_3", "rutoken_3220"};
    return std::find(kTypes.begin(), kTypes.end(), typeId) != kTypes.end();
}

std::string Pkcs11Token::pkcs11Serial() {
    return id();
}

// ---- session ----

void Pkcs11Token::login(const std::u16string& pin) {
    TraceScope trace("Pkcs11Token::login");
    Bytes pinBytes;
    if (hasPin()) {
        if (pin.empty()) {
            throw PinLengthRange();
        }
        pinBytes = makePasswordHash(pin);
    }
    // The earlier session goes first: its logout would end the login of a
    // new session too, the login being the whole process's.
    helper_.reset();
    try {
        helper_ = std::make_shared<pkcs11::Helper>(module(), pkcs11Serial(),
                                                   pkcs11::LoginType::kUser, std::move(pinBytes));
    } catch (const pkcs11::Exception& e) {
        // Only a wrong PIN is translated into the store's own errors; other module errors pass
        // through unchanged.
        if (e.rv() != CKR_PIN_INCORRECT) {
            throw;
        }
        // While the PIN is marked as due for a change, the first refusal clears the mark and asks
        // for a PIN. With the mark gone, the next refusal goes to handlePinError.
        if (isPinToBeChanged()) {
            setPinToBeChanged(false);
            throw PinRequired();
        }
        handlePinError();
    }
}

// Does not return normally when the count is zero or below: that is a blocked PIN. A positive
// count, say 2, goes into the InvalidPassword error as the tries left.
void Pkcs11Token::handlePinError() {
    const int tries = pinTries();
    if (tries <= 0) {
        throw PinBlocked();
    }
    InvalidPassword::raise(tries);
}

void Pkcs11Token::logout() {
    helper_.reset();
}

// Finds the slot by the reader's name and copies its token information out. The first match ends
// the search, and out is left untouched when no round finds one. An exception from the module is
// not retried; it leaves the loop at once.
void Pkcs11Token::tokenInfo(CK_TOKEN_INFO& out) {
    const auto pkcs11Module = module();
    const std::string reader = readerName();
    for (int round = 0; round < kTokenInfoRounds; ++round) {
        // Readers come and go: each round takes the slot list afresh.
        for (const CK_SLOT_ID slot : pkcs11Module->slotList(true)) {
            const CK_SLOT_INFO info = pkcs11Module->slotInfo(slot);
            // The field is a fixed-width array padded with blanks and has no terminator, so its
            // length is given explicitly. The padding is also why the name is searched for inside
            // the text and not compared with the whole.
            const std::string description(reinterpret_cast<const char*>(info.slotDescription),
                                          sizeof info.slotDescription);
            if (description.find(reader) != std::string::npos) {
                out = pkcs11Module->tokenInfo(slot);
                return;
            }
        }
    }
    throw DeviceNotFound();
}

// ---- key list ----

void Pkcs11Token::updateKeysInfoImpl() {
    TraceScope trace("Pkcs11Token::updateKeysInfoImpl");
    clearKeys();
    pkcs11::Template search;
    search.addBool(CKA_TOKEN, true).addNumber(CKA_CLASS, CKO_PRIVATE_KEY);
    for (const CK_OBJECT_HANDLE handle : helper().findObjects(search)) {
        try {
            const Bytes id = helper().readAttribute(handle, CKA_ID);
            const std::string label = helper().readTextAttribute(handle, CKA_LABEL);
            // This label settles the path: such a key is listed through its certificate or not at
            // all, and does not fall through to the two attempts below.
            if (label == kFakturaLabel) {
                checkFakturaKey(id);
                continue;
            }
            // The key with a metadata block is tried first, and an exception there means an
            // ordinary key. addPkcs11Key swallows its own failures, so a key whose block reads but
            // whose record does not parse is left out and not tried again as an ordinary one.
            try {
                addUmarvKey(handle, id, label);
            } catch (const std::exception&) {
                addCommonKey(handle, id, label);
            }
        } catch (const std::exception&) {
            writeTrace("a key that cannot be read is not listed");
        }
    }
}

// Lists a key that carries a metadata block, which supplies both the record and the password flag.
// The label is tried as the block itself before the data object is looked up. When neither yields
// a block the exception goes to the caller, which then tries addCommonKey.
void Pkcs11Token::addUmarvKey(CK_OBJECT_HANDLE handle, const Bytes& id, const std::string& label) {
    std::optional<KeyMetaInfo> block;
    try {
        block.emplace(std::string_view(label), false);
    } catch (const std::exception&) {
        // An older key: its block is in a data object named by its number.
        const CK_OBJECT_HANDLE meta =
            helper().metaObjectId(pkcs11::keyIdHex(pkcs11::keyNumberOfId(id)), false);
        block.emplace(helper().readAttribute(meta, CKA_VALUE), false);
        // Copies the block into the label so that the next listing can read it there directly. A
        // refused write does no harm to this listing, as the block is already in memory.
        try {
            helper().writeAttribute(handle, block->toBytes(), CKA_LABEL);
        } catch (const std::exception&) {
            writeTrace("the key's block stays in its data object");
        }
    }
    addPkcs11Key(id, block->data(), block->hasPassword(), true, X509());
}

// Lists a key without a metadata block by building a record from its plain attributes. The two
// zeros in the record stand where no value is known; addKeyByX509 fills the second one with the
// certificate's serial.
void Pkcs11Token::addCommonKey(CK_OBJECT_HANDLE handle, const Bytes& id, const std::string& label) {
    const std::string subject = trimmed(helper().readTextAttribute(handle, CKA_SUBJECT));
    const std::string alias = pkcs11::makeKeyAlias(subject, trimmed(label), utils::toHex(id));
    std::string paramsOid;
    try {
        paramsOid = der::decodeOid(helper().readAttribute(handle, CKA_GOSTR3410_PARAMS));
    } catch (const std::exception&) {
        // RSA keys of other software have no GOST parameter set.
        const Bytes keyType = helper().readAttribute(handle, CKA_KEY_TYPE);
        // The attribute holds a CK_ULONG in the host's layout, so it is compared with bytes made
        // the same way. For a type other than RSA the bare throw passes on the first failure, the
        // one from reading the GOST parameters.
        if (keyType != pkcs11::numberBytes(CKK_RSA)) {
            throw;
        }
        paramsOid = std::string(algorithms::kRsaEncryption.oid);
    }
    const TokenKeyRecord record(alias, 0, 0, pkcs11::keyNumberOfId(id),
                                findSignAlgorithmIdByParamsId(paramsOid), paramsOid, paramSetMap(),
                                cryptoType());
    addPkcs11Key(id, TokenKeyRecord::serialize(record, TokenKeyRecord::Form::kNew), false, false,
                 X509());
}

// Lists a key whose details come from a certificate kept in a data object with the same label.
// Several such objects may exist, so a certificate counts only if its public key equals the one on
// the token. The try block spans the whole loop: an exception on one object ends the search for
// this key.
void Pkcs11Token::checkFakturaKey(const Bytes& id) {
    try {
        pkcs11::Template search;
        search.addBool(CKA_TOKEN, true)
            .addNumber(CKA_CLASS, CKO_DATA)
            .addText(CKA_LABEL, kFakturaLabel);
        std::optional<PublicKey> keyOnToken;
        for (const CK_OBJECT_HANDLE handle : helper().findObjects(search)) {
            const auto certificate =
                pkcs11::fakturaCertificate(helper().readAttribute(handle, CKA_VALUE), id);
            if (!certificate) {
                continue;
            }
            // Read once, and only when there is a certificate to compare with; later candidates
            // reuse the value.
            if (!keyOnToken) {
                keyOnToken.emplace(
                    helper().readAttribute(helper().findKeyObject(id, CKO_PUBLIC_KEY), CKA_VALUE));
            }
            if (*keyOnToken == certificate->publicKey(0)) {
                addKeyByX509(*certificate);
                return;
            }
        }
    } catch (const std::exception&) {
        writeTrace("an ftcgpk key without a readable certificate is not listed");
    }
}

// Takes everything in the record from the certificate: its subject becomes the alias, and its id
// gives both the record id and the key number. The certificate is passed along too, so the listed
// key has it attached.
void Pkcs11Token::addKeyByX509(const X509& certificate) {
    const TokenKeyRecord record(certificate.subjectName(), 0, bytesToUint64(certificate.serial()),
                                pkcs11::keyNumberOfId(certificate.id()),
                                certificate.signAlgorithm(), certificate.gost3410ParamsOid(),
                                paramSetMap(), cryptoType());
    addPkcs11Key(certificate.id(), TokenKeyRecord::serialize(record, TokenKeyRecord::Form::kNew),
                 false, false, certificate);
}

void Pkcs11Token::addPkcs11Key(const Bytes& id, const Bytes& record, bool hasPassword,
                               bool editable, const X509& certificate) {
    try {
        // The record is parsed first, so one that does not parse leaves neither a cached password
        // nor a list entry.
        auto key = std::make_shared<pkcs11::KeyRecord>(id, record, paramSetMap(), cryptoType(),
                                                       hasPassword, editable);
        if (!hasPassword) {
            // A key without a password gets an empty one cached under its alias, which is where
            // getKeyPassword calls such as the one in cmsSign look it up.
            cacheKeyPassword(key->alias(), u"");
        }
        if (!certificate.empty()) {
            key->setCertificate(certificate);
        }
        addKey(key);
    } catch (const std::exception&) {
        writeTrace("a key whose record does not parse is not listed");
    }
}

// ---- key numbering and key pairs ----

std::vector<uint8_t> Pkcs11Token::keyFilesIds(CK_OBJECT_CLASS objectClass) {
    pkcs11::Template search;
    search.addBool(CKA_TOKEN, true).addNumber(CKA_CLASS, objectClass);
    std::vector<uint8_t> numbers;
    for (const CK_OBJECT_HANDLE handle : helper().findObjects(search)) {
        try {
            const Bytes id = helper().readAttribute(handle, CKA_ID);
            if (!id.empty()) {
                numbers.push_back(pkcs11::keyNumberOfId(id));
            }
        } catch (const std::exception&) {
        }
    }
    return numbers;
}

// Only private keys count as taking up a number here; certificates and public keys are not looked
// at.
Bytes Pkcs11Token::getNextKeyId() {
    return {kKeyIdPrefix, pkcs11::findMinFreeId(keyFilesIds(CKO_PRIVATE_KEY))};
}

KeyStore::Key Pkcs11Token::generateKeyPair(const std::string& alias, uint16_t systemId,
                                           const Algorithm& signatureAlgorithm,
                                           const std::string& paramsOid,
                                           const std::string& /*cryptoType*/,
                                           const std::u16string& password) {
    TraceScope trace("Pkcs11Token::generateKeyPair");
    // The results of these two calls are dropped. They stand before the generation so that a throw
    // from either leaves no new key pair on the token.
    signAlgorithm(signatureAlgorithm);
    findGost3410ParamsCode(signatureParamSet(paramsOid), paramSetMap());
    const bool derive = cmsEncryptionSupported(typeId());
    const Bytes id = getNextKeyId();
    const auto [publicKey, privateKey] =
        helper().generateKeyPair(id, signatureAlgorithm, paramsOid, derive);
    // The password is set through the handle because no key record exists yet. It is cached only
    // afterwards, so a refused change does not leave a password in the cache that the key does not
    // have.
    changePassword(privateKey, password);
    cacheKeyPassword(alias, password);
    // The new record is returned without being added to the key list or written to the token;
    // writeKeyRecord does the writing.
    return std::make_shared<pkcs11::KeyRecord>(alias, systemId, signatureAlgorithm, paramsOid,
                                               paramSetMap(), cryptoType(), id);
}

// Returns the public and the private handle, in that order, of a pair on the wanted parameter set.
// An exchange set is mapped first, so a request for exchange set A looks for, and if need be
// makes, a key on signature set A. Only KeyNotFound leads to a new pair; another error passes on,
// so a failing token does not gather extra keys.
std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> Pkcs11Token::findOrGenerateKeyPairByParams(
    const Algorithm& signatureAlgorithm, const std::string& paramsOid, bool derive) {
    signAlgorithm(signatureAlgorithm);
    const std::string set = signatureParamSet(paramsOid);
    findGost3410ParamsCode(set, paramSetMap());
    try {
        return helper().findKeyByParams(set, true);
    } catch (const KeyNotFound&) {
        return helper().generateKeyPair(getNextKeyId(), signatureAlgorithm, set, derive);
    }
}

void Pkcs11Token::writeKeyRecord(const Key& key) {
    const auto& record = pkcs11Key(key);
    const CK_OBJECT_HANDLE handle = privateKeyHandle(key);
    // Starts from the block already in the label so that whatever it holds besides the record is
    // kept. If the label is no readable block, a default one takes its place, and then only the
    // record data is replaced before the whole is written back.
    KeyMetaInfo block;
    try {
        block = KeyMetaInfo(std::string_view(helper().readTextAttribute(handle, CKA_LABEL)), true);
    } catch (const std::exception&) {
    }
    block.setData(TokenKeyRecord::serialize(record, TokenKeyRecord::Form::kNew));
    helper().writeAttribute(handle, block.toBytes(), CKA_LABEL);
}

// Removes the public key, private key, user certificate and metadata object as four independent
// steps, so one failure does not stop the others. The handles are looked up inside the steps,
// which makes an object that is already gone count as done.
void Pkcs11Token::deleteKey(const Key& key) {
    TraceScope trace("Pkcs11Token::deleteKey");
    TokenLoginGuard login(this);
    // Asked before the first deletion, so an exception from here leaves the key untouched. The
    // value itself is not used.
    getKeyPassword(key->alias());
    const Bytes id = pkcs11Key(key).id();
    std::exception_ptr failure;
    tryStep([&] { helper().deleteObject(publicKeyHandle(key)); }, failure);
    tryStep([&] { helper().deleteObject(privateKeyHandle(key)); }, failure);
    tryStep([&] { helper().deleteCertificate(id, pkcs11::kUserCertificateCategory); }, failure);
    tryStep([&] { helper().deleteMetaInfo(pkcs11::keyIdHex(key->keyNumber()), false); }, failure);
    // The list is refreshed before the stored failure is thrown, so that after a partial deletion
    // it shows what is really left on the token.
    updateKeysInfoImpl();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Looked up anew at each call and not stored in the record, because a PKCS#11 handle is bound to
// the running session while the id stays with the object.
CK_OBJECT_HANDLE Pkcs11Token::publicKeyHandle(const Key& key) {
    return helper().findKeyObject(pkcs11Key(key).id(), CKO_PUBLIC_KEY);
}

CK_OBJECT_HANDLE Pkcs11Token::privateKeyHandle(const Key& key) {
    return helper().findKeyObject(pkcs11Key(key).id(), CKO_PRIVATE_KEY);
}

Bytes Pkcs11Token::getPublicKeyImpl(const Key& key) {
    // Callers get the halves reversed from the way the token keeps them. checkFakturaKey and
    // cmsEncrypt build their PublicKey from the raw attribute instead, so the two forms must not
    // be mixed.
    return utils::reverseHalves(helper().readAttribute(publicKeyHandle(key), CKA_VALUE));
}

RsaPublicKey Pkcs11Token::getRsaPublicKeyImpl(const Key& key) {
    const CK_OBJECT_HANDLE handle = publicKeyHandle(key);
    RsaPublicKey rsa;
    rsa.modulus = helper().readAttribute(handle, CKA_MODULUS);
    // PKCS#11 gives big integers with the most significant byte first: the common exponent 65537
    // arrives as 01 00 01. It is kept as a number, while the modulus stays as bytes.
    rsa.exponent = bytesToUint64(helper().readAttribute(handle, CKA_PUBLIC_EXPONENT));
    return rsa;
}

// ---- PINs and key passwords ----

Bytes Pkcs11Token::passwordHash(const std::u16string& password) {
    Bytes bytes = makePasswordHash(password);
    Bytes hash = icrypto::gost3411Hash(bytes);
    utils::wipe(bytes);
    return hash;
}

void Pkcs11Token::changePin(const std::u16string& newPin) {
    TraceScope trace("Pkcs11Token::changePin");
    TokenLoginGuard login(this);
    Bytes oldBytes = makePasswordHash(getPin());
    Bytes newBytes = makePasswordHash(newPin);
    // Both byte forms of the PIN are wiped on either way out. The new PIN is cached only after the
    // token has accepted it; caching it earlier would make the next login fail after a refused
    // change.
    try {
        helper().changePin(oldBytes, newBytes);
    } catch (...) {
        utils::wipe(oldBytes);
        utils::wipe(newBytes);
        throw;
    }
    utils::wipe(oldBytes);
    utils::wipe(newBytes);
    cachePin(newPin);
}

void Pkcs11Token::changePassword(const Key& key, const std::u16string& newPassword) {
    changePassword(privateKeyHandle(key), newPassword);
}

// Works on a handle so that generateKeyPair can call it before a KeyRecord exists. The overload
// that takes a key only adds the lookup.
void Pkcs11Token::changePassword(CK_OBJECT_HANDLE privateKey, const std::u16string& newPassword) {
    helper().changeKeyPassword(privateKey, passwordHash(newPassword), pkcs11::kKeyPasswordAttempts);
}

void Pkcs11Token::verifyPassword(const Key& key, const std::u16string& password) {
    helper().verifyKeyPassword(privateKeyHandle(key), passwordHash(password), true);
}

// For this token, selecting a key means proving its password to the module. cmsSign does this once
// before its loop of signatures.
void Pkcs11Token::setKey(const Key& key, const std::u16string& password) {
    verifyPassword(key, password);
}

// ---- signing ----

Bytes Pkcs11Token::signDigest(CK_OBJECT_HANDLE privateKey, const Bytes& digest,
                              CK_MECHANISM_TYPE mechanism) {
    if (mechanism == CKM_RSA_PKCS) {
        // A bare hash would make a signature that no verifier accepts.
        return helper().sign(privateKey,
                             detail::rsaDigestInfo(findShaAlgorithmByDigestSize(digest), digest),
                             mechanism);
    }
    return helper().sign(privateKey, digest, mechanism);
}

Bytes Pkcs11Token::signHash(const Key& key, const Bytes& hash, const Algorithm& algorithm) {
    Bytes digest = hash;
    // A GOST hash is reversed on a copy before it goes to the module. The digests made in
    // attributesWithDigest go to signDigest without this step, so the two entry points expect
    // different byte orders.
    if (algorithm.isGost()) {
        std::reverse(digest.begin(), digest.end());
    }
    return signDigest(privateKeyHandle(key), digest, signAlgorithm(algorithm));
}

// Gives one pair of attributes and digest for each set, in the order of the input; both signing
// methods rely on that pairing. What is hashed is the encoded attributes, not the content.
std::vector<std::pair<pkcs9::Attributes, Bytes>> Pkcs11Token::attributesWithDigest(
    const Algorithm& digestAlgorithm, const std::vector<pkcs9::Attributes>& attributeSets,
    bool isUMarv) {
    const std::string paramsOid = gost3411ParamsOid(isUMarv);
    std::vector<std::pair<pkcs9::Attributes, Bytes>> digests;
    digests.reserve(attributeSets.size());
    for (const auto& attributes : attributeSets) {
        Algorithm algorithm = digestAlgorithm;
        // With SHA the variant is chosen per set from the length of its message digest, so the
        // attributes are hashed like the content they describe. A 64-byte message digest selects
        // SHA-512 even if the key's default is another one.
        if (algorithm.isSha()) {
            const Bytes messageDigest =
                der::decodeOctetString(attributes.value(oid::kMessageDigest));
            algorithm = findShaAlgorithmByDigestSize(messageDigest);
        }
        digests.emplace_back(attributes, digest(attributes.encode(), algorithm, false, paramsOid));
    }
    return digests;
}

std::vector<SignedData> Pkcs11Token::cmsSign(const Key& key,
                                             const std::vector<pkcs9::Attributes>& attributeSets,
                                             bool isUMarv) {
    TraceScope trace("Pkcs11Token::cmsSign");
    // Hashing comes before the login, so attributes that cannot be encoded or decoded fail without
    // touching the token. The password check and the handle lookup then serve all the sets at
    // once.
    const auto digests = attributesWithDigest(key->digestAlgorithm(), attributeSets, isUMarv);
    TokenLoginGuard login(this);
    setKey(key, getKeyPassword(key->alias()));
    const Algorithm algorithm = key->signAlgorithm();
    const CK_MECHANISM_TYPE mechanism = signAlgorithm(algorithm);
    const CK_OBJECT_HANDLE privateKey = privateKeyHandle(key);
    std::vector<SignedData> result;
    result.reserve(digests.size());
    for (const auto& [attributes, digest] : digests) {
        const Bytes signature = signDigest(privateKey, digest, mechanism);
        result.emplace_back(key->externalKeyId(), algorithm, key->certificate(), signature,
                            attributes, isUMarv,
                            algorithm.isRsa() ? findShaAlgorithmByDigestSize(digest) : Algorithm());
    }
    return result;
}

std::vector<SignedData> Pkcs11Token::signByCert(const X509& certificate,
                                                const std::vector<pkcs9::Attributes>& attributeSets,
                                                bool isUMarv) {
    TraceScope trace("Pkcs11Token::signByCert");
    const Algorithm algorithm = certificate.signAlgorithm();
    const auto digests =
        attributesWithDigest(findDigestAlgorithmBySignAlgorithm(algorithm), attributeSets, isUMarv);
    TokenLoginGuard login(this);
    // The private key is found from the certificate alone, so this path needs no key record, and
    // unlike cmsSign it does not present a key password.
    const CK_OBJECT_HANDLE privateKey = helper().findPrivateKey(certificate);
    const CK_MECHANISM_TYPE mechanism = signAlgorithm(algorithm);
    std::vector<SignedData> result;
    result.reserve(digests.size());
    for (const auto& [attributes, digest] : digests) {
        // The flag decides how the signer is named in the result: with an empty issuer when set,
        // otherwise with the signer's own.
        result.emplace_back(certificate, signDigest(privateKey, digest, mechanism), attributes,
                            isUMarv ? cmsformat::kEmptyIssuer : cmsformat::kSignerIssuer);
    }
    return result;
}

bool Pkcs11Token::verifyRsaSign(const Bytes& data, const Bytes& signature,
                                const RsaPublicKey& publicKey, const Algorithm& digestAlgorithm) {
    TraceScope trace("Pkcs11Token::verifyRsaSign");
    const Bytes hash = this->digest(data, digestAlgorithm, false, "");
    // A public-key check needs no PIN: a session without login will do.
    pkcs11::Helper session(module(), pkcs11Serial(), pkcs11::LoginType::kNone, Bytes());
    // The public key is described as a session object, since CKA_TOKEN is false: it is not stored
    // on the token and goes away with this short session. The session in helper_ is not used.
    pkcs11::Template key;
    key.addNumber(CKA_CLASS, CKO_PUBLIC_KEY)
        .addNumber(CKA_KEY_TYPE, CKK_RSA)
        .addBool(CKA_TOKEN, false)
        .addBool(CKA_VERIFY, true)
        .addBytes(CKA_MODULUS, publicKey.modulus)
        .addBytes(CKA_PUBLIC_EXPONENT, publicKey.exponentBytes());
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    return session.verifyRsaSign(detail::rsaDigestInfo(digestAlgorithm, hash), signature, key,
                                 mechanism);
}

// ---- certificates ----

std::vector<X509> Pkcs11Token::certificateList(int32_t listKind) {
    TraceScope trace("Pkcs11Token::certificateList");
    TokenLoginGuard login(this);
    return helper().certificateList(static_cast<CK_ULONG>(listKind));
}

Bytes Pkcs11Token::importCertificate(const Bytes& certificate, int32_t listKind) {
    TraceScope trace("Pkcs11Token::importCertificate");
    TokenLoginGuard login(this);
    const X509 parsed(certificate);
    // A certificate of a general list is filed under its own serial, and this returned id is what
    // deleteCertificate takes later. importUserCertificate files under the key's id instead.
    const Bytes id = parsed.serial();
    helper().importCertificate(id, parsed.subjectName(), certificate,
                               static_cast<CK_ULONG>(listKind), true);
    return id;
}

Bytes Pkcs11Token::importUserCertificate(const Key& key, const Bytes& certificate) {
    TraceScope trace("Pkcs11Token::importUserCertificate");
    TokenLoginGuard login(this);
    getKeyPassword(key->alias());
    // Sharing the key's id is what ties the two together: findCertificateByKey,
    // findKeyByCertificate and deleteUserCertificate all rely on it. The label is the key number
    // in hex.
    const Bytes id = pkcs11Key(key).id();
    helper().importCertificate(id, pkcs11::keyIdHex(key->keyNumber()), certificate,
                               pkcs11::kUserCertificateCategory, true);
    return id;
}

void Pkcs11Token::deleteCertificate(const Bytes& certificateId, int32_t listKind) {
    TraceScope trace("Pkcs11Token::deleteCertificate");
    TokenLoginGuard login(this);
    helper().deleteCertificate(certificateId, static_cast<CK_ULONG>(listKind));
}

void Pkcs11Token::deleteUserCertificate(const Key& key) {
    TraceScope trace("Pkcs11Token::deleteUserCertificate");
    TokenLoginGuard login(this);
    getKeyPassword(key->alias());
    helper().deleteCertificate(pkcs11Key(key).id(), pkcs11::kUserCertificateCategory);
}

X509 Pkcs11Token::findCertificateByKey(const Key& key) {
    return findCertificate(pkcs11Key(key).id(), {kUserCertificateList, 0}, true);
}

// The reverse of findCertificateByKey, matching on the shared id. With the cache allowed, the list
// is searched as it stands, so a key added to the token since the last refresh is not found.
KeyStore::Key Pkcs11Token::findKeyByCertificate(const Bytes& certificateId, bool useCache) {
    TraceScope trace("Pkcs11Token::findKeyByCertificate");
    if (!useCache) {
        updateKeysInfo();
    }
    for (const auto& [alias, key] : keys()) {
        // Keys of another kind are passed over here, whereas pkcs11Key would throw and end the
        // search.
        const auto* record = dynamic_cast<const pkcs11::KeyRecord*>(key.get());
        if (record != nullptr && record->id() == certificateId) {
            return key;
        }
    }
    throw KeyNotFound();
}

// ---- CMS encryption ----

void Pkcs11Token::checkCmsEncryptionSupported() {
    if (!cmsEncryptionSupported(typeId())) {
        throw FunctionNotImplemented();
    }
}

// This implementation only refuses. cmsEncrypt asks canWrapSessionKey before the login, so an
// unsupported second recipient is turned down before any content key is made.
void Pkcs11Token::wrapSessionKey(CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, GostKeyTransport&,
                                 const Bytes&, const Algorithm&) {
    throw FunctionNotImplemented();
}

bool Pkcs11Token::encryptsWithEphemeralKeys(const std::vector<X509>&,
                                            const Algorithm& encryptionAlgorithm) {
    // Any cipher other than GOST 28147-89 takes the ephemeral route, where cmsEncrypt builds the
    // envelope through gostcms::encrypt and needs no login.
    return !(encryptionAlgorithm == Algorithm(algorithms::kGost28147_89));
}

std::optional<Bytes> Pkcs11Token::decryptExported(CK_OBJECT_HANDLE, const EnvelopedData&,
                                                  const RecipientInfo& recipient) {
    // The family agrees keys for the CryptoPro key wrap only, not for KExp15.
    throw UnsupportedAlgorithm(recipient.encryptedKey().exportOid);
}

// Returns one encoded envelope per item, in input order. Either gostcms::encrypt builds them, or
// the module makes a content key that is shared among the recipients of that item. In the second
// case a single login covers the whole batch.
std::vector<Bytes> Pkcs11Token::cmsEncrypt(const std::vector<Bytes>& data,
                                           const std::vector<X509>& recipients,
                                           const Algorithm& encryptionAlgorithm) {
    TraceScope trace("Pkcs11Token::cmsEncrypt");
    checkCmsEncryptionSupported();
    if (recipients.empty()) {
        throw std::invalid_argument("empty x509 list");
    }
    struct Recipient {
        // Points into the caller's list, which outlives this local structure; gostCertificates
        // holds copies for the calls that take certificates by value list.
        const X509* certificate;
        Algorithm keyAlgorithm;
    };
    std::vector<Recipient> gostRecipients;
    std::vector<X509> gostCertificates;
    for (const X509& certificate : recipients) {
        const Algorithm keyAlgorithm = findKeyAlgorithmBySignAlgorithm(certificate.signAlgorithm());
        if (keyAlgorithm.isGost()) {
            gostRecipients.push_back({&certificate, keyAlgorithm});
            gostCertificates.push_back(certificate);
        }
    }
    // Refused before anything is encrypted: an envelope only some recipients
    // could open, or none, is worse than none.
    if (gostRecipients.empty()) {
        throw std::invalid_argument("no GOST certificate in x509 list");
    }
    if (encryptsWithEphemeralKeys(gostCertificates, encryptionAlgorithm)) {
        std::vector<Bytes> envelopes;
        envelopes.reserve(data.size());
        for (const Bytes& item : data) {
            envelopes.push_back(gostcms::encrypt(item, gostCertificates, encryptionAlgorithm));
        }
        return envelopes;
    }
    // One content key per item has to reach every GOST recipient. The first gets it when the key
    // is created, and each further one needs a separate wrap, so more than one recipient requires
    // that ability.
    if (gostRecipients.size() > 1 && !canWrapSessionKey()) {
        throw FunctionNotImplemented();
    }
    TokenLoginGuard login(this);
    std::vector<Bytes> envelopes;
    envelopes.reserve(data.size());
    for (const Bytes& item : data) {
        // A fresh content key per item, so an IV of zeros is safe; a module
        // that draws its own IV writes it here.
        Bytes iv(8, 0);
        Bytes encrypted;
        CK_OBJECT_HANDLE contentKey = CK_INVALID_HANDLE;
        std::vector<RecipientInfo> infos;
        for (const auto& [certificate, keyAlgorithm] : gostRecipients) {
            const std::string paramsOid = certificate->gost3410ParamsOid();
            const auto [ourPublic, ourPrivate] =
                findOrGenerateKeyPairByParams(keyAlgorithm, paramsOid, true);
            // A new transport for each recipient, so that nothing from the previous recipient's
            // wrapped key carries over into this one's entry.
            GostKeyTransport transport{Bytes(32, 0), Bytes(4, 0),
                                       std::string(oid::kGost28147ParamSetZ), Bytes(8, 0)};
            const Bytes peerKey = certificate->gostPublicKey(0);
            // The invalid handle marks the first recipient. With three recipients the item is
            // encrypted once, under one createSessionKey, and the other two go through
            // wrapSessionKey with that same key.
            if (contentKey == CK_INVALID_HANDLE) {
                contentKey =
                    createSessionKey(ourPrivate, transport, peerKey, encryptionAlgorithm, {}, true);
                encrypted = encrypt(contentKey, item, iv, encryptionAlgorithm);
            } else {
                wrapSessionKey(contentKey, ourPrivate, transport, peerKey, encryptionAlgorithm);
            }
            // Our public key travels with the recipient's entry, because the other side needs it
            // to agree on the same wrapping key; cmsDecrypt reads it back as the ephemeral public
            // key.
            const PublicKeyInfo ourKey(keyAlgorithm, paramsOid, digestParamsOid(keyAlgorithm),
                                       PublicKey(helper().readAttribute(ourPublic, CKA_VALUE)));
            infos.emplace_back(certificate->serial(), certificate->issuer(), transport, ourKey);
        }
        // Built after the recipient loop, when the IV has its final value and the list of
        // recipients is complete.
        envelopes.push_back(EnvelopedData(encrypted, encryptionAlgorithm, iv,
                                          std::string(oid::kGost28147CryptoProAParamSet),
                                          std::move(infos))
                                .encode());
    }
    return envelopes;
}

// Fills the empty slots of results from the messages at the same positions. A message with no
// recipient key on this token leaves its slot empty, which is not an error. Another failure ends
// the batch, but the slots filled so far keep their content.
void Pkcs11Token::cmsDecrypt(std::vector<std::optional<Bytes>>& results,
                             const std::vector<Bytes>& messages) {
    TraceScope trace("Pkcs11Token::cmsDecrypt");
    checkCmsEncryptionSupported();
    TokenLoginGuard login(this);
    // Only positions present in both lists are handled: three slots and two messages mean two
    // attempts, and the third slot stays as it was.
    const size_t count = std::min(results.size(), messages.size());
    for (size_t i = 0; i < count; ++i) {
        if (results[i]) {
            continue;
        }
        const EnvelopedData envelope(messages[i]);
        for (const RecipientInfo& recipient : envelope.recipientInfos()) {
            CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
            try {
                // Recipients are tried in envelope order until one names a certificate whose
                // private key is here. That one decides the outcome: both branches below end in a
                // break, so later recipients are not tried.
                privateKey = helper().findPrivateKey(recipient.issuer(), recipient.serial());
            } catch (const KeyNotFound&) {
                continue;
            }
            GostKeyTransport transport = recipient.encryptedKey();
            // A filled export OID marks a key wrapped in another way, which decryptExported
            // handles. If it returns no content, the slot stays empty.
            if (!transport.exportOid.empty()) {
                if (auto content = decryptExported(privateKey, envelope, recipient)) {
                    results[i] = std::move(*content);
                }
                break;
            }
            // Mirrors the key creation in cmsEncrypt from the other end: our private key meets the
            // sender's public key. The parameter set comes from the envelope, where the encrypting
            // side passes none, and the last flag is reversed.
            const CK_OBJECT_HANDLE sessionKey = createSessionKey(
                privateKey, transport, recipient.ephemeralPublicKey().key.gostKey(),
                envelope.contentEncryptionAlgorithm(), envelope.paramSetOid(), false);
            results[i] = decrypt(sessionKey, envelope.iv(), envelope.encryptedContent(),
                                 envelope.contentEncryptionAlgorithm());
            break;
        }
    }
}
