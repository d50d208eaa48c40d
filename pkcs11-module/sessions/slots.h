#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "pkcs11-module/card/kamvo_applet.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/objects/module_state.h"
#include "pkcs11-module/objects/slot.h"
#include "pkcs11-module/objects/slot_gate.h"

// Slots and tokens: one slot per PC/SC reader (ids stable while the reader
// stays) plus the software-token slot 0, always last and never with a
// token. A reader holds a Kamvo token when its card's 18-byte ATR matches
// the token pattern. Every operation on a slot runs between enter and
// leave, holding the slot's own lock.
namespace kamvo {

inline constexpr CK_SLOT_ID kSoftwareSlotId = 0;
inline constexpr CK_ULONG kMaxSessionsPerToken = 4;

bool matchesTokenPattern(const uint8_t* atr, uint32_t length);

// select: the applet is selected again and the eight session and memory
// counters reset (a new slot); without it they keep their values.
Status readTokenInfo(KamvoApplet& applet, CK_TOKEN_INFO* info, bool select);

// The slot table: reader slots in reader-list order, then slot 0, under the
// slot-table lock. A refresh replaces slots, so a slot found outside it is
// used only while entered.
class SlotManager {
public:
    // The slot with this id, or null. Only for a caller that has the slot
    // entered, or the table to itself (a refresh, C_Finalize).
    Slot* find(CK_SLOT_ID id);
    // Whether the table has a slot with this id, and whether that slot holds
    // a token record, as the table stands now.
    bool contains(CK_SLOT_ID id);
    bool hasToken(CK_SLOT_ID id);
    // The id of the slot whose description is the reader name, or
    // (CK_SLOT_ID)-1.
    CK_SLOT_ID findIdByReader(const char* readerName);
    // slot receives the entered slot (optional). A caller that has a slot
    // entered neither enters another nor refreshes: a refresh asked
    // meanwhile would wait for it while it waits for the refresh.
    Status enter(CK_SLOT_ID id, Slot** slot = nullptr);
    // Releases the slot entered with enter.
    Status leave(Slot* slot);

    // Builds the table afresh from the readers, keeping the slots whose
    // reader and token stayed, and closes the sessions of tokens gone. It
    // waits for the calls inside a slot when it is asked, and for no call
    // that comes later.
    Status refresh();
    std::vector<CK_SLOT_ID> ids(bool tokenPresent);
    // With the slot entered.
    Status tokenInfo(Slot& slot, CK_TOKEN_INFO* info);
    Status initToken(Slot& slot, const CK_UTF8CHAR* pin, CK_ULONG length);
    // C_Finalize: closes every session and frees every slot; resets the id
    // counter.
    void clear();
    // The slot-table lock, made by C_Initialize and destroyed by C_Finalize.
    ModuleMutex& tableLock() { return mutex_; }

private:
    using SlotPtr = std::unique_ptr<Slot>;

    Slot* findByDescription(const char* text) const;
    SlotPtr take(const Slot* wanted);
    Status rebuild();

    SlotGate gate_;
    ModuleMutex mutex_;
    std::vector<SlotPtr> slots_;
    CK_SLOT_ID nextId_ = 1;
};

// The one slot table. It lives from its first use until C_Finalize, and
// nothing tears it down with the module's statics: a process may end
// without C_Finalize (the signing library keeps its modules to the end)
// while one of its threads is still inside the module.
SlotManager& slots();

// Leaves the slot it entered when it goes out of scope.
class SlotGuard {
public:
    explicit SlotGuard(CK_SLOT_ID id) : rv_(slots().enter(id, &slot_)) {}
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
    ~SlotGuard() { leave(); }
    Status status() const { return rv_; }
    Slot* slot() const { return slot_; }
    // The result of releasing; a second call does nothing.
    Status leave() {
        if (rv_ != kStatusOk || left_) {
            return kStatusOk;
        }
        left_ = true;
        return slots().leave(slot_);
    }

private:
    Slot* slot_ = nullptr;
    Status rv_;
    bool left_ = false;
};

}  // namespace kamvo
