/*
 * Implements key storage, signing and signature checking as sequences of APDUs whose effect
 * depends on what the card has selected and verified before. Public operations open a login guard,
 * which selects the application and presents the PIN; the protected steps rely on a caller having
 * done so. A key is used by verifying its password and selecting it, after which the signing and
 * public key commands name no key themselves. Record and certificate files are reached by
 * selecting the key DF again each time, since other steps move the selection. Checking an outside
 * signature first makes the card issue and load a certificate for the public key.
 */
#include "signer/tokens/mskeyk.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "common/shared_constants.h"
#include "common/trace.h"
#include "pki/gost_params.h"
#include "pki/x509.h"
#include "pki/x509_errors.h"
#include "signer/keystore/token_key_record.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/provider_errors.h"
#include "signer/records/secret_bytes.h"
#include "signer/tokens/security_environment.h"

namespace {

constexpr uint8_t kPinReference = 0x7F;
// Password references are the odd numbers and each key sits one above its password: 5 guards key
// 6, and 117 guards key 118.
constexpr uint8_t kFirstPasswordReference = 5;
constexpr uint8_t kLastPasswordReference = 119;
constexpr uint8_t kLastKeyNumber = 118;
constexpr uint8_t kFreeKeySlot = 0x1F;
constexpr uint8_t kKeyRecordPrefix = 0xC0;
constexpr uint8_t kCertificatePrefix = 0xC1;
constexpr uint16_t kSuccess = 0x9000;
constexpr size_t kMinSerialSize = 12;
constexpr int kMSKeyKVersion = 201;
constexpr std::string_view kApplication = "MSKeyDF";
// The maker's name, then " CA Issuer": the issuer of the card-verifiable
// certificates the card makes for keys it checks signatures with.
constexpr std::string_view kCvIssuer = "Vetrakson CA Issuer";

const Bytes kKeyDfPath = {0xD0, 0x01};
const Bytes kMasterFile = {0x3F, 0x00};

Bytes applicationName() {
    return Bytes(kApplication.begin(), kApplication.end());
}

Bytes keyFile(uint8_t prefix, uint8_t k) {
    return {prefix, k};
}

}  // namespace

MSKeyK::MSKeyK(const std::string& readerName)
    : AbstractToken(readerName), secrets_(MSKeyKSecrets::fromSettings()) {
    TraceScope trace("MSKeyK::MSKeyK");
    TokenConnectionGuard connection(this);
    selectFile(kKeyDfPath, false, apdu::kSelectByPath);
    const apdu::Response pinState = executeCommand(apdu::Command(0x00, 0xCA, 0x00, 0x01), false);
    if (pinState.sw() != kSuccess) {
        throw DeviceNotInitialized();
    }
    const Bytes state = pinState.data();
    // The flag decides which value login() presents. An empty answer counts as no PIN set.
    setHasPin(!state.empty() && state[0] == 0x01);

    const Bytes serial = serialData();
    std::string id(serial.begin(), serial.end());
    // Just the first dash is removed, and an odd length gets a leading zero: "ABC-1234" becomes
    // "ABC1234" with 7 characters, then "0ABC1234".
    if (const auto dash = id.find('-'); dash != std::string::npos) {
        id.erase(dash, 1);
    }
    if (id.size() % 2 != 0) {
        id.insert(id.begin(), '0');
    }
    setId(id);
    setDeviceInfo({std::string(cryptotype::kMSKeyK), "MSKEY_K", kMSKeyKVersion});
}

Bytes MSKeyK::serialData() {
    try {
        // This moves the card's selection away from the key DF, so code that runs afterwards has
        // to select the file it needs.
        selectFile(kMasterFile, false, apdu::kSelectById);
        Bytes serial = executeCommand(apdu::Command(0x00, 0xCA, 0x00, 0xD1), false).data();
        if (serial.size() < kMinSerialSize) {
            throw apdu::CardNotFormatted();
        }
        return serial;
    } catch (const apdu::FileNotFound&) {
        throw apdu::CardNotFormatted();
    }
}

std::map<uint8_t, std::string> MSKeyK::paramSetMap() {
    // These codes are used in two more places: generateKeyPair adds them to 0x50 in the command,
    // and verifySign picks its issuing references by them. A new entry here also needs a case
    // there.
    static const std::map<uint8_t, std::string> kMap = {
        {uint8_t{1}, std::string(oid::kGost3410_2001CryptoProBParamSet)},
        {uint8_t{2}, std::string(oid::kGost3410_2001CryptoProAParamSet)},
        {uint8_t{3}, std::string(oid::kGost3410_2001CryptoProCParamSet)}};
    return kMap;
}

// ---- PIN and passwords ----

void MSKeyK::verifyReference(uint8_t reference, const Bytes& value) {
    try {
        executeCommand(apdu::Command(0x00, 0x20, 0x00, reference, value), false);
    } catch (const KeyBlocked&) {
        // The PIN and the key passwords share this command, so the reference alone tells which one
        // is blocked. Other errors pass unchanged; findFreeKeyNumber depends on seeing
        // InvalidPassword and KeyBlocked.
        if (reference == kPinReference) {
            throw PinBlocked();
        }
        throw;
    }
}

void MSKeyK::login(const std::u16string& pin) {
    connect();
    beginTransaction();
    // Selected before VERIFY on both paths, with or without a user PIN.
    selectFile(applicationName(), false, apdu::kSelectByName);
    if (hasPin()) {
        const SecretBytes hash(makePasswordHash(pin));
        verifyReference(kPinReference, hash.bytes());
    } else {
        verifyReference(kPinReference, secrets_.initialPin);
    }
}

void MSKeyK::logout() {
    endTransaction();
    disconnect();
}

void MSKeyK::changePin(const std::u16string& newPin) {
    TraceScope trace("MSKeyK::changePin");
    TokenLoginGuard login(this);
    // The login above still needed the old PIN. Forgetting it now means that a failure further
    // down leaves no outdated PIN in the cache.
    forgetPin();
    if (!hasPin()) {
        try {
            // The true argument makes a missing DF come back as false instead of an exception.
            // Whatever standard exception arises in this block reaches the caller as DeviceError
            // with the original text.
            if (!selectFile(kKeyDfPath, true, apdu::kSelectById)) {
                throw apdu::CardNotFormatted();
            }
            // Writes the same object the constructor reads, so the next start finds 01 and
            // presents a user PIN.
            executeCommand(apdu::Command(0x00, 0xDA, 0x00, 0x01, Bytes{0x01}), false);
        } catch (const std::exception& e) {
            throw DeviceError(0, e.what());
        }
    }
    // Needed because the block above may have moved the selection to the key DF.
    selectFile(applicationName(), false, apdu::kSelectByName);
    const SecretBytes hash(makePasswordHash(newPin));
    executeCommand(apdu::Command(0x00, 0x24, 0x01, kPinReference, hash.bytes()), false);
    // Cache and flag change after the card has accepted the new PIN; a refusal throws before both.
    cachePin(newPin);
    setHasPin(true);
}

void MSKeyK::verifyPassword(const Key& key, const std::u16string& password) {
    const SecretBytes hash(makePasswordHash(password));
    verifyReference(static_cast<uint8_t>(key->keyNumber() - 1), hash.bytes());
}

void MSKeyK::changePassword(const Key& key, const std::u16string& newPassword) {
    // Sends just the new hash; the old password is not checked here.
    const SecretBytes hash(makePasswordHash(newPassword));
    executeCommand(
        apdu::Command(0x00, 0x24, 0x01, static_cast<uint8_t>(key->keyNumber() - 1), hash.bytes()),
        false);
}

void MSKeyK::setKey(const Key& key, const std::u16string& password) {
    // Comes first so that a wrong password throws before the key is selected. getPublicKeyImpl and
    // signHash then work on the key selected here.
    verifyPassword(key, password);
    executeCommand(apdu::Command(0x00, 0xA4, 0x09, 0x0C, Bytes{0x00, key->keyNumber()}), false);
}

// ---- keys ----

uint8_t MSKeyK::findFreeKeyNumber() {
    // The table is indexed by reference and covers passwords and keys alike. A pair is free when
    // the password's entry is 0, the card accepts the default password for it, and the key's entry
    // is 0x1F. For reference 5 that means table[5] is 0 and table[6] is 0x1F.
    const Bytes table = executeCommand(apdu::Command(0x80, 0x78, 0x00, 0x00), false).data();
    // A table that ends early names no reference past its end: those count
    // as taken.
    const auto entry = [&](unsigned reference) {
        return reference < table.size() ? table[reference] : uint8_t{0xFF};
    };
    for (unsigned reference = kFirstPasswordReference; reference <= kLastPasswordReference;
         reference += 2) {
        if (entry(reference) != 0) {
            continue;
        }
        try {
            // A password the user has changed fails here and the search moves on. Success also
            // leaves the default password presented for the reference that generateKeyPair changes
            // next.
            verifyReference(static_cast<uint8_t>(reference), secrets_.defaultKeyPassword);
        } catch (const InvalidPassword&) {
            continue;
        } catch (const KeyBlocked&) {
            continue;
        }
        const unsigned k = reference + 1;
        // Ends the search with CardIsFull instead of trying the next pair. Reference 119 would
        // give key 120, which is above the limit.
        if (k > kLastKeyNumber || entry(k) != kFreeKeySlot) {
            break;
        }
        return static_cast<uint8_t>(k);
    }
    throw CardIsFull();
}

KeyStore::Key MSKeyK::generateKeyPair(const std::string& alias, uint16_t systemId,
                                      const Algorithm& signAlgorithm, const std::string& paramsOid,
                                      const std::string&, const std::u16string& password) {
    TraceScope trace("MSKeyK::generateKeyPair");
    const uint8_t k = findFreeKeyNumber();
    const uint8_t code = findGost3410ParamsCode(paramsOid, paramSetMap());
    // With key 6 and parameter code 2, r is 5 and the command's third byte is 0x52.
    const auto r = static_cast<uint8_t>(k - 1);
    executeCommand(apdu::Command(0x80, 0x76, static_cast<uint8_t>(0x50 + code), k,
                                 Bytes{0x00, k, r, 0x01, 0x09}),
                   false);
    const SecretBytes hash(makePasswordHash(password));
    // Replaces the default password after the pair exists. From then on findFreeKeyNumber no
    // longer gets this reference accepted with the default, unless the user's password hashes to
    // the same value.
    executeCommand(apdu::Command(0x00, 0x24, 0x01, r, hash.bytes()), false);
    cacheKeyPassword(alias, password);
    return std::make_shared<TokenKeyRecord>(alias, systemId, 0, k, signAlgorithm, paramsOid,
                                            paramSetMap(), cryptoType());
}

bool MSKeyK::deleteKeyDfFile(const Bytes& fileId) {
    // Probes by full path and reports a missing file as false, so callers can delete an optional
    // file without checking for it.
    if (!selectFile(apdu::filePath(kKeyDfPath, fileId), true, apdu::kSelectByPath)) {
        return false;
    }
    // The probe selected the file itself; the DF has to be current again before its child is
    // deleted by id.
    selectFile(kKeyDfPath, false, apdu::kSelectByPath);
    deleteFile(fileId, false);
    return true;
}

void MSKeyK::deleteKey(const Key& key) {
    TraceScope trace("MSKeyK::deleteKey");
    TokenLoginGuard login(this);
    const uint8_t k = key->keyNumber();
    // A wrong password throws here, before anything is removed. The key goes next and its files
    // last, then the list is read again under the same login.
    verifyPassword(key, getKeyPassword(key->alias()));
    executeCommand(apdu::Command(0x00, 0x04, 0x00, 0x00, Bytes{0x00, k}), false);
    deleteKeyDfFile(keyFile(kKeyRecordPrefix, k));
    deleteKeyDfFile(keyFile(kCertificatePrefix, k));
    updateKeysInfoImpl();
}

// ---- the key DF ----

void MSKeyK::writeKeyInfoFile(const Bytes& fileId, const Bytes& data) {
    TraceScope trace("MSKeyK::writeKeyInfoFile");
    // The file descriptor below holds the size in two bytes and the id in exactly two, so both
    // limits are checked before the card is touched. Either violation gives the same message.
    if (data.size() > TokenFileCommands::kMaxTransfer || fileId.size() != 2) {
        throw std::invalid_argument("Размер данных для записи не должен превышать 65535 байт");
    }
    selectFile(kKeyDfPath, false, apdu::kSelectByPath);
    // An existing file is replaced, not overwritten in place, so its old content is gone even if a
    // later step fails.
    deleteKeyDfFile(fileId);
    // Taken from the PIN state at the moment of creation.
    const uint8_t access = hasPin() ? kPinReference : 0x00;
    // The length 0x13 is 19 bytes: 4 for the size, 3 for the type, 4 for the id and 8 for the
    // access rules. It must change with the fields. A file of 300 bytes gets the size bytes 01 2C.
    createFile(Bytes{0x62,
                     0x13,
                     0x80,
                     0x02,
                     static_cast<uint8_t>(data.size() >> 8),
                     static_cast<uint8_t>(data.size()),
                     0x82,
                     0x01,
                     0x01,
                     0x83,
                     0x02,
                     fileId[0],
                     fileId[1],
                     0x86,
                     0x06,
                     access,
                     0xFF,
                     access,
                     access,
                     access,
                     0xFF});
    activateFile(fileId);
    writeBinaryData(data);
}

std::map<uint8_t, Bytes> MSKeyK::walkKeyDf(uint8_t prefix) {
    selectFile(kKeyDfPath, false, apdu::kSelectByPath);
    std::map<uint8_t, Bytes> contents;
    walkCurrentDf([&](const Bytes& fcp) {
        const Bytes id = apdu::fcpFileId(fcp);
        if (id.size() == 2 && id[0] == prefix) {
            // Keyed by the second id byte, so C0 06 is stored under 6 and the result is ordered by
            // key number whatever order the card lists its files in. The size comes from the
            // file's own descriptor.
            contents[id[1]] = readBinaryData(apdu::fcpSize(fcp));
        }
    });
    return contents;
}

void MSKeyK::updateKeysInfoImpl() {
    // Cleared before the card is read, so a failed walk leaves the list empty instead of outdated.
    clearKeys();
    for (const auto& [k, record] : walkKeyDf(kKeyRecordPrefix)) {
        addKeyToList(k, record, true, true, true);
    }
}

Bytes MSKeyK::importUserCertificate(const Key& key, const Bytes& certificate) {
    TraceScope trace("MSKeyK::importUserCertificate");
    TokenLoginGuard login(this);
    writeKeyInfoFile(keyFile(kCertificatePrefix, key->keyNumber()), certificate);
    // certificateList builds the same id, and signByCert uses a certificate's id to find its key.
    return {0x00, key->keyNumber()};
}

void MSKeyK::deleteUserCertificate(const Key& key) {
    TraceScope trace("MSKeyK::deleteUserCertificate");
    TokenLoginGuard login(this);
    deleteKeyDfFile(keyFile(kCertificatePrefix, key->keyNumber()));
}

std::vector<X509> MSKeyK::certificateList(int32_t listKind) {
    TraceScope trace("MSKeyK::certificateList");
    // Refused before the login, so an unsupported kind causes no card traffic.
    if (listKind != kUserCertificateList) {
        throw FunctionNotImplemented();
    }
    TokenLoginGuard login(this);
    std::vector<X509> certificates;
    for (const auto& [k, der] : walkKeyDf(kCertificatePrefix)) {
        certificates.emplace_back(Bytes{0x00, k}, der);
    }
    return certificates;
}

Bytes MSKeyK::importCertificate(const Bytes&, int32_t) {
    throw FunctionNotImplemented();
}

void MSKeyK::deleteCertificate(const Bytes&, int32_t) {
    throw FunctionNotImplemented();
}

std::vector<SignedData> MSKeyK::signByCert(const X509& certificate,
                                           const std::vector<pkcs9::Attributes>& attributeSets,
                                           bool isUMarv) {
    return cmsSign(findKeyByCertificate(certificate.id(), true), attributeSets, isUMarv);
}

// ---- signing ----

void MSKeyK::restoreSecurityEnvironment() {
    apdu::restoreSecurityEnvironment(*this);
}

void MSKeyK::setSecurityEnvironment(uint8_t keyNumber, bool publicKey) {
    // Drops whatever environment an earlier operation left. verifySign needs this because it
    // switches from the signing key to the checking key within one login.
    restoreSecurityEnvironment();
    apdu::setKeyEnvironment(*this, keyNumber, publicKey);
}

void MSKeyK::setHashEnvironment(bool flag) {
    constexpr uint8_t kCardHashing = 0x09;
    apdu::setHashEnvironment(*this, flag ? kCardHashing : 0);
}

Bytes MSKeyK::getPublicKeyImpl(const Key&) {
    return executeCommand(apdu::Command(0x00, 0x46, 0x01, 0x00), false).data();
}

Bytes MSKeyK::signHash(const Key&, const Bytes& hash, const Algorithm&) {
    return executeCommand(apdu::Command(0x00, 0x2A, 0x9E, 0x9A, hash), false).data();
}

// ---- verification ----

Bytes MSKeyK::buildCvBody(const Bytes& publicKey) {
    // Three fields in a fixed order: issuer (42), holder (5F20) and public key (5F49), with the
    // same name in the first two. The name has 19 bytes, so the body is 21 + 22 + 67 = 110 bytes.
    // Lengths are written as single bytes, and 0x40 requires a public key of exactly 64, which
    // verifySign checks.
    const Bytes issuer(kCvIssuer.begin(), kCvIssuer.end());
    Bytes body = {0x42, static_cast<uint8_t>(issuer.size())};
    body.insert(body.end(), issuer.begin(), issuer.end());
    body.insert(body.end(), {0x5F, 0x20, static_cast<uint8_t>(issuer.size())});
    body.insert(body.end(), issuer.begin(), issuer.end());
    body.insert(body.end(), {0x5F, 0x49, 0x40});
    body.insert(body.end(), publicKey.begin(), publicKey.end());
    return body;
}

Bytes MSKeyK::signOnCard(const Bytes& body, const IssuingReferences& references) {
    // The issuing key has a password of its own, presented before the key is put into the
    // environment.
    verifyReference(references.password, secrets_.issuingPassword);
    setSecurityEnvironment(references.signingKey, true);
    setHashEnvironment(false);
    // Class 0x10 marks a chained command: the card receives the body here, and the closing command
    // with class 0x00 returns the signature over it.
    executeCommand(apdu::Command(0x10, 0x2A, 0x90, 0x80, body), false);
    return executeCommand(apdu::Command(0x00, 0x2A, 0x9E, 0x9A), false).data();
}

void MSKeyK::loadCertificate(const Bytes& body, const Bytes& signature,
                             const IssuingReferences& references) {
    // A different key from the one that signed the body, so the environment is set again.
    setSecurityEnvironment(references.checkingKey, true);
    setHashEnvironment(false);
    // With a body of 110 bytes the length is 0x6E and the whole object 113 bytes. The signature
    // follows in the closing command of the chain as 3 + 64 bytes, so it has to be 64 bytes long.
    Bytes certificate = {0x7F, 0x21, static_cast<uint8_t>(body.size())};
    certificate.insert(certificate.end(), body.begin(), body.end());
    executeCommand(apdu::Command(0x10, 0x2A, 0x00, 0xBE, certificate), false);
    Bytes signatureObject = {0x5F, 0x37, 0x40};
    signatureObject.insert(signatureObject.end(), signature.begin(), signature.end());
    executeCommand(apdu::Command(0x00, 0x2A, 0x00, 0xAE, signatureObject), false);
}

bool MSKeyK::verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                        const Algorithm& signAlgorithm, const std::string& paramsOid,
                        bool isUMarv) {
    TraceScope trace("MSKeyK::verifySign");
    // The card takes hashes in the order it signs them.
    const Bytes hash = digest(data, findDigestAlgorithmBySignAlgorithm(signAlgorithm), true,
                              gost3411ParamsOid(isUMarv));
    // The public key goes into a certificate body of fixed layout.
    constexpr size_t kPublicKeySize = 64;
    const Bytes request = apdu::verificationData(hash, signature);
    // Unusable input gives false before the login, without contacting the card.
    if (request.empty() || publicKey.size() != kPublicKeySize) {
        return false;
    }

    TokenLoginGuard login(this);
    IssuingReferences references{};
    switch (findGost3410ParamsCode(paramsOid, paramSetMap())) {
        case 1:
            // The order is signing key, checking key, password. The signing key is one above its
            // password, as with user keys: 7C over 7B. The references in these rows lie outside
            // the range 6 to 118 that findFreeKeyNumber hands out.
            references = {0x7C, 0x02, 0x7B};
            break;
        case 2:
            references = {0x7A, 0x78, 0x79};
            break;
        case 3:
            references = {0x7E, 0x04, 0x7D};
            break;
        default:
            throw Gost3410ECParamsUnknown();
    }
    const Bytes body = buildCvBody(publicKey);
    const Bytes bodySignature = signOnCard(body, references);
    loadCertificate(body, bodySignature, references);
    bool valid = true;
    try {
        // Uses the public key just loaded, so it must follow loadCertificate. AccessDenied is the
        // card's verdict on the signature; other errors reach the caller as exceptions, not as
        // false.
        executeCommand(apdu::Command(0x00, 0x2A, 0x00, 0xA8, request), false);
    } catch (const AccessDenied&) {
        valid = false;
    }
    // Sent for accepted and refused signatures alike, with the password reference that signOnCard
    // verified.
    executeCommand(apdu::Command(0x80, 0x52, 0x00, references.password), false);
    return valid;
}
