/*
 * Stores the attributes of a PKCS#11 object and applies the rules for certificates, secret keys
 * and domain parameters. A fixed table turns a CKA type into an internal index, and an object
 * keeps one optional value per index plus the order in which indices were first stored. Writes end
 * in store(), which keeps those two in step. Loading the template comes first: the setMatching
 * methods then refuse a template that contradicts the module's values, and applyDefaults() fills
 * what is still absent. Failures are reported as a Status and are not rolled back.
 */
#include "pkcs11-module/objects/objects.h"

#include <cstring>
#include <new>
#include <unordered_map>

#include "pkcs11-module/core/key_registry.h"
#include "pki/crypto/secure_wipe.h"

namespace kamvo {
namespace {

// The position in this list is the internal index, so it must agree with AttributeIndex and with
// the bare numbers in applyDefaults(); inserting a type in the middle shifts all that follow. A
// list shorter than kAttributeCount would still compile: the tail would be 0, which is CKA_CLASS,
// and attributeMap() would then send CKA_CLASS to the last row. CKA_EC_PARAMS fills rows 61 and
// 62, and a lookup by type gives 62, the value of kIndexEcParams.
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

// Only feeds the readOnly column of the rows. The setters and loadTemplate() do not consult it, so
// a caller that wants to refuse a change has to look at attributeRow() itself.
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
    // Built on the first call and constant afterwards; the language makes this initialisation
    // happen once even when threads race to it.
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

// One default: the attribute's index and the form of its value. False and True are one CK_BBOOL
// byte, Nul is a single 0 byte (an empty C string), Zero is a CK_ULONG of 0, and Empty is an
// attribute that is present but has no bytes.
struct DefaultEntry {
    uint32_t index;
    enum Kind { False, True, Empty, Nul, Zero } kind;
};

std::unique_ptr<AttributeValue> copyValue(const AttributeValue& value) {
    auto copy = std::make_unique<AttributeValue>();
    copy->type = value.type;
    copy->hasValue = value.hasValue;
    copy->bytes = value.bytes;
    // Copied on its own because it can differ from bytes.size(): a template entry with a null
    // pointer and length 5 is kept as length 5 with no bytes.
    copy->length = value.length;
    return copy;
}

}  // namespace

AttributeValue::~AttributeValue() {
    // Key material may sit in a value: it does not outlive the object.
    icrypto::wipeMemory(bytes.data(), bytes.size());
}

// There is no range check here: index must be below kAttributeCount, as it is when it comes from
// attributeIndex().
const AttributeRow& attributeRow(uint32_t index) {
    return rows()[index];
}

bool attributeIndex(CK_ATTRIBUTE_TYPE type, uint32_t* index) {
    const auto& map = attributeMap();
    const auto found = map.find(type);
    // An unknown type leaves *index untouched, so the caller must test the result before using it.
    if (found == map.end()) {
        return false;
    }
    *index = found->second;
    return true;
}

Object::~Object() {
    // Only a key handed over through holdCoreKey() is removed. copyMissingFrom() does not carry
    // this handle over, so a copy that names the same key in its attributes does not remove it a
    // second time.
    if (ownedCoreKey_ != 0) {
        keyRegistry().remove(ownedCoreKey_);
    }
}

ObjectPtr Object::create() {
    return makeNothrow<Object>();
}

// Keeps the rule that an index is in order_ exactly once if it has a value, and not at all
// otherwise. Nothing here takes a value out again, which is why matches() can follow order_
// without a null test. The index must already be in range and value must not be null.
void Object::store(uint32_t index, std::unique_ptr<AttributeValue> value) {
    if (!values_[index]) {
        order_.push_back(index);
    }
    // Replacing a value destroys the old one, which wipes its bytes; the index keeps its first
    // place in order_.
    values_[index] = std::move(value);
}

// A null pointer or a length of 0 still makes the attribute present, but without a value:
// attribute() then finds it, while getAttribute() answers CKR_ATTRIBUTE_VALUE_INVALID. An earlier
// value is replaced without comparison.
Status Object::set(uint32_t index, const void* bytes, CK_ULONG length) {
    if (index >= kAttributeCount) {
        return kCkr<CKR_ATTRIBUTE_TYPE_INVALID>;
    }
    // The new value is complete before store() drops the old one, so bytes may point into the very
    // attribute being replaced.
    auto value = std::make_unique<AttributeValue>();
    value->type = rows()[index].type;
    value->length = length;
    if (bytes != nullptr && length != 0) {
        const auto* begin = static_cast<const uint8_t*>(bytes);
        value->bytes.assign(begin, begin + length);
        value->hasValue = true;
    }
    store(index, std::move(value));
    return kStatusOk;
}

Status Object::setUlong(uint32_t index, CK_ULONG value) {
    // Writes the full width of a CK_ULONG in host byte order, while readUlong() takes the lowest
    // byte first; the two agree on a little-endian machine.
    return set(index, &value, sizeof value);
}

Status Object::setBool(uint32_t index, bool value) {
    const CK_BBOOL byte = value ? CK_TRUE : CK_FALSE;
    return set(index, &byte, 1);
}

// Entries are stored one by one, so an error leaves the ones before it in the object. If a type
// occurs twice the later entry wins, in the place of the first. templ may be null only when count
// is 0.
Status Object::loadTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& entry = templ[i];
        // Only a class of full CK_ULONG width is checked here, because the cast below reads that
        // many bytes. At that width a null pointer is an error, whereas for other types it is
        // stored as an attribute without a value. Vendor-defined classes and anything above them
        // are refused.
        if (entry.type == CKA_CLASS && entry.ulValueLen == sizeof(CK_ULONG)) {
            if (entry.pValue == nullptr ||
                *static_cast<const CK_ULONG*>(entry.pValue) >= CKO_VENDOR_DEFINED) {
                return kCkr<CKR_ATTRIBUTE_VALUE_INVALID>;
            }
        }
        uint32_t index = 0;
        if (!attributeIndex(entry.type, &index)) {
            return kCkr<CKR_ATTRIBUTE_TYPE_INVALID>;
        }
        auto value = std::make_unique<AttributeValue>();
        value->type = entry.type;
        value->length = entry.ulValueLen;
        if (entry.pValue != nullptr && entry.ulValueLen != 0) {
            const auto* begin = static_cast<const uint8_t*>(entry.pValue);
            value->bytes.assign(begin, begin + entry.ulValueLen);
            value->hasValue = true;
        }
        store(index, std::move(value));
    }
    return kStatusOk;
}

// Null stands both for an index out of range and for an attribute that was not stored, so callers
// such as getAttribute() answer CKR_ATTRIBUTE_TYPE_INVALID for either.
const AttributeValue* Object::attribute(uint32_t index) const {
    return index < kAttributeCount ? values_[index].get() : nullptr;
}

Status Object::getAttribute(uint32_t index, void* buffer, CK_ULONG* length) const {
    const AttributeValue* value = attribute(index);
    if (value == nullptr) {
        return kCkr<CKR_ATTRIBUTE_TYPE_INVALID>;
    }
    if (!value->hasValue) {
        return kCkr<CKR_ATTRIBUTE_VALUE_INVALID>;
    }
    // Without a length there is nowhere to report a size, so only the presence test is answered; a
    // buffer given without its length is refused.
    if (length == nullptr) {
        return buffer == nullptr ? kStatusOk : kModuleMissing;
    }
    // The caller learns the size it needs and the buffer stays untouched: for an 8-byte value and
    // *length 4, *length becomes 8. The size is that of the stored bytes, not the length field.
    if (buffer != nullptr && *length < value->bytes.size()) {
        *length = value->bytes.size();
        return kCkr<CKR_BUFFER_TOO_SMALL>;
    }
    if (buffer != nullptr) {
        std::memcpy(buffer, value->bytes.data(), value->bytes.size());
    }
    *length = value->bytes.size();
    return kStatusOk;
}

Status Object::readUlong(uint32_t index, CK_ULONG* out) const {
    const AttributeValue* value = attribute(index);
    if (value == nullptr) {
        return kCkr<CKR_ATTRIBUTE_TYPE_INVALID>;
    }
    if (!value->hasValue) {
        return kCkr<CKR_ATTRIBUTE_VALUE_INVALID>;
    }
    // Also keeps the shift below within the width of a CK_ULONG. On this and the other errors *out
    // is not written.
    if (value->bytes.size() > sizeof(CK_ULONG)) {
        return kCkr<CKR_BUFFER_TOO_SMALL>;
    }
    CK_ULONG result = 0;
    for (size_t i = 0; i < value->bytes.size(); ++i) {
        // The first byte is the lowest: bytes 01 02 give 0x01 | 0x02 << 8 = 0x0201, which is 513.
        result |= static_cast<CK_ULONG>(value->bytes[i]) << (8 * i);
    }
    *out = result;
    return kStatusOk;
}

bool Object::flag(uint32_t index, bool fallback) const {
    const AttributeValue* value = attribute(index);
    if (value == nullptr || !value->hasValue || value->bytes.size() > 1) {
        return fallback;
    }
    // The first byte exists, because hasValue is set only where at least one byte was stored.
    return value->bytes[0] != 0;
}

// Differs from flag() in telling a malformed value from an absent one. *out is false on both error
// paths, so a caller that ignores the status sees a cleared flag.
Status Object::readFlag(uint32_t index, bool* out) const {
    *out = false;
    const AttributeValue* value = attribute(index);
    if (value == nullptr) {
        return kStatusOk;
    }
    if (!value->hasValue) {
        return kCkr<CKR_ATTRIBUTE_VALUE_INVALID>;
    }
    if (value->bytes.size() > 1) {
        return kCkr<CKR_BUFFER_TOO_SMALL>;
    }
    *out = value->bytes[0] != 0;
    return kStatusOk;
}

Status Object::setMatching(uint32_t index, const void* bytes, CK_ULONG length) {
    if (index >= kAttributeCount) {
        return kCkr<CKR_ATTRIBUTE_TYPE_INVALID>;
    }
    if (const AttributeValue* present = values_[index].get()) {
        // The lengths are compared before memcmp, and a present value holds exactly length bytes,
        // so the comparison stays inside the stored vector. Two attributes of length 0 count as
        // equal without looking at bytes. The match is by bytes; the numeric and boolean variants
        // are more lenient.
        const bool same = present->type == rows()[index].type && present->length == length &&
                          (length == 0 || (present->hasValue &&
                                           std::memcmp(present->bytes.data(), bytes, length) == 0));
        if (!same) {
            return kCkr<CKR_TEMPLATE_INCONSISTENT>;
        }
    }
    return set(index, bytes, length);
}

Status Object::setMatchingUlong(uint32_t index, CK_ULONG value) {
    // A numeric attribute given in fewer bytes is compared by its value.
    CK_ULONG present = 0;
    // A template that gave the single byte 04 matches the value 4 and is rewritten at full
    // CK_ULONG width, where a plain byte comparison would fail on the length.
    if (attribute(index) != nullptr && readUlong(index, &present) == kStatusOk) {
        if (present != value) {
            return kCkr<CKR_TEMPLATE_INCONSISTENT>;
        }
        return setUlong(index, value);
    }
    // Reached when the attribute is absent, which stores it, or when it has no value or is too
    // long for a CK_ULONG; those last two end in CKR_TEMPLATE_INCONSISTENT.
    return setMatching(index, &value, sizeof value);
}

Status Object::setMatchingBool(uint32_t index, bool value) {
    const CK_BBOOL byte = value ? CK_TRUE : CK_FALSE;
    if (const AttributeValue* present = attribute(index)) {
        // Any nonzero byte counts as true: a stored 05 agrees with true and is rewritten as
        // CK_TRUE. An attribute that is present without a value, or with more than one byte,
        // agrees with neither.
        if (present->hasValue && present->bytes.size() == 1 && (present->bytes[0] != 0) == value) {
            return set(index, &byte, 1);
        }
        return kCkr<CKR_TEMPLATE_INCONSISTENT>;
    }
    return set(index, &byte, 1);
}

// Adds deep copies behind the attributes already here, in the source's order. One that is present
// without a value counts as present and is not replaced. Owner, size and core key stay as they
// are. Passing the object itself changes nothing, since it lacks none of its own attributes.
Status Object::copyMissingFrom(const Object* source) {
    if (source == nullptr) {
        return kCkr<CKR_GENERAL_ERROR>;
    }
    for (const uint32_t index : source->order_) {
        if (!values_[index] && source->values_[index]) {
            store(index, copyValue(*source->values_[index]));
        }
    }
    return kStatusOk;
}

// Attributes that only this object has are ignored, so an empty template matches any object.
// Numbers are compared as bytes, not by value: a class given in one byte does not match the same
// class stored as a CK_ULONG.
bool Object::matches(const Object& templ) const {
    for (const uint32_t index : templ.order_) {
        const AttributeValue* wanted = templ.values_[index].get();
        const AttributeValue* have = values_[index].get();
        if (have == nullptr || wanted->length != have->length ||
            wanted->hasValue != have->hasValue || wanted->bytes != have->bytes) {
            return false;
        }
    }
    return true;
}

// Fills only attributes that are absent, so what is already set wins and a second call changes
// nothing. An attribute without a value counts as set.
Status Object::applyDefaults(Defaults which) {
    using K = DefaultEntry;
    static const DefaultEntry common[] = {{kIndexToken, K::False},      {kIndexLocal, K::False},
                                          {kIndexModifiable, K::True},  {kIndexCopyable, K::True},
                                          {kIndexDestroyable, K::True}, {kIndexId, K::Empty},
                                          {kIndexLabel, K::Nul}};
    static const DefaultEntry data[] = {
        {kIndexApplication, K::Nul}, {kIndexObjectId, K::Empty}, {kIndexValue, K::Empty}};
    // Bare numbers are positions in kTypes: 13 CKA_TRUSTED, 14 CKA_CERTIFICATE_CATEGORY, 20
    // CKA_CHECK_VALUE, 34 and 35 the start and end dates, 45 CKA_PUBLIC_KEY_INFO.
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
    // Here 30 is CKA_SIGN_RECOVER, 28 CKA_UNWRAP, 67 CKA_WRAP_WITH_TRUSTED and 66
    // CKA_ALWAYS_AUTHENTICATE.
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
    // Takes the array by reference so that its size is still known; the tables differ in length,
    // and the loop below needs one pointer and count for them all.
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
        if (values_[entry.index]) {
            continue;
        }
        // False and Nul both end up as the single byte 0, which is why they share a branch with
        // True.
        const CK_BBOOL byte = entry.kind == K::True ? CK_TRUE : CK_FALSE;
        const CK_ULONG zero = 0;
        switch (entry.kind) {
            case K::False:
            case K::True:
            case K::Nul:
                set(entry.index, &byte, 1);
                break;
            case K::Empty:
                set(entry.index, nullptr, 0);
                break;
            case K::Zero:
                set(entry.index, &zero, sizeof zero);
                break;
        }
    }
    return kStatusOk;
}

// Needs the certificate type to be stored already; without it the error of readUlong() is returned
// and no defaults are added.
Status Object::checkCertificateTemplate() {
    CK_ULONG type = 0;
    const Status read = readUlong(kIndexCertificateType, &type);
    if (read != kStatusOk) {
        return read;
    }
    const auto hasBoth = [&](uint32_t first, uint32_t second) {
        // Tests presence only: a subject given without bytes passes.
        return values_[first] && values_[second];
    };
    switch (type) {
        case CKC_X_509:
            if (!hasBoth(kIndexSubject, kIndexValue)) {
                return kCkr<CKR_TEMPLATE_INCOMPLETE>;
            }
            applyDefaults(Defaults::X509);
            break;
        case CKC_X_509_ATTR_CERT:
            if (!hasBoth(kIndexOwner, kIndexValue)) {
                return kCkr<CKR_TEMPLATE_INCOMPLETE>;
            }
            applyDefaults(Defaults::AttributeCertificate);
            break;
        case CKC_WTLS:
            if (!hasBoth(kIndexSubject, kIndexValue)) {
                return kCkr<CKR_TEMPLATE_INCOMPLETE>;
            }
            applyDefaults(Defaults::Wtls);
            break;
        // Other certificate types have no required attributes here and get just the common
        // certificate defaults.
        default:
            break;
    }
    return applyDefaults(Defaults::Certificate);
}

Status Object::setSecretKeyAttributes(CK_KEY_TYPE keyType, CK_ULONG valueBits,
                                      uint32_t coreKeyHandle, bool local) {
    Status rv = kStatusOk;
    // Keeps the first error. The argument is evaluated before step() is entered, so the later
    // setters still run and store after a failure; an object that comes back with an error is
    // therefore partly filled.
    const auto step = [&](Status next) {
        if (rv == kStatusOk) {
            rv = next;
        }
    };
    step(setMatchingUlong(kIndexClass, CKO_SECRET_KEY));
    step(setMatchingBool(kIndexToken, false));
    step(setMatchingBool(kIndexPrivate, true));
    step(setMatchingBool(kIndexModifiable, false));
    step(setMatchingBool(kIndexSensitive, true));
    step(setMatchingUlong(kIndexKeyType, keyType));
    step(setMatchingBool(kIndexLocal, local));
    step(setMatchingBool(kIndexEncrypt, true));
    step(setMatchingBool(kIndexDecrypt, true));
    step(setMatchingUlong(kIndexValueBits, valueBits));
    // Stored as the four bytes of a uint32_t, not as a CK_ULONG. This only names the core key;
    // ownership is set separately through holdCoreKey().
    step(setMatching(kIndexObjectId, &coreKeyHandle, sizeof coreKeyHandle));
    step(setMatchingBool(kIndexCopyable, false));
    step(setMatchingBool(kIndexDestroyable, true));
    step(setMatchingBool(kIndexAlwaysSensitive, true));
    // What callers ask of every secret key: its length in bytes and whether
    // it may leave the module (not unless the template said so).
    if (attribute(kIndexValueLen) == nullptr) {
        // Whole bytes only, rounded down: 256 bits give 32.
        step(setUlong(kIndexValueLen, valueBits / 8));
    }
    if (attribute(kIndexExtractable) == nullptr) {
        step(setBool(kIndexExtractable, false));
    }
    // Has to follow the extractable step, whose result it reads. A local key that is not
    // extractable gets true; a key that is not local, or that the template made extractable, gets
    // false, and a template claiming otherwise is refused.
    step(setMatchingBool(kIndexNeverExtractable, local && !flag(kIndexExtractable, false)));
    // Defaults come last because the common table would make the key modifiable and copyable, and
    // the calls above, which demand false, would then report a conflict.
    step(applyDefaults(Defaults::Common));
    step(applyDefaults(Defaults::SecretKey));
    return rv;
}

// Stops at the first conflict, unlike setSecretKeyAttributes(), so nothing after it is stored.
Status Object::setDomainParameters(CK_KEY_TYPE keyType, const uint8_t* value, CK_ULONG length) {
    Status rv = setMatchingUlong(kIndexClass, CKO_DOMAIN_PARAMETERS);
    if (rv == kStatusOk) {
        rv = setMatchingBool(kIndexModifiable, false);
    }
    if (rv == kStatusOk) {
        rv = setMatchingUlong(kIndexKeyType, keyType);
    }
    if (rv == kStatusOk) {
        // For CKK_RSA the bytes are the public exponent; for other key types they go into
        // CKA_OBJECT_ID. A value from the template is overwritten here without a comparison.
        rv = set(keyType == CKK_RSA ? kIndexPublicExponent : kIndexObjectId, value, length);
    }
    return rv;
}

}  // namespace kamvo
