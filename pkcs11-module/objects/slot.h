#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pkcs11-module/card/card_applet.h"
#include "pkcs11-module/card/card_channel.h"
#include "pkcs11-module/objects/module_state.h"
#include "pkcs11-module/objects/object_handles.h"

// A slot and the token in it, which the objects and the operations refer
// to; the slot table that owns them is in sessions/slots.h.
namespace kamvo {

enum LoginState : uint32_t { kLoginPublic = 0, kLoginUser = 1, kLoginSecurityOfficer = 2 };

class Token {
public:
    Token() = default;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    // Disconnects an open channel; the token objects go with it.
    ~Token() { closeChannel(); }

    // Disconnects the channel when it is open.
    void closeChannel();
    // Empties the token-object table and forgets the last load and the
    // login: what a logout leaves.
    void forgetObjects();

    CardChannel channel;  // open while the token has sessions
    bool channelOpen = false;
    CK_TOKEN_INFO info{};  // its session counts are the live ones
    std::string readerName;
    CK_SLOT_ID slotId = 0;
    ObjectHandles objects;  // token objects
    uint32_t loginState = kLoginPublic;
    uint32_t lastLoadLoginState = 0;
    uint32_t lastLoadKind = 0;
    AppletState applet{};
};

class Slot {
public:
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // The token when the slot reports one present, else null.
    Token* presentToken() const;

    ModuleMutex lock;  // goes after the token
    CK_SLOT_INFO info{};
    std::unique_ptr<Token> token;
    CK_SLOT_ID id = 0;
};

}  // namespace kamvo
