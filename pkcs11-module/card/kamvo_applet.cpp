#include "pkcs11-module/card/kamvo_applet.h"

#include "pkcs11-module/card/card_key_agreement.h"

namespace kamvo {

Status KamvoApplet::connect() {
    const Status status = cardConnect(readerName_.c_str(), "T0", &channel_);
    if (status != kStatusOk) {
        cardDisconnect(&channel_);
        return status;
    }
    connected_ = true;
    return kStatusOk;
}

Status KamvoApplet::disconnect() {
    if (!connected_) {
        return kStatusOk;
    }
    connected_ = false;
    return cardDisconnect(&channel_);
}

Status KamvoApplet::deriveKey(uint32_t index, const uint8_t* peerData, uint32_t peerLength,
                              uint8_t* out, uint32_t* outLength) {
    return cardDeriveKey(&channel_, index, peerData, peerLength, out, outLength);
}

}  // namespace kamvo
