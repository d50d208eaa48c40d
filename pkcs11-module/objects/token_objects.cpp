/*
 * Turns card files into objects in the token's table and writes objects back as card files. A load
 * takes its kind from the search template, lists the keys or data files on the card and inserts
 * those whose handle is not in the table yet; one that fails to load usually leaves a placeholder
 * under the same handle. Both directions share one byte format, written by
 * serializeObjectAttributes and read by parseAttributeData. Attributes that follow from a key file
 * are left out when writing and set again when loading. Handles join a range constant with the
 * card number, so handle and file lead to each other.
 */
#include "pkcs11-module/objects/token_objects.h"

#include <cstring>

#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pkcs11-module/card/kamvo_applet.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/mechanisms/mechanism_handling.h"
#include "pkcs11-module/objects/session.h"
#include "pkcs11-module/objects/slot.h"

namespace kamvo {
namespace {

constexpr CK_ULONG kNoClass = 0x80000000UL;

// The types a key file implies: never written into its attribute file.
bool impliedByKeyFile(CK_ATTRIBUTE_TYPE type) {
    // A type missing here, such as CKA_LABEL or CKA_ID, is written to the attribute file and comes
    // back through parseAttributeData. A type added here is lost on the next load unless
    // setPrivateKeyAttributes, setPublicKeyAttributes or the defaults set it again.
    switch (type) {
        case CKA_CLASS:
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_VALUE:
        case CKA_OBJECT_ID:
        case CKA_TRUSTED:
        case CKA_KEY_TYPE:
        case CKA_SENSITIVE:
        case CKA_DECRYPT:
        case CKA_UNWRAP:
        case CKA_SIGN:
        case CKA_SIGN_RECOVER:
        case CKA_VERIFY:
        case CKA_VERIFY_RECOVER:
        case CKA_DERIVE:
        case CKA_VALUE_BITS:
        case CKA_VALUE_LEN:
        case CKA_EXTRACTABLE:
        case CKA_LOCAL:
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_MODIFIABLE:
        case CKA_COPYABLE:
        case CKA_DESTROYABLE:
        case CKA_ALWAYS_AUTHENTICATE:
        case CKA_WRAP_WITH_TRUSTED:
            return true;
        default:
            return false;
    }
}

constexpr oid::Der kStreebog256Oid{oid::kGost3411_2012_256};
constexpr oid::Der kStreebog512Oid{oid::kGost3411_2012_512};

bool holds(const AttributeValue* value, const uint8_t* bytes, size_t length) {
    return value != nullptr && value->hasValue && value->bytes.size() == length &&
           std::memcmp(value->bytes.data(), bytes, length) == 0;
}

// What standard callers look for on a GOST key beside the module's own
// form: the curve in CKA_GOSTR3410_PARAMS also for 512-bit keys, and the
// hash the key signs with. Given only where the object has none.
Status addStandardGostParams(Object* object, bool is512, const uint8_t* oid, CK_ULONG oidLength) {
    // A 256-bit key already has its curve in kIndexGostR3410Params from the caller, so the first
    // step is for 512-bit keys, whose curve sits in kIndexGost512Params. A value parsed from the
    // attribute file stays, because both steps look for null first.
    Status rv = kStatusOk;
    if (is512 && object->attribute(kIndexGostR3410Params) == nullptr) {
        rv = object->set(kIndexGostR3410Params, oid, oidLength);
    }
    if (rv == kStatusOk && object->attribute(kIndexGostR3411Params) == nullptr) {
        const oid::Der& digest = is512 ? kStreebog512Oid : kStreebog256Oid;
        rv = object->set(kIndexGostR3411Params, digest.data(), digest.size());
    }
    return rv;
}

// Those standard attributes as addStandardGostParams gives them follow from
// the key file and are not written into the attribute file.
bool impliedStandardGostParam(const Object* object, const AttributeValue* value) {
    // The size is judged by which curve attribute the object has. A 256-bit key's
    // CKA_GOSTR3410_PARAMS is its main curve attribute and is written; a 512-bit key's is the
    // added copy and is not.
    const bool is512 = object->attribute(kIndexGost512Params) != nullptr;
    if (value->type == CKA_GOSTR3410_PARAMS) {
        return is512;
    }
    if (value->type == CKA_GOSTR3411_PARAMS) {
        const oid::Der& digest = is512 ? kStreebog512Oid : kStreebog256Oid;
        // A hash other than the one addStandardGostParams would give counts as not implied: it is
        // written, and on the next load it is found in place and kept.
        return holds(value, digest.data(), digest.size());
    }
    return false;
}

// Read as numbers whatever length they were stored with.
bool numericType(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
        case CKA_CLASS:
        case CKA_CERTIFICATE_TYPE:
        case CKA_CERTIFICATE_CATEGORY:
        case CKA_JAVA_MIDP_SECURITY_DOMAIN:
        case CKA_KEY_TYPE:
        case CKA_HW_FEATURE_TYPE:
            return true;
        default:
            return false;
    }
}

uint32_t readLe32(const uint8_t* p) {
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int. Bytes 02 01 00 00 give 0x02 | 0x01 << 8 = 258.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void appendLe32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

Status setCardNumber(Object* object, uint32_t number) {
    return object->set(kIndexObjectId, &number, sizeof number);
}

Status classOf(const Object* object, CK_ULONG* cls) {
    return object->readUlong(kIndexClass, cls);
}

Token* cardOf(Slot* slot) {
    return slot != nullptr ? slot->token() : nullptr;
}

// A token object that stands for a card file the module could not read.
void insertPlaceholder(Session* session, Slot* slot, uint32_t number, CK_ULONG size,
                       CK_OBJECT_HANDLE handle) {
    ObjectPtr object = Object::create();
    if (object == nullptr) {
        return;
    }
    // CKO_HW_FEATURE marks the placeholder: updateObjectOnCard rejects it, being above
    // CKO_SECRET_KEY, and deleteObjectFromCard goes by the handle's range to pick the file to
    // remove. The handle is the one the real object would have had, so later loads find it in the
    // table and do not build the object again while it is there.
    object->setUlong(kIndexClass, CKO_HW_FEATURE);
    object->setBool(kIndexToken, true);
    object->setBool(kIndexModifiable, false);
    setCardNumber(object.get(), number);
    object->setSize(size);
    session->insertObject(slot, std::move(object), &handle, true);
}

bool inTable(const Token* token, CK_OBJECT_HANDLE handle) {
    return token->objects().contains(handle);
}

// An object from stored attribute data, finished with the card number.
ObjectPtr objectFromAttributeData(const uint8_t* data, size_t length, uint32_t number, Status* rv) {
    ObjectPtr object = Object::create();
    if (object == nullptr) {
        *rv = kCkr<CKR_HOST_MEMORY>;
        return nullptr;
    }
    *rv = parseAttributeData(data, length, object.get());
    // Set after the parse, so the token flag and the card number come from where the data was
    // found and not from what it says.
    if (*rv == kStatusOk) {
        *rv = object->setBool(kIndexToken, true);
    }
    if (*rv == kStatusOk) {
        *rv = setCardNumber(object.get(), number);
    }
    if (*rv != kStatusOk) {
        return nullptr;
    }
    object->setSize(length);
    return object;
}

void loadKeys(Session* session, Slot* slot, const std::vector<KeyListEntry>& keys) {
    Token* token = slot->token();
    for (auto entry = keys.rbegin(); entry != keys.rend(); ++entry) {
        const uint32_t number = entry->index;
        uint8_t attributes[kAttributeFileSize];
        uint32_t dataLength = kAttributeFileSize;
        // A key whose attribute file cannot be read is still loaded: length 0 parses as no
        // attributes, and the key info supplies the rest. A good read counts as the full
        // kAttributeFileSize; parseAttributeData stops after the stored count, so bytes after the
        // last attribute do not matter.
        if (token->applet().readKeyAttributes(number, attributes) != kStatusOk) {
            dataLength = 0;
        }
        KeyInfo info{};
        const bool haveInfo = token->applet().keyInfo(number, &info) == kStatusOk;
        const CK_ULONG fileSize = info.fileSize == kUnknownKeyFileSize ? 0 : info.fileSize;
        // The private half goes into the table just for a logged-in user, the public half below in
        // either case. After a later login needsLoad answers true, and this pass adds the private
        // halves while the public ones are skipped as already there.
        if (token->loginState() == kLoginUser && !inTable(token, kPrivateKeyRange | number)) {
            CK_OBJECT_HANDLE handle = kPrivateKeyRange | number;
            Status rv = kStatusOk;
            if (!haveInfo) {
                insertPlaceholder(session, slot, number, 0, handle);
            } else if (ObjectPtr object =
                           objectFromAttributeData(attributes, dataLength, number, &rv)) {
                // Usage 0x28, for example, gives 0x08 for sign and 0x20 for derive, so both are
                // true; either bit of 0x60 is enough for derive.
                rv = setPrivateKeyAttributes(object.get(), {number, info.algorithm},
                                             (info.usage & 0x08) != 0, (info.usage & 0x60) != 0,
                                             entry->isPrivate);
                if (rv == kStatusOk) {
                    object->setSize(dataLength + fileSize);
                    session->insertObject(slot, std::move(object), &handle, true);
                } else {
                    insertPlaceholder(session, slot, number, fileSize, handle);
                }
            } else {
                insertPlaceholder(session, slot, number, fileSize, handle);
            }
        }
        const CK_OBJECT_HANDLE publicHandle = kPublicKeyRange | number;
        if (inTable(token, publicHandle)) {
            continue;
        }
        CK_OBJECT_HANDLE handle = publicHandle;
        Bytes publicKey;
        if (!haveInfo || token->applet().readPublicKey(number, &publicKey) != kStatusOk) {
            insertPlaceholder(session, slot, number, 0, handle);
            continue;
        }
        Status rv = kStatusOk;
        ObjectPtr object = objectFromAttributeData(attributes, dataLength, number, &rv);
        if (object != nullptr) {
            rv = setPublicKeyAttributes(object.get(), {number, info.algorithm}, publicKey.data(),
                                        static_cast<uint32_t>(publicKey.size()), true,
                                        entry->isPrivate);
            if (rv == kStatusOk) {
                object->setSize(dataLength);
                session->insertObject(slot, std::move(object), &handle, true);
                continue;
            }
        }
        insertPlaceholder(session, slot, number, dataLength, handle);
    }
}

void loadDataObjects(Session* session, Slot* slot, const std::vector<DataObjectListEntry>& files) {
    Token* token = slot->token();
    for (auto entry = files.rbegin(); entry != files.rend(); ++entry) {
        CK_OBJECT_HANDLE handle = kDataObjectRange | entry->number;
        if (inTable(token, handle)) {
            continue;
        }
        std::vector<uint8_t> content;
        const Status read = token->applet().readDataObject(entry->number, &content);
        // A listed file with this answer is no object and is passed over without a placeholder;
        // after other failures the placeholder still shows that a file is there.
        if (read == kAppletNoAttributeFile) {
            continue;
        }
        if (read != kStatusOk) {
            insertPlaceholder(session, slot, entry->number, 0, handle);
            continue;
        }
        Status rv = kStatusOk;
        ObjectPtr object =
            objectFromAttributeData(content.data(), content.size(), entry->number, &rv);
        if (object == nullptr) {
            insertPlaceholder(session, slot, entry->number, content.size(), handle);
            continue;
        }
        session->insertObject(slot, std::move(object), &handle, true);
    }
}

// The card's write of a new token object; *handle is set once the card
// assigned it.
Status writeObjectToCard(Session* session, Slot* slot, Object* object, CK_OBJECT_HANDLE* handle,
                         bool* assigned) {
    Token* token = cardOf(slot);
    if (token == nullptr) {
        return kCkr<CKR_TOKEN_NOT_PRESENT>;
    }
    const bool isPrivate = object->flag(kIndexPrivate, false);
    if (isPrivate && session->loginState() != kLoginUser) {
        return kCkr<CKR_USER_NOT_LOGGED_IN>;
    }
    CK_ULONG cls = 0;
    Status rv = classOf(object, &cls);
    if (rv != kStatusOk) {
        return rv;
    }
    if (cls > CKO_SECRET_KEY) {
        return kCkr<CKR_FUNCTION_REJECTED>;
    }
    if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) {
        if (cls == CKO_PRIVATE_KEY && session->loginState() != kLoginUser) {
            return kCkr<CKR_USER_NOT_LOGGED_IN>;
        }
        // A key must come with its full handle in kIndexObjectId. With kPrivateKeyRange | 3 there,
        // *handle becomes that value and the object keeps the number 3, which is what the card
        // commands take. A length other than four bytes, or a range that does not fit the class,
        // ends the write before *handle is touched.
        uint32_t requested = 0;
        CK_ULONG length = sizeof requested;
        rv = object->getAttribute(kIndexObjectId, &requested, &length);
        if (rv != kStatusOk) {
            return rv;
        }
        const bool inRange =
            length == sizeof requested &&
            (cls == CKO_PUBLIC_KEY ? requested >= kPublicKeyRange
                                   : requested >= kPrivateKeyRange && requested < kPublicKeyRange);
        if (!inRange) {
            return kModuleMissing;
        }
        *handle = requested;
        *assigned = true;
        rv = setCardNumber(object, requested & kCardNumberMask);
        // For a public key nothing is written: later loads build it from what readPublicKey
        // returns and the key's attribute file.
        if (rv != kStatusOk || cls == CKO_PUBLIC_KEY) {
            return rv;
        }
        // This is for the object that goes into the table: the filter below leaves CKA_PRIVATE out
        // of the data.
        object->setBool(kIndexPrivate, true);
        const std::vector<uint8_t> data = serializeObjectAttributes(object, true);
        return token->applet().createKeyAttributes(requested & kCardNumberMask, data, true);
    }
    // No key file stands behind these classes, so the filter is off and the data must hold the
    // implied types too. The card picks the number, which is added to the object after the write;
    // a load takes it from the file list instead.
    const std::vector<uint8_t> data = serializeObjectAttributes(object, false);
    uint32_t number = 0;
    const Status status = token->applet().createDataObject(data, &number, isPrivate);
    if (status != kStatusOk) {
        return status;
    }
    *handle = kDataObjectRange | number;
    *assigned = true;
    return setCardNumber(object, number);
}

}  // namespace

uint32_t loadKindForTemplate(const Object* templ, bool emptyTemplate) {
    if (emptyTemplate) {
        return kLoadAll;
    }
    CK_ULONG cls = kNoClass;
    if (templ->readUlong(kIndexClass, &cls) != kStatusOk) {
        cls = kNoClass;
    }
    // A template that says nothing of CKA_PRIVATE counts as private and goes on to the class
    // tests. One that asks for false loads nothing whatever its class, as this test comes first.
    const bool isPrivate = templ->flag(kIndexPrivate, true);
    if (!isPrivate) {
        return kLoadNothing;
    }
    if (cls == CKO_DATA || cls == CKO_CERTIFICATE) {
        return kLoadDataObjects;
    }
    if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) {
        return kLoadKeys;
    }
    return kLoadAll;
}

Status loadTokenObjectsIfNeeded(Session* session, Slot* slot, uint32_t kind) {
    Token* token = cardOf(slot);
    if (token == nullptr) {
        return kStatusOk;
    }
    if (!token->needsLoad(kind)) {
        return kStatusOk;
    }
    const Status rv = loadTokenObjects(session, slot, kind);
    // A failed load is not marked, so the next request tries again. kLoadNothing is not marked
    // either, or it would replace the memory of a real load and force a needless read.
    if (rv == kStatusOk && kind != kLoadNothing) {
        token->markLoaded(kind);
    }
    return rv;
}

Status loadTokenObjects(Session* session, Slot* slot, uint32_t kind) {
    if (slot == nullptr) {
        return kCkr<CKR_SLOT_ID_INVALID>;
    }
    if (kind == kLoadNothing) {
        return kStatusOk;
    }
    Token* token = cardOf(slot);
    if (token == nullptr) {
        return kCkr<CKR_TOKEN_NOT_PRESENT>;
    }
    // Success with nothing loaded: loadTokenObjectsIfNeeded marks the load, and the next change of
    // login makes needsLoad true again.
    if (token->loginState() == kLoginSecurityOfficer) {
        return kStatusOk;
    }
    if (kind == kLoadAll || kind == kLoadKeys) {
        std::vector<KeyListEntry> keys;
        const Status listed = token->applet().listKeys(&keys);
        if (listed != kStatusOk) {
            return listed;
        }
        loadKeys(session, slot, keys);
    }
    if (kind == kLoadAll || kind == kLoadDataObjects) {
        std::vector<DataObjectListEntry> files;
        const Status listed = token->applet().listDataObjects(&files, kDataObjectCapacity);
        // Keys loaded above stay in the table. The load as a whole failed and is not marked, so a
        // repeat lists them again and skips those already there.
        if (listed != kStatusOk) {
            return listed;
        }
        loadDataObjects(session, slot, files);
    }
    return kStatusOk;
}

Status parseAttributeData(const uint8_t* data, size_t length, Object* object) {
    // The format is a count, then type, length and value for each attribute, with the count, type
    // and length as four little-endian bytes. CKA_LABEL (3) with the value "A" is 01 00 00 00, 03
    // 00 00 00, 01 00 00 00, 41: 13 bytes. Data shorter than the count gives an object without
    // attributes, which loadKeys relies on for a key with no readable attribute file.
    const uint32_t count = length >= 4 ? readLe32(data) : 0;
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        // The count itself is not checked: one that is too large runs out of data and ends here.
        // In the 13-byte example 9 bytes are left at offset 4, and then the value of 1 byte fits
        // the 1 byte left at offset 12.
        if (length - at < 8 || at > length) {
            return kModuleMissing;
        }
        const CK_ATTRIBUTE_TYPE type = readLe32(data + at);
        const uint32_t valueLength = readLe32(data + at + 4);
        at += 8;
        // Compared with what is left rather than by adding to at, so a huge length cannot wrap
        // round.
        if (valueLength > length - at) {
            return kModuleMissing;
        }
        uint32_t index = 0;
        if (!attributeIndex(type, &index)) {
            return kCkr<CKR_ATTRIBUTE_TYPE_INVALID>;
        }
        const uint8_t* value = data + at;
        at += valueLength;
        Status rv = kStatusOk;
        if (numericType(type) && valueLength != 0) {
            // Cards written by 32-bit and 64-bit modules alike: 1 to 8 bytes.
            CK_ULONG number = 0;
            // Bytes 03 00 00 00 become 3 whether CK_ULONG has four or eight bytes; bytes past its
            // size are dropped.
            for (uint32_t b = 0; b < valueLength && b < sizeof(CK_ULONG); ++b) {
                number |= static_cast<CK_ULONG>(value[b]) << (8 * b);
            }
            rv = object->setUlong(index, number);
        } else {
            rv = object->set(index, value, valueLength);
        }
        if (rv != kStatusOk) {
            return rv;
        }
    }
    return kStatusOk;
}

std::vector<uint8_t> serializeObjectAttributes(const Object* object, bool filter) {
    std::vector<uint8_t> out(4, 0);
    uint32_t count = 0;
    for (const uint32_t index : object->order()) {
        const AttributeValue* value = object->attribute(index);
        if (value == nullptr || (filter && (impliedByKeyFile(value->type) ||
                                            impliedStandardGostParam(object, value)))) {
            continue;
        }
        appendLe32(out, static_cast<uint32_t>(value->type));
        appendLe32(out, value->hasValue ? static_cast<uint32_t>(value->bytes.size()) : 0);
        out.insert(out.end(), value->bytes.begin(), value->bytes.end());
        ++count;
    }
    for (int i = 0; i < 4; ++i) {
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(count >> (8 * i));
    }
    return out;
}

Status setPrivateKeyAttributes(Object* object, CardKey key, bool sign, bool derive,
                               bool isPrivate) {
    const uint8_t* oid = nullptr;
    CK_ULONG oidLength = 0;
    bool is512 = false;
    Status rv = cardKeyAlgorithmToParamSet(key.algorithm, &oid, &oidLength, &is512);
    // The argument is evaluated before step runs, so each set is carried out even after a failure;
    // step just keeps the first error. On an error the object is left half filled and must be
    // thrown away, as loadKeys does by inserting a placeholder instead.
    const auto step = [&](Status next) {
        if (rv == kStatusOk) {
            rv = next;
        }
    };
    const uint32_t number = key.number & kCardNumberMask;
    step(object->setMatchingUlong(kIndexClass, CKO_PRIVATE_KEY));
    step(object->setMatchingBool(kIndexToken, true));
    step(object->setMatchingBool(kIndexPrivate, isPrivate));
    step(object->setMatchingBool(kIndexLocal, true));
    step(object->setMatchingBool(kIndexModifiable, true));
    step(object->setMatchingBool(kIndexNeverExtractable, true));
    step(object->setMatchingBool(kIndexExtractable, false));
    step(object->setMatchingBool(kIndexAlwaysSensitive, true));
    step(object->setMatchingUlong(kIndexKeyType, is512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410));
    step(object->setMatchingBool(kIndexSign, sign));
    step(object->setMatchingBool(kIndexDerive, derive));
    step(object->setMatching(is512 ? kIndexGost512Params : kIndexGostR3410Params, oid, oidLength));
    step(object->setMatchingUlong(kIndexValueBits, is512 ? 512 : 256));
    step(object->setMatchingUlong(kIndexValueLen, is512 ? 64 : 32));
    step(object->setMatching(kIndexObjectId, &number, sizeof number));
    step(object->setMatchingBool(kIndexCopyable, false));
    step(object->setMatchingBool(kIndexDestroyable, true));
    step(addStandardGostParams(object, is512, oid, oidLength));
    step(object->applyDefaults(Defaults::Common));
    step(object->applyDefaults(Defaults::PrivateKey));
    return rv;
}

Status setPublicKeyAttributes(Object* object, CardKey key, const uint8_t* publicKey,
                              uint32_t length, bool token, bool isPrivate) {
    const uint8_t* oid = nullptr;
    CK_ULONG oidLength = 0;
    bool is512 = false;
    Status rv = cardKeyAlgorithmToParamSet(key.algorithm, &oid, &oidLength, &is512);
    // A public key is a point of two coordinates: 2 x 32 = 64 bytes for a 256-bit key and 2 x 64 =
    // 128 for a 512-bit one.
    if (rv == kStatusOk && length != (is512 ? 128u : 64u)) {
        rv = kCkr<CKR_KEY_TYPE_INCONSISTENT>;
    }
    const auto step = [&](Status next) {
        if (rv == kStatusOk) {
            rv = next;
        }
    };
    const uint32_t number = key.number & kCardNumberMask;
    step(object->setMatchingUlong(kIndexClass, CKO_PUBLIC_KEY));
    step(object->setMatchingBool(kIndexToken, token));
    step(object->setMatchingBool(kIndexPrivate, isPrivate));
    step(object->setMatchingBool(kIndexLocal, token));
    step(object->setMatchingBool(kIndexModifiable, true));
    step(object->setMatchingUlong(kIndexKeyType, is512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410));
    step(object->setMatchingBool(kIndexVerify, true));
    step(object->setMatching(is512 ? kIndexGost512Params : kIndexGostR3410Params, oid, oidLength));
    step(object->setMatchingUlong(kIndexValueBits, is512 ? 512 : 256));
    step(object->setMatchingUlong(kIndexValueLen, is512 ? 128 : 64));
    step(object->setMatching(kIndexValue, publicKey, length));
    step(object->setMatching(kIndexObjectId, &number, sizeof number));
    step(object->setMatchingBool(kIndexVerifyRecover, false));
    step(object->setMatchingBool(kIndexCopyable, false));
    step(object->setMatchingBool(kIndexDestroyable, true));
    step(addStandardGostParams(object, is512, oid, oidLength));
    step(object->applyDefaults(Defaults::Common));
    step(object->applyDefaults(Defaults::PublicKey));
    return rv;
}

Status storeNewObject(Session* session, Slot* slot, ObjectPtr object, CK_OBJECT_HANDLE* handle) {
    if (slot == nullptr) {
        return kCkr<CKR_SLOT_ID_INVALID>;
    }
    bool token = false;
    if (const Status read = object->readFlag(kIndexToken, &token); read != kStatusOk) {
        return read;
    }
    // The card comes first: it settles *handle, and insertObject then gets the object together
    // with that handle. A session object skips the card.
    if (token) {
        if (cardOf(slot) == nullptr) {
            return kModuleMissing;
        }
        bool assigned = false;
        const Status written = writeObjectToCard(session, slot, object.get(), handle, &assigned);
        if (written != kStatusOk) {
            if (assigned) {
                deleteObjectFromCard(session, slot, *handle);
            }
            return written;
        }
    }
    return session->insertObject(slot, std::move(object), handle, token);
}

Status deleteObjectFromCard(Session* session, Slot* slot, CK_OBJECT_HANDLE handle) {
    Token* token = cardOf(slot);
    if (token == nullptr) {
        return kCkr<CKR_TOKEN_NOT_PRESENT>;
    }
    const uint32_t number = static_cast<uint32_t>(handle & kCardNumberMask);
    // The object's class decides which file goes, so it must still be in the table when this is
    // called.
    Object* object = session->findObject(slot, handle);
    if (object == nullptr) {
        return kCkr<CKR_OBJECT_HANDLE_INVALID>;
    }
    Status rv = kStatusOk;
    if (!object->flag(kIndexToken, false)) {
        return kStatusOk;
    }
    CK_ULONG cls = 0;
    if ((rv = classOf(object, &cls)) != kStatusOk) {
        return rv;
    }
    Status status = kStatusOk;
    switch (cls) {
        case CKO_PUBLIC_KEY:
            return kStatusOk;
        case CKO_PRIVATE_KEY:
            status = token->applet().deleteKey(number);
            break;
        case CKO_DATA:
        case CKO_CERTIFICATE:
        case CKO_SECRET_KEY:
            // Secret keys are here because writeObjectToCard stores them as data objects.
            status = token->applet().deleteDataObject(number);
            break;
        case CKO_HW_FEATURE:
            // A placeholder's class says nothing about the file behind it, so the range bits of
            // the handle decide. One that stands for a public key is rejected.
            if ((handle & kPublicKeyRange) == kDataObjectRange) {
                status = token->applet().deleteDataObject(number);
            } else if ((handle & kPublicKeyRange) == kPrivateKeyRange) {
                status = token->applet().deleteKey(number);
            } else {
                return kCkr<CKR_FUNCTION_REJECTED>;
            }
            break;
        default:
            return kCkr<CKR_FUNCTION_REJECTED>;
    }
    return status;
}

Status updateObjectOnCard(Session* session, Slot* slot, CK_OBJECT_HANDLE handle) {
    Token* token = cardOf(slot);
    if (token == nullptr) {
        return kCkr<CKR_TOKEN_NOT_PRESENT>;
    }
    // The data is built from the object in the table, so the change must be made there before this
    // call.
    Object* object = session->findObject(slot, handle);
    if (object == nullptr) {
        return kCkr<CKR_OBJECT_HANDLE_INVALID>;
    }
    Status rv = kStatusOk;
    const bool isPrivate = object->flag(kIndexPrivate, false);
    if (isPrivate && session->loginState() != kLoginUser) {
        return kCkr<CKR_USER_NOT_LOGGED_IN>;
    }
    CK_ULONG cls = 0;
    if ((rv = classOf(object, &cls)) != kStatusOk) {
        return rv;
    }
    if (cls > CKO_SECRET_KEY) {
        return kCkr<CKR_FUNCTION_REJECTED>;
    }
    const uint32_t number = static_cast<uint32_t>(handle & kCardNumberMask);
    if (cls == CKO_PUBLIC_KEY) {
        return handle >= kPublicKeyRange ? kCkr<CKR_FUNCTION_REJECTED> : kStatusOk;
    }
    Status status = kStatusOk;
    if (cls == CKO_PRIVATE_KEY) {
        // The whole attribute set is sent, not just what changed, with the same filter as at
        // creation so that the file keeps its form.
        const std::vector<uint8_t> data = serializeObjectAttributes(object, true);
        status = token->applet().updateKeyAttributes(number, data);
    } else {
        const std::vector<uint8_t> data = serializeObjectAttributes(object, false);
        status = token->applet().updateDataObject(number, data, isPrivate);
    }
    return status;
}

}  // namespace kamvo
