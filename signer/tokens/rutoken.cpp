/*
 * Turns key-store calls into smart-card commands and their answers back into keys, signatures and
 * errors. Much of the state is on the card: the selected file, the verified passwords and the
 * security environment carry over from one command to the next, so the order of calls matters.
 * Login opens the connection and a transaction and verifies the PIN, and logout gives them up in
 * reverse. A signature needs the key's password verified and its number set in the security
 * environment beforehand. Certificate listing and signing by certificate go to a second key store
 * made by a registered function, which is handed this token's PIN if it has none.
 */
#include "signer/tokens/rutoken.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "common/byte_halves.h"
#include "common/code_pages.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "pki/algorithm.h"
#include "pki/gost_params.h"
#include "signer/keystore/startup_registrations.h"
#include "signer/keystore/token_key_record.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/provider_errors.h"
#include "signer/records/secret_bytes.h"
#include "signer/tokens/apdu_tlv.h"

namespace {

constexpr uint8_t kReadyState = 0x19;
constexpr size_t kSerialSize = 8;
constexpr size_t kIdSerialBytes = 4;
constexpr int kRuTokenVersion = 101;
// Set on top of a key number to reach its password: key 3 has reference 83.
constexpr uint8_t kPasswordObject = 0x80;
constexpr uint8_t kKeyRecordPrefix = 0xC0;
// The Le values are the answer lengths asked of the card; kKeyLe, 64 bytes, fits both a public key
// and a signature, each two halves of 32.
constexpr int16_t kStateLe = 0x04;
constexpr int16_t kSerialLe = 0x08;
constexpr int16_t kFcpLe = 0x30;
constexpr int16_t kKeyLe = 0x40;

const Bytes kMasterFile = {0x3F, 0x00};
const Bytes kKeyDf = {0xD0, 0x01};
// DF 1000/1000 and its three object DFs, as paths from the MF.
const Bytes kPrivateKeys = {0x10, 0x00, 0x10, 0x00, 0x60, 0x01};
const Bytes kPublicKeys = {0x10, 0x00, 0x10, 0x00, 0x60, 0x02};
const Bytes kPasswords = {0x10, 0x00, 0x10, 0x00, 0x60, 0x05};

// CREATE FILE templates; the card's own bytes in 85 and 86 are sent as they
// are. The password object, then the two halves of a key pair (the card
// files each in its DF).
Bytes passwordObjectTemplate(uint8_t k) {
    return {0x62, 0x25, 0x80, 0x02, 0x00, 0x20, 0x82, 0x02, 0x10, 0x00, 0x83, 0x02, 0x00,
            k,    0x86, 0x0F, 0x5F, 0xFF, 0x03, 0x03, 0x03, 0x03, 0x00, 0x03, 0x00, 0x00,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x85, 0x06, 0x21, 0x06, 0x01, 0xAA, 0x00, 0x00};
}

// Both halves have the same file id and parameter code. They differ in the size under 80 (64 bytes
// public, 32 private), in the second byte of 86 and in the first byte of 85. The outer length 25
// is 37 bytes, 4 + 4 + 4 + 17 + 8, and has to be changed together with the contents.
Bytes keyObjectTemplate(uint8_t k, uint8_t pc, bool publicHalf) {
    return {0x62, 0x25,
            0x80, 0x02,
            0x00, static_cast<uint8_t>(publicHalf ? 0x40 : 0x20),
            0x82, 0x02,
            0x10, 0x00,
            0x83, 0x02,
            0x00, k,
            0x86, 0x0F,
            0x5F, static_cast<uint8_t>(publicHalf ? 0x07 : 0xFF),
            0x07, 0x07,
            0x07, 0x07,
            0x00, 0x07,
            k,    k,
            k,    k,
            k,    0x00,
            k,    0x85,
            0x06, static_cast<uint8_t>(publicHalf ? 0x13 : 0x03),
            pc,   0x00,
            0xAA, 0x00,
            0x00};
}

// The id under 83, D001, must stay equal to kKeyDf, or writeKeyInfoFile would create one directory
// and look for another.
constexpr std::string_view kKeyDfTemplate =
    "621D80020000820238008302D001860F5B03FF00030300FF00000000000000";

// The size goes in high byte first, so 0x012C becomes 01 2C. It must be the exact length of the
// record, because updateKeysInfoImpl reads back as many bytes as the file reports.
Bytes keyRecordTemplate(uint8_t fileLow, size_t size) {
    return {0x62,
            0x1D,
            0x80,
            0x02,
            static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size),
            0x82,
            0x02,
            0x01,
            0x00,
            0x83,
            0x02,
            kKeyRecordPrefix,
            fileLow,
            0x86,
            0x0F,
            0x5B,
            0x03,
            0x03,
            0x00,
            0x03,
            0x03,
            0x00,
            0x03,
            0x00,
            0x00,
            0x00,
            0x00,
            0x00,
            0x00,
            0x00};
}

// For the password of key 3 the result is 10 00 10 00 60 05 00 03.
Bytes pathTo(const Bytes& df, uint8_t high, uint8_t low) {
    Bytes path = df;
    path.push_back(high);
    path.push_back(low);
    return path;
}

// A static inside the function is built on first use, so a maker can be registered during start-up
// whatever order the source files are initialised in.
StartupRegistrations<rutoken::Pkcs11ViewMaker, 4>& viewMakers() {
    static StartupRegistrations<rutoken::Pkcs11ViewMaker, 4> registered;
    return registered;
}

}  // namespace

namespace rutoken {

std::string keyStoreIdOfSerial(const Bytes& serialAnswer) {
    // The check also protects the iterators below, which would run past the end of a shorter
    // answer.
    if (serialAnswer.size() < kSerialSize) {
        throw apdu::CardNotFormatted();
    }
    // Bytes 4 to 7 are the chip's serial number, read as the module reads
    // the serial field.
    return keyStoreIdOfSerialBytes(Bytes(serialAnswer.begin() + 4, serialAnswer.begin() + 8));
}

// 00 01 E2 40 gives 123456 and so 0000123456. Ten digits hold the largest four-byte value,
// 4294967295. Fewer than four bytes make a smaller number, and no bytes count as 0.
std::string keyStoreIdOfSerialBytes(const Bytes& serial) {
    uint32_t number = 0;
    for (size_t i = 0; i < kIdSerialBytes && i < serial.size(); ++i) {
        number = number << 8 | serial[i];
    }
    return utils::padLeft(std::to_string(number), 10);
}

uint8_t passwordReference(uint8_t number) {
    return number == RuToken::kUserPinReference ? number
                                                : static_cast<uint8_t>(number | kPasswordObject);
}

void setPkcs11ViewMaker(Pkcs11ViewMaker maker) {
    viewMakers().add(std::move(maker));
}

}  // namespace rutoken

// ---- construction ----

RuToken::RuToken(const std::string& readerName) : AbstractToken(readerName) {
    TraceScope trace("RuToken::RuToken");
    // Keeps the connection open for both reads, the state here and the serial number in
    // serialData, which opens none itself.
    TokenConnectionGuard connection(this);
    const Bytes state =
        executeCommand(apdu::Command(0x00, 0xCA, 0x01, 0x83, kStateLe), false).data();
    // The state is tested before the serial is read, so a card that is not ready is reported as
    // such even if its serial is unusable too.
    if (state.empty() || state[0] != kReadyState) {
        throw DeviceNotInitialized();
    }
    setHasPin(true);
    setId(rutoken::keyStoreIdOfSerial(serialData()));
    setDeviceInfo(
        {std::string(cryptotype::kRuToken), std::string(chiptype::kRuTokenEcp), kRuTokenVersion});
}

RuToken::~RuToken() = default;

Bytes RuToken::serialData() {
    return executeCommand(apdu::Command(0x00, 0xCA, 0x01, 0x81, kSerialLe), false).data();
}

// The same codes serve in two places: in the template of a new key object and under tag 80 of a
// verification request.
std::map<uint8_t, std::string> RuToken::paramSetMap() {
    return {{uint8_t{0x10}, std::string(oid::kGost3410_2001TestParamSet)},
            {uint8_t{0x20}, std::string(oid::kGost3410_2001CryptoProAParamSet)},
            {uint8_t{0x30}, std::string(oid::kGost3410_2001CryptoProBParamSet)},
            {uint8_t{0x40}, std::string(oid::kGost3410_2001CryptoProCParamSet)}};
}

// No hash is computed: the card gets the password itself in Windows-1251, one byte a character, so
// 1234 becomes 31 32 33 34. The result is as secret as the password, and the callers here put it
// into SecretBytes.
Bytes RuToken::makePasswordHash(const std::u16string& password) {
    const std::string bytes = utils::utf16ToCp1251(password);
    return Bytes(bytes.begin(), bytes.end());
}

// ---- PIN and passwords ----

void RuToken::clearSecurityState() {
    executeCommand(apdu::Command(0x80, 0x40, 0x00, 0x00), false);
}

// A VERIFY without data asks for the state of a password without using up a try. The reference
// must already be in the card's form; 2 is the same in both forms, so the comparison below still
// finds the user PIN.
void RuToken::checkRetries(uint8_t reference) {
    try {
        executeCommand(apdu::Command(0x00, 0x20, 0x00, reference), false);
    } catch (const KeyBlocked&) {
        if (reference == kUserPinReference) {
            throw PinBlocked();
        }
        throw;
    }
}

void RuToken::verifyPin(uint8_t reference, const std::u16string& password) {
    // Callers pass the plain number. The verification and the retry query must both use the
    // converted one, for key 5 both 85, or the query would report on another password.
    const uint8_t ref = rutoken::passwordReference(reference);
    const SecretBytes bytes(makePasswordHash(password));
    try {
        executeCommand(apdu::Command(0x00, 0x20, 0x00, ref, bytes.bytes()), false);
    } catch (const InvalidPassword&) {
        // A retry query that reports nothing must not let a wrong password
        // pass: the card's first answer stands then.
        checkRetries(ref);
        throw;
    }
}

void RuToken::setReferenceData(uint8_t reference, const std::u16string& password) {
    const bool userPin = reference == kUserPinReference;
    if (!userPin) {
        // For a key the command below carries 00 as its reference and acts on the object selected
        // here, so no other selection may come between. The user PIN is addressed by its number
        // and needs none.
        selectFile(pathTo(kPasswords, 0x00, reference), false, apdu::kSelectByPath);
    }
    const SecretBytes bytes(makePasswordHash(password));
    const auto n = static_cast<uint8_t>(bytes.bytes().size());
    // For the password 1234 the data is 80 02 00 04 A5 04 31 32 33 34; the length appears twice
    // and both must agree.
    Bytes data = {0x80, 0x02, 0x00, n, 0xA5, n};
    data.insert(data.end(), bytes.bytes().begin(), bytes.bytes().end());
    // The assembled command contains the password as well, so the buffer is moved into SecretBytes
    // and not copied.
    const SecretBytes command(std::move(data));
    executeCommand(apdu::Command(0x00, 0x24, 0x01, userPin ? kUserPinReference : uint8_t{0x00},
                                 command.bytes()),
                   false);
}

// The transaction starts before the security state is cleared and the PIN verified, so that other
// programs cannot send commands between these steps.
void RuToken::login(const std::u16string& pin) {
    connect();
    beginTransaction();
    clearSecurityState();
    verifyPin(kUserPinReference, pin);
}

void RuToken::logout() {
    // The destructor runs even when clearing the security state throws, so the transaction and the
    // connection are given up in any case, in that order.
    struct Release {
        RuToken* token;
        ~Release() {
            token->endTransaction();
            token->disconnect();
        }
    } release{this};
    clearSecurityState();
}

void RuToken::changePin(const std::u16string& newPin) {
    TraceScope trace("RuToken::changePin");
    TokenLoginGuard login(this, getPin());
    // The old PIN has served the login above and is dropped before the card is changed. If the
    // change fails, no PIN stays cached; the new one is cached only after the card has taken it.
    forgetPin();
    setReferenceData(kUserPinReference, newPin);
    cachePin(newPin);
}

void RuToken::verifyPassword(const Key& key, const std::u16string& password) {
    verifyPin(key->keyNumber(), password);
}

// Sends the same command as verifyPassword. Which key signs is decided in setSecurityEnvironment,
// not here.
void RuToken::setKey(const Key& key, const std::u16string& password) {
    verifyPin(key->keyNumber(), password);
}

void RuToken::changePassword(const Key& key, const std::u16string& newPassword) {
    setReferenceData(key->keyNumber(), newPassword);
}

// ---- files ----

Bytes RuToken::selectNextFile(bool first, const Bytes& previousId) {
    // The position in the directory travels with the command: 04 asks for the first file, 02 for
    // the one after previousId. The card's file-not-found marks the end and becomes an empty
    // result, while other errors pass through.
    const apdu::Command command = first ? apdu::Command(0x00, 0xA4, 0x00, 0x04, kFcpLe)
                                        : apdu::Command(0x00, 0xA4, 0x00, 0x02, previousId, kFcpLe);
    try {
        return executeCommand(command, false).data();
    } catch (const apdu::FileNotFound&) {
        return {};
    }
}

void RuToken::walkSelectedDf(const std::function<void(const Bytes& id, const Bytes& fcp)>& visit) {
    Bytes previous;
    for (Bytes fcp = selectNextFile(true, {}); !fcp.empty();
         fcp = selectNextFile(false, previous)) {
        previous = apdu::fcpFileId(fcp);
        if (previous.size() != 2) {
            // A file without its id cannot lead the walk on.
            break;
        }
        // The file is still the selected one while visit runs, so a visitor can read it directly.
        // It must not select into another directory, because the next step starts from the current
        // one.
        visit(previous, fcp);
    }
}

std::vector<uint8_t> RuToken::listKeyFiles() {
    selectFile(kPublicKeys, false, apdu::kSelectByPath);
    std::vector<uint8_t> numbers;
    // Only the low byte is kept, so object 00 05 gives 5. The order is the card's, which is why
    // generateKeyPair sorts the list.
    walkSelectedDf([&](const Bytes& id, const Bytes&) { numbers.push_back(id[1]); });
    return numbers;
}

void RuToken::generateCardKeyPair(uint8_t number, const Algorithm&, const std::string& paramsOid) {
    createFile(passwordObjectTemplate(number));
    const uint8_t pc = findGost3410ParamsCode(paramsOid, paramSetMap());
    createFile(keyObjectTemplate(number, pc, false));
    createFile(keyObjectTemplate(number, pc, true));
    // Fills the objects created above, which must therefore exist. The answer is not used;
    // getPublicKeyImpl fetches the public key when it is wanted.
    executeCommand(apdu::Command(0x00, 0x46, 0x80, number, kKeyLe), false);
}

// The public key, the private key and the password object all have the id 00 kk, so the directory
// selected before each delete decides which one goes. The record may be missing, and its selection
// is therefore allowed to fail.
void RuToken::deleteKeyFiles(uint8_t number) {
    const Bytes object = apdu::fileId(0x00, number);
    selectFile(kPublicKeys, false, apdu::kSelectByPath);
    deleteFile(object, false);
    selectFile(kPrivateKeys, false, apdu::kSelectByPath);
    deleteFile(object, false);
    const Bytes record = apdu::fileId(kKeyRecordPrefix, number);
    if (selectFile(apdu::filePath(kKeyDf, record), true, apdu::kSelectByPath)) {
        deleteFile(record, false);
    }
    selectFile(kPasswords, false, apdu::kSelectByPath);
    deleteFile(object, false);
}

void RuToken::writeKeyInfoFile(const Bytes& fileId, const Bytes& data) {
    // Checked before the card is touched, so a record that is too long leaves the stored one in
    // place.
    if (data.size() > TokenFileCommands::kMaxTransfer) {
        throw std::invalid_argument("key record too long");
    }
    if (!selectFile(kKeyDf, true, apdu::kSelectByPath)) {
        // A new directory is created under the current one, so the master file has to be selected
        // first.
        selectFile(kMasterFile, false, apdu::kSelectById);
        createFile(kKeyDfTemplate);
    }
    // An old record is deleted and created anew, since its size was fixed to the length of its
    // former contents.
    if (selectFile(apdu::filePath(kKeyDf, fileId), true, apdu::kSelectByPath)) {
        deleteFile(fileId, false);
    }
    createFile(keyRecordTemplate(fileId.at(1), data.size()));
    // No selection comes before this write: it goes to the file just created, which is then the
    // current one.
    writeBinaryData(data);
}

void RuToken::updateKeysInfoImpl() {
    // Cleared before the directory is looked for, so a card without one ends with an empty list
    // and not with the former keys.
    clearKeys();
    if (!selectFile(kKeyDf, true, apdu::kSelectByPath)) {
        return;
    }
    walkSelectedDf([&](const Bytes& id, const Bytes& fcp) {
        // Files with another first byte are skipped. In a record's id the second byte is the key
        // number, so C0 05 belongs to key 5.
        if (id[0] == kKeyRecordPrefix) {
            addKeyToList(id[1], readBinaryData(apdu::fcpSize(fcp)), true, true, true);
        }
    });
}

// ---- keys ----

KeyStore::Key RuToken::generateKeyPair(const std::string& alias, uint16_t systemId,
                                       const Algorithm& signAlgorithm, const std::string& paramsOid,
                                       const std::string&, const std::u16string& password) {
    TraceScope trace("RuToken::generateKeyPair");
    // The numbers come from the key objects, not from the records, so a key that has lost its
    // record still keeps its number taken.
    std::vector<uint8_t> used = listKeyFiles();
    std::sort(used.begin(), used.end());
    // Finds the lowest free number, which needs the sorted list. With 3, 4 and 6 in use the
    // candidate goes to 4, then 5, and stops at 6. Numbers below 3 change nothing. With 3 to 31
    // all in use it ends at 32 and the card is full.
    unsigned candidate = kFirstKeyNumber;
    for (const uint8_t number : used) {
        if (number == candidate) {
            ++candidate;
        } else if (number > candidate) {
            break;
        }
    }
    if (candidate > kLastKeyNumber) {
        throw CardIsFull();
    }
    const auto k = static_cast<uint8_t>(candidate);
    generateCardKeyPair(k, signAlgorithm, paramsOid);
    setReferenceData(k, password);
    // Verifying at once shows that the card took the password before it is cached, and leaves the
    // new key unlocked for the commands that follow.
    verifyPin(k, password);
    cacheKeyPassword(alias, password);
    return std::make_shared<TokenKeyRecord>(alias, systemId, 0, k, signAlgorithm, paramsOid,
                                            paramSetMap(), std::string(cryptotype::kRuToken));
}

void RuToken::deleteKey(const Key& key) {
    TraceScope trace("RuToken::deleteKey");
    TokenLoginGuard login(this, getPin());
    // A wrong password throws here, before a file is deleted.
    verifyPassword(key, getKeyPassword(key->alias()));
    deleteKeyFiles(key->keyNumber());
    forgetKeyPassword(key->alias());
    // The list is read again from the card, inside the same login, so it shows what is really left
    // there.
    updateKeysInfoImpl();
}

// signHash names no key in its command, so the number set here decides which one signs: key 5
// sends 95 01 40 84 01 05. The flag makes no difference to what is sent.
void RuToken::setSecurityEnvironment(uint8_t keyNumber, bool) {
    executeCommand(apdu::Command(0x00, 0x22, 0xF4, 0x00), false);
    executeCommand(
        apdu::Command(0x00, 0x22, 0x41, 0xB6, Bytes{0x95, 0x01, 0x40, 0x84, 0x01, keyNumber}),
        false);
}

Bytes RuToken::getPublicKeyImpl(const Key& key) {
    // 81 reads the existing public key. The same command with 80 generates a pair, as in
    // generateCardKeyPair, so the two must not be confused.
    return utils::reverseHalves(
        executeCommand(apdu::Command(0x00, 0x46, 0x81, key->keyNumber(), kKeyLe), false).data());
}

Bytes RuToken::signHash(const Key&, const Bytes& hash, const Algorithm&) {
    // The hash is turned round as a whole, 01 02 03 04 to 04 03 02 01, but the signature half by
    // half, 01 02 03 04 to 02 01 04 03.
    const Bytes reversed(hash.rbegin(), hash.rend());
    return utils::reverseHalves(
        executeCommand(apdu::Command(0x00, 0x2A, 0x9E, 0x9A, reversed, kKeyLe), false).data());
}

bool RuToken::verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                         const Algorithm& signAlgorithm, const std::string& paramsOid,
                         bool isUMarv) {
    TraceScope trace("RuToken::verifySign");
    const Bytes hash = digest(data, findDigestAlgorithmBySignAlgorithm(signAlgorithm), false,
                              gost3411ParamsOid(isUMarv));
    // The signer's public key travels in the request, so it need not be on this card and no
    // security environment is set. With a hash of 32 bytes the parts take 34 + 66 + 66 + 3 = 169
    // bytes, which fits one short command.
    Bytes request;
    apdu::Tlv(0x9A, hash).appendTo(request);
    apdu::Tlv(0x9E, utils::reverseHalves(signature)).appendTo(request);
    apdu::Tlv(0x9C, utils::reverseHalves(publicKey)).appendTo(request);
    apdu::Tlv(0x80, Bytes{findGost3410ParamsCode(paramsOid, paramSetMap())}).appendTo(request);
    TokenLoginGuard login(this, getPin());
    // A refusal leaves through an exception, so the line below is reached only for an accepted
    // signature and callers never see false.
    executeCommand(apdu::Command(0x00, 0x2A, 0x00, 0xA8, request), false);
    return true;
}

// ---- what the card does not keep, and what the module does ----

Bytes RuToken::importUserCertificate(const Key&, const Bytes&) {
    // Thrown before any command is sent, so neither the card nor the PIN is needed. The three
    // calls below behave alike.
    throw FunctionNotImplemented();
}

void RuToken::deleteUserCertificate(const Key&) {
    throw FunctionNotImplemented();
}

Bytes RuToken::importCertificate(const Bytes&, int32_t) {
    throw FunctionNotImplemented();
}

void RuToken::deleteCertificate(const Bytes&, int32_t) {
    throw FunctionNotImplemented();
}

std::shared_ptr<KeyStore> RuToken::pkcs11Twin() {
    const rutoken::Pkcs11ViewMaker* maker = viewMakers().latest();
    // An empty function counts as no maker, since calling it would throw std::bad_function_call.
    if (maker == nullptr || !*maker) {
        throw FunctionNotImplemented();
    }
    auto twin = (*maker)(readerName());
    // A view that already has a PIN keeps it, and getPin is then not called at all.
    if (!twin->isPinSet()) {
        twin->setPin(getPin());
    }
    return twin;
}

std::vector<SignedData> RuToken::signByCert(const X509& certificate,
                                            const std::vector<pkcs9::Attributes>& attributeSets,
                                            bool isUMarv) {
    TraceScope trace("RuToken::signByCert");
    // The view is a temporary that lives until the end of this statement, long enough for the
    // result to be returned by value.
    return pkcs11Twin()->signByCert(certificate, attributeSets, isUMarv);
}

std::vector<X509> RuToken::certificateList(int32_t listKind) {
    TraceScope trace("RuToken::certificateList");
    return pkcs11Twin()->certificateList(listKind);
}
