#include "pkcs11-module/objects/objects.h"

#include <cstring>
#include <new>
#include <unordered_map>

#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/objects/session_records.h"
#include "pkcs11-module/objects/slot_records.h"
#include "pki/crypto/secure_wipe.h"

namespace kamvo {
namespace {

constexpr CK_ATTRIBUTE_TYPE kTypes[kAttributeCount] = {CKA_CLASS,
                                                       CKA_TOKEN,
                                                       CKA_PRIVATE,
                                                       CKA_LABEL,
                                                       CKA_APPLICATION,
                                                       CKA_VALUE,
                                                       CKA_OBJECT_ID,
                                                       CKA_CERTIFICATE_TYPE,
                                                       CKA_ISSUER,
                                                       CKA_SERIAL_NUMBER,
                                                       CKA_AC_ISSUER,
                                                       CKA_OWNER,
                                                       CKA_ATTR_TYPES,
                                                       CKA_TRUSTED,
                                                       CKA_CERTIFICATE_CATEGORY,
                                                       CKA_JAVA_MIDP_SECURITY_DOMAIN,
                                                       CKA_URL,
                                                       CKA_HASH_OF_SUBJECT_PUBLIC_KEY,
                                                       CKA_HASH_OF_ISSUER_PUBLIC_KEY,
                                                       CKA_NAME_HASH_ALGORITHM,
                                                       CKA_CHECK_VALUE,
                                                       CKA_KEY_TYPE,
                                                       CKA_SUBJECT,
                                                       CKA_ID,
                                                       CKA_SENSITIVE,
                                                       CKA_ENCRYPT,
                                                       CKA_DECRYPT,
                                                       CKA_WRAP,
                                                       CKA_UNWRAP,
                                                       CKA_SIGN,
                                                       CKA_SIGN_RECOVER,
                                                       CKA_VERIFY,
                                                       CKA_VERIFY_RECOVER,
                                                       CKA_DERIVE,
                                                       CKA_START_DATE,
                                                       CKA_END_DATE,
                                                       CKA_MODULUS,
                                                       CKA_MODULUS_BITS,
                                                       CKA_PUBLIC_EXPONENT,
                                                       CKA_PRIVATE_EXPONENT,
                                                       CKA_PRIME_1,
                                                       CKA_PRIME_2,
                                                       CKA_EXPONENT_1,
                                                       CKA_EXPONENT_2,
                                                       CKA_COEFFICIENT,
                                                       CKA_PUBLIC_KEY_INFO,
                                                       CKA_PRIME,
                                                       CKA_SUBPRIME,
                                                       CKA_BASE,
                                                       CKA_PRIME_BITS,
                                                       CKA_SUB_PRIME_BITS,
                                                       CKA_VALUE_BITS,
                                                       CKA_VALUE_LEN,
                                                       CKA_EXTRACTABLE,
                                                       CKA_LOCAL,
                                                       CKA_NEVER_EXTRACTABLE,
                                                       CKA_ALWAYS_SENSITIVE,
                                                       CKA_KEY_GEN_MECHANISM,
                                                       CKA_MODIFIABLE,
                                                       CKA_COPYABLE,
                                                       CKA_DESTROYABLE,
                                                       CKA_EC_PARAMS,
                                                       CKA_EC_PARAMS,
                                                       CKA_EC_POINT,
                                                       CKA_SECONDARY_AUTH,
                                                       CKA_AUTH_PIN_FLAGS,
                                                       CKA_ALWAYS_AUTHENTICATE,
                                                       CKA_WRAP_WITH_TRUSTED,
                                                       CKA_WRAP_TEMPLATE,
                                                       CKA_UNWRAP_TEMPLATE,
                                                       CKA_DERIVE_TEMPLATE,
                                                       CKA_OTP_FORMAT,
                                                       CKA_OTP_LENGTH,
                                                       CKA_OTP_TIME_INTERVAL,
                                                       CKA_OTP_USER_FRIENDLY_MODE,
                                                       CKA_OTP_CHALLENGE_REQUIREMENT,
                                                       CKA_OTP_TIME_REQUIREMENT,
                                                       CKA_OTP_COUNTER_REQUIREMENT,
                                                       CKA_OTP_PIN_REQUIREMENT,
                                                       CKA_OTP_COUNTER,
                                                       CKA_OTP_TIME,
                                                       CKA_OTP_USER_IDENTIFIER,
                                                       CKA_OTP_SERVICE_IDENTIFIER,
                                                       CKA_OTP_SERVICE_LOGO,
                                                       CKA_OTP_SERVICE_LOGO_TYPE,
                                                       CKA_GOSTR3410_PARAMS,
                                                       CKA_GOSTR3411_PARAMS,
                                                       CKA_GOST28147_PARAMS,
                                                       CKA_HW_FEATURE_TYPE,
                                                       CKA_RESET_ON_INIT,
                                                       CKA_HAS_RESET,
                                                       CKA_PIXEL_X,
                                                       CKA_PIXEL_Y,
                                                       CKA_RESOLUTION,
                                                       CKA_CHAR_ROWS,
                                                       CKA_CHAR_COLUMNS,
                                                       CKA_COLOR,
                                                       CKA_BITS_PER_PIXEL,
                                                       CKA_CHAR_SETS,
                                                       CKA_ENCODING_METHODS,
                                                       CKA_MIME_TYPES,
                                                       CKA_MECHANISM_TYPE,
                                                       CKA_REQUIRED_CMS_ATTRIBUTES,
                                                       CKA_DEFAULT_CMS_ATTRIBUTES,
                                                       CKA_SUPPORTED_CMS_ATTRIBUTES,
                                                       CKA_ALLOWED_MECHANISMS,
                                                       CKA_VENDOR_DEFINED,
                                                       kCkaGostR3410_512Params};

bool isReadOnly(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
        case CKA_CLASS:
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_OBJECT_ID:
        case CKA_KEY_TYPE:
        case CKA_SIGN:
        case CKA_DERIVE:
        case CKA_VALUE_BITS:
        case CKA_EXTRACTABLE:
        case CKA_LOCAL:
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE:
            return true;
        default:
            return false;
    }
}

const std::array<AttributeRow, kAttributeCount>& rows() {
    static const auto table = [] {
        std::array<AttributeRow, kAttributeCount> made{};
        for (uint32_t i = 0; i < kAttributeCount; ++i) {
            made[i] = {i, kTypes[i], isReadOnly(kTypes[i])};
        }
        return made;
    }();
    return table;
}

// Filled in row order, so a type listed twice maps to its later row.
const std::unordered_map<CK_ATTRIBUTE_TYPE, uint32_t>& attributeMap() {
    static const auto map = [] {
        std::unordered_map<CK_ATTRIBUTE_TYPE, uint32_t> made;
        for (uint32_t i = 0; i < kAttributeCount; ++i) {
            made[kTypes[i]] = i;
        }
        return made;
    }();
    return map;
}

struct DefaultEntry {
    uint32_t index;
    enum Kind { False, True, Empty, Nul, Zero } kind;
};

void storeValue(ObjectRecord* object, uint32_t index, std::unique_ptr<AttributeValue> value) {
    if (!object->slots[index]) {
        object->order.push_back(index);
    }
    object->slots[index] = std::move(value);
}

std::unique_ptr<AttributeValue> copyValue(const AttributeValue& value) {
    auto copy = std::make_unique<AttributeValue>();
    copy->type = value.type;
    copy->hasValue = value.hasValue;
    copy->bytes = value.bytes;
    copy->length = value.length;
    return copy;
}

}  // namespace

AttributeValue::~AttributeValue() {
    // Key material may sit in a value: it does not outlive the object.
    icrypto::wipeMemory(bytes.data(), bytes.size());
}

const AttributeRow& attributeRow(uint32_t index) {
    return rows()[index];
}

bool attributeIndex(CK_ATTRIBUTE_TYPE type, uint32_t* index) {
    const auto& map = attributeMap();
    const auto found = map.find(type);
    if (found == map.end()) {
        return false;
    }
    *index = found->second;
    return true;
}

ObjectRecord::~ObjectRecord() {
    if (ownedCoreKey != 0) {
        cryptoKeyDestroy(ownedCoreKey);
    }
}

ObjectPtr objectNew() {
    return makeNothrow<ObjectRecord>();
}

CK_RV objectSetAttribute(ObjectRecord* object, uint32_t index, const void* bytes, CK_ULONG length) {
    if (index >= kAttributeCount) {
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    auto value = std::make_unique<AttributeValue>();
    value->type = rows()[index].type;
    value->length = length;
    if (bytes != nullptr && length != 0) {
        const auto* begin = static_cast<const uint8_t*>(bytes);
        value->bytes.assign(begin, begin + length);
        value->hasValue = true;
    }
    storeValue(object, index, std::move(value));
    return CKR_OK;
}

CK_RV objectSetUlong(ObjectRecord* object, uint32_t index, CK_ULONG value) {
    return objectSetAttribute(object, index, &value, sizeof value);
}

CK_RV objectSetBool(ObjectRecord* object, uint32_t index, bool value) {
    const CK_BBOOL flag = value ? CK_TRUE : CK_FALSE;
    return objectSetAttribute(object, index, &flag, 1);
}

CK_RV checkTrustGrant(const SessionRecord* session, const CK_ATTRIBUTE* templ, CK_ULONG count) {
    if (session->loginState == kLoginSecurityOfficer || templ == nullptr) {
        return CKR_OK;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& entry = templ[i];
        if (entry.type == CKA_TRUSTED && entry.pValue != nullptr && entry.ulValueLen >= 1 &&
            *static_cast<const CK_BBOOL*>(entry.pValue) != CK_FALSE) {
            return CKR_ATTRIBUTE_READ_ONLY;
        }
    }
    return CKR_OK;
}

CK_RV objectLoadTemplate(ObjectRecord* object, const CK_ATTRIBUTE* templ, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& entry = templ[i];
        if (entry.type == CKA_CLASS && entry.ulValueLen == sizeof(CK_ULONG)) {
            if (entry.pValue == nullptr ||
                *static_cast<const CK_ULONG*>(entry.pValue) >= CKO_VENDOR_DEFINED) {
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
        }
        uint32_t index = 0;
        if (!attributeIndex(entry.type, &index)) {
            return CKR_ATTRIBUTE_TYPE_INVALID;
        }
        auto value = std::make_unique<AttributeValue>();
        value->type = entry.type;
        value->length = entry.ulValueLen;
        if (entry.pValue != nullptr && entry.ulValueLen != 0) {
            const auto* begin = static_cast<const uint8_t*>(entry.pValue);
            value->bytes.assign(begin, begin + entry.ulValueLen);
            value->hasValue = true;
        }
        storeValue(object, index, std::move(value));
    }
    return CKR_OK;
}

const AttributeValue* objectAttribute(const ObjectRecord* object, uint32_t index) {
    return index < kAttributeCount ? object->slots[index].get() : nullptr;
}

CK_RV objectGetAttribute(const ObjectRecord* object, uint32_t index, void* buffer,
                         CK_ULONG* length) {
    const AttributeValue* value = objectAttribute(object, index);
    if (value == nullptr) {
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (!value->hasValue) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (length == nullptr) {
        return buffer == nullptr ? CKR_OK : 0x90000001UL;
    }
    if (buffer != nullptr && *length < value->bytes.size()) {
        *length = value->bytes.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    if (buffer != nullptr) {
        std::memcpy(buffer, value->bytes.data(), value->bytes.size());
    }
    *length = value->bytes.size();
    return CKR_OK;
}

CK_RV objectReadUlong(const ObjectRecord* object, uint32_t index, CK_ULONG* out) {
    const AttributeValue* value = objectAttribute(object, index);
    if (value == nullptr) {
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (!value->hasValue) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (value->bytes.size() > sizeof(CK_ULONG)) {
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG result = 0;
    for (size_t i = 0; i < value->bytes.size(); ++i) {
        result |= static_cast<CK_ULONG>(value->bytes[i]) << (8 * i);
    }
    *out = result;
    return CKR_OK;
}

bool objectFlag(const ObjectRecord* object, uint32_t index, bool fallback) {
    const AttributeValue* value = objectAttribute(object, index);
    if (value == nullptr || !value->hasValue || value->bytes.size() > 1) {
        return fallback;
    }
    return value->bytes[0] != 0;
}

CK_RV objectAttributeEquals(ObjectRecord* object, uint32_t index, const void* bytes,
                            CK_ULONG length) {
    if (index >= kAttributeCount) {
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (const AttributeValue* present = object->slots[index].get()) {
        const bool same = present->type == rows()[index].type && present->length == length &&
                          (length == 0 || (present->hasValue &&
                                           std::memcmp(present->bytes.data(), bytes, length) == 0));
        if (!same) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
    }
    return objectSetAttribute(object, index, bytes, length);
}

CK_RV objectAttributeEqualsUlong(ObjectRecord* object, uint32_t index, CK_ULONG value) {
    // A numeric attribute given in fewer bytes is compared by its value.
    CK_ULONG present = 0;
    if (objectAttribute(object, index) != nullptr &&
        objectReadUlong(object, index, &present) == CKR_OK) {
        if (present != value) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
        return objectSetUlong(object, index, value);
    }
    return objectAttributeEquals(object, index, &value, sizeof value);
}

CK_RV objectAttributeEqualsBool(ObjectRecord* object, uint32_t index, bool value) {
    const CK_BBOOL flag = value ? CK_TRUE : CK_FALSE;
    if (const AttributeValue* present = objectAttribute(object, index)) {
        if (present->hasValue && present->bytes.size() == 1 && (present->bytes[0] != 0) == value) {
            return objectSetAttribute(object, index, &flag, 1);
        }
        return CKR_TEMPLATE_INCONSISTENT;
    }
    return objectSetAttribute(object, index, &flag, 1);
}

CK_RV objectCopyMissing(ObjectRecord* target, const ObjectRecord* source) {
    if (target == nullptr || source == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    for (const uint32_t index : source->order) {
        if (!target->slots[index] && source->slots[index]) {
            storeValue(target, index, copyValue(*source->slots[index]));
        }
    }
    return CKR_OK;
}

bool objectMatchesTemplate(const ObjectRecord* templ, const ObjectRecord* candidate) {
    for (const uint32_t index : templ->order) {
        const AttributeValue* wanted = templ->slots[index].get();
        const AttributeValue* have = candidate->slots[index].get();
        if (have == nullptr || wanted->length != have->length ||
            wanted->hasValue != have->hasValue || wanted->bytes != have->bytes) {
            return false;
        }
    }
    return true;
}

CK_RV applyObjectDefaults(ObjectRecord* object, Defaults which) {
    using K = DefaultEntry;
    static const DefaultEntry common[] = {{kIndexToken, K::False},      {kIndexLocal, K::False},
                                          {kIndexModifiable, K::True},  {kIndexCopyable, K::True},
                                          {kIndexDestroyable, K::True}, {kIndexId, K::Empty},
                                          {kIndexLabel, K::Nul}};
    static const DefaultEntry data[] = {
        {kIndexApplication, K::Nul}, {kIndexObjectId, K::Empty}, {kIndexValue, K::Empty}};
    static const DefaultEntry certificate[] = {{13, K::False}, {14, K::Zero},  {20, K::Empty},
                                               {34, K::Empty}, {35, K::Empty}, {45, K::Empty}};
    static const DefaultEntry x509[] = {{8, K::Empty},  {9, K::Empty},  {16, K::Nul},
                                        {17, K::Empty}, {18, K::Empty}, {15, K::Zero}};
    static const DefaultEntry attributeCertificate[] = {
        {10, K::Empty}, {9, K::Empty}, {12, K::Empty}};
    static const DefaultEntry wtls[] = {
        {8, K::Empty}, {16, K::Nul}, {17, K::Empty}, {18, K::Empty}};
    static const DefaultEntry publicKey[] = {
        {kIndexDerive, K::False}, {kIndexEncrypt, K::False},
        {kIndexVerify, K::True},  {kIndexVerifyRecover, K::False},
        {27, K::False},           {13, K::False}};
    static const DefaultEntry privateKey[] = {{kIndexDerive, K::False},
                                              {kIndexSensitive, K::True},
                                              {kIndexDecrypt, K::False},
                                              {30, K::False},
                                              {28, K::False},
                                              {67, K::False},
                                              {66, K::False}};
    static const DefaultEntry secretKey[] = {
        {kIndexDerive, K::False}, {66, K::False}, {67, K::False}, {13, K::False}};
    const DefaultEntry* list = nullptr;
    size_t count = 0;
    const auto pick = [&](const auto& table) {
        list = table;
        count = std::size(table);
    };
    switch (which) {
        case Defaults::Common:
            pick(common);
            break;
        case Defaults::Data:
            pick(data);
            break;
        case Defaults::Certificate:
            pick(certificate);
            break;
        case Defaults::X509:
            pick(x509);
            break;
        case Defaults::AttributeCertificate:
            pick(attributeCertificate);
            break;
        case Defaults::Wtls:
            pick(wtls);
            break;
        case Defaults::PublicKey:
            pick(publicKey);
            break;
        case Defaults::PrivateKey:
            pick(privateKey);
            break;
        case Defaults::SecretKey:
            pick(secretKey);
            break;
    }
    for (size_t i = 0; i < count; ++i) {
        const DefaultEntry& entry = list[i];
        if (object->slots[entry.index]) {
            continue;
        }
        const CK_BBOOL byte = entry.kind == K::True ? CK_TRUE : CK_FALSE;
        const CK_ULONG zero = 0;
        switch (entry.kind) {
            case K::False:
            case K::True:
            case K::Nul:
                objectSetAttribute(object, entry.index, &byte, 1);
                break;
            case K::Empty:
                objectSetAttribute(object, entry.index, nullptr, 0);
                break;
            case K::Zero:
                objectSetAttribute(object, entry.index, &zero, sizeof zero);
                break;
        }
    }
    return CKR_OK;
}

CK_RV checkCertificateTemplate(ObjectRecord* object) {
    CK_ULONG type = 0;
    const CK_RV read = objectReadUlong(object, kIndexCertificateType, &type);
    if (read != CKR_OK) {
        return read;
    }
    const auto hasBoth = [&](uint32_t first, uint32_t second) {
        return object->slots[first] && object->slots[second];
    };
    switch (type) {
        case CKC_X_509:
            if (!hasBoth(kIndexSubject, kIndexValue)) {
                return CKR_TEMPLATE_INCOMPLETE;
            }
            applyObjectDefaults(object, Defaults::X509);
            break;
        case CKC_X_509_ATTR_CERT:
            if (!hasBoth(kIndexOwner, kIndexValue)) {
                return CKR_TEMPLATE_INCOMPLETE;
            }
            applyObjectDefaults(object, Defaults::AttributeCertificate);
            break;
        case CKC_WTLS:
            if (!hasBoth(kIndexSubject, kIndexValue)) {
                return CKR_TEMPLATE_INCOMPLETE;
            }
            applyObjectDefaults(object, Defaults::Wtls);
            break;
        default:
            break;
    }
    return applyObjectDefaults(object, Defaults::Certificate);
}

CK_RV setSecretKeyAttributes(ObjectRecord* object, CK_KEY_TYPE keyType, CK_ULONG valueBits,
                             uint32_t coreKeyHandle, bool local) {
    CK_RV rv = CKR_OK;
    const auto step = [&](CK_RV next) {
        if (rv == CKR_OK) {
            rv = next;
        }
    };
    step(objectAttributeEqualsUlong(object, kIndexClass, CKO_SECRET_KEY));
    step(objectAttributeEqualsBool(object, kIndexToken, false));
    step(objectAttributeEqualsBool(object, kIndexPrivate, true));
    step(objectAttributeEqualsBool(object, kIndexModifiable, false));
    step(objectAttributeEqualsBool(object, kIndexSensitive, true));
    step(objectAttributeEqualsUlong(object, kIndexKeyType, keyType));
    step(objectAttributeEqualsBool(object, kIndexLocal, local));
    step(objectAttributeEqualsBool(object, kIndexEncrypt, true));
    step(objectAttributeEqualsBool(object, kIndexDecrypt, true));
    step(objectAttributeEqualsUlong(object, kIndexValueBits, valueBits));
    step(objectAttributeEquals(object, kIndexObjectId, &coreKeyHandle, sizeof coreKeyHandle));
    step(objectAttributeEqualsBool(object, kIndexCopyable, false));
    step(objectAttributeEqualsBool(object, kIndexDestroyable, true));
    step(objectAttributeEqualsBool(object, kIndexAlwaysSensitive, true));
    // What callers ask of every secret key: its length in bytes and whether
    // it may leave the module (not unless the template said so).
    if (objectAttribute(object, kIndexValueLen) == nullptr) {
        step(objectSetUlong(object, kIndexValueLen, valueBits / 8));
    }
    if (objectAttribute(object, kIndexExtractable) == nullptr) {
        step(objectSetBool(object, kIndexExtractable, false));
    }
    step(objectAttributeEqualsBool(object, kIndexNeverExtractable,
                                   local && !objectFlag(object, kIndexExtractable, false)));
    step(applyObjectDefaults(object, Defaults::Common));
    step(applyObjectDefaults(object, Defaults::SecretKey));
    return rv;
}

CK_RV setDomainParametersAttributes(ObjectRecord* object, CK_KEY_TYPE keyType, const uint8_t* value,
                                    CK_ULONG length) {
    CK_RV rv = objectAttributeEqualsUlong(object, kIndexClass, CKO_DOMAIN_PARAMETERS);
    if (rv == CKR_OK) {
        rv = objectAttributeEqualsBool(object, kIndexModifiable, false);
    }
    if (rv == CKR_OK) {
        rv = objectAttributeEqualsUlong(object, kIndexKeyType, keyType);
    }
    if (rv == CKR_OK) {
        rv = objectSetAttribute(object, keyType == CKK_RSA ? kIndexPublicExponent : kIndexObjectId,
                                value, length);
    }
    return rv;
}

CK_RV tableAddObject(ObjectHandles& table, CK_OBJECT_HANDLE handle, ObjectPtr object) {
    return table.add(handle, std::move(object));
}

CK_RV tableRemoveObject(ObjectHandles& table, CK_OBJECT_HANDLE handle) {
    return table.remove(handle) ? CKR_OK : CKR_ARGUMENTS_BAD;
}

CK_RV findObject(SessionRecord* session, SlotRecord* slot, CK_OBJECT_HANDLE handle,
                 ObjectRecord** object) {
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if (slot->token != nullptr) {
        if (ObjectRecord* found = slot->token->objects.find(handle)) {
            *object = found;
            return CKR_OK;
        }
    }
    if (ObjectRecord* found = session->objects.find(handle)) {
        *object = found;
        return CKR_OK;
    }
    return CKR_ARGUMENTS_BAD;
}

CK_RV insertObject(SessionRecord* session, SlotRecord* slot, ObjectPtr object,
                   CK_OBJECT_HANDLE* handle, bool token) {
    object->owner = session;
    if (token) {
        TokenRecord* record = slot != nullptr ? slot->token.get() : nullptr;
        if (record == nullptr) {
            return 0x90000001UL;
        }
        // A handle already taken keeps the earlier object.
        if (record->objects.contains(*handle)) {
            return CKR_OK;
        }
        return tableAddObject(record->objects, *handle, std::move(object));
    }
    for (uint32_t attempt = 0; attempt < (1u << 30); ++attempt) {
        const uint32_t candidate = nextObjectHandle();
        if (session->objects.contains(candidate)) {
            continue;
        }
        const CK_RV rv = tableAddObject(session->objects, candidate, std::move(object));
        if (rv == CKR_OK) {
            *handle = candidate;
        }
        return rv;
    }
    return kNoSessionHandleLeft;
}

}  // namespace kamvo
