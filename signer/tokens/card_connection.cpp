#include "signer/tokens/card_connection.h"

#include <mutex>
#include <utility>

#include "signer/tokens/scard_provider.h"

namespace detail {

CardConnectionFactorySlot& cardConnectionFactorySlot() {
    static CardConnectionFactorySlot slot;
    return slot;
}

}  // namespace detail

apdu::Response CardConnection::executeCommand(const apdu::Command& command, bool noCheck) {
    apdu::Response first = transmit(command.getRequest(), noCheck);
    if (first.sw1() == 0x61) {
        const apdu::Command getResponse(0x00, 0xC0, 0x00, 0x00, static_cast<int16_t>(first.sw2()));
        return transmit(getResponse.getRequest(), noCheck);
    }
    if (first.sw1() == 0x6C) {
        const apdu::Command again(command.cla(), command.ins(), command.p1(), command.p2(),
                                  command.data(), static_cast<int16_t>(first.sw2()));
        return transmit(again.getRequest(), noCheck);
    }
    return first;
}

std::unique_ptr<CardConnection> makeCardConnection() {
    CardConnectionFactory factory;
    {
        auto& slot = detail::cardConnectionFactorySlot();
        const std::lock_guard<std::mutex> lock(slot.mutex);
        factory = slot.factory;
    }
    if (factory) {
        return factory();
    }
    return std::make_unique<SCardProvider>();
}
