#include "pkcs11-module/objects/slot.h"

namespace kamvo {

void Token::closeChannel() {
    if (channelOpen) {
        cardDisconnect(&channel);
        channelOpen = false;
    }
}

void Token::forgetObjects() {
    objects.clear();
    loginState = kLoginPublic;
    lastLoadLoginState = 0;
    lastLoadKind = 0;
}

Token* Slot::presentToken() const {
    return token != nullptr && (info.flags & CKF_TOKEN_PRESENT) != 0 ? token.get() : nullptr;
}

}  // namespace kamvo
