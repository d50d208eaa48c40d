/*
 * Drives Rutoken ECP tokens through their PKCS#11 module and fills in the operations the PKCS#11
 * base leaves to a token family. RuTokenEcp reads the serial at construction and turns it into the
 * store id; later sessions are opened on the serial worked back from that id. RuToken2 adds RSA
 * keys and GOST 28147-89 envelopes, where a key agreed with the peer wraps the session key that
 * encrypts the content. The models after it change the device info and inherit the rest, while
 * pkcs11::RuToken signs with GOST R 34.10-2001 and refuses envelopes. Code that goes through
 * helper() needs an open login guard.
 */
#include "signer/pkcs11/rutoken_ecp.h"

#include <cctype>
#include <stdexcept>

#include "common/algorithm_entries.h"
#include "common/code_pages.h"
#include "common/hex.h"
#include "common/message_catalog.h"
#include "common/random.h"
#include "common/runtime_errors.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "common/vendor-api/rutoken_pkcs11.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "signer/pkcs11/digest_pkcs11.h"
#include "signer/pkcs11/pkcs11_result.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/provider_errors.h"

namespace {

// Both masks are tested against the flags of CK_TOKEN_INFO when the store is constructed.
constexpr CK_FLAGS kUserPinLockedFlag = 0x40000;
constexpr CK_FLAGS kAdminPinLockedFlag = 0x400000;
constexpr uint8_t kUserPinReference = 0x02;
// pinTries answers this when the token accepts the query and so reports no count.
constexpr int kPinPresentedTries = 16;
// The extended token information is matched by this many leading bytes of its serial.
constexpr size_t kIdSerialBytes = 4;
constexpr CK_MECHANISM_TYPE kKeyWrapMechanism = 0x1224;
constexpr CK_MECHANISM_TYPE kCipherMechanism = 0x1222;
constexpr CK_KEY_TYPE kGost28147KeyType = 0x32;
constexpr CK_ULONG kVkoKdfNull = 9;
// Length of the encrypted key at the front of a wrapped key, a 256-bit key; the MAC follows it.
constexpr size_t kWrappedKeySize = 32;
constexpr uint32_t kRsaMinBits = 512;
constexpr uint32_t kRsaMaxBits = 4096;
constexpr uint32_t kRsaBitsStep = 256;

// Appends four bytes, the least significant first: 9 becomes 09 00 00 00.
void appendWord(Bytes& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// Called before a mechanism is built, so another cipher is refused without a call to the module.
void checkGost28147(const Algorithm& algorithm) {
    if (!(algorithm == Algorithm(algorithms::kGost28147_89))) {
        throw UnsupportedAlgorithm(algorithm.name());
    }
}

// The cast trusts the vendor header for the signature. The pointer leads into the loaded module,
// so the caller has to hold the module for as long as it calls the function.
rutoken::GetTokenInfoExtendedFunction extendedInfoFunction(const Pkcs11& module) {
    return reinterpret_cast<rutoken::GetTokenInfoExtendedFunction>(
        module.vendorFunction(rutoken::kGetTokenInfoExtendedName));
}

}  // namespace

namespace rutoken {

Bytes serialBytesOfField(const CK_UTF8CHAR (&field)[16]) {
    // Hex decoding takes two digits per byte, so an odd number of digits gets a zero in front:
    // "123" becomes "0123" and then the bytes 01 23.
    std::string serial = pkcs11::normalizedSerial(field, 0);
    if (serial.size() % 2 != 0) {
        serial.insert(serial.begin(), '0');
    }
    return utils::fromHex(serial);
}

std::string pkcs11SerialOfId(const std::string& id) {
    // Only the low 32 bits of the id count: of 4294967301, which is 2^32 + 5, the 5 remains. The
    // text must have the same form as toHex of a serial, because pinToBeChangedFor compares the
    // two as strings.
    return utils::numberToHex(rt::stoull(id) & 0xFFFFFFFFu, 4, true);
}

// Has three answers: nothing when the information belongs to another token, true while the flag
// for a changed user PIN is clear, false once it is set.
std::optional<bool> pinToBeChangedFor(const TokenInfoExtended& info,
                                      const std::string& pkcs11Serial) {
    if (utils::toHex(info.serialNumber, kIdSerialBytes) != pkcs11Serial) {
        return std::nullopt;
    }
    return (info.flags & kUserPinChangedFlag) == 0;
}

// Lays out the parameter block of the key agreement: KDF number, key length, key, UKM length, UKM.
// A 64-byte peer key and an 8-byte UKM give 4 + 4 + 64 + 4 + 8 = 84 bytes.
Bytes deriveParams(const Bytes& peerPublicKey, const Bytes& ukm) {
    Bytes params;
    appendWord(params, kVkoKdfNull);
    appendWord(params, static_cast<uint32_t>(peerPublicKey.size()));
    params.insert(params.end(), peerPublicKey.begin(), peerPublicKey.end());
    appendWord(params, static_cast<uint32_t>(ukm.size()));
    params.insert(params.end(), ukm.begin(), ukm.end());
    return params;
}

}  // namespace rutoken

// ---- RuTokenEcp ----

RuTokenEcp::RuTokenEcp(const std::string& readerName)
    : Pkcs11Token(readerName, pkcs11ModulePath()) {
    TraceScope trace("RuTokenEcp::RuTokenEcp");
    // Held to the end of the constructor, so that the reads below share one connection.
    TokenConnectionGuard connection(this);
    CK_TOKEN_INFO info{};
    tokenInfo(info);
    // The id must be set before isPinToBeChangedOnToken is called, because that finds the token by
    // a serial computed from the id.
    setId(rutoken::keyStoreIdOfSerialBytes(rutoken::serialBytesOfField(info.serialNumber)));
    setHasPin(true);
    setUserPinLocked((info.flags & kUserPinLockedFlag) != 0);
    setAdminPinLocked((info.flags & kAdminPinLockedFlag) != 0);
    setPinToBeChanged(isPinToBeChangedOnToken());
}

RuTokenEcp::~RuTokenEcp() = default;

// Runs while the arguments for the base constructor are prepared, when the object does not exist
// yet, so it must not use any state of it.
std::string RuTokenEcp::pkcs11ModulePath() {
    return pkcs11::ruTokenEcpModulePath();
}

CK_SLOT_ID RuTokenEcp::findEcpSlot() {
    return pkcs11::findEcpSlot(*Pkcs11::instance(pkcs11ModulePath(), true));
}

// Asks the slots that hold a token one after another; the first with our serial decides. Called
// from the constructor, where the virtual pkcs11Serial() is the one of this class even when a
// later model is being built.
bool RuTokenEcp::isPinToBeChangedOnToken() {
    const auto module = Pkcs11::instance(moduleName(), true);
    const auto getInfo = extendedInfoFunction(*module);
    const std::string serial = pkcs11Serial();
    for (const CK_SLOT_ID slot : module->slotList(true)) {
        const auto answer =
            rutoken::pinToBeChangedFor(pkcs11::extendedTokenInfo(getInfo, slot), serial);
        if (answer) {
            return *answer;
        }
    }
    // No slot had our serial. An answer of false would wrongly say that the PIN has been changed.
    throw DeviceNotFound();
}

// Replaces the base's default, the store id itself, since the module knows the token by its hex
// serial.
std::string RuTokenEcp::pkcs11Serial() {
    return rutoken::pkcs11SerialOfId(id());
}

// Nothing is hashed here, whatever the name says: the result is the password in code page 1251,
// one byte per character.
Bytes RuTokenEcp::makePasswordHash(const std::u16string& password) {
    const std::string bytes = utils::utf16ToCp1251(password);
    return Bytes(bytes.begin(), bytes.end());
}

// Reads the serial from the token on each call and does not derive it from the id, which keeps
// just 32 bits of it for the session.
Bytes RuTokenEcp::serialData() {
    CK_TOKEN_INFO info{};
    tokenInfo(info);
    return rutoken::serialBytesOfField(info.serialNumber);
}

// Prefers DigestKamvo. If constructing it throws anything at all, hashing falls back to the token,
// in the slot with our serial; callers must therefore expect a digest to reach the device.
std::shared_ptr<DigestEngine> RuTokenEcp::digestEngine() {
    try {
        return std::make_shared<DigestKamvo>();
    } catch (...) {
        const auto module = Pkcs11::instance(moduleName(), true);
        return std::make_shared<DigestPkcs11>(moduleName(), module->findtSlot(pkcs11Serial()));
    }
}

bool RuTokenEcp::verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                            const Algorithm& signAlgorithm, const std::string& paramsOid,
                            bool isUMarv) {
    TraceScope trace("RuTokenEcp::verifySign");
    // The hash parameters follow isUMarv, and paramsOid below belongs to the public key. The
    // digest is complete before the session is opened.
    const Bytes hash = digest(data, findDigestAlgorithmBySignAlgorithm(signAlgorithm), false,
                              gost3411ParamsOid(isUMarv));
    // Verification needs the public key alone, so the session is opened without login and with
    // empty PIN bytes. It is a local object, separate from the session of a login guard.
    pkcs11::Helper session(Pkcs11::instance(moduleName(), true), pkcs11Serial(),
                           pkcs11::LoginType::kNone, Bytes());
    return session.verifySign(hash, signature, publicKey, paramsOid, pkcs11::Template());
}

int RuTokenEcp::pinTries() {
    TokenConnectionGuard connection(this);
    try {
        // A VERIFY command without data. By ISO 7816-4 it asks for the state of the PIN and
        // presents none, so it uses up no try; the count comes back as an error, caught below as
        // InvalidPassword.
        executeCommand(apdu::Command(0x00, 0x20, 0x00, kUserPinReference), false);
    } catch (const InvalidPassword& e) {
        return e.attemptsLeft();
    } catch (const KeyBlocked&) {
        // Translated because the callers of pinTries deal in PIN errors, not in the card's own
        // KeyBlocked.
        throw PinBlocked();
    }
    // Success means that the PIN already counts as presented, and then the card names no number of
    // tries.
    return kPinPresentedTries;
}

// ---- RuToken2 ----

RuToken2::RuToken2(const std::string& readerName) : RuTokenEcp(readerName) {
    // The later models run this constructor first and then set their own info, so the last call
    // wins.
    setDeviceInfo({std::string(cryptotype::kRuToken2), std::string(chiptype::kRuTokenEcp2), 401});
}

RuToken2::~RuToken2() = default;

std::map<uint8_t, std::string> RuToken2::paramSetMap() {
    // RSA has no parameter set, so its entry holds the OID of the algorithm. generateRsaKeyPair
    // gives its keys the same OID, which is how the map finds their code.
    return {{uint8_t{0x10}, std::string(algorithms::kRsaEncryption.oid)},
            {uint8_t{0x20}, std::string(oid::kGost3410_2001CryptoProAParamSet)},
            {uint8_t{0x30}, std::string(oid::kGost3410_2001CryptoProBParamSet)},
            {uint8_t{0x40}, std::string(oid::kGost3410_2001CryptoProCParamSet)},
            {uint8_t{0x50}, std::string(oid::kGost3410_12_512ParamSetA)},
            {uint8_t{0x60}, std::string(oid::kGost3410_12_512ParamSetB)}};
}

CK_MECHANISM_TYPE RuToken2::signAlgorithm(const Algorithm& signatureAlgorithm) {
    // Keys name their algorithm with or without the digest paired with it.
    if (isGost2012_256Algorithm(signatureAlgorithm)) {
        // The 256-bit keys of GOST R 34.10-2012 share this mechanism with the 2001 keys of
        // pkcs11::RuToken. There is no branch for 2001 here, so that algorithm ends in the
        // exception.
        return CKM_GOSTR3410;
    }
    if (isGost2012_512Algorithm(signatureAlgorithm)) {
        return CKM_GOSTR3410_512;
    }
    if (signatureAlgorithm.isRsa()) {
        // The plain mechanism, which does not hash: signDigest puts the digest into a DigestInfo
        // for it. A hashing mechanism would hash a second time.
        return CKM_RSA_PKCS;
    }
    throw UnsupportedAlgorithm(signatureAlgorithm.name());
}

void RuToken2::checkRsaKeyBits(uint32_t keyBits) {
    // Both limits are allowed. 1024 and 1280 pass, 1000 fails because it leaves 232 when divided
    // by 256, and 4352 is above the maximum.
    if (keyBits < kRsaMinBits || keyBits > kRsaMaxBits || keyBits % kRsaBitsStep != 0) {
        throw std::invalid_argument("Некорректные параметры модуля для RSA");
    }
}

// Makes the pair on the token and sets its password, but the key record returned exists in memory
// only; createNewRsaKey writes it to the token. Needs an open login guard.
KeyStore::Key RuToken2::generateRsaKeyPair(const std::string& alias, uint16_t systemId,
                                           const std::u16string& password, uint32_t keyBits) {
    checkRsaKeyBits(keyBits);
    const Bytes id = getNextKeyId();
    const Algorithm rsa(algorithms::kRsaEncryption);
    const auto [publicKey, privateKey] = helper().generateRSAKeyPair(id, rsa, keyBits);
    // Works on the handle, since there is no Key object yet from which the private key could be
    // looked up.
    changePassword(privateKey, password);
    // Cached under the alias, so that the next use of the new key finds its password.
    cacheKeyPassword(alias, password);
    return std::make_shared<pkcs11::KeyRecord>(alias, systemId, rsa,
                                               std::string(algorithms::kRsaEncryption.oid),
                                               paramSetMap(), cryptoType(), id);
}

KeyStore::Key RuToken2::createNewRsaKey(const std::string& alias, uint16_t systemId,
                                        const std::u16string& password, uint32_t keyBits) {
    TraceScope trace("RuToken2::createNewRsaKey");
    // The size is refused before the token is touched.
    checkRsaKeyBits(keyBits);
    TokenLoginGuard login(this);
    Key key = generateRsaKeyPair(alias, systemId, password, keyBits);
    // The record has to be on the token before the keys are listed again, or the new key would be
    // listed without its alias. The Impl form is called because the login guard is already open.
    writeKeyRecord(key);
    updateKeysInfoImpl();
    return key;
}

RsaPublicKey RuToken2::getRsaPublicKey(const Key& key) {
    TraceScope trace("RuToken2::getRsaPublicKey");
    TokenLoginGuard login(this);
    // The password returned is not used. The lookup stands before the read, so if it throws,
    // nothing has been read from the key.
    getKeyPassword(key->alias());
    return getRsaPublicKeyImpl(key);
}

std::vector<Bytes> RuToken2::rsaSign(const Key& key, const std::vector<Bytes>& items,
                                     const std::vector<Algorithm>& digestAlgorithms) {
    TraceScope trace("RuToken2::rsaSign");
    // Hashing may already reach the token (its digest engine): a short
    // algorithm list is refused before that.
    if (digestAlgorithms.size() < items.size()) {
        rt::throwInvalidVectorSubscript();
    }
    // All items are hashed before the login, so the session is not held open while long data is
    // digested.
    std::vector<Bytes> digests;
    digests.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        digests.push_back(digest(items[i], digestAlgorithms[i], false, ""));
    }
    TokenLoginGuard login(this);
    getKeyPassword(key->alias());
    std::vector<Bytes> signatures;
    signatures.reserve(digests.size());
    for (const Bytes& hash : digests) {
        // Results keep the order of the items. The key's own algorithm selects the mechanism, not
        // the digest algorithm.
        signatures.push_back(signHash(key, hash, key->signAlgorithm()));
    }
    return signatures;
}

bool RuToken2::verifyRsaSign(const Bytes& data, const Bytes& signature,
                             const RsaPublicKey& publicKey, const Algorithm& digestAlgorithm) {
    // Empty input is refused before the base opens a session. Data and signature share one
    // message; an empty modulus has its own exception type.
    if (data.empty() || signature.empty()) {
        throw std::runtime_error(providerMessages.textString("CP-008060"));
    }
    if (publicKey.modulus.empty()) {
        throw PublicKeyEmpty();
    }
    return Pkcs11Token::verifyRsaSign(data, signature, publicKey, digestAlgorithm);
}

// Derives the key that wraps or unwraps the session key. Both sides reach the same key because the
// UKM travels in keyTransport.
CK_OBJECT_HANDLE RuToken2::keyEncryptionKey(CK_OBJECT_HANDLE privateKey,
                                            GostKeyTransport& keyTransport,
                                            const Bytes& peerPublicKey,
                                            const Algorithm& encryptionAlgorithm,
                                            bool forEncryption) {
    checkGost28147(encryptionAlgorithm);
    if (forEncryption) {
        // The caller decides the length of the UKM; its bytes are replaced here. The new value
        // must be in place before the parameters are built from it.
        keyTransport.ukm = qs::getRandom(keyTransport.ukm.size());
    }
    Bytes params = rutoken::deriveParams(peerPublicKey, keyTransport.ukm);
    // The mechanism points into params and copies nothing, so the vector must stay alive and
    // unchanged until the key is derived.
    CK_MECHANISM mechanism{CKM_GOSTR3410_12_DERIVE, params.data(),
                           static_cast<CK_ULONG>(params.size())};
    pkcs11::Template additions;
    // The key gets the right for one direction: wrapping for the sender, unwrapping for the
    // reader.
    additions.addBool(forEncryption ? CKA_WRAP : CKA_UNWRAP, true);
    // A reader takes the wrapping's parameter set from the envelope.
    const std::string paramsOid = forEncryption || keyTransport.paramSetOid.empty()
                                      ? std::string(oid::kGost28147ParamSetZ)
                                      : keyTransport.paramSetOid;
    return helper().createSessionKey(privateKey, mechanism, paramsOid, encryptionAlgorithm,
                                     additions);
}

namespace {

// Serves both for a new session key and for an unwrapped one. The key is no token object, so it
// ends with the session. It must be extractable to be wrapped for recipients, and modifiable
// because createSessionKey sets its parameter set afterwards.
pkcs11::Template sessionKeyTemplate() {
    pkcs11::Template key;
    key.addNumber(CKA_CLASS, CKO_SECRET_KEY)
        .addNumber(CKA_KEY_TYPE, kGost28147KeyType)
        .addBool(CKA_TOKEN, false)
        .addBool(CKA_MODIFIABLE, true)
        .addBool(CKA_PRIVATE, false)
        .addBool(CKA_EXTRACTABLE, true)
        .addBool(CKA_SENSITIVE, false);
    return key;
}

}  // namespace

// Wraps the session key and splits the result into the two fields of the envelope. The UKM has to
// be the one from which kek was derived.
void RuToken2::wrapInto(CK_OBJECT_HANDLE kek, CK_OBJECT_HANDLE sessionKey,
                        GostKeyTransport& keyTransport) {
    CK_MECHANISM wrap{kKeyWrapMechanism, keyTransport.ukm.data(),
                      static_cast<CK_ULONG>(keyTransport.ukm.size())};
    const Bytes wrapped = helper().wrapKey(kek, wrap, sessionKey);
    // Checked before the split, which would otherwise read past the end of a short answer.
    if (wrapped.size() < kWrappedKeySize) {
        throw DeviceError(0);
    }
    // Of 36 bytes, for example, the first 32 become the encrypted key and the last 4 the MAC.
    keyTransport.encryptedKey.assign(wrapped.begin(), wrapped.begin() + kWrappedKeySize);
    keyTransport.mac.assign(wrapped.begin() + kWrappedKeySize, wrapped.end());
}

CK_OBJECT_HANDLE RuToken2::createSessionKey(
    CK_OBJECT_HANDLE privateKey, GostKeyTransport& keyTransport, const Bytes& peerPublicKey,
    const Algorithm& encryptionAlgorithm, const std::string& contentParamSet, bool forEncryption) {
    // Comes first in both directions. For encryption it also fills in the UKM that wrapInto uses
    // next.
    const CK_OBJECT_HANDLE kek = keyEncryptionKey(privateKey, keyTransport, peerPublicKey,
                                                  encryptionAlgorithm, forEncryption);
    if (forEncryption) {
        const CK_OBJECT_HANDLE sessionKey = helper().createObject(sessionKeyTemplate());
        wrapInto(kek, sessionKey, keyTransport);
        return sessionKey;
    }
    CK_MECHANISM unwrap{kKeyWrapMechanism, keyTransport.ukm.data(),
                        static_cast<CK_ULONG>(keyTransport.ukm.size())};
    // Joins key and MAC in the order in which wrapInto separated them.
    Bytes wrapped = keyTransport.encryptedKey;
    wrapped.insert(wrapped.end(), keyTransport.mac.begin(), keyTransport.mac.end());
    const CK_OBJECT_HANDLE sessionKey =
        helper().unwrapKey(kek, unwrap, sessionKeyTemplate(), wrapped);
    // The template carries no parameter set, so the one named by the envelope is written to the
    // finished key as a DER-encoded OID. An empty name leaves the token's own in force.
    if (!contentParamSet.empty()) {
        helper().writeAttribute(sessionKey, der::encodeOid(contentParamSet), CKA_GOST28147_PARAMS);
    }
    return sessionKey;
}

void RuToken2::wrapSessionKey(CK_OBJECT_HANDLE sessionKey, CK_OBJECT_HANDLE privateKey,
                              GostKeyTransport& keyTransport, const Bytes& peerPublicKey,
                              const Algorithm& encryptionAlgorithm) {
    // The true makes this draw a new UKM, so a further recipient gets a UKM and a wrapping key of
    // its own while the session key stays the same.
    const CK_OBJECT_HANDLE kek =
        keyEncryptionKey(privateKey, keyTransport, peerPublicKey, encryptionAlgorithm, true);
    wrapInto(kek, sessionKey, keyTransport);
}

Bytes RuToken2::encrypt(CK_OBJECT_HANDLE sessionKey, const Bytes& data, Bytes& iv,
                        const Algorithm& encryptionAlgorithm) {
    checkGost28147(encryptionAlgorithm);
    // CK_MECHANISM takes a pointer to writable memory. The copy keeps the caller's IV as it was,
    // even if the module writes to its parameter.
    Bytes parameter = iv;
    CK_MECHANISM mechanism{kCipherMechanism, parameter.data(),
                           static_cast<CK_ULONG>(parameter.size())};
    return helper().module().encrypt(helper().sessionHandle().second, mechanism, sessionKey, data);
}

Bytes RuToken2::decrypt(CK_OBJECT_HANDLE sessionKey, const Bytes& iv, const Bytes& encrypted,
                        const Algorithm& encryptionAlgorithm) {
    checkGost28147(encryptionAlgorithm);
    // The IV is const here and the mechanism needs a writable pointer, hence the copy.
    Bytes parameter = iv;
    CK_MECHANISM mechanism{kCipherMechanism, parameter.data(),
                           static_cast<CK_ULONG>(parameter.size())};
    return helper().module().decrypt(helper().sessionHandle().second, mechanism, sessionKey,
                                     encrypted);
}

// ---- the models ----

RuToken2100::RuToken2100(const std::string& readerName) : RuToken2(readerName) {
    setDeviceInfo(
        {std::string(cryptotype::kRuToken2100), std::string(chiptype::kRuTokenEcp2), 402});
}

RuToken3000::RuToken3000(const std::string& readerName) : RuToken2(readerName) {
    setDeviceInfo(
        {std::string(cryptotype::kRuToken3000), std::string(chiptype::kRuTokenEcp2), 403});
}

// Names another chip type than the models above; mechanisms, RSA sizes and envelopes are still
// those of RuToken2.
RuToken3::RuToken3(const std::string& readerName) : RuToken2(readerName) {
    setDeviceInfo({std::string(cryptotype::kRuToken3), std::string(chiptype::kRuTokenEcp3), 501});
}

RuToken3220::RuToken3220(const std::string& readerName) : RuToken2(readerName) {
    setDeviceInfo(
        {std::string(cryptotype::kRuToken3220), std::string(chiptype::kRuTokenEcp3), 502});
}

// ---- the first generation through the module ----

namespace pkcs11 {

RuToken::RuToken(const std::string& readerName) : RuTokenEcp(readerName) {}

RuToken::~RuToken() = default;

// The third argument is ignored and true is passed on in its place, whatever the caller gave.
void RuToken::addKeyToList(uint8_t keyNumber, const Bytes& record, bool, bool hasPassword,
                           bool editable) {
    RuTokenEcp::addKeyToList(keyNumber, record, true, hasPassword, editable);
}

// No RSA and no 512-bit sets, in keeping with signAlgorithm below, which accepts 2001 keys alone.
std::map<uint8_t, std::string> RuToken::paramSetMap() {
    return {{uint8_t{0x20}, std::string(oid::kGost3410_2001CryptoProAParamSet)},
            {uint8_t{0x30}, std::string(oid::kGost3410_2001CryptoProBParamSet)},
            {uint8_t{0x40}, std::string(oid::kGost3410_2001CryptoProCParamSet)}};
}

CK_MECHANISM_TYPE RuToken::signAlgorithm(const Algorithm& signatureAlgorithm) {
    if (isGost2001Algorithm(signatureAlgorithm)) {
        return CKM_GOSTR3410;
    }
    throw UnsupportedAlgorithm(signatureAlgorithm.name());
}

// The base declares the three envelope operations pure virtual, so they must be defined for the
// class to be usable. Here each refuses before it touches the token.
CK_OBJECT_HANDLE RuToken::createSessionKey(CK_OBJECT_HANDLE, GostKeyTransport&, const Bytes&,
                                           const Algorithm&, const std::string&, bool) {
    throw FunctionNotImplemented();
}

Bytes RuToken::encrypt(CK_OBJECT_HANDLE, const Bytes&, Bytes&, const Algorithm&) {
    throw FunctionNotImplemented();
}

Bytes RuToken::decrypt(CK_OBJECT_HANDLE, const Bytes&, const Bytes&, const Algorithm&) {
    throw FunctionNotImplemented();
}

}  // namespace pkcs11
