#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/shared_codes.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/objects/object_handles.h"

// The module's objects: every PKCS#11 object is one Object, a set of
// attribute values addressed by a fixed internal index, kept in the token
// table of a slot (objects on the card) or in a session's own table.
namespace kamvo {

class Session;
class Slot;

inline constexpr uint32_t kAttributeCount = 108;
inline constexpr CK_ATTRIBUTE_TYPE kCkaGostR3410_512Params = CKA_GOSTR3410_512_PARAMS;
inline constexpr CK_OBJECT_HANDLE kDataObjectRange = 0x40000000UL;
inline constexpr CK_OBJECT_HANDLE kPrivateKeyRange = 0x80000000UL;
inline constexpr CK_OBJECT_HANDLE kPublicKeyRange = 0xC0000000UL;
inline constexpr CK_OBJECT_HANDLE kCardNumberMask = 0x3FFFFFFFUL;
inline constexpr Status kNoSessionHandleLeft = statusOf(vendor_result::kMaxHandleNumberReached);

// Internal indices the module reads by name.
enum AttributeIndex : uint32_t {
    kIndexClass = 0,
    kIndexToken = 1,
    kIndexPrivate = 2,
    kIndexLabel = 3,
    kIndexApplication = 4,
    kIndexValue = 5,
    kIndexObjectId = 6,
    kIndexCertificateType = 7,
    kIndexOwner = 11,
    kIndexKeyType = 21,
    kIndexSubject = 22,
    kIndexId = 23,
    kIndexSensitive = 24,
    kIndexEncrypt = 25,
    kIndexDecrypt = 26,
    kIndexSign = 29,
    kIndexVerify = 31,
    kIndexVerifyRecover = 32,
    kIndexDerive = 33,
    kIndexPublicExponent = 38,
    kIndexValueBits = 51,
    kIndexValueLen = 52,
    kIndexExtractable = 53,
    kIndexLocal = 54,
    kIndexNeverExtractable = 55,
    kIndexAlwaysSensitive = 56,
    kIndexModifiable = 58,
    kIndexCopyable = 59,
    kIndexDestroyable = 60,
    kIndexEcParams = 62,
    kIndexGostR3410Params = 85,
    kIndexGostR3411Params = 86,
    kIndexGost512Params = 107,
};

struct AttributeValue {
    CK_ATTRIBUTE_TYPE type = 0;
    bool hasValue = false;  // false: stored without bytes
    std::vector<uint8_t> bytes;
    CK_ULONG length = 0;  // as the producer gave it
    ~AttributeValue();
};

enum class Defaults {
    Common,
    Data,
    Certificate,
    X509,
    AttributeCertificate,
    Wtls,
    PublicKey,
    PrivateKey,
    SecretKey
};

// One PKCS#11 object. Its methods answer CKR values or the module's
// internal codes.
class Object;
using ObjectPtr = std::unique_ptr<Object>;

class Object {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    ~Object();

    // A new empty object, or null when memory runs out.
    static ObjectPtr create();

    Status loadTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count);
    // buffer may be null (a length query); length null: a presence test.
    Status getAttribute(uint32_t index, void* buffer, CK_ULONG* length) const;
    const AttributeValue* attribute(uint32_t index) const;
    Status set(uint32_t index, const void* bytes, CK_ULONG length);
    Status setUlong(uint32_t index, CK_ULONG value);
    Status setBool(uint32_t index, bool value);
    // An attribute that is present must hold exactly these bytes
    // (kCkr<CKR_TEMPLATE_INCONSISTENT> otherwise); it is then stored.
    Status setMatching(uint32_t index, const void* bytes, CK_ULONG length);
    Status setMatchingUlong(uint32_t index, CK_ULONG value);
    Status setMatchingBool(uint32_t index, bool value);
    // Copies what this object lacks; kCkr<CKR_GENERAL_ERROR> without a source.
    Status copyMissingFrom(const Object* source);
    // Every attribute of the template is here with the same bytes.
    bool matches(const Object& templ) const;

    // CKA_CLASS and friends: a numeric attribute of 1 to 8 stored bytes,
    // little-endian; CKR codes for absent (0x12), no value (0x13) and
    // longer than a CK_ULONG (0x150).
    Status readUlong(uint32_t index, CK_ULONG* value) const;
    // A flag: true when present with a first byte that is not 0 and at most
    // one byte long; fallback when absent or malformed.
    bool flag(uint32_t index, bool fallback) const;
    // A flag read strictly: false when absent, kCkr<CKR_ATTRIBUTE_VALUE_INVALID>
    // without a value, kCkr<CKR_BUFFER_TOO_SMALL> when longer than one byte.
    Status readFlag(uint32_t index, bool* value) const;

    Status applyDefaults(Defaults which);
    Status checkCertificateTemplate();
    Status setSecretKeyAttributes(CK_KEY_TYPE keyType, CK_ULONG valueBits, uint32_t coreKeyHandle,
                                  bool local);
    Status setDomainParameters(CK_KEY_TYPE keyType, const uint8_t* value, CK_ULONG length);

    // Indices in the order first stored.
    const std::vector<uint32_t>& order() const { return order_; }
    Session* owner() const { return owner_; }
    void setOwner(Session* owner) { owner_ = owner; }
    CK_ULONG size() const { return size_; }
    void setSize(CK_ULONG size) { size_ = size; }
    // The core key a secret key made here holds its value in; it goes
    // (wiped) with the object. 0: none, or one the object only names.
    uint32_t ownedCoreKey() const { return ownedCoreKey_; }
    void holdCoreKey(uint32_t handle) { ownedCoreKey_ = handle; }

private:
    void store(uint32_t index, std::unique_ptr<AttributeValue> value);

    std::array<std::unique_ptr<AttributeValue>, kAttributeCount> values_;
    std::vector<uint32_t> order_;
    Session* owner_ = nullptr;
    CK_ULONG size_ = 0;
    uint32_t ownedCoreKey_ = 0;
};

struct AttributeRow {
    uint32_t index;
    CK_ATTRIBUTE_TYPE type;
    bool readOnly;
};

const AttributeRow& attributeRow(uint32_t index);
// The internal index of a CKA type; false when the module does not know it.
bool attributeIndex(CK_ATTRIBUTE_TYPE type, uint32_t* index);

}  // namespace kamvo
