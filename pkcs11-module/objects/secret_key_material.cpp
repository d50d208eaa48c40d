/*
 * Reads attributes from objects for key operations and wraps a core key in a new secret-key
 * object. Lookups go through attributeOf, which turns a CKA type into a table index, so a type
 * without an index reads as absent. A core key belongs to TemporaryCoreKey until
 * storeSecretKeyObject passes it to the object.
 */
#include "pkcs11-module/objects/secret_key_material.h"

#include <cstring>

#include <memory>

#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/objects/token_objects.h"

namespace kamvo {

const AttributeValue* attributeOf(const Object* object, CK_ATTRIBUTE_TYPE type) {
    uint32_t index = 0;
    return attributeIndex(type, &index) ? object->attribute(index) : nullptr;
}

bool attributeTrue(const Object* object, CK_ATTRIBUTE_TYPE type) {
    const AttributeValue* value = attributeOf(object, type);
    // Only the first byte counts: 01 is true, 00 01 is false, and a missing or empty value is
    // false.
    return value != nullptr && value->hasValue && !value->bytes.empty() && value->bytes[0] != 0;
}

bool coreHandleOf(const Object* object, CryptoHandle* handle) {
    // Only the key the object was made around: CKA_OBJECT_ID is a number a
    // caller can write into any object.
    if (object->ownedCoreKey() == 0) {
        return false;
    }
    *handle = object->ownedCoreKey();
    return true;
}

bool counterOffOf(const Object* object) {
    return attributeTrue(object, CKA_HAS_RESET);
}

const uint8_t* oidOf(const Object* object, CK_ATTRIBUTE_TYPE type, CK_ULONG* length) {
    const AttributeValue* value = attributeOf(object, type);
    if (value == nullptr || !value->hasValue || value->bytes.empty()) {
        *length = 0;
        return nullptr;
    }
    *length = value->bytes.size();
    return value->bytes.data();
}

TemporaryCoreKey::~TemporaryCoreKey() {
    if (handle_ != 0) {
        keyRegistry().remove(handle_);
    }
}

CryptoHandle TemporaryCoreKey::release() {
    const CryptoHandle handle = handle_;
    // A zero handle makes the destructor skip the removal, so whoever receives the handle must now
    // dispose of the key.
    handle_ = 0;
    return handle;
}

Status storeSecretKeyObject(Session* session, Slot* slot, ObjectPtr object,
                            const NewSecretKey& shape, TemporaryCoreKey* key,
                            CK_OBJECT_HANDLE_PTR phKey) {
    // Uses get(), not release(): if this fails, the temporary still owns the key and removes it
    // when destroyed.
    Status rv = object->setSecretKeyAttributes(shape.keyType, shape.bits, key->get(), shape.local);
    if (rv != kStatusOk) {
        return rv;
    }
    // From here the object owns the core key, whether it is stored or freed.
    object->holdCoreKey(key->release());
    CK_OBJECT_HANDLE handle = 0;
    rv = storeNewObject(session, slot, std::move(object), &handle);
    if (rv != kStatusOk) {
        return rv;
    }
    *phKey = handle;
    return kStatusOk;
}

}  // namespace kamvo
