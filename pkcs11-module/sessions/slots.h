#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "pkcs11-module/card/card_applet.h"
#include "pkcs11-module/objects/slot_records.h"

// Slots and tokens: one slot per PC/SC reader (ids stable while the reader
// stays) plus the software-token slot 0, always last and never with a
// token. A reader holds a Kamvo token when its card's 18-byte ATR matches
// the token pattern. Every operation on a slot runs between slotEnter and
// slotLeave, holding the slot's own lock.
namespace kamvo {

inline constexpr CK_SLOT_ID kSoftwareSlotId = 0;
inline constexpr CK_ULONG kMaxSessionsPerToken = 4;

bool matchesTokenPattern(const uint8_t* atr, uint32_t length);

// The slot with this id (under the slot-table lock), or null.
SlotRecord* findSlot(CK_SLOT_ID id);
// The id of the slot whose description is the reader name, or
// (CK_SLOT_ID)-1.
CK_SLOT_ID findSlotIdByReader(const char* readerName);

// slot receives the entered slot (optional).
CK_RV slotEnter(CK_SLOT_ID id, SlotRecord** slot = nullptr);
// Releases the slot entered with slotEnter.
CK_RV slotLeave(SlotRecord* slot);

// Leaves the slot it entered when it goes out of scope.
class SlotGuard {
public:
    explicit SlotGuard(CK_SLOT_ID id) : rv_(slotEnter(id, &slot_)) {}
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
    ~SlotGuard() { leave(); }
    CK_RV status() const { return rv_; }
    SlotRecord* slot() const { return slot_; }
    // The result of releasing; a second call does nothing.
    CK_RV leave() {
        if (rv_ != CKR_OK || left_) {
            return CKR_OK;
        }
        left_ = true;
        return slotLeave(slot_);
    }

private:
    SlotRecord* slot_ = nullptr;
    CK_RV rv_;
    bool left_ = false;
};

CK_RV refreshSlotList();
// select: the applet is selected again and the eight session and memory
// counters reset (a new slot); without it they keep their values.
CK_RV readTokenInfo(const char* readerName, AppletState* state, CK_TOKEN_INFO* info, bool select);
// C_Finalize: closes every session and frees every slot; resets the id
// counter.
void freeSlotTable();

// Empties a token-object table and hangs a new empty one in its place.
void replaceTokenObjects(TokenRecord* token);

}  // namespace kamvo
