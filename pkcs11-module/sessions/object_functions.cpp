/*
 * Carries out the PKCS#11 object calls: creating, copying, destroying, reading, changing and
 * searching. Each C entry point goes through withSession and inSlot, which supply the session and
 * slot for a short-lived SessionObjects that does the work and returns a Status. A new object is
 * built and checked in private and handed to storeNewObject last, so a refused template stores
 * nothing. Session objects are kept in the session's table and token objects in the token's, and
 * for the latter the card is changed as well. A search has a fixed order: startSearch collects the
 * handles, search hands them out in portions, and endSearch or the removal of an object on the
 * slot drops them.
 */
#include "pkcs11-module/sessions/object_functions.h"

#include <cstring>
#include <memory>
#include <vector>

#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/objects/entry_guard.h"
#include "pkcs11-module/objects/module_state.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/token_objects.h"
#include "pkcs11-module/sessions/session_entry.h"

namespace kamvo {

namespace {

// Adds to the list instead of replacing it, so startSearch can join two tables in one result. The
// handles are copied, so the list does not follow later changes to the table.
void appendHandles(const ObjectHandles& table, std::vector<CK_OBJECT_HANDLE>* handles) {
    const std::vector<CK_OBJECT_HANDLE> inOrder = table.handles();
    handles->insert(handles->end(), inOrder.begin(), inOrder.end());
}

// An object without CKA_TOKEN counts as a session object.
bool isToken(const Object* object) {
    return object->flag(kIndexToken, false);
}

// Looks at the type alone, so the caller must check the class first: CKA_VALUE is secret in a key
// but public in a certificate. An RSA modulus and public exponent are not listed and stay readable
// on a private key.
bool isSecretPart(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
        case CKA_VALUE:
        case CKA_PRIVATE_EXPONENT:
        case CKA_PRIME_1:
        case CKA_PRIME_2:
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
        case CKA_COEFFICIENT:
            return true;
        default:
            return false;
    }
}

// True only for an entry that really carries a false value. A null pointer or a zero length is
// tested before the byte is read, and such an entry does not count as false.
bool givesFalse(const CK_ATTRIBUTE& entry) {
    return entry.pValue != nullptr && entry.ulValueLen >= 1 &&
           *static_cast<const CK_BBOOL*>(entry.pValue) == CK_FALSE;
}

// A copy takes its class, key type, card number and key properties from its
// source: a template that names one of them would turn an object into
// another kind of object (or point it at another key), so it is refused.
// Where the copy is kept (CKA_TOKEN, CKA_PRIVATE) may change.
Status checkCopyTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count) {
    // With a count of 0 the loop does not run, so a null template is accepted and means a plain
    // copy.
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE_TYPE type = templ[i].type;
        uint32_t index = 0;
        if (!attributeIndex(type, &index)) {
            return kCkr<CKR_ATTRIBUTE_TYPE_INVALID>;
        }
        // These two types are exempt from the read-only rule below. A false CKA_SENSITIVE is
        // refused whatever the source holds, while setAttributes compares it with the present
        // value.
        const bool placement = type == CKA_TOKEN || type == CKA_PRIVATE;
        if ((attributeRow(index).readOnly && !placement) ||
            (type == CKA_SENSITIVE && givesFalse(templ[i]))) {
            return kCkr<CKR_ATTRIBUTE_READ_ONLY>;
        }
    }
    return kStatusOk;
}

// One row of the table of built-in parameter sets. The value is borrowed, so the bytes must live
// as long as the table does.
struct DomainParameter {
    CK_KEY_TYPE keyType;
    const uint8_t* value;
    uint8_t length;
};

// Keeps a pointer into set and no copy, so set must have static storage. The length is narrowed to
// one byte, which limits an encoding to 255 bytes.
constexpr DomainParameter parameter(CK_KEY_TYPE keyType, const oid::Der& set) {
    return {keyType, set.data(), static_cast<uint8_t>(set.size())};
}

// The encodings are named constants because the table below points into them; a temporary built
// inside a row would be gone before the table was used.
constexpr oid::Der kSboxA{oid::kGost28147CryptoProAParamSet};
constexpr oid::Der kSboxB{oid::kGost28147CryptoProBParamSet};
constexpr oid::Der kSboxC{oid::kGost28147CryptoProCParamSet};
constexpr oid::Der kHashSet{oid::kGost3411_94CryptoProParamSet};
constexpr oid::Der kSboxZ{oid::kGost28147ParamSetZ};
constexpr oid::Der kCryptoProA{oid::kGost3410_2001CryptoProAParamSet};
constexpr oid::Der kCryptoProB{oid::kGost3410_2001CryptoProBParamSet};
constexpr oid::Der kCryptoProC{oid::kGost3410_2001CryptoProCParamSet};
constexpr oid::Der kTc26_256A{oid::kGost3410_12_256ParamSetA};
constexpr oid::Der kTc26_512A{oid::kGost3410_12_512ParamSetA};
constexpr oid::Der kTc26_512B{oid::kGost3410_12_512ParamSetB};
constexpr oid::Der kTc26_512C{oid::kGost3410_12_512ParamSetC};
constexpr oid::Der kP192{oid::kSecp192r1};
constexpr oid::Der kP224{oid::kSecp224r1};
constexpr oid::Der kP256{oid::kSecp256r1};
constexpr oid::Der kP384{oid::kSecp384r1};
constexpr oid::Der kP521{oid::kSecp521r1};
// RSA public exponents, which are no OIDs.
constexpr uint8_t kExponent3[] = {0x03};
// Big-endian without leading zeros: 0x27 * 256 + 0x11 = 9984 + 17 = 10001.
constexpr uint8_t kExponent10001[] = {0x27, 0x11};
constexpr uint8_t kExponent65537[] = {0x01, 0x00, 0x01};

// Each row becomes one object, created in this order. kHashSet stands under two key types with the
// same bytes, so a set is identified by key type and value together.
constexpr DomainParameter kDomainParameters[] = {
    parameter(CKK_GOST28147, kSboxA),
    parameter(CKK_GOST28147, kSboxB),
    parameter(CKK_GOST28147, kSboxC),
    parameter(CKK_GOST28147, kHashSet),
    parameter(CKK_GOST28147, kSboxZ),
    parameter(CKK_GOSTR3411, kHashSet),
    parameter(CKK_GOSTR3410, kCryptoProA),
    parameter(CKK_GOSTR3410, kCryptoProB),
    parameter(CKK_GOSTR3410, kCryptoProC),
    parameter(CKK_GOSTR3410, kTc26_256A),
    parameter(CKK_GOSTR3410_512, kTc26_512A),
    parameter(CKK_GOSTR3410_512, kTc26_512B),
    parameter(CKK_GOSTR3410_512, kTc26_512C),
    parameter(CKK_EC, kP192),
    parameter(CKK_EC, kP224),
    parameter(CKK_EC, kP256),
    parameter(CKK_EC, kP384),
    parameter(CKK_EC, kP521),
    {CKK_RSA, kExponent3, sizeof kExponent3},
    {CKK_RSA, kExponent10001, sizeof kExponent10001},
    {CKK_RSA, kExponent65537, sizeof kExponent65537},
};

}  // namespace

// Stops at the first row that fails and returns its status; objects stored by earlier rows are not
// taken back here.
Status createDomainParameterObjects(Session* session, Slot* slot) {
    for (const DomainParameter& parameter : kDomainParameters) {
        ObjectPtr object = Object::create();
        if (!object) {
            return kCkr<CKR_HOST_MEMORY>;
        }
        const Status rv =
            object->setDomainParameters(parameter.keyType, parameter.value, parameter.length);
        if (rv != kStatusOk) {
            return rv;
        }
        // storeNewObject reports the new handle through this variable, but nothing here needs it:
        // the objects are found later by searching.
        CK_OBJECT_HANDLE handle = 0;
        const Status stored = storeNewObject(session, slot, std::move(object), &handle);
        if (stored != kStatusOk) {
            return stored;
        }
    }
    return kStatusOk;
}

// Keeps plain pointers and owns neither object. The entry points build an instance inside the
// inSlot callback and drop it after one call, so it does not outlast the session or slot it was
// given.
SessionObjects::SessionObjects(Session& session, Slot& slot) : session_(&session), slot_(&slot) {}

// Removes an object from the card if it is a token object, from the table that holds it, and from
// the view of every session on the slot. It does not check for a read-write session; destroy()
// does that before calling it.
Status SessionObjects::remove(CK_OBJECT_HANDLE handle) {
    Object* object = session_->findObject(slot_, handle);
    if (object == nullptr) {
        return kCkr<CKR_OBJECT_HANDLE_INVALID>;
    }
    bool token = false;
    // Read with a status instead of a default: if the flag cannot be read, the call fails rather
    // than treating the object as a session object and leaving the card unchanged.
    if (const Status read = object->readFlag(kIndexToken, &token); read != kStatusOk) {
        return read;
    }
    if (token && slot_->token() == nullptr) {
        return kModuleMissing;
    }
    if (token) {
        // The card comes first. If it refuses, the table entry stays and the handle still names an
        // object that exists.
        const Status deleted = deleteObjectFromCard(session_, slot_, handle);
        if (deleted != kStatusOk) {
            return deleted;
        }
        slot_->token()->objects().remove(handle);
    } else {
        session_->objects().remove(handle);
    }
    // The handle names nothing any more: no other session keeps an object
    // under it, and no search returns it.
    for (Session* other : sessions().onSlot(slot_->id())) {
        // This session's own table was dealt with above, so only the others are cleaned here.
        if (other != session_) {
            other->objects().remove(handle);
        }
        // Runs for this session too. A search under way may have collected the dead handle, so it
        // is ended as a whole, and its next C_FindObjects gets CKR_OPERATION_NOT_INITIALIZED.
        other->endSearch();
    }
    return kStatusOk;
}

// Builds the object from the template, fills in defaults, applies the rules for its class and
// stores it. The handle is written to phObject only after storing has succeeded.
Status SessionObjects::create(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                              CK_OBJECT_HANDLE_PTR phObject) {
    ObjectPtr object = Object::create();
    if (!object) {
        return kCkr<CKR_HOST_MEMORY>;
    }
    // The trust check looks at the caller's template before any of it is loaded; if it fails,
    // loadTemplate is not run.
    Status rv = session_->checkTrustGrant(pTemplate, ulCount);
    if (rv == kStatusOk) {
        rv = object->loadTemplate(pTemplate, ulCount);
    }
    if (rv != kStatusOk) {
        return rv;
    }
    object->applyDefaults(Defaults::Common);
    CK_ULONG cls = 0;
    if ((rv = object->readUlong(kIndexClass, &cls)) != kStatusOk) {
        return rv;
    }
    const bool token = object->flag(kIndexToken, false);
    // Login is tested before the session mode, so a session that is both not logged in and
    // read-only gets CKR_USER_NOT_LOGGED_IN for a token object.
    if (token && session_->loginState() == kLoginPublic) {
        return kCkr<CKR_USER_NOT_LOGGED_IN>;
    }
    // Objects on the card change only in read-write sessions.
    if (token && !session_->readWrite()) {
        return kCkr<CKR_SESSION_READ_ONLY>;
    }
    switch (cls) {
        case CKO_DATA:
            object->applyDefaults(Defaults::Data);
            break;
        case CKO_CERTIFICATE:
            if ((rv = object->checkCertificateTemplate()) != kStatusOk) {
                return rv;
            }
            break;
        case CKO_PUBLIC_KEY: {
            // Public keys can be created here only as session objects.
            if (token) {
                return kCkr<CKR_FUNCTION_REJECTED>;
            }
            CK_ULONG keyType = 0;
            if ((rv = object->readUlong(kIndexKeyType, &keyType)) != kStatusOk) {
                return rv;
            }
            const bool hasValue = object->attribute(kIndexValue) != nullptr;
            const bool hasParams = object->attribute(kIndexGostR3410Params) != nullptr;
            // A key of this type needs both its value and its parameter set: a template with
            // CKA_VALUE alone is incomplete.
            if (keyType == CKK_GOSTR3410 && (!hasValue || !hasParams)) {
                return kCkr<CKR_TEMPLATE_INCOMPLETE>;
            }
            // The larger key type may name its set in either of two attributes, so it is
            // incomplete only when both are absent or the value is missing.
            if (keyType == CKK_GOSTR3410_512 &&
                (!hasValue || (!hasParams && object->attribute(kIndexGost512Params) == nullptr))) {
                return kCkr<CKR_TEMPLATE_INCOMPLETE>;
            }
            // Applied after the checks above, so a default cannot stand in for something the
            // caller had to supply.
            object->applyDefaults(Defaults::PublicKey);
            break;
        }
        case CKO_PRIVATE_KEY:
        case CKO_SECRET_KEY:
            // Private and secret keys cannot be brought in through C_CreateObject, neither for the
            // card nor for the session.
            return kCkr<CKR_FUNCTION_REJECTED>;
        default:
            break;
    }
    if (object->attribute(kIndexPrivate) == nullptr) {
        // Without CKA_PRIVATE the object follows its place: private on the token, public in the
        // session. A token object has already passed the login check, so this default needs no
        // second one; an explicit CKA_PRIVATE on a session object does, which is the branch below.
        object->setBool(kIndexPrivate, token);
    } else if (object->flag(kIndexPrivate, false) && session_->loginState() == kLoginPublic) {
        return kCkr<CKR_USER_NOT_LOGGED_IN>;
    }
    // CKA_LOCAL states that a key was generated on the token, which cannot be true of an object
    // built from a caller's template.
    if (object->flag(kIndexLocal, false)) {
        return kCkr<CKR_TEMPLATE_INCONSISTENT>;
    }
    object->setSize(0);
    CK_OBJECT_HANDLE handle = 0;
    rv = storeNewObject(session_, slot_, std::move(object), &handle);
    if (rv != kStatusOk) {
        return rv;
    }
    *phObject = handle;
    return kStatusOk;
}

// Makes a new object from the template first and the source second. The source is only read, and
// the copy gets a handle of its own.
Status SessionObjects::copy(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                            CK_OBJECT_HANDLE_PTR phNewObject) {
    Object* source = session_->findObject(slot_, hObject);
    if (source == nullptr) {
        return kCkr<CKR_OBJECT_HANDLE_INVALID>;
    }
    Status rv = kStatusOk;
    CK_ULONG cls = 0;
    if ((rv = source->readUlong(kIndexClass, &cls)) != kStatusOk) {
        return rv;
    }
    // Private and secret keys cannot be copied at all, and a public key only while it is a session
    // object. Other classes can be copied from either place.
    if (cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY ||
        (cls == CKO_PUBLIC_KEY && isToken(source))) {
        return kCkr<CKR_ACTION_PROHIBITED>;
    }
    if ((rv = checkCopyTemplate(pTemplate, ulCount)) != kStatusOk) {
        return rv;
    }
    ObjectPtr copy = Object::create();
    if (!copy) {
        return kCkr<CKR_HOST_MEMORY>;
    }
    // The condition stops at the first failure and leaves its code in rv, so the template is
    // loaded only after the trust check has passed.
    if ((rv = session_->checkTrustGrant(pTemplate, ulCount)) != kStatusOk ||
        (rv = copy->loadTemplate(pTemplate, ulCount)) != kStatusOk) {
        return rv;
    }
    // Fills only the gaps, so values from the template win over those of the source. The template
    // must therefore be loaded before this call.
    copy->copyMissingFrom(source);
    // Read after the merge because the flag may come from either side: copying a token object
    // without naming CKA_TOKEN gives a token object again, which a read-only session may not
    // create.
    const bool token = copy->flag(kIndexToken, false);
    if (token && !session_->readWrite()) {
        return kCkr<CKR_SESSION_READ_ONLY>;
    }
    copy->setSize(0);
    CK_OBJECT_HANDLE handle = 0;
    rv = storeNewObject(session_, slot_, std::move(copy), &handle);
    if (rv != kStatusOk) {
        return rv;
    }
    *phNewObject = handle;
    return kStatusOk;
}

Status SessionObjects::destroy(CK_OBJECT_HANDLE hObject) {
    // An unknown handle passes this check on purpose; remove() looks it up again and returns
    // CKR_OBJECT_HANDLE_INVALID.
    const Object* object = session_->findObject(slot_, hObject);
    if (object != nullptr && isToken(object) && !session_->readWrite()) {
        return kCkr<CKR_SESSION_READ_ONLY>;
    }
    const Status rv = remove(hObject);
    return rv;
}

Status SessionObjects::size(CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
    Object* object = session_->findObject(slot_, hObject);
    if (object == nullptr) {
        return kCkr<CKR_OBJECT_HANDLE_INVALID>;
    }
    *pulSize = object->size();
    return kStatusOk;
}

// Answers each template entry on its own and goes on after a failure, so one refused attribute
// does not keep the others from being filled in. Being sensitive or being not extractable is each
// enough to withhold a key's secret parts.
Status SessionObjects::getAttributes(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulCount) {
    Object* object = session_->findObject(slot_, hObject);
    if (object == nullptr) {
        return kCkr<CKR_OBJECT_HANDLE_INVALID>;
    }
    CK_ULONG cls = CKO_DATA;
    object->readUlong(kIndexClass, &cls);
    // Secret values stay inside: the safe form PKCS#11 gives them.
    const bool withheld =
        (cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY) &&
        (object->flag(kIndexSensitive, false) || !object->flag(kIndexExtractable, true));
    bool invalid = false;
    bool sensitive = false;
    bool tooSmall = false;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE& entry = pTemplate[i];
        // A key's secret parts are withheld whether or not this
        // object holds them here (a core or card key holds them
        // elsewhere).
        if (withheld && isSecretPart(entry.type)) {
            // This comes before the null-pointer case below, so even the length of a withheld
            // value is not given out.
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            sensitive = true;
            continue;
        }
        uint32_t index = 0;
        // A type the module does not know and a known one this object lacks both end up as null
        // and get the same answer.
        const AttributeValue* value =
            attributeIndex(entry.type, &index) ? object->attribute(index) : nullptr;
        if (value == nullptr) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            invalid = true;
            continue;
        }
        // A value may be recorded by its length alone, without its bytes; the length is then what
        // a size query reports.
        const CK_ULONG stored = value->hasValue ? value->bytes.size() : value->length;
        // A null buffer asks for the size: the caller gets the length, allocates that much and
        // calls again.
        if (entry.pValue == nullptr) {
            entry.ulValueLen = stored;
            continue;
        }
        // A buffer larger than needed is fine. For a stored value of 9 bytes, 16 bytes of room are
        // accepted and the length becomes 9, while 8 bytes give CK_UNAVAILABLE_INFORMATION and
        // nothing is copied.
        if (entry.ulValueLen < stored) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            tooSmall = true;
            continue;
        }
        if (value->hasValue) {
            std::memcpy(entry.pValue, value->bytes.data(), value->bytes.size());
        }
        // Tells the caller how many bytes were written, which is 0 when only a length is recorded.
        entry.ulValueLen = value->hasValue ? value->bytes.size() : 0;
    }
    // Every entry is answered; when several fail, the most telling
    // code wins, in the order other modules use.
    return sensitive  ? kCkr<CKR_ATTRIBUTE_SENSITIVE>
           : invalid  ? kCkr<CKR_ATTRIBUTE_TYPE_INVALID>
           : tooSmall ? kCkr<CKR_BUFFER_TOO_SMALL>
                      : kStatusOk;
}

// Changes the object in memory entry by entry and, for a token object, writes it to the card once
// at the end. An object without CKA_MODIFIABLE counts as modifiable.
Status SessionObjects::setAttributes(CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* pTemplate,
                                     CK_ULONG ulCount) {
    Object* object = session_->findObject(slot_, hObject);
    if (object == nullptr) {
        return kCkr<CKR_OBJECT_HANDLE_INVALID>;
    }
    Status rv = kStatusOk;
    if (!object->flag(kIndexModifiable, true)) {
        return kCkr<CKR_FUNCTION_REJECTED>;
    }
    const bool token = isToken(object);
    if (token && !session_->readWrite()) {
        return kCkr<CKR_SESSION_READ_ONLY>;
    }
    rv = session_->checkTrustGrant(pTemplate, ulCount);
    if (rv != kStatusOk) {
        return rv;
    }
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        uint32_t index = 0;
        if (!attributeIndex(pTemplate[i].type, &index)) {
            return kCkr<CKR_ATTRIBUTE_TYPE_INVALID>;
        }
        // A read-only attribute is passed over without an error, so CKR_OK does not mean that
        // every entry was applied. checkCopyTemplate refuses such an entry instead.
        if (attributeRow(index).readOnly) {
            continue;
        }
        // Once sensitive, always sensitive: the value must not come out later.
        if ((pTemplate[i].type == CKA_SENSITIVE || pTemplate[i].type == CKA_WRAP_WITH_TRUSTED) &&
            object->flag(index, false) && givesFalse(pTemplate[i])) {
            // Only the step from true to false is refused. Setting true again, or false on a flag
            // that is already false, goes through.
            return kCkr<CKR_ATTRIBUTE_READ_ONLY>;
        }
        object->set(index, pTemplate[i].pValue, pTemplate[i].ulValueLen);
    }
    // A session object lives only in memory, so nothing is left to do.
    if (!token) {
        return kStatusOk;
    }
    if (slot_->token() == nullptr) {
        return kCkr<CKR_SLOT_ID_INVALID>;
    }
    return updateObjectOnCard(session_, slot_, hObject);
}

// Collects the candidates and leaves the session in the searching state. The handles are gathered
// without being compared with the template, which travels along in the state for the later steps.
Status SessionObjects::startSearch(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    if (session_->searching()) {
        return kCkr<CKR_OPERATION_ACTIVE>;
    }
    // May be null when no token is present; the search then covers session objects only and still
    // succeeds.
    Token* token = slot_->presentToken();
    if (pTemplate == nullptr && ulCount != 0) {
        return kCkr<CKR_ARGUMENTS_BAD>;
    }
    // The state belongs to this function until the end. An early return frees it and leaves the
    // session not searching, so the caller can start again at once.
    auto state = std::make_unique<FindState>();
    // The flag depends on the pointer: a template that is given but has a count of 0 does not set
    // it.
    state->emptyTemplate = pTemplate == nullptr;
    state->templ = Object::create();
    if (state->templ == nullptr) {
        return kCkr<CKR_HOST_MEMORY>;
    }
    if (pTemplate != nullptr) {
        const Status loaded = state->templ->loadTemplate(pTemplate, ulCount);
        if (loaded != kStatusOk) {
            return loaded;
        }
    }
    if (token != nullptr) {
        // Token objects are loaded before their table is read, because the list below holds only
        // what the table contains at that moment. The template decides which kind of objects has
        // to be loaded.
        const Status rv = loadTokenObjectsIfNeeded(
            session_, slot_, loadKindForTemplate(state->templ.get(), state->emptyTemplate));
        if (rv != kStatusOk) {
            return rv;
        }
        appendHandles(token->objects(), &state->handles);
    }
    // Session objects come after those of the token, so a caller that reads in portions meets the
    // token's objects first.
    appendHandles(session_->objects(), &state->handles);
    session_->startSearch(std::move(state));
    return kStatusOk;
}

Status SessionObjects::search(CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                              CK_ULONG_PTR pulObjectCount) {
    if (!session_->searching()) {
        return kCkr<CKR_OPERATION_NOT_INITIALIZED>;
    }
    // A null output array is accepted only together with a maximum of 0, when no handle can be
    // written.
    if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount != 0)) {
        return kCkr<CKR_ARGUMENTS_BAD>;
    }
    *pulObjectCount = session_->continueSearch(slot_, phObject, ulMaxObjectCount);
    return kStatusOk;
}

// Reports an error when no search is active, which is also the case after an object on the slot
// was removed during the search. remove() calls the session's own endSearch and so skips this
// check.
Status SessionObjects::endSearch() {
    if (!session_->searching()) {
        return kCkr<CKR_OPERATION_NOT_INITIALIZED>;
    }
    session_->endSearch();
    return kStatusOk;
}

}  // namespace kamvo

using namespace kamvo;

extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
    return withSession(hSession, [&]() -> Status {
        // Creation needs at least one attribute, so a count of 0 is refused here. These checks run
        // before the slot is entered.
        if (phObject == nullptr || pTemplate == nullptr || ulCount == 0) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        return inSlot(hSession, [&](Session* session, Slot* slot) {
            return SessionObjects(*session, *slot).create(pTemplate, ulCount, phObject);
        });
    });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
    return withSession(hSession, [&]() -> Status {
        // A null template with a count of 0 is allowed and copies the object unchanged.
        if (phNewObject == nullptr || (pTemplate == nullptr && ulCount != 0)) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        return inSlot(hSession, [&](Session* session, Slot* slot) {
            return SessionObjects(*session, *slot).copy(hObject, pTemplate, ulCount, phNewObject);
        });
    });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    return withSession(hSession, [&]() -> Status {
        return inSlot(hSession, [&](Session* session, Slot* slot) {
            return SessionObjects(*session, *slot).destroy(hObject);
        });
    });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
    return withSession(hSession, [&]() -> Status {
        if (pulSize == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        // Under the slot lock: a concurrent destroy cannot free the object
        // while its size is read.
        return inSlot(hSession, [&](Session* session, Slot* slot) {
            return SessionObjects(*session, *slot).size(hObject, pulSize);
        });
    });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return withSession(hSession, [&]() -> Status {
        // With a count of 0 the template may be null; the call then only tells whether the handle
        // is valid.
        if (pTemplate == nullptr && ulCount != 0) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        return inSlot(hSession, [&](Session* session, Slot* slot) {
            return SessionObjects(*session, *slot).getAttributes(hObject, pTemplate, ulCount);
        });
    });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return withSession(hSession, [&]() -> Status {
        if (pTemplate == nullptr && ulCount != 0) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        return inSlot(hSession, [&](Session* session, Slot* slot) {
            return SessionObjects(*session, *slot).setAttributes(hObject, pTemplate, ulCount);
        });
    });
}

// The template is checked in startSearch, after the test for an active search: a bad template
// during a running search gives CKR_OPERATION_ACTIVE, not CKR_ARGUMENTS_BAD.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return withSession(hSession, [&]() -> Status {
        return inSlot(hSession, [&](Session* session, Slot* slot) {
            return SessionObjects(*session, *slot).startSearch(pTemplate, ulCount);
        });
    });
}

// Called repeatedly until it reports fewer handles than asked for. The pointers are checked in
// search(), after the test that a search is active.
CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    return withSession(hSession, [&]() -> Status {
        return inSlot(hSession, [&](Session* session, Slot* slot) {
            return SessionObjects(*session, *slot)
                .search(phObject, ulMaxObjectCount, pulObjectCount);
        });
    });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return withSession(hSession, [&]() -> Status {
        return inSlot(hSession, [&](Session* session, Slot* slot) {
            return SessionObjects(*session, *slot).endSearch();
        });
    });
}

}  // extern "C"
