/*
 * Selects the key DF, sends the key's low file-id byte with the peer's data, and copies the card's
 * answer out. A missing channel or an index above 110 is refused before the card is addressed.
 */
#include "pkcs11-module/card/card_key_agreement.h"

#include <cstring>

#include "pkcs11-module/card/apdu_commands.h"
#include "pkcs11-module/card/card_objects.h"

namespace kamvo {

Status cardDeriveKey(CardChannel* channel, uint32_t index, const uint8_t* peerData,
                     uint32_t peerLength, uint8_t* out, uint32_t* outLength) {
    static constexpr uint8_t kKeyDfPath[] = {0x05, 0x1F};
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    if (index > kMaxKeyIndex) {
        return kAppletBadIndex;
    }
    return inTransaction(channel, [&] {
        Status status = apduSelectPathFromMf(channel, kKeyDfPath, sizeof kKeyDfPath, nullptr);
        CardReply reply;
        if (status == kStatusOk) {
            status = apduKeyAgreement(channel, static_cast<uint8_t>(index + 8), peerData,
                                      peerLength, &reply);
        }
        // An empty answer under a good status would otherwise reach the caller as a zero-length
        // secret; it becomes an error, with out and outLength left untouched.
        if (status == kStatusOk && reply.length == 0) {
            status = kAppletUnexpectedContent;
        }
        if (status == kStatusOk) {
            std::memcpy(out, reply.data, reply.length);
            *outLength = reply.length;
        }
        std::memset(reply.data, 0, sizeof reply.data);
        return status;
    });
}

}  // namespace kamvo
