/*
 * Swaps the process-wide card connection factory under its slot's mutex and returns the old one.
 */
#include "signer/testing/card_connection_seam.h"

#include <mutex>
#include <utility>

CardConnectionFactory setCardConnectionFactory(CardConnectionFactory factory) {
    auto& slot = detail::cardConnectionFactorySlot();
    const std::lock_guard<std::mutex> lock(slot.mutex);
    return std::exchange(slot.factory, std::move(factory));
}
