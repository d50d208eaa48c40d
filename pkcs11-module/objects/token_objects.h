#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <vector>

#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/slot.h"

// Token objects: the card's key pairs, attribute files and data-object files
// as objects of the slot's token table, the attribute data stored in those
// files (a 32-bit little-endian count, then type, length and value per
// record), and the writes, updates and deletions that keep the card in step.
namespace kamvo {

// The kind of load a search template asks for.
uint32_t loadKindForTemplate(const Object* templ, bool emptyTemplate);
// Loads when the kind or the login state changed since the last load.
Status loadTokenObjectsIfNeeded(Session* session, Slot* slot, uint32_t kind);
Status loadTokenObjects(Session* session, Slot* slot, uint32_t kind);

// Parses attribute data into object (numeric types from 1 to 8 bytes).
Status parseAttributeData(const uint8_t* data, size_t length, Object* object);
// filter: leave out the types a key file implies.
std::vector<uint8_t> serializeObjectAttributes(const Object* object, bool filter);

// A key pair on the card: its number and the card's algorithm code.
struct CardKey {
    uint32_t number = 0;
    uint32_t algorithm = 0;
};

Status setPrivateKeyAttributes(Object* object, CardKey key, bool sign, bool derive, bool isPrivate);
Status setPublicKeyAttributes(Object* object, CardKey key, const uint8_t* publicKey,
                              uint32_t length, bool token, bool isPrivate);

Status storeNewObject(Session* session, Slot* slot, ObjectPtr object, CK_OBJECT_HANDLE* handle);
Status deleteObjectFromCard(Session* session, Slot* slot, CK_OBJECT_HANDLE handle);
Status updateObjectOnCard(Session* session, Slot* slot, CK_OBJECT_HANDLE handle);

}  // namespace kamvo
