/*
 * Holds one PC/SC connection in a CardChannel and runs transactions and commands over it.
 * cardConnect fills in the context, the card handle and the protocol; the transaction calls need
 * the handle and transmitApdu needs the protocol. A handle of 0 means there is nothing to close,
 * which lets cardDisconnect clean up after a connect that failed halfway. After a card reset the
 * transaction calls reconnect on the same handle.
 */
#include "pkcs11-module/card/card_channel.h"

#include <cstring>
#include <new>

#include "pkcs11-module/card/pcsc_api.h"
#include "pkcs11-module/core/owned_record.h"

namespace kamvo {
namespace {

// The pointer doubles as the channel's protocol mark: transmitApdu compares it with SCARD_PCI_T0,
// and null means that no usable protocol is active.
const SCARD_IO_REQUEST* protocolInformation(DWORD active) {
    switch (active) {
        case SCARD_PROTOCOL_T0:
            return SCARD_PCI_T0;
        case SCARD_PROTOCOL_T1:
            return SCARD_PCI_T1;
        default:
            return nullptr;
    }
}

// The comparison is exact, so "t0" in lower case allows both protocols.
DWORD preferredFrom(const char* protocolName) {
    if (protocolName != nullptr && std::strcmp(protocolName, "T0") == 0) {
        return SCARD_PROTOCOL_T0;
    }
    if (protocolName != nullptr && std::strcmp(protocolName, "T1") == 0) {
        return SCARD_PROTOCOL_T1;
    }
    return SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
}

constexpr uint8_t kGetResponse[] = {0x00, 0xC0, 0x00, 0x00};

}  // namespace

// The channel is overwritten without closing what it held, so a connected one needs cardDisconnect
// first. When the connect itself fails, the context stays open in the channel, and cardDisconnect
// must still be called to release it.
Status cardConnect(const char* readerName, const char* protocolName, CardChannel* channel) {
    if (channel == nullptr || readerName == nullptr) {
        return kModuleMissing;
    }
    *channel = CardChannel{};
    const LONG rv = pcsc().establishContext(SCARD_SCOPE_USER, nullptr, nullptr, &channel->context);
    if (rv != SCARD_S_SUCCESS) {
        channel->context = 0;
        return static_cast<Status>(rv);
    }
    channel->preferredProtocols = preferredFrom(protocolName);
    DWORD active = 0;
    if (pcsc().connect(channel->context, readerName, SCARD_SHARE_SHARED,
                       channel->preferredProtocols, &channel->card, &active) != SCARD_S_SUCCESS) {
        channel->card = 0;
        return kTransportConnectFailed;
    }
    channel->protocol = protocolInformation(active);
    return channel->protocol != nullptr ? kStatusOk : kTransportConnectFailed;
}

Status cardDisconnect(CardChannel* channel) {
    if (channel == nullptr) {
        return kModuleMissing;
    }
    Status result = kStatusOk;
    if (channel->card != 0 &&
        pcsc().disconnect(channel->card, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS) {
        result = kTransportDisconnectFailed;
    }
    // The context is released even when the disconnect failed. Clearing the channel afterwards
    // also frees its cache and makes a second call a no-op that answers kStatusOk.
    if (channel->context != 0) {
        pcsc().releaseContext(channel->context);
    }
    *channel = CardChannel{};
    return result;
}

Status cardBeginTransaction(CardChannel* channel) {
    if (channel == nullptr || channel->card == 0) {
        return kTransportTransactionFailed;
    }
    LONG rv = pcsc().beginTransaction(channel->card);
    // PC/SC keeps refusing a handle after a reset until it is reconnected. The begin is repeated
    // just once, so another reset in between counts as a failure.
    if (rv == static_cast<LONG>(SCARD_W_RESET_CARD)) {
        DWORD active = 0;
        if (pcsc().reconnect(channel->card, SCARD_SHARE_SHARED, channel->preferredProtocols,
                             SCARD_LEAVE_CARD, &active) != SCARD_S_SUCCESS ||
            active != channel->preferredProtocols) {
            return kTransportTransactionFailed;
        }
        rv = pcsc().beginTransaction(channel->card);
    }
    return rv == SCARD_S_SUCCESS ? kStatusOk : kTransportTransactionFailed;
}

Status cardEndTransaction(CardChannel* channel) {
    if (channel == nullptr || channel->card == 0) {
        return kTransportTransactionFailed;
    }
    const LONG rv = pcsc().endTransaction(channel->card, SCARD_LEAVE_CARD);
    if (rv == SCARD_S_SUCCESS) {
        return kStatusOk;
    }
    if (rv != static_cast<LONG>(SCARD_W_RESET_CARD)) {
        return kTransportTransactionFailed;
    }
    DWORD active = 0;
    if (pcsc().reconnect(channel->card, SCARD_SHARE_SHARED, channel->preferredProtocols,
                         SCARD_RESET_CARD, &active) != SCARD_S_SUCCESS) {
        return kTransportReconnectFailed;
    }
    // The reset may have led to another protocol, so the stored one is renewed. Both answers
    // report failure: kTransportTransactionFailed leaves a usable channel, while
    // kTransportConnectFailed leaves protocol null, and transmitApdu then refuses to send.
    channel->protocol = protocolInformation(active);
    return channel->protocol != nullptr ? kTransportTransactionFailed : kTransportConnectFailed;
}

Status transmitApdu(CardChannel* channel, const uint8_t* command, uint32_t commandLength,
                    uint8_t* response, uint32_t* responseLength) {
    if (channel == nullptr || channel->protocol == nullptr || command == nullptr ||
        response == nullptr || responseLength == nullptr) {
        return kModuleMissing;
    }
    // Case 4 is recognised by length alone: 5 header bytes, command[4] data bytes and one Le. With
    // 32 data bytes that is 38, of which T=0 sends 37. The test for more than 5 bytes also keeps
    // command[4] from being read in a shorter command.
    uint32_t sendLength = commandLength;
    // T=0 carries no Le after command data: a case-4 command loses its last
    // byte.
    if (channel->protocol == SCARD_PCI_T0 && commandLength > 5 &&
        commandLength == static_cast<uint32_t>(command[4]) + 6) {
        --sendLength;
    }
    const std::unique_ptr<uint8_t[]> copy = makeNothrowBuffer(sendLength > 0 ? sendLength : 1);
    if (copy == nullptr) {
        return kModuleNoMemory;
    }
    std::memcpy(copy.get(), command, sendLength);
    const uint32_t capacity = *responseLength;
    DWORD received = capacity;
    const LONG rv = pcsc().transmit(channel->card, channel->protocol, copy.get(), sendLength,
                                    nullptr, response, &received);
    if (rv != SCARD_S_SUCCESS) {
        return kTransportTransmitFailed;
    }
    // Each GET RESPONSE answer is written over the 61 xx before it, so the data end up contiguous.
    // For 34 bytes in blocks of 16, the chunks start at 0, 16 and 32; the last holds 2 data bytes
    // and the status word, giving a length of 36.
    uint32_t chunkStart = 0;
    uint32_t chunkLength = static_cast<uint32_t>(received);
    bool chained = false;
    while (chunkLength >= 2 && response[chunkStart + chunkLength - 2] == 0x61) {
        const uint32_t writeAt = chunkStart + chunkLength - 2;
        // A card that answers GET RESPONSE with 61 xx alone would keep the
        // module asking forever at a full buffer.
        if (writeAt >= capacity || (chained && chunkLength == 2)) {
            return kModuleMissing;
        }
        // The second status byte tells how much is waiting and becomes the Le of the next command.
        const uint8_t getResponse[] = {kGetResponse[0], kGetResponse[1], kGetResponse[2],
                                       kGetResponse[3], response[writeAt + 1]};
        DWORD room = capacity - writeAt;
        if (pcsc().transmit(channel->card, channel->protocol, getResponse, sizeof getResponse,
                            nullptr, response + writeAt, &room) != SCARD_S_SUCCESS) {
            return kTransportTransmitFailed;
        }
        chunkStart = writeAt;
        chunkLength = static_cast<uint32_t>(room);
        // Set only after the first round, because a first answer of 61 xx without data is normal.
        chained = true;
    }
    *responseLength = chunkStart + chunkLength;
    return kStatusOk;
}

}  // namespace kamvo
