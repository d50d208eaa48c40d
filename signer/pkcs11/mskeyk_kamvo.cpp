/*
 * Drives a Kamvo token through its PKCS#11 module: identity and PIN state from the token info,
 * signature checks in a software session, and the key agreement and ciphers behind CMS envelopes.
 * For an envelope, createSessionKey makes or recovers the content key and encrypt or decrypt uses
 * it by handle; decryptExported instead derives export keys, reads them out and finishes in
 * software. The full serial finds the token's sessions, while its last six characters serve as id.
 * Mechanism parameters point into local buffers, which must live until the module call returns.
 */
#include "signer/pkcs11/mskeyk_kamvo.h"

#include <algorithm>
#include <optional>

#include "common/algorithm_entries.h"
#include "common/code_pages.h"
#include "common/host_settings.h"
#include "common/registry_values.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "pki/cms_gost_envelope.h"
#include "pki/crypto/gost3411.h"
#include "pki/gost_params.h"
#include "signer/pkcs11/digest_pkcs11.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/provider_errors.h"
#include "signer/records/secret_bytes.h"

namespace {

constexpr size_t kStoreIdLength = 6;
constexpr CK_FLAGS kPinToBeChangedFlag = 0x80000;
constexpr CK_FLAGS kUserPinLockedFlag = 0x40000;
constexpr CK_FLAGS kAdminPinLockedFlag = 0x400000;
// The tries left sit in bits 12 to 15 of the token flags, so they range from 0 to 15.
constexpr int kPinTriesShift = 12;
constexpr CK_FLAGS kPinTriesMask = 0xF;
constexpr int kDeviceVersion = 202;

constexpr CK_ULONG kNoKdf = 1;
constexpr CK_ULONG kCryptoProWrap = 1;
// Asks the module to leave the new session key without a usage counter.
constexpr CK_ATTRIBUTE_TYPE kCounterOffAttribute = 0x302;
// These three sizes fix the buffers the module fills when it creates a transport for a new key;
// their lengths are passed along with the pointers.
constexpr size_t kUkmSize = 8;
constexpr size_t kEncryptedKeySize = 32;
constexpr size_t kMacSize = 4;

struct CipherMechanisms {
    const AlgorithmEntry* algorithm;
    CK_MECHANISM_TYPE encrypt;
    CK_MECHANISM_TYPE decrypt;
};

// Each cipher needs both directions here. An algorithm missing from this table is refused for
// encryption and decryption alike.
constexpr CipherMechanisms kCiphers[] = {
    {&algorithms::kGost28147_89, CKM_KAMVO_GOST28147_CFB_GENIV_ENCRYPT,
     CKM_KAMVO_GOST28147_CFB_GENIV_DECRYPT},
    {&algorithms::kGost3412_2015M, CKM_KAMVO_MAGMA_CFB_GENIV_ENCRYPT,
     CKM_KAMVO_MAGMA_CFB_GENIV_DECRYPT},
    {&algorithms::kGost3412_2015K, CKM_KAMVO_KUZNYECHIK_CTR_GENIV_ENCRYPT,
     CKM_KAMVO_KUZNYECHIK_CTR_GENIV_DECRYPT},
};

// The returned reference points into the constant table and stays valid for the whole run.
const CipherMechanisms& cipherOf(const Algorithm& algorithm) {
    for (const CipherMechanisms& cipher : kCiphers) {
        if (algorithm == Algorithm(*cipher.algorithm)) {
            return cipher;
        }
    }
    throw UnsupportedAlgorithm(algorithm.name());
}

// An empty vector may return a non-null data pointer, so null is given explicitly to go with the
// zero length. The pointer holds only until the vector is resized or destroyed.
CK_BYTE_PTR bufferOf(Bytes& bytes) {
    return bytes.empty() ? nullptr : bytes.data();
}

}  // namespace

namespace kamvo {

// Taking the array by reference lets the compiler reject anything but a complete 16-byte field.
std::string fullSerialOfField(const CK_UTF8CHAR (&field)[16]) {
    return pkcs11::normalizedSerial(field, 0);
}

std::string keyStoreIdOfSerial(const std::string& fullSerial) {
    if (fullSerial.size() < kStoreIdLength) {
        throw apdu::CardNotFormatted();
    }
    // "1234567890" gives "567890"; a serial of exactly six characters is returned whole.
    return fullSerial.substr(fullSerial.size() - kStoreIdLength);
}

int pinTriesOfFlags(CK_FLAGS flags) {
    // Flags 0x4A40D shift to 0x4A and the mask leaves 0xA, ten tries. The mask is needed because
    // the PIN lock flags lie above these four bits.
    return static_cast<int>((flags >> kPinTriesShift) & kPinTriesMask);
}

CK_MECHANISM_TYPE encryptionMechanism(const Algorithm& algorithm) {
    return cipherOf(algorithm).encrypt;
}

CK_MECHANISM_TYPE decryptionMechanism(const Algorithm& algorithm) {
    return cipherOf(algorithm).decrypt;
}

// The UKM length follows from the peer key: 24 bytes for a 64-byte key and 16 for a 128-byte one.
// Zero marks a key size this derivation does not serve.
size_t kegUkmLength(size_t peerKeyLength) {
    return peerKeyLength == 64 ? 24 : peerKeyLength == 128 ? 16 : 0;
}

// The result owns nothing: its pointers lead into the three arguments, which must not be resized
// or destroyed before the module has used it. They are non-const because the module may write
// through them.
CK_KAMVO_KEY_TRANSPORT_PARAMS deriveParams(GostKeyTransport& record, Bytes& paramSetDer,
                                           Bytes& peerPublicKey) {
    CK_KAMVO_KEY_TRANSPORT_PARAMS params{};
    params.kdf = kNoKdf;
    params.pPublicData = bufferOf(peerPublicKey);
    params.ulPublicDataLen = peerPublicKey.size();
    params.pUKM = bufferOf(record.ukm);
    params.ulUKMLen = record.ukm.size();
    params.wrapMode = kCryptoProWrap;
    params.pParamOid = bufferOf(paramSetDer);
    params.ulParamOidLen = paramSetDer.size();
    params.pEncryptedKey = bufferOf(record.encryptedKey);
    params.ulEncryptedKeyLen = record.encryptedKey.size();
    params.pMac = bufferOf(record.mac);
    params.ulMacLen = record.mac.size();
    return params;
}

}  // namespace kamvo

MSKeyKKamvo::MSKeyKKamvo(const std::string& readerName)
    : Pkcs11Token(readerName, pkcs11ModulePath()) {
    TraceScope trace("MSKeyKKamvo::MSKeyKKamvo");
    // Set without consulting the token flags, unlike the lock and change states below.
    setHasPin(true);
    CK_TOKEN_INFO info{};
    tokenInfo(info);
    fullSerial_ = kamvo::fullSerialOfField(info.serialNumber);
    // A serial shorter than six characters makes this throw CardNotFormatted, so no object comes
    // into being for such a token.
    setId(kamvo::keyStoreIdOfSerial(fullSerial_));
    setPinToBeChanged((info.flags & kPinToBeChangedFlag) != 0);
    setUserPinLocked((info.flags & kUserPinLockedFlag) != 0);
    setAdminPinLocked((info.flags & kAdminPinLockedFlag) != 0);
    setDeviceInfo(
        {std::string(cryptotype::kKamvo), std::string(chiptype::kMSKeyK), kDeviceVersion});
}

MSKeyKKamvo::~MSKeyKKamvo() {
    // The serial is overwritten before its memory is released.
    utils::wipe(fullSerial_);
}

std::string MSKeyKKamvo::pkcs11ModulePath() {
    return pkcs11::kamvoModulePath();
}

std::shared_ptr<DigestEngine> MSKeyKKamvo::digestEngine() {
    // Each call returns a new engine, yet they all hash on the one shared Kamvo session.
    return std::make_shared<DigestKamvo>();
}

bool MSKeyKKamvo::verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                             const Algorithm& signAlgorithm, const std::string& paramsOid,
                             bool isUMarv) {
    TraceScope trace("MSKeyKKamvo::verifySign");
    const Bytes hash = digest(data, findDigestAlgorithmBySignAlgorithm(signAlgorithm), false,
                              gost3411ParamsOid(isUMarv));
    // The check runs in the module's software session, so the public key goes there and not
    // through this token's helper.
    const auto session = pkcs11::kamvoSoftwareSession();
    return session->verifySign(hash, signature, publicKey, paramsOid, pkcs11::Template());
}

std::u16string MSKeyKKamvo::defaultPin() {
    const std::optional<std::string> configured =
        readRegistryString(RegistryRoot::CurrentUser, kHostSettingsKey, kamvo::kDefaultPinValue);
    // An absent and an empty registry value are treated alike: both fall back to the issued PIN.
    return utils::utf8ToUtf16(configured && !configured->empty() ? *configured
                                                                 : std::string(kamvo::kIssuedPin));
}

std::vector<Bytes> MSKeyKKamvo::cmsEncrypt(const std::vector<Bytes>& data,
                                           const std::vector<X509>& recipients,
                                           const Algorithm& encryptionAlgorithm) {
    // Called only for its exception: an unsupported cipher is refused before the base class starts
    // on the envelope. The mechanism itself is looked up again later.
    kamvo::encryptionMechanism(encryptionAlgorithm);
    return Pkcs11Token::cmsEncrypt(data, recipients, encryptionAlgorithm);
}

int MSKeyKKamvo::pinTries() {
    CK_TOKEN_INFO info{};
    // The token info is read anew, so the count reflects attempts made since construction.
    tokenInfo(info);
    return kamvo::pinTriesOfFlags(info.flags);
}

std::string MSKeyKKamvo::pkcs11Serial() {
    // The id holds only the last six characters; the full serial is given here.
    return fullSerial_;
}

Bytes MSKeyKKamvo::makePasswordHash(const std::u16string& password) {
    // Despite the name, these are the plain UTF-8 bytes of the password.
    return utils::stringToBytes(utils::utf16ToUtf8(password));
}

Bytes MSKeyKKamvo::serialData() {
    throw FunctionNotImplemented();
}

std::map<uint8_t, std::string> MSKeyKKamvo::paramSetMap() {
    // The keys do not follow key size: 0x70 names a 256-bit set between the 512-bit sets 0x60 and
    // 0x80.
    return {{uint8_t{0x20}, std::string(oid::kGost3410_2001CryptoProAParamSet)},
            {uint8_t{0x30}, std::string(oid::kGost3410_2001CryptoProBParamSet)},
            {uint8_t{0x40}, std::string(oid::kGost3410_2001CryptoProCParamSet)},
            {uint8_t{0x50}, std::string(oid::kGost3410_12_512ParamSetA)},
            {uint8_t{0x60}, std::string(oid::kGost3410_12_512ParamSetB)},
            {uint8_t{0x70}, std::string(oid::kGost3410_12_256ParamSetA)},
            {uint8_t{0x80}, std::string(oid::kGost3410_12_512ParamSetC)}};
}

// A password without Cyrillic letters gets one attempt. One with them gets up to two: first the
// value from passwordHash, then, only after InvalidPassword, the GOST R 34.11-94 hash of its
// CP1251 bytes. The last argument is true just on the final attempt for the password, so the first
// of two passes false.
void MSKeyKKamvo::verifyPassword(const Key& key, const std::u16string& password) {
    const CK_OBJECT_HANDLE handle = privateKeyHandle(key);
    // CP1251 has one byte per character, and the wrapper holds the converted password for both the
    // letter test and the second attempt.
    const SecretBytes cp1251(utils::stringToBytes(utils::utf16ToCp1251(password)));
    const bool cyrillic = utils::containsCyrillic(std::string_view(
        reinterpret_cast<const char*>(cp1251.bytes().data()), cp1251.bytes().size()));
    try {
        helper().verifyKeyPassword(handle, passwordHash(password), !cyrillic);
    } catch (const InvalidPassword&) {
        // With no Cyrillic letters there is no second form to try, so the first refusal is final.
        if (!cyrillic) {
            throw;
        }
        helper().verifyKeyPassword(handle, icrypto::gost3411Hash(cp1251.bytes()), true);
    }
}

CK_MECHANISM_TYPE MSKeyKKamvo::signAlgorithm(const Algorithm& signatureAlgorithm) {
    // Keys name their algorithm with or without the digest paired with it.
    if (isGost2012_256Algorithm(signatureAlgorithm)) {
        return CKM_GOSTR3410;
    }
    if (isGost2012_512Algorithm(signatureAlgorithm)) {
        return CKM_GOSTR3410_512;
    }
    throw UnsupportedAlgorithm(signatureAlgorithm.name());
}

CK_OBJECT_HANDLE MSKeyKKamvo::createSessionKey(
    CK_OBJECT_HANDLE privateKey, GostKeyTransport& keyTransport, const Bytes& peerPublicKey,
    const Algorithm& encryptionAlgorithm, const std::string& contentParamSet, bool forEncryption) {
    // Refuses an unknown cipher in either direction before the transport buffers are touched.
    kamvo::encryptionMechanism(encryptionAlgorithm);
    // When decrypting, this step is skipped: the UKM, wrapped key and MAC from the message go to
    // the module as input.
    if (forEncryption) {
        // The module writes the new key's transport into these buffers.
        keyTransport.ukm.assign(kUkmSize, 0);
        keyTransport.encryptedKey.assign(kEncryptedKeySize, 0);
        keyTransport.mac.assign(kMacSize, 0);
    }
    // deriveParams needs writable vectors, hence the copies. They are named locals because params
    // keeps pointers into them until createSessionKey returns.
    Bytes paramSet = kamvo::kKeyWrapParamSetDer;
    Bytes peer = peerPublicKey;
    CK_KAMVO_KEY_TRANSPORT_PARAMS params = kamvo::deriveParams(keyTransport, paramSet, peer);
    CK_MECHANISM mechanism{
        forEncryption ? CKM_KAMVO_KEY_TRANSPORT_SEND : CKM_KAMVO_KEY_TRANSPORT_RECEIVE, &params,
        sizeof params};
    pkcs11::Template addition;
    addition.addBool(kCounterOffAttribute, true);
    // Other software encrypts under other sets than ours (OpenSSL: TC26 Z).
    const std::string sessionKeyParamSet = forEncryption || contentParamSet.empty()
                                               ? std::string(oid::kGost28147CryptoProAParamSet)
                                               : contentParamSet;
    return helper().createSessionKey(privateKey, mechanism, sessionKeyParamSet, encryptionAlgorithm,
                                     addition);
}

bool MSKeyKKamvo::encryptsWithEphemeralKeys(const std::vector<X509>& gostRecipients,
                                            const Algorithm& encryptionAlgorithm) {
    // True if the base class says so, if there is not exactly one recipient, or if the only one
    // has a 2001 key. The size test must come before the index: an empty list ends there. Two
    // recipients give true; a single 2012 recipient leaves the base class's answer.
    return Pkcs11Token::encryptsWithEphemeralKeys(gostRecipients, encryptionAlgorithm) ||
           gostRecipients.size() != 1 ||
           isGost2001Algorithm(findKeyAlgorithmBySignAlgorithm(gostRecipients[0].signAlgorithm()));
}

std::optional<Bytes> MSKeyKKamvo::decryptExported(CK_OBJECT_HANDLE privateKey,
                                                  const EnvelopedData& envelope,
                                                  const RecipientInfo& recipient) {
    const GostKeyTransport transport = recipient.encryptedKey();
    Bytes peer = recipient.ephemeralPublicKey().key.gostKey();
    const size_t ukmLength = kamvo::kegUkmLength(peer.size());
    // Both cases return before anything is created in the module; an empty result tells the caller
    // that this derivation does not apply.
    if (ukmLength == 0 || transport.ukm.size() < ukmLength) {
        return std::nullopt;
    }
    // Only the front of the UKM takes part: of 32 bytes, a 64-byte peer key uses the first 24 and
    // a 128-byte key the first 16.
    Bytes ukm(transport.ukm.begin(),
              transport.ukm.begin() + static_cast<std::ptrdiff_t>(ukmLength));
    CK_KAMVO_GOST_KEG_PARAMS params{bufferOf(peer), peer.size(), bufferOf(ukm), ukm.size()};
    CK_MECHANISM mechanism{CKM_GOST_KEG, &params, sizeof params};
    pkcs11::Template keys;
    // The value is read back through CKA_VALUE, which PKCS#11 permits only for a key that is
    // extractable and not sensitive. CKA_TOKEN false keeps the object off the token's storage.
    keys.addNumber(CKA_CLASS, CKO_SECRET_KEY)
        .addNumber(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
        .addBool(CKA_TOKEN, false)
        .addBool(CKA_SENSITIVE, false)
        .addBool(CKA_EXTRACTABLE, true);
    const CK_OBJECT_HANDLE handle =
        helper().module().deriveKey(helper().sessionHandle().second, mechanism, privateKey, keys);
    // The keys serve this envelope only; their object goes at once.
    const auto takeValue = [&] {
        try {
            Bytes value = helper().readAttribute(handle, CKA_VALUE);
            helper().deleteObject(handle);
            // The value is copied out before the object is deleted; a failed read also deletes the
            // object and then passes the error on.
            return value;
        } catch (...) {
            helper().deleteObject(handle);
            throw;
        }
    };
    // From here no module call is made in this method: the envelope is opened in software with the
    // exported keys, held in SecretBytes.
    const SecretBytes exportKeys(takeValue());
    return gostcms::decryptWithExportKeys(envelope, recipient, exportKeys.bytes());
}

Bytes MSKeyKKamvo::encrypt(CK_OBJECT_HANDLE sessionKey, const Bytes& data, Bytes& iv,
                           const Algorithm& encryptionAlgorithm) {
    // The caller's own iv buffer is the mechanism parameter, so whatever the module writes there
    // reaches the caller. Its size on entry is the length announced to the module, so it must be
    // set beforehand.
    CK_MECHANISM mechanism{kamvo::encryptionMechanism(encryptionAlgorithm), bufferOf(iv),
                           static_cast<CK_ULONG>(iv.size())};
    return helper().module().encrypt(helper().sessionHandle().second, mechanism, sessionKey, data);
}

Bytes MSKeyKKamvo::decrypt(CK_OBJECT_HANDLE sessionKey, const Bytes& iv, const Bytes& encrypted,
                           const Algorithm& encryptionAlgorithm) {
    // The mechanism wants a writable pointer, so a copy is passed and the caller's iv stays
    // unchanged.
    Bytes parameter = iv;
    CK_MECHANISM mechanism{kamvo::decryptionMechanism(encryptionAlgorithm), bufferOf(parameter),
                           static_cast<CK_ULONG>(parameter.size())};
    return helper().module().decrypt(helper().sessionHandle().second, mechanism, sessionKey,
                                     encrypted);
}
