#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "pkcs11-module/card/kamvo_applet.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/objects/module_state.h"
#include "pkcs11-module/objects/object_handles.h"

// A slot and the token in it, which the objects and the operations refer
// to; the slot table that owns them is in sessions/slots.h.
namespace kamvo {

enum LoginState : uint32_t { kLoginPublic = 0, kLoginUser = 1, kLoginSecurityOfficer = 2 };

// Which token objects a load reads from the card: those a search or a
// lookup needs.
enum LoadKind : uint32_t { kLoadNothing = 0, kLoadAll = 1, kLoadKeys = 2, kLoadDataObjects = 3 };

class Token {
public:
    // The token in the reader of the slot; its info is read from the card
    // afterwards.
    Token(std::string readerName, CK_SLOT_ID slotId)
        : applet_(std::move(readerName)), slotId_(slotId) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    // Disconnects an open channel; the token objects go with it.
    ~Token() { closeChannel(); }

    const std::string& readerName() const { return applet_.readerName(); }
    CK_SLOT_ID slotId() const { return slotId_; }
    // What the card commands work through: its channel is open while the
    // token has sessions.
    KamvoApplet& applet() { return applet_; }
    const KamvoApplet& applet() const { return applet_; }
    // Whether the applet's file layout was found as expected.
    bool recognised() const { return applet_.recognised(); }
    // The token objects.
    ObjectHandles& objects() { return objects_; }
    const ObjectHandles& objects() const { return objects_; }

    bool channelOpen() const { return applet_.connected(); }
    // Connects to the card; a failed connection leaves the channel closed.
    Status openChannel();
    // Disconnects the channel when it is open.
    void closeChannel();

    // Its session counts are the live ones.
    const CK_TOKEN_INFO& info() const { return info_; }
    // Takes the info read from the card and keeps the live session counts.
    void updateInfo(const CK_TOKEN_INFO& read);
    bool sessionsFull() const { return info_.ulSessionCount >= info_.ulMaxSessionCount; }
    CK_ULONG sessionCount() const { return info_.ulSessionCount; }
    void countOpenedSession(bool readWrite);
    void countClosedSession(bool readWrite);

    uint32_t loginState() const { return loginState_; }
    // The session table changes the token's state and its sessions'
    // together.
    void enterLoginState(uint32_t state) { loginState_ = state; }
    // Empties the token-object table and forgets the last load and the
    // login: what a logout leaves.
    void forgetObjects();

    // Whether a load of this kind must read the card: another kind than the
    // last one (after a full load every kind is there), or another login
    // since.
    bool needsLoad(uint32_t kind) const;
    void markLoaded(uint32_t kind);

private:
    KamvoApplet applet_;
    CK_TOKEN_INFO info_{};
    CK_SLOT_ID slotId_ = 0;
    ObjectHandles objects_;
    uint32_t loginState_ = kLoginPublic;
    uint32_t lastLoadLoginState_ = 0;
    uint32_t lastLoadKind_ = 0;
};

class Slot {
public:
    Slot(CK_SLOT_ID id, const CK_SLOT_INFO& info, std::unique_ptr<Token> token = nullptr)
        : info_(info), token_(std::move(token)), id_(id) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    CK_SLOT_ID id() const { return id_; }
    const CK_SLOT_INFO& info() const { return info_; }
    // The token in the slot, present or not, else null.
    Token* token() const { return token_.get(); }
    // The token when the slot reports one present, else null.
    Token* presentToken() const;
    // Goes after the token.
    ModuleMutex& mutex() { return lock_; }

private:
    ModuleMutex lock_;
    CK_SLOT_INFO info_{};
    std::unique_ptr<Token> token_;
    CK_SLOT_ID id_ = 0;
};

}  // namespace kamvo
