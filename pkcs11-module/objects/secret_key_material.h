#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "pkcs11-module/core/service_handles.h"
#include "pkcs11-module/core/status.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/objects/objects.h"
#include "pki/crypto/secure_wipe.h"

// What the key-management entry points read of secret-key objects: the key
// bytes or the crypto core's handle behind them, the GOST 28147-89
// parameter OID and the counter-off flag, and keys the call imports only
// for itself.
namespace kamvo {

// The attribute of a CKA type, or null when the object lacks it.
const AttributeValue* attributeOf(const Object* object, CK_ATTRIBUTE_TYPE type);
// A CK_BBOOL attribute that is present and true.
bool attributeTrue(const Object* object, CK_ATTRIBUTE_TYPE type);
// The 4-byte core handle in CKA_OBJECT_ID; false for another length.
bool coreHandleOf(const Object* object, CryptoHandle* handle);
// The first byte of CKA_HAS_RESET, when given, switches the key's data
// limit off.
bool counterOffOf(const Object* object);
// The DER OID of an attribute, or null with length 0 when absent or empty.
const uint8_t* oidOf(const Object* object, CK_ATTRIBUTE_TYPE type, CK_ULONG* length);

// A key of the core that the call imported for itself: destroyed when it
// goes out of scope unless released.
class TemporaryCoreKey {
public:
    TemporaryCoreKey() = default;
    TemporaryCoreKey(const TemporaryCoreKey&) = delete;
    TemporaryCoreKey& operator=(const TemporaryCoreKey&) = delete;
    ~TemporaryCoreKey();
    // Keeps the key the core made, or answers why there is none.
    Status take(const Result<CryptoHandle>& made) {
        handle_ = made.ok() ? made.value() : 0;
        return made.status();
    }
    CryptoHandle get() const { return handle_; }
    CryptoHandle release();

private:
    CryptoHandle handle_ = 0;
};

// What a new secret key is: its type, its length in bits, and whether the
// module made it (CKA_LOCAL).
struct NewSecretKey {
    CK_KEY_TYPE keyType = 0;
    CK_ULONG bits = 0;
    bool local = false;
};

// Builds the secret-key object around a key of the core (no CKA_VALUE, the
// core handle in CKA_OBJECT_ID) and stores it as a session object; once
// stored the object owns the key, which is released from key.
Status storeSecretKeyObject(Session* session, Slot* slot, ObjectPtr object,
                            const NewSecretKey& shape, TemporaryCoreKey* key,
                            CK_OBJECT_HANDLE_PTR phKey);

// A buffer of key material, zeroed when it goes out of scope.
template <size_t Size>
struct WipedBuffer {
    uint8_t bytes[Size] = {};
    WipedBuffer() = default;
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() { wipe(); }
    void wipe() { icrypto::wipeMemory(bytes, Size); }
};

}  // namespace kamvo
