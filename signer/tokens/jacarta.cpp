#include "signer/tokens/jacarta.h"

#include <algorithm>
#include <memory>
#include <string>

#include "common/code_pages.h"
#include "common/hex.h"
#include "common/shared_constants.h"
#include "common/trace.h"
#include "pki/crypto/gost3411.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "signer/keystore/token_key_record.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/provider_errors.h"
#include "signer/records/secret_bytes.h"

namespace {

const Bytes kAppletId = {0xA0, 0x00, 0x00, 0x04, 0x48, 0x01, 0x01, 0x01, 0x06, 0x02};
constexpr size_t kStateSize = 24;
constexpr size_t kSerialOffset = 16;
constexpr size_t kSerialSize = 8;
constexpr uint8_t kKeyPasswordLimit = 16;
// The applet's parameter-set attribute: the set's code as the last arc under
// the CryptoPro sets of GOST R 34.10-2001.
Bytes paramSetOid(uint8_t code) {
    return der::encodeOid(std::string(oid::kGost3410_2001ParamSetArc) + "." + std::to_string(code));
}

apdu::Command appletCommand(uint8_t ins, uint8_t p1, Bytes data = {}) {
    if (data.empty()) {
        return apdu::Command(0x80, ins, p1, 0x00);
    }
    return apdu::Command(0x80, ins, p1, 0x00, std::move(data));
}

Bytes objectAndTag(uint8_t number, const Bytes& tag) {
    Bytes data = {0x00, number};
    data.insert(data.end(), tag.begin(), tag.end());
    return data;
}

Bytes cp1251Bytes(const std::u16string& text) {
    const std::string bytes = utils::utf16ToCp1251(text);
    return Bytes(bytes.begin(), bytes.end());
}

// An answer that says it holds more than it does.
[[noreturn]] void shortAnswer() {
    throw DeviceError(0);
}

}  // namespace

namespace jacarta {

std::vector<ObjectEntry> parseObjectList(const Bytes& answer) {
    constexpr size_t kHeader = 3;
    constexpr size_t kEntry = 3;
    if (answer.size() < kHeader) {
        shortAnswer();
    }
    const size_t count = static_cast<size_t>(answer[1] << 8 | answer[2]);
    if (answer.size() - kHeader < count * kEntry) {
        shortAnswer();
    }
    std::vector<ObjectEntry> entries;
    entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t at = kHeader + i * kEntry;
        entries.push_back({answer[at + 1], answer[at + 2]});
    }
    return entries;
}

Bytes parseAttributeAnswer(const Bytes& answer) {
    // The six request bytes, a two-byte length, the value.
    constexpr size_t kHeader = 8;
    if (answer.size() < kHeader) {
        shortAnswer();
    }
    const size_t length = static_cast<size_t>(answer[6] << 8 | answer[7]);
    if (answer.size() - kHeader < length) {
        shortAnswer();
    }
    // The value is everything after the header; a longer answer than the
    // length says keeps its tail, as the applet's own readers do.
    return Bytes(answer.begin() + kHeader, answer.end());
}

AppletState parseState(const Bytes& answer) {
    if (answer.size() < kStateSize) {
        throw apdu::CardNotFormatted();
    }
    return {answer[0] != 0, answer[11], answer[12],
            static_cast<uint16_t>(answer[14] << 8 | answer[15]),
            Bytes(answer.begin() + kSerialOffset, answer.begin() + kSerialOffset + kSerialSize)};
}

}  // namespace jacarta

// ---- construction ----

JaCarta::JaCarta(const std::string& readerName) : AbstractToken(readerName) {
    TraceScope trace("JaCarta::JaCarta");
    TokenConnectionGuard connection(this);
    const jacarta::AppletState state = checkState();
    if ((state.flags & jacarta::kInitialisedFlag) == 0) {
        throw DeviceNotInitialized();
    }
    setHasPin((state.flags & jacarta::kUserPinFlag) != 0);
    setId(utils::toHex(checkState().serial));
    setDeviceInfo({std::string(cryptotype::kJaCarta), std::string(chiptype::kJaCartaGost), 301});
}

JaCarta::~JaCarta() = default;

void JaCarta::selectApplet() {
    executeCommand(apdu::Command(0x00, 0xA4, 0x04, 0x00, kAppletId), false);
}

jacarta::AppletState JaCarta::checkState() {
    try {
        selectApplet();
    } catch (const std::exception&) {
        throw apdu::CardNotFormatted();
    }
    return readState();
}

jacarta::AppletState JaCarta::readState() {
    return jacarta::parseState(executeCommand(appletCommand(0x15, 0x10), false).data());
}

Bytes JaCarta::serialData() {
    return readState().serial;
}

std::map<uint8_t, std::string> JaCarta::paramSetMap() {
    return {{uint8_t{1}, std::string(oid::kGost3410_2001CryptoProAParamSet)},
            {uint8_t{2}, std::string(oid::kGost3410_2001CryptoProBParamSet)},
            {uint8_t{3}, std::string(oid::kGost3410_2001CryptoProCParamSet)}};
}

// ---- PIN ----

void JaCarta::closeSession() {
    if (readState().sessionOpen) {
        executeCommand(appletCommand(0x15, 0x20), false);
    }
}

void JaCarta::throwPinTriesError() {
    const jacarta::AppletState state = readState();
    if (state.pinUsed < state.pinLimit) {
        InvalidPassword::raise(state.pinLimit - state.pinUsed);
    }
    throw PinBlocked();
}

void JaCarta::verifyPin(const std::u16string& pin) {
    const SecretBytes text(cp1251Bytes(pin));
    Bytes data = {0x01, static_cast<uint8_t>(text.bytes().size())};
    data.insert(data.end(), text.bytes().begin(), text.bytes().end());
    const SecretBytes command(std::move(data));
    try {
        executeCommand(appletCommand(0x10, 0x20, command.bytes()), false);
    } catch (const apdu::jacarta::IncorrectPin&) {
        throwPinTriesError();
    }
}

void JaCarta::login(const std::u16string& pin) {
    connect();
    beginTransaction();
    selectApplet();
    if (!hasPin()) {
        return;
    }
    closeSession();
    verifyPin(pin);
}

void JaCarta::logout() {
    // The transaction ends and the card is let go even when the applet
    // cannot be told to close its session.
    struct Release {
        JaCarta* token;
        ~Release() {
            token->endTransaction();
            token->disconnect();
        }
    } release{this};
    closeSession();
}

void JaCarta::changePin(const std::u16string& newPin) {
    TraceScope trace("JaCarta::changePin");
    const std::u16string oldPin = getPin();
    TokenLoginGuard login(this, oldPin);
    forgetPin();
    const SecretBytes oldText(cp1251Bytes(oldPin));
    const SecretBytes newText(cp1251Bytes(newPin));
    Bytes data = {0x01, static_cast<uint8_t>(oldText.bytes().size()),
                  static_cast<uint8_t>(newText.bytes().size())};
    data.insert(data.end(), oldText.bytes().begin(), oldText.bytes().end());
    data.insert(data.end(), newText.bytes().begin(), newText.bytes().end());
    const SecretBytes command(std::move(data));
    try {
        executeCommand(appletCommand(0x10, 0x10, command.bytes()), false);
    } catch (const apdu::jacarta::IncorrectPin&) {
        throwPinTriesError();
    }
    verifyPin(newPin);
    cachePin(newPin);
    setHasPin(true);
}

// ---- objects ----

std::vector<uint8_t> JaCarta::listObjects(uint8_t type, const Bytes& tag) {
    const auto entries =
        jacarta::parseObjectList(executeCommand(appletCommand(0x11, 0x10), false).data());
    std::vector<uint8_t> numbers;
    for (const auto& entry : entries) {
        if (entry.type != type) {
            continue;
        }
        if (!tag.empty() && readObject(entry.number, tag, true).empty()) {
            continue;
        }
        numbers.push_back(entry.number);
    }
    return numbers;
}

Bytes JaCarta::readObject(uint8_t number, const Bytes& tag, bool tolerant) {
    try {
        return jacarta::parseAttributeAnswer(
            executeCommand(appletCommand(0x13, 0x20, objectAndTag(number, tag)), false).data());
    } catch (const std::exception&) {
        if (tolerant) {
            return {};
        }
        throw;
    }
}

void JaCarta::writeObject(uint8_t number, const Bytes& tag, const Bytes& value) {
    Bytes data = objectAndTag(number, tag);
    data.push_back(static_cast<uint8_t>(value.size() >> 8));
    data.push_back(static_cast<uint8_t>(value.size()));
    data.insert(data.end(), value.begin(), value.end());
    executeCommand(appletCommand(0x13, 0x30, std::move(data)), false);
}

// ---- keys ----

void JaCarta::updateKeysInfoImpl() {
    TraceScope trace("JaCarta::updateKeysInfoImpl");
    clearKeys();
    for (const uint8_t number : listObjects(jacarta::kPrivateKeyObject)) {
        const Bytes value = readObject(number, jacarta::kKeyRecordTag, true);
        if (!value.empty()) {
            addKeyToList(value[0], Bytes(value.begin() + 1, value.end()), true, true, true);
        }
    }
}

void JaCarta::writeKeyRecord(const Key& key) {
    auto record = std::dynamic_pointer_cast<TokenKeyRecord>(key);
    if (record == nullptr) {
        record = std::make_shared<TokenKeyRecord>(
            key->alias(), key->systemId(), key->externalKeyId(), key->keyNumber(),
            key->signAlgorithm(), key->paramsOid(), paramSetMap(), key->cryptoType());
    }
    Bytes value = {key->keyNumber()};
    const Bytes serialized = TokenKeyRecord::serialize(*record, TokenKeyRecord::Form::kNew);
    value.insert(value.end(), serialized.begin(), serialized.end());
    writeObject(key->keyNumber(), jacarta::kKeyRecordTag, value);
}

void JaCarta::writeKeyInfoFile(const Bytes&, const Bytes&) {
    throw FunctionNotImplemented();
}

KeyStore::Key JaCarta::generateKeyPair(const std::string& alias, uint16_t systemId,
                                       const Algorithm& signAlgorithm, const std::string& paramsOid,
                                       const std::string&, const std::u16string& password) {
    TraceScope trace("JaCarta::generateKeyPair");
    std::vector<uint8_t> used = listObjects(jacarta::kPrivateKeyObject);
    std::sort(used.begin(), used.end());
    unsigned n = 1;
    for (const uint8_t number : used) {
        if (number == n) {
            n += 2;
        } else if (number > n) {
            break;
        }
    }
    if (n > 0xFF) {
        throw CardIsFull();
    }
    const auto number = static_cast<uint8_t>(n);
    generateCardKeyPair(number, paramsOid);
    writeObject(number, jacarta::kPasswordCounterTag, {kKeyPasswordLimit, 0});
    writeObject(number, jacarta::kPasswordHashTag, makePasswordHash(password));
    cacheKeyPassword(alias, password);
    return std::make_shared<TokenKeyRecord>(alias, systemId, 0, number, signAlgorithm, paramsOid,
                                            paramSetMap(), std::string(cryptotype::kJaCarta));
}

void JaCarta::generateCardKeyPair(uint8_t number, const std::string& paramsOid) {
    const uint8_t code = findGost3410ParamsCode(paramsOid, paramSetMap());
    const Bytes answer = executeCommand(appletCommand(0x11, 0x20, {code}), false).data();
    if (answer.size() < 2 || answer[1] != number) {
        throw DeviceError(0);
    }
}

void JaCarta::deleteCardKeyPair(uint8_t number) {
    executeCommand(appletCommand(0x12, 0x30, {0x00, number}), false);
    executeCommand(appletCommand(0x12, 0x30, {0x00, static_cast<uint8_t>(number + 1)}), false);
}

void JaCarta::deleteKey(const Key& key) {
    TraceScope trace("JaCarta::deleteKey");
    TokenLoginGuard login(this);
    verifyPassword(key, getKeyPassword(key->alias()));
    deleteCardKeyPair(key->keyNumber());
    forgetKeyPassword(key->alias());
    updateKeysInfoImpl();
}

// ---- key passwords ----

Bytes JaCarta::makePasswordHash(const std::u16string& password) {
    return icrypto::gost3411Hash(cp1251Bytes(password));
}

void JaCarta::verifyPassword(const Key& key, const std::u16string& password) {
    const uint8_t number = key->keyNumber();
    Bytes counter = readObject(number, jacarta::kPasswordCounterTag, false);
    if (counter.size() < 2) {
        throw AccessDenied();
    }
    const uint8_t limit = counter[0];
    uint8_t& used = counter[1];
    if (used >= limit) {
        throw KeyBlocked();
    }
    const Bytes stored = readObject(number, jacarta::kPasswordHashTag, false);
    if (stored.empty()) {
        throw AccessDenied();
    }
    if (makePasswordHash(password) != stored) {
        ++used;
        writeObject(number, jacarta::kPasswordCounterTag, counter);
        InvalidPassword::raise(limit - used);
    }
    if (used != 0) {
        used = 0;
        writeObject(number, jacarta::kPasswordCounterTag, counter);
    }
}

void JaCarta::setKey(const Key& key, const std::u16string& password) {
    verifyPassword(key, password);
}

void JaCarta::changePassword(const Key& key, const std::u16string& newPassword) {
    writeObject(key->keyNumber(), jacarta::kPasswordCounterTag, {kKeyPasswordLimit, 0});
    writeObject(key->keyNumber(), jacarta::kPasswordHashTag, makePasswordHash(newPassword));
}

// ---- signatures ----

Bytes JaCarta::getPublicKeyImpl(const Key& key) {
    return readObject(static_cast<uint8_t>(key->keyNumber() + 1), jacarta::kPublicValueTag, false);
}

Bytes JaCarta::signHash(const Key& key, const Bytes& hash, const Algorithm&) {
    Bytes data = {0x00, key->keyNumber()};
    data.insert(data.end(), hash.begin(), hash.end());
    return executeCommand(appletCommand(0x14, 0x10, std::move(data)), false).data();
}

bool JaCarta::verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                         const Algorithm& signAlgorithm, const std::string& paramsOid,
                         bool isUMarv) {
    TraceScope trace("JaCarta::verifySign");
    const uint8_t code = findGost3410ParamsCode(paramsOid, paramSetMap());
    // The card takes digests in the order it signs them.
    const Bytes hash = digest(data, findDigestAlgorithmBySignAlgorithm(signAlgorithm), true,
                              gost3411ParamsOid(isUMarv));
    TokenLoginGuard login(this);
    const std::vector<uint8_t> leftovers =
        listObjects(jacarta::kPublicKeyObject, jacarta::kTemporaryTag);
    uint8_t temporary = 0;
    if (!leftovers.empty()) {
        temporary = leftovers.front();
    } else {
        const Bytes answer = executeCommand(appletCommand(0x12, 0x20, {0x02}), false).data();
        if (answer.size() < 2) {
            throw DeviceError(0);
        }
        temporary = answer[1];
    }
    const auto removeTemporary = [&]() noexcept {
        try {
            executeCommand(appletCommand(0x12, 0x30, {0x00, temporary}), false);
        } catch (const std::exception&) {
        }
    };
    bool valid = true;
    try {
        writeObject(temporary, jacarta::kParamSetTag, paramSetOid(code));
        writeObject(temporary, jacarta::kPublicValueTag, publicKey);
        writeObject(temporary, jacarta::kValueLengthTag, {static_cast<uint8_t>(publicKey.size())});
        writeObject(temporary, jacarta::kTemporaryTag, jacarta::kTemporaryTag);
        Bytes request = {0x00, temporary};
        request.insert(request.end(), hash.begin(), hash.end());
        request.insert(request.end(), signature.begin(), signature.end());
        executeCommand(appletCommand(0x14, 0x20, std::move(request)), false);
    } catch (const apdu::jacarta::WrongSign&) {
        valid = false;
    } catch (...) {
        removeTemporary();
        throw;
    }
    removeTemporary();
    return valid;
}

// ---- what the applet does not keep ----

Bytes JaCarta::importUserCertificate(const Key&, const Bytes&) {
    throw FunctionNotImplemented();
}

void JaCarta::deleteUserCertificate(const Key&) {
    throw FunctionNotImplemented();
}

Bytes JaCarta::importCertificate(const Bytes&, int32_t) {
    throw FunctionNotImplemented();
}

void JaCarta::deleteCertificate(const Bytes&, int32_t) {
    throw FunctionNotImplemented();
}

std::vector<SignedData> JaCarta::signByCert(const X509&, const std::vector<pkcs9::Attributes>&,
                                            bool) {
    throw FunctionNotImplemented();
}

KeyStore::Key JaCarta::findKeyByCertificate(const Bytes&, bool) {
    throw FunctionNotImplemented();
}

X509 JaCarta::findCertificateByKey(const Key&) {
    throw FunctionNotImplemented();
}

std::vector<X509> JaCarta::certificateList(int32_t) {
    throw FunctionNotImplemented();
}
