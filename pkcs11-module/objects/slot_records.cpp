/*
 * Releases what a slot holds in order: first the token, closing its open channel, then the lock.
 */
#include "pkcs11-module/objects/slot_records.h"

#include "pkcs11-module/objects/module_state.h"

namespace kamvo {

TokenRecord::~TokenRecord() {
    if (channelOpen) {
        cardDisconnect(&channel);
    }
}

SlotRecord::~SlotRecord() {
    token.reset();
    if (lock != nullptr) {
        destroyLock(lock);
    }
}

}  // namespace kamvo
