/*
 * Resolves object handles, stores new objects, reports state and walks searches for one session.
 * Session objects live in the session's own table and token objects in the slot's token. A search
 * keeps only handles and resolves each one again through findObject, so objects that have gone
 * since it started are skipped.
 */
#include "pkcs11-module/objects/session.h"

#include "pkcs11-module/objects/slot.h"

namespace kamvo {

Object* Session::findObject(const Slot* slot, CK_OBJECT_HANDLE handle) const {
    // The token table is asked first, so its object wins if both tables hold the same number.
    if (slot != nullptr && slot->token() != nullptr) {
        if (Object* found = slot->token()->objects().find(handle)) {
            return found;
        }
    }
    return objects_.find(handle);
}

Status Session::insertObject(Slot* slot, ObjectPtr object, CK_OBJECT_HANDLE* handle, bool token) {
    object->setOwner(this);
    if (token) {
        Token* record = slot != nullptr ? slot->token() : nullptr;
        if (record == nullptr) {
            return kModuleMissing;
        }
        // A handle already taken keeps the earlier object.
        if (record->objects().contains(*handle)) {
            return kStatusOk;
        }
        return record->objects().add(*handle, std::move(object));
    }
    // The object is moved at most once: a taken number is skipped before the move, and the first
    // add ends the loop whatever its status. *handle is written only on success.
    for (uint32_t attempt = 0; attempt < (1u << 30); ++attempt) {
        const uint32_t candidate = nextObjectHandle();
        if (objects_.contains(candidate)) {
            continue;
        }
        const Status rv = objects_.add(candidate, std::move(object));
        if (rv == kStatusOk) {
            *handle = candidate;
        }
        return rv;
    }
    return kNoSessionHandleLeft;
}

Status Session::checkTrustGrant(const CK_ATTRIBUTE* templ, CK_ULONG count) const {
    if (loginState_ == kLoginSecurityOfficer || templ == nullptr) {
        return kStatusOk;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& entry = templ[i];
        // An entry with a null pointer, zero length or the value CK_FALSE grants nothing and
        // passes.
        if (entry.type == CKA_TRUSTED && entry.pValue != nullptr && entry.ulValueLen >= 1 &&
            *static_cast<const CK_BBOOL*>(entry.pValue) != CK_FALSE) {
            return kCkr<CKR_ATTRIBUTE_READ_ONLY>;
        }
    }
    return kStatusOk;
}

Status Session::info(CK_SESSION_INFO* out) const {
    CK_STATE state = 0;
    switch (loginState_) {
        case kLoginUser:
            state = readWrite_ ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
            break;
        case kLoginSecurityOfficer:
            if (!readWrite_) {
                return kCkr<CKR_GENERAL_ERROR>;
            }
            state = CKS_RW_SO_FUNCTIONS;
            break;
        default:
            state = readWrite_ ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
            break;
    }
    out->slotID = slotId_;
    out->state = state;
    out->flags = CKF_SERIAL_SESSION | (readWrite_ ? CKF_RW_SESSION : 0);
    out->ulDeviceError = 0;
    return kStatusOk;
}

CK_ULONG Session::continueSearch(const Slot* slot, CK_OBJECT_HANDLE* out, CK_ULONG max) {
    CK_ULONG found = 0;
    // Needs an active search, since find_ is dereferenced unchecked. next advances past
    // non-matching handles too. With handles 4, 7, 9 all matching and max 2, the first call writes
    // 4 and 7, the second 9, the third returns 0.
    while (found < max && find_->next < find_->handles.size()) {
        const CK_OBJECT_HANDLE handle = find_->handles[find_->next++];
        const Object* object = findObject(slot, handle);
        if (object != nullptr && object->matches(*find_->templ)) {
            out[found++] = handle;
        }
    }
    return found;
}

// The destructor calls this as well, so it must tolerate a session that is already emptied.
void Session::release() {
    operations_.endAll();
    endSearch();
    objects_.clear();
}

}  // namespace kamvo
