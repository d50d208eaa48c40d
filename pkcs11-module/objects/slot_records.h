#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pkcs11-module/card/card_applet.h"
#include "pkcs11-module/card/card_channel.h"
#include "pkcs11-module/objects/object_handles.h"

// The records of a slot and of the token in it, which the objects and the
// operations refer to; the slot table that owns them is in
// sessions/slots.h.
namespace kamvo {

enum LoginState : uint32_t { kLoginPublic = 0, kLoginUser = 1, kLoginSecurityOfficer = 2 };

struct TokenRecord {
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
    // Disconnects an open channel; the token objects go with the record.
    ~TokenRecord();
};

struct SlotRecord {
    CK_SLOT_INFO info{};
    std::unique_ptr<TokenRecord> token;
    void* lock = nullptr;
    CK_SLOT_ID id = 0;
    ~SlotRecord();
};

}  // namespace kamvo
