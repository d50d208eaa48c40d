#include "signer/tokens/scard_provider.h"

#include <PCSC/pcsclite.h>

#include "common/message_catalog.h"
#include "common/trace.h"
#include "signer/records/provider_errors.h"

namespace {

// Room for 256 data bytes and the status word.
constexpr size_t kReceiveBufferSize = 256 + 2;

// The Windows result that some PC/SC stacks give for a stale handle.
constexpr LONG kErrorInvalidHandle = 6;

}  // namespace

SCardProvider::SCardProvider(const std::string& readerName) {
    if (!readerName.empty()) {
        connect(readerName);
    }
}

SCardProvider::~SCardProvider() {
    disconnect();
}

void SCardProvider::establishContext() {
    SCARDCONTEXT context = 0;
    checkResult(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context));
    context_ = context;
}

void SCardProvider::connect(const std::string& readerName) {
    TraceScope trace("SCardProvider::connect");
    disconnect();
    establishContext();
    SCARDHANDLE card = 0;
    DWORD active = 0;
    checkResult(SCardConnect(context_, readerName.c_str(), SCARD_SHARE_SHARED,
                             SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &active));
    card_ = card;
    if (active == SCARD_PROTOCOL_T0) {
        protocol_ = SCARD_PCI_T0;
    } else if (active == SCARD_PROTOCOL_T1) {
        protocol_ = SCARD_PCI_T1;
    } else {
        throw ScardException(0, providerMessages.textString("CP-020001"));
    }
}

void SCardProvider::disconnect() noexcept {
    if (card_ != 0) {
        SCardDisconnect(card_, SCARD_LEAVE_CARD);
        card_ = 0;
    }
    protocol_ = nullptr;
    if (context_ != 0) {
        SCardReleaseContext(context_);
        context_ = 0;
    }
}

void SCardProvider::beginTransaction() {
    checkResult(SCardBeginTransaction(card_));
}

void SCardProvider::endTransaction() noexcept {
    SCardEndTransaction(card_, SCARD_LEAVE_CARD);
}

apdu::Response SCardProvider::transmit(const Bytes& request, bool noCheck) {
    Bytes answer(kReceiveBufferSize);
    DWORD length = static_cast<DWORD>(answer.size());
    const LONG rv =
        SCardTransmit(card_, protocol_ != nullptr ? protocol_ : SCARD_PCI_T1, request.data(),
                      static_cast<DWORD>(request.size()), nullptr, answer.data(), &length);
    if (!noCheck) {
        checkResult(rv);
    }
    // After a failure the length means nothing; an answer longer than the
    // buffer cannot have been written into it.
    answer.resize(rv == SCARD_S_SUCCESS && length <= kReceiveBufferSize ? length : 0);
    return apdu::Response(std::move(answer), noCheck);
}

Bytes SCardProvider::getATR() {
    LPBYTE atr = nullptr;
    DWORD atrLength = SCARD_AUTOALLOCATE;
    DWORD state = 0;
    DWORD protocol = 0;
    const LONG rv = SCardStatus(card_, nullptr, nullptr, &state, &protocol,
                                reinterpret_cast<LPBYTE>(&atr), &atrLength);
    Bytes result;
    if (atr != nullptr) {
        if (rv == SCARD_S_SUCCESS) {
            result.assign(atr, atr + atrLength);
        }
        SCardFreeMemory(context_, atr);
    }
    checkResult(rv);
    return result;
}

std::vector<std::string> SCardProvider::listReaders() {
    if (context_ == 0) {
        establishContext();
    }
    LPSTR names = nullptr;
    DWORD size = SCARD_AUTOALLOCATE;
    const LONG rv = SCardListReaders(context_, nullptr, reinterpret_cast<LPSTR>(&names), &size);
    if (rv == SCARD_E_NO_READERS_AVAILABLE) {
        return {};
    }
    checkResult(rv);
    std::vector<std::string> readers;
    if (names == nullptr) {
        return readers;
    }
    // A multi-string: names each ended by a zero, then one more zero. Read
    // only within the size PC/SC reported.
    size_t at = 0;
    while (at < size && names[at] != '\0') {
        size_t end = at;
        while (end < size && names[end] != '\0') {
            ++end;
        }
        readers.emplace_back(names + at, end - at);
        at = end + 1;
    }
    SCardFreeMemory(context_, names);
    return readers;
}

void SCardProvider::checkResult(LONG code) {
    switch (code) {
        case SCARD_S_SUCCESS:
            return;
        case SCARD_E_NO_SERVICE:
            throw ScardNoService();
        case SCARD_E_INVALID_HANDLE:
        case SCARD_E_UNKNOWN_READER:
        case SCARD_E_READER_UNAVAILABLE:
        case SCARD_W_REMOVED_CARD:
        case kErrorInvalidHandle:
            throw DeviceNotFound();
        default:
            throw ScardException(code, pcsc_stringify_error(code));
    }
}
