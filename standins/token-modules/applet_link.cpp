#include "standins/token-modules/applet_link.h"

#include <cstring>

namespace vendor {

namespace {

constexpr size_t kStateSize = 24;
constexpr size_t kChipDataSize = 32;
constexpr size_t kShortLimit = 255;

class Context {
public:
    Context() {
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &handle_) !=
            SCARD_S_SUCCESS) {
            handle_ = 0;
        }
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
        if (handle_ != 0) {
            SCardReleaseContext(handle_);
        }
    }
    SCARDCONTEXT get() const { return handle_; }

private:
    SCARDCONTEXT handle_ = 0;
};

Bytes commandBytes(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
    Bytes apdu = {cla, ins, p1, p2};
    if (data.empty()) {
        return apdu;
    }
    // Attribute values may be longer than a short APDU holds.
    if (data.size() > kShortLimit) {
        apdu.insert(apdu.end(), {0x00, static_cast<uint8_t>(data.size() >> 8),
                                 static_cast<uint8_t>(data.size())});
    } else {
        apdu.push_back(static_cast<uint8_t>(data.size()));
    }
    apdu.insert(apdu.end(), data.begin(), data.end());
    return apdu;
}

Bytes objectAndTag(uint8_t number, const Bytes& tag) {
    Bytes data = {0x00, number};
    data.insert(data.end(), tag.begin(), tag.end());
    return data;
}

}  // namespace

CK_RV statusResult(uint16_t sw) {
    switch (sw) {
        case kStatusOk:
            return CKR_OK;
        case kStatusWrongPin:
            return CKR_PIN_INCORRECT;
        case kStatusWrongSignature:
            return CKR_SIGNATURE_INVALID;
        case 0x6982:
            return CKR_USER_NOT_LOGGED_IN;
        case 0x6A88:
            return CKR_OBJECT_HANDLE_INVALID;
        case 0x6A84:
            return CKR_DEVICE_MEMORY;
        case 0x6A80:
        case 0x6700:
            return CKR_ARGUMENTS_BAD;
        default:
            return CKR_DEVICE_ERROR;
    }
}

std::vector<std::string> listReaders() {
    Context context;
    if (context.get() == 0) {
        return {};
    }
    DWORD size = 0;
    if (SCardListReaders(context.get(), nullptr, nullptr, &size) != SCARD_S_SUCCESS || size == 0) {
        return {};
    }
    std::string names(size, '\0');
    if (SCardListReaders(context.get(), nullptr, names.data(), &size) != SCARD_S_SUCCESS) {
        return {};
    }
    names.resize(size);
    std::vector<std::string> readers;
    for (size_t at = 0; at < names.size() && names[at] != '\0';) {
        const size_t end = names.find('\0', at);
        readers.push_back(names.substr(at, end - at));
        at = end + 1;
    }
    return readers;
}

AppletLink::AppletLink(const std::string& reader, const ModuleFlavour& flavour)
    : flavour_(flavour) {
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) != SCARD_S_SUCCESS) {
        throw ModuleError(CKR_DEVICE_ERROR);
    }
    if (SCardConnect(context_, reader.c_str(), SCARD_SHARE_SHARED,
                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                     &protocol_) != SCARD_S_SUCCESS) {
        SCardReleaseContext(context_);
        throw ModuleError(CKR_TOKEN_NOT_PRESENT);
    }
    if (SCardBeginTransaction(card_) != SCARD_S_SUCCESS) {
        SCardDisconnect(card_, SCARD_LEAVE_CARD);
        SCardReleaseContext(context_);
        throw ModuleError(CKR_DEVICE_REMOVED);
    }
    transaction_ = true;
}

AppletLink::~AppletLink() {
    if (transaction_) {
        SCardEndTransaction(card_, SCARD_LEAVE_CARD);
    }
    SCardDisconnect(card_, SCARD_LEAVE_CARD);
    SCardReleaseContext(context_);
}

Bytes AppletLink::send(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data,
                       uint16_t* status) {
    const Bytes apdu = commandBytes(cla, ins, p1, p2, data);
    Bytes answer(65538);
    DWORD length = static_cast<DWORD>(answer.size());
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    if (SCardTransmit(card_, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                      answer.data(), &length) != SCARD_S_SUCCESS ||
        length < 2) {
        throw ModuleError(CKR_DEVICE_REMOVED);
    }
    answer.resize(length);
    const auto sw = static_cast<uint16_t>(answer[length - 2] << 8 | answer[length - 1]);
    answer.resize(length - 2);
    if (status != nullptr) {
        *status = sw;
        return answer;
    }
    if (sw != kStatusOk) {
        throw ModuleError(statusResult(sw));
    }
    return answer;
}

bool AppletLink::select() {
    uint16_t sw = 0;
    send(0x00, 0xA4, 0x04, 0x00, flavour_.appletId, &sw);
    return sw == kStatusOk;
}

AppletState AppletLink::state() {
    const Bytes answer = send(0x80, 0x15, 0x10, 0x00, {});
    if (answer.size() < kStateSize) {
        throw ModuleError(CKR_DEVICE_ERROR);
    }
    const auto flags = static_cast<uint16_t>(answer[14] << 8 | answer[15]);
    AppletState state;
    state.sessionOpen = answer[0] != 0;
    state.pinLimit = answer[11];
    state.pinUsed = answer[12];
    state.initialised = (flags & 0x0400) != 0;
    state.hasPin = (flags & 0x0008) != 0;
    state.pinToBeChanged = (flags & 0x0010) != 0;
    state.serial.assign(answer.begin() + 16, answer.begin() + 24);
    return state;
}

std::optional<Bytes> AppletLink::chipData() {
    uint16_t sw = 0;
    Bytes answer = send(0x80, 0x38, 0x20, 0x00, {}, &sw);
    if (sw != kStatusOk || answer.size() != kChipDataSize) {
        return std::nullopt;
    }
    return answer;
}

void AppletLink::closeSession() {
    if (state().sessionOpen) {
        send(0x80, 0x15, 0x20, 0x00, {});
    }
}

void AppletLink::pinError() {
    const AppletState now = state();
    throw ModuleError(now.pinUsed < now.pinLimit ? CKR_PIN_INCORRECT : CKR_PIN_LOCKED);
}

void AppletLink::verifyPin(const Bytes& pin) {
    Bytes data = {0x01, static_cast<uint8_t>(pin.size())};
    data.insert(data.end(), pin.begin(), pin.end());
    uint16_t sw = 0;
    send(0x80, 0x10, 0x20, 0x00, data, &sw);
    std::memset(data.data(), 0, data.size());
    if (sw == kStatusWrongPin) {
        pinError();
    }
    if (sw != kStatusOk) {
        throw ModuleError(statusResult(sw));
    }
}

void AppletLink::changePin(const Bytes& oldPin, const Bytes& newPin) {
    Bytes data = {0x01, static_cast<uint8_t>(oldPin.size()), static_cast<uint8_t>(newPin.size())};
    data.insert(data.end(), oldPin.begin(), oldPin.end());
    data.insert(data.end(), newPin.begin(), newPin.end());
    uint16_t sw = 0;
    send(0x80, 0x10, 0x10, 0x00, data, &sw);
    std::memset(data.data(), 0, data.size());
    if (sw == kStatusWrongPin) {
        pinError();
    }
    if (sw != kStatusOk) {
        throw ModuleError(statusResult(sw));
    }
}

std::vector<AppletObject> AppletLink::objects() {
    const Bytes answer = send(0x80, 0x11, 0x10, 0x00, {});
    if (answer.size() < 3) {
        throw ModuleError(CKR_DEVICE_ERROR);
    }
    const size_t count = static_cast<size_t>(answer[1] << 8 | answer[2]);
    if ((answer.size() - 3) / 3 < count) {
        throw ModuleError(CKR_DEVICE_ERROR);
    }
    std::vector<AppletObject> objects;
    for (size_t i = 0; i < count; ++i) {
        objects.push_back({answer[3 + 3 * i + 1], answer[3 + 3 * i + 2]});
    }
    return objects;
}

std::optional<Bytes> AppletLink::readAttribute(uint8_t number, const Bytes& tag) {
    uint16_t sw = 0;
    const Bytes answer = send(0x80, 0x13, 0x20, 0x00, objectAndTag(number, tag), &sw);
    if (sw != kStatusOk) {
        return std::nullopt;
    }
    if (answer.size() < 8 || answer.size() - 8 < static_cast<size_t>(answer[6] << 8 | answer[7])) {
        throw ModuleError(CKR_DEVICE_ERROR);
    }
    // The applet reads an attribute it does not hold as empty.
    if (answer[6] == 0 && answer[7] == 0) {
        return std::nullopt;
    }
    return Bytes(answer.begin() + 8, answer.begin() + 8 + (answer[6] << 8 | answer[7]));
}

void AppletLink::writeAttribute(uint8_t number, const Bytes& tag, const Bytes& value) {
    Bytes data = objectAndTag(number, tag);
    data.push_back(static_cast<uint8_t>(value.size() >> 8));
    data.push_back(static_cast<uint8_t>(value.size()));
    data.insert(data.end(), value.begin(), value.end());
    send(0x80, 0x13, 0x30, 0x00, data);
}

uint8_t AppletLink::createObject(uint8_t type) {
    const Bytes answer = send(0x80, 0x12, 0x20, 0x00, {type});
    if (answer.size() < 2) {
        throw ModuleError(CKR_DEVICE_ERROR);
    }
    return answer[1];
}

void AppletLink::deleteObject(uint8_t number) {
    send(0x80, 0x12, 0x30, 0x00, {0x00, number});
}

uint8_t AppletLink::generateKeyPair(uint8_t paramSetCode) {
    const Bytes answer = send(0x80, 0x11, 0x20, 0x00, {paramSetCode});
    if (answer.size() < 2) {
        throw ModuleError(CKR_DEVICE_ERROR);
    }
    return answer[1];
}

uint8_t AppletLink::generateRsaKeyPair(CK_ULONG bits) {
    constexpr uint8_t kRsaKeyCode = 0x20;
    const Bytes answer =
        send(0x80, 0x11, 0x20, 0x00,
             {kRsaKeyCode, static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)});
    if (answer.size() < 2) {
        throw ModuleError(CKR_DEVICE_ERROR);
    }
    return answer[1];
}

Bytes AppletLink::sign(uint8_t number, const Bytes& hash) {
    Bytes data = {0x00, number};
    data.insert(data.end(), hash.begin(), hash.end());
    return send(0x80, 0x14, 0x10, 0x00, data);
}

Bytes AppletLink::agree(uint8_t number, const Bytes& ukm, const Bytes& peerPublicKey) {
    Bytes data = {0x00, number};
    data.insert(data.end(), ukm.begin(), ukm.end());
    data.insert(data.end(), peerPublicKey.begin(), peerPublicKey.end());
    return send(0x80, 0x16, 0x10, 0x00, data);
}

}  // namespace vendor
