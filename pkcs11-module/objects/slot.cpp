/*
 * Keeps a token's cached state in step with its card: live session counts survive a re-read of the
 * token info, and the kind and login of the last load decide whether the card must be read again.
 */
#include "pkcs11-module/objects/slot.h"

namespace kamvo {

Status Token::openChannel() {
    return applet_.connect();
}

void Token::closeChannel() {
    applet_.disconnect();
}

void Token::updateInfo(const CK_TOKEN_INFO& read) {
    const CK_ULONG sessions = info_.ulSessionCount;
    const CK_ULONG readWriteSessions = info_.ulRwSessionCount;
    info_ = read;
    info_.ulSessionCount = sessions;
    info_.ulRwSessionCount = readWriteSessions;
}

void Token::countOpenedSession(bool readWrite) {
    ++info_.ulSessionCount;
    if (readWrite) {
        ++info_.ulRwSessionCount;
    }
}

void Token::countClosedSession(bool readWrite) {
    if (info_.ulSessionCount > 0) {
        --info_.ulSessionCount;
        if (readWrite && info_.ulRwSessionCount > 0) {
            --info_.ulRwSessionCount;
        }
    }
}

void Token::forgetObjects() {
    objects_.clear();
    loginState_ = kLoginPublic;
    lastLoadLoginState_ = 0;
    lastLoadKind_ = 0;
}

bool Token::needsLoad(uint32_t kind) const {
    // Only the last kind is remembered: after kind 2 a request for 1 or 3 is a change, while after
    // 1 a request for 2 is not.
    const bool kindChanged = kind != lastLoadKind_ && lastLoadKind_ != kLoadAll;
    return kindChanged || loginState_ != lastLoadLoginState_;
}

void Token::markLoaded(uint32_t kind) {
    lastLoadKind_ = kind;
    lastLoadLoginState_ = loginState_;
}

Token* Slot::presentToken() const {
    return token_ != nullptr && (info_.flags & CKF_TOKEN_PRESENT) != 0 ? token_.get() : nullptr;
}

}  // namespace kamvo
