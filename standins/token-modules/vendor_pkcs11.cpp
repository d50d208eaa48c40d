// The PKCS#11 entry points of the mock vendor module. One lock serialises
// every call; each call that needs the card opens one applet link (one
// PC/SC transaction) for its whole exchange. The module itself holds only
// what PKCS#11 keeps per process: the slot list (one slot per reader, taken
// afresh by C_GetSlotList), the sessions with their operation state, the
// session objects and which slots are logged in.

#include <p11-kit/pkcs11.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_halves.h"
#include "common/hex.h"
#include "common/vendor-api/rutoken_pkcs11.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "standins/token-modules/applet_link.h"
#include "standins/token-modules/applet_objects.h"
#include "standins/token-modules/gost_key_wrap.h"
#include "standins/token-modules/gost_software.h"
#include "standins/token-modules/module_flavour.h"

namespace {

using vendor::AppletLink;
using vendor::AttributeMap;
using vendor::ModuleError;

// The GOST R 34.10/34.11-2012 mechanisms sit in the TC26 vendor range, whose
// names kamvo_pkcs11.h gives for every deliverable; the older GOST ones are
// standard PKCS#11.
constexpr size_t kUkmSize = 8;
constexpr size_t kGost28147KeySize = 32;

// Card objects: the slot above the applet's object number; session objects
// from their own range.
constexpr CK_OBJECT_HANDLE kSessionObjectBase = 0x40000000UL;
constexpr size_t kHashSize = 32;
constexpr size_t kLongHashSize = 64;
// Parameter-set codes with this bit are GOST R 34.10-2012-512 sets.
constexpr uint8_t kLongKeyCode = 0x10;

CK_OBJECT_HANDLE cardHandle(CK_SLOT_ID slot, uint8_t number) {
    return ((slot + 1) << 8) | number;
}

struct FindState {
    std::vector<CK_OBJECT_HANDLE> found;
    size_t next = 0;
};

// A GOST 28147-89 operation under way: its key in the clear, its IV and
// parameter set.
struct CipherState {
    Bytes key;
    Bytes iv;
    std::string paramSetOid;
};

struct Session {
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    std::optional<FindState> find;
    std::optional<CK_OBJECT_HANDLE> signKey;
    std::optional<CK_OBJECT_HANDLE> verifyKey;
    std::unique_ptr<vendor::SoftwareDigest> digest;
    // The digest size of signKey.
    size_t signHashSize = kHashSize;
    // The modulus size of an RSA signKey; 0 for a GOST key.
    size_t signRsaSize = 0;
    std::optional<CipherState> encryption;
    std::optional<CipherState> decryption;
};

struct SessionObject {
    CK_SLOT_ID slot;
    AttributeMap attributes;
};

struct ModuleState {
    std::mutex mutex;
    bool initialised = false;
    std::vector<std::string> readers;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    CK_SESSION_HANDLE nextSession = 1;
    std::map<CK_OBJECT_HANDLE, SessionObject> objects;
    CK_OBJECT_HANDLE nextObject = kSessionObjectBase;
    std::set<CK_SLOT_ID> loggedIn;
};

ModuleState& state() {
    static ModuleState instance;
    return instance;
}

const vendor::ModuleFlavour& flavour() {
    return vendor::flavourNamed(vendor::kBuiltFlavour);
}

void padded(unsigned char* field, size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// The token serial the flavour shows for the applet's serial bytes.
std::string serialText(const vendor::ModuleFlavour& f, const Bytes& serial) {
    const size_t shown = std::min(f.serialBytes, serial.size());
    const Bytes last(serial.end() - static_cast<std::ptrdiff_t>(shown), serial.end());
    if (!f.deviceNumberSerial) {
        return utils::toHex(last);
    }
    unsigned long number = 0;
    for (size_t i = last.size(); i > 0; --i) {
        number = number << 8 | last[i - 1];
    }
    constexpr unsigned long kLargest = 99999999;
    if (number > kLargest) {
        return "--------";
    }
    std::string digits = std::to_string(number);
    digits.insert(0, 8 - digits.size(), '0');
    return digits.substr(0, 2) + "-" + digits.substr(2, 2) + "-" + digits.substr(4, 2) + "-" +
           digits.substr(6, 2);
}

// Runs a call under the module's lock, turning failures into results.
template <typename Fn>
CK_RV guarded(Fn&& fn, bool needsInit = true) {
    ModuleState& s = state();
    std::lock_guard lock(s.mutex);
    if (needsInit && !s.initialised) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    try {
        return fn(s);
    } catch (const ModuleError& e) {
        return e.rv();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (const std::exception&) {
        return CKR_FUNCTION_FAILED;
    }
}

const std::string& readerOf(ModuleState& s, CK_SLOT_ID slot) {
    if (slot >= s.readers.size()) {
        throw ModuleError(CKR_SLOT_ID_INVALID);
    }
    return s.readers[slot];
}

Session& sessionOf(ModuleState& s, CK_SESSION_HANDLE handle) {
    const auto found = s.sessions.find(handle);
    if (found == s.sessions.end()) {
        throw ModuleError(CKR_SESSION_HANDLE_INVALID);
    }
    return found->second;
}

// The applet answers and is initialised: a token is present.
std::optional<vendor::AppletState> presentToken(AppletLink& link) {
    try {
        if (!link.select()) {
            return std::nullopt;
        }
        const vendor::AppletState applet = link.state();
        if (!applet.initialised) {
            return std::nullopt;
        }
        return applet;
    } catch (const ModuleError&) {
        return std::nullopt;
    }
}

struct OpenLink {
    std::unique_ptr<AppletLink> link;
    vendor::AppletState applet;
};

OpenLink openToken(ModuleState& s, CK_SLOT_ID slot) {
    OpenLink open{std::make_unique<AppletLink>(readerOf(s, slot), flavour()), {}};
    const auto applet = presentToken(*open.link);
    if (!applet) {
        throw ModuleError(CKR_TOKEN_NOT_PRESENT);
    }
    open.applet = *applet;
    return open;
}

Bytes attributeValue(const CK_ATTRIBUTE& attribute) {
    if (attribute.ulValueLen > 0 && attribute.pValue == nullptr) {
        throw ModuleError(CKR_ARGUMENTS_BAD);
    }
    const auto* bytes = static_cast<const uint8_t*>(attribute.pValue);
    return Bytes(bytes, bytes + attribute.ulValueLen);
}

AttributeMap templateOf(CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    if (count > 0 && attributes == nullptr) {
        throw ModuleError(CKR_ARGUMENTS_BAD);
    }
    AttributeMap map;
    for (CK_ULONG i = 0; i < count; ++i) {
        map[attributes[i].type] = attributeValue(attributes[i]);
    }
    return map;
}

CK_ULONG ulongOf(const Bytes& value) {
    if (value.size() != sizeof(CK_ULONG)) {
        throw ModuleError(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    CK_ULONG out = 0;
    std::memcpy(&out, value.data(), sizeof out);
    return out;
}

bool isCardHandle(CK_OBJECT_HANDLE handle) {
    return handle < kSessionObjectBase;
}

uint8_t cardNumber(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle) {
    if (!isCardHandle(handle) || (handle >> 8) != slot + 1) {
        throw ModuleError(CKR_OBJECT_HANDLE_INVALID);
    }
    return static_cast<uint8_t>(handle);
}

uint8_t cardObjectType(AppletLink& link, uint8_t number) {
    for (const auto& object : link.objects()) {
        if (object.number == number) {
            return object.type;
        }
    }
    throw ModuleError(CKR_OBJECT_HANDLE_INVALID);
}

// The value of one attribute of any object the session may see.
std::optional<Bytes> objectAttribute(ModuleState& s, const Session& session, AppletLink* link,
                                     CK_OBJECT_HANDLE handle, uint8_t type,
                                     CK_ATTRIBUTE_TYPE attribute) {
    if (isCardHandle(handle)) {
        return vendor::readCardAttribute(*link, cardNumber(session.slot, handle), type, attribute);
    }
    const auto found = s.objects.find(handle);
    if (found == s.objects.end() || found->second.slot != session.slot) {
        throw ModuleError(CKR_OBJECT_HANDLE_INVALID);
    }
    return vendor::sessionAttribute(found->second.attributes, attribute);
}

// DER OID to dotted text, enough for the GOST sets.
std::string dottedOid(const Bytes& oidDer) {
    if (oidDer.size() < 3 || oidDer[0] != 0x06 || oidDer[1] != oidDer.size() - 2) {
        throw ModuleError(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    std::string dotted = std::to_string(oidDer[2] / 40) + "." + std::to_string(oidDer[2] % 40);
    unsigned long arc = 0;
    for (size_t i = 3; i < oidDer.size(); ++i) {
        arc = (arc << 7) | (oidDer[i] & 0x7F);
        if ((oidDer[i] & 0x80) == 0) {
            dotted += "." + std::to_string(arc);
            arc = 0;
        }
    }
    return dotted;
}

uint8_t paramSetCode(const Bytes& oidDer) {
    const std::string dotted = dottedOid(oidDer);
    const auto& codes = flavour().paramSetCodes;
    const auto found = codes.find(dotted);
    if (found == codes.end()) {
        throw ModuleError(CKR_DOMAIN_PARAMS_INVALID);
    }
    return found->second;
}

char engineParamset(uint8_t code) {
    static const char letters[] = {0, 'A', 'B', 'C'};
    const auto number = static_cast<uint8_t>(code & ~kLongKeyCode);
    return number < sizeof letters ? letters[number] : 0;
}

// The digest size a key of the parameter-set code signs.
size_t hashSizeOf(uint8_t code) {
    return (code & kLongKeyCode) != 0 ? kLongHashSize : kHashSize;
}

// The code of a card key's parameter set; 0 (a 256-bit key) when the key
// names none the module knows: the card alone decides whether it signs.
uint8_t keyParamSetCode(AppletLink& link, uint8_t number) {
    const auto params =
        vendor::readCardAttribute(link, number, vendor::kPrivateKeyObject, CKA_GOSTR3410_PARAMS);
    if (!params || params->empty()) {
        return 0;
    }
    try {
        return paramSetCode(*params);
    } catch (const ModuleError&) {
        return 0;
    }
}

// The modulus size of an RSA card key; 0 for any other key.
size_t rsaModulusSize(AppletLink& link, uint8_t number) {
    const auto modulus = link.readAttribute(number, vendor::tagOf(CKA_MODULUS));
    return modulus ? modulus->size() : 0;
}

CK_ULONG rsaKeyBits(const AttributeMap& publicValues, const AttributeMap& privateValues) {
    constexpr CK_ULONG kMinBits = 512;
    constexpr CK_ULONG kMaxBits = 4096;
    auto bits = publicValues.find(CKA_MODULUS_BITS);
    if (bits == publicValues.end()) {
        bits = privateValues.find(CKA_MODULUS_BITS);
        if (bits == privateValues.end()) {
            throw ModuleError(CKR_TEMPLATE_INCOMPLETE);
        }
    }
    const CK_ULONG value = ulongOf(bits->second);
    if (value < kMinBits || value > kMaxBits || value % 8 != 0) {
        throw ModuleError(CKR_KEY_SIZE_RANGE);
    }
    return value;
}

// The signature mechanism of a key of the parameter-set code.
CK_MECHANISM_TYPE signMechanismOf(uint8_t code) {
    return (code & kLongKeyCode) != 0 ? CKM_GOSTR3410_512 : CKM_GOSTR3410;
}

// A session object of the session's slot.
SessionObject& sessionObject(ModuleState& s, const Session& session, CK_OBJECT_HANDLE handle) {
    const auto found = s.objects.find(handle);
    if (isCardHandle(handle) || found == s.objects.end() || found->second.slot != session.slot) {
        throw ModuleError(CKR_KEY_HANDLE_INVALID);
    }
    return found->second;
}

// A GOST 28147-89 key the module holds: its value and parameter set.
CipherState secretKey(ModuleState& s, const Session& session, CK_OBJECT_HANDLE handle) {
    const AttributeMap& attributes = sessionObject(s, session, handle).attributes;
    const auto objectClass = attributes.find(CKA_CLASS);
    const auto value = attributes.find(CKA_VALUE);
    if (objectClass == attributes.end() || ulongOf(objectClass->second) != CKO_SECRET_KEY ||
        value == attributes.end() || value->second.size() != kGost28147KeySize) {
        throw ModuleError(CKR_KEY_TYPE_INCONSISTENT);
    }
    const auto params = attributes.find(CKA_GOST28147_PARAMS);
    return {value->second,
            {},
            params == attributes.end() ? std::string(vendor::kDefaultGost28147Params)
                                       : dottedOid(params->second)};
}

Bytes mechanismParameter(const CK_MECHANISM& mechanism) {
    if (mechanism.ulParameterLen > 0 && mechanism.pParameter == nullptr) {
        throw ModuleError(CKR_MECHANISM_PARAM_INVALID);
    }
    const auto* bytes = static_cast<const uint8_t*>(mechanism.pParameter);
    return Bytes(bytes, bytes + mechanism.ulParameterLen);
}

// The UKM of the CryptoPro key wrap, the one mechanism of wrapping.
Bytes keyWrapUkm(const CK_MECHANISM& mechanism) {
    if (mechanism.mechanism != CKM_GOST28147_KEY_WRAP) {
        throw ModuleError(CKR_MECHANISM_INVALID);
    }
    Bytes ukm = mechanismParameter(mechanism);
    if (ukm.size() != kUkmSize) {
        throw ModuleError(CKR_MECHANISM_PARAM_INVALID);
    }
    return ukm;
}

// The derivation block: the KDF, the peer's public key (each half
// little-endian) and the UKM, each length a 32-bit little-endian word.
struct DeriveParameters {
    Bytes peerPublicKey;
    Bytes ukm;
};

DeriveParameters deriveParameters(const Bytes& block) {
    size_t at = 4;
    const auto field = [&]() {
        if (block.size() < at + 4) {
            throw ModuleError(CKR_MECHANISM_PARAM_INVALID);
        }
        const uint32_t length = static_cast<uint32_t>(block[at]) | block[at + 1] << 8 |
                                block[at + 2] << 16 | static_cast<uint32_t>(block[at + 3]) << 24;
        at += 4;
        if (block.size() - at < length) {
            throw ModuleError(CKR_MECHANISM_PARAM_INVALID);
        }
        Bytes value(block.begin() + static_cast<std::ptrdiff_t>(at),
                    block.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        return value;
    };
    DeriveParameters parameters;
    parameters.peerPublicKey = field();
    parameters.ukm = field();
    if (parameters.ukm.size() != kUkmSize ||
        (parameters.peerPublicKey.size() != 64 && parameters.peerPublicKey.size() != 128)) {
        throw ModuleError(CKR_MECHANISM_PARAM_INVALID);
    }
    return parameters;
}

CK_OBJECT_HANDLE addSessionObject(ModuleState& s, CK_SLOT_ID slot, AttributeMap attributes) {
    const CK_OBJECT_HANDLE made = s.nextObject++;
    s.objects[made] = SessionObject{slot, std::move(attributes)};
    return made;
}

// Starts a GOST 28147-89 operation of the session.
CK_RV cipherInit(ModuleState& s, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                 CK_OBJECT_HANDLE key, bool encrypt) {
    Session& session = sessionOf(s, handle);
    if (mechanism == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (mechanism->mechanism != CKM_GOST28147) {
        return CKR_MECHANISM_INVALID;
    }
    CipherState state = secretKey(s, session, key);
    state.iv = mechanismParameter(*mechanism);
    if (state.iv.size() != kUkmSize) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    (encrypt ? session.encryption : session.decryption) = std::move(state);
    return CKR_OK;
}

CK_RV copyOut(const Bytes& value, CK_BYTE_PTR out, CK_ULONG_PTR length) {
    if (length == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (out == nullptr) {
        *length = value.size();
        return CKR_OK;
    }
    if (*length < value.size()) {
        *length = value.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(value.begin(), value.end(), out);
    *length = value.size();
    return CKR_OK;
}

// One-part encryption or decryption; a size query keeps the operation.
CK_RV cipherRun(ModuleState& s, CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length,
                CK_BYTE_PTR out, CK_ULONG_PTR outLength, bool encrypt) {
    Session& session = sessionOf(s, handle);
    std::optional<CipherState>& state = encrypt ? session.encryption : session.decryption;
    if (!state) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    if (outLength == nullptr || (length > 0 && data == nullptr)) {
        return CKR_ARGUMENTS_BAD;
    }
    if (out == nullptr) {
        *outLength = length;
        return CKR_OK;
    }
    if (*outLength < length) {
        *outLength = length;
        return CKR_BUFFER_TOO_SMALL;
    }
    const CipherState done = *std::exchange(state, std::nullopt);
    return copyOut(vendor::gost28147Cfb(done.paramSetOid, done.key, done.iv,
                                        Bytes(data, data + length), encrypt),
                   out, outLength);
}

void requireLogin(const ModuleState& s, CK_SLOT_ID slot, const vendor::AppletState& applet) {
    if (applet.hasPin && s.loggedIn.count(slot) == 0) {
        throw ModuleError(CKR_USER_NOT_LOGGED_IN);
    }
}

void endLoginIfLastSession(ModuleState& s, CK_SLOT_ID slot) {
    const bool more = std::any_of(s.sessions.begin(), s.sessions.end(),
                                  [&](const auto& entry) { return entry.second.slot == slot; });
    if (more || s.loggedIn.erase(slot) == 0) {
        return;
    }
    try {
        AppletLink link(readerOf(s, slot), flavour());
        if (link.select()) {
            link.closeSession();
        }
    } catch (const ModuleError&) {
        // A card gone takes its session with it.
    }
    std::erase_if(s.objects, [&](const auto& entry) { return entry.second.slot == slot; });
}

CK_FUNCTION_LIST functionList();

}  // namespace

// The entry points are what the module exports; everything else stays
// hidden.
#pragma GCC visibility push(default)
extern "C" {

CK_RV C_Initialize(CK_VOID_PTR) {
    return guarded(
        [](ModuleState& s) -> CK_RV {
            if (s.initialised) {
                return CKR_CRYPTOKI_ALREADY_INITIALIZED;
            }
            s.initialised = true;
            s.readers = vendor::listReaders();
            return CKR_OK;
        },
        false);
}

CK_RV C_Finalize(CK_VOID_PTR) {
    return guarded([](ModuleState& s) -> CK_RV {
        s.sessions.clear();
        s.objects.clear();
        s.loggedIn.clear();
        s.initialised = false;
        return CKR_OK;
    });
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
    return guarded([&](ModuleState&) -> CK_RV {
        if (info == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        *info = CK_INFO{};
        info->cryptokiVersion = {2, 40};
        padded(info->manufacturerID, sizeof info->manufacturerID, flavour().manufacturer);
        padded(info->libraryDescription, sizeof info->libraryDescription,
               flavour().libraryDescription);
        info->libraryVersion = {2, 0};
        return CKR_OK;
    });
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    return guarded([&](ModuleState& s) -> CK_RV {
        if (count == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        // Slots of open sessions keep their numbers while the list is asked
        // for a size only.
        if (list == nullptr || s.readers.empty()) {
            const auto readers = vendor::listReaders();
            if (s.sessions.empty() || readers.size() >= s.readers.size()) {
                s.readers = readers;
            }
        }
        std::vector<CK_SLOT_ID> slots;
        for (CK_SLOT_ID slot = 0; slot < s.readers.size(); ++slot) {
            if (tokenPresent == CK_TRUE) {
                try {
                    AppletLink link(s.readers[slot], flavour());
                    if (!presentToken(link)) {
                        continue;
                    }
                } catch (const ModuleError&) {
                    continue;
                }
            }
            slots.push_back(slot);
        }
        if (list == nullptr) {
            *count = slots.size();
            return CKR_OK;
        }
        if (*count < slots.size()) {
            *count = slots.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(slots.begin(), slots.end(), list);
        *count = slots.size();
        return CKR_OK;
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    return guarded([&](ModuleState& s) -> CK_RV {
        if (info == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        const std::string& reader = readerOf(s, slot);
        *info = CK_SLOT_INFO{};
        padded(info->slotDescription, sizeof info->slotDescription, reader);
        padded(info->manufacturerID, sizeof info->manufacturerID, flavour().manufacturer);
        info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
        try {
            AppletLink link(reader, flavour());
            if (presentToken(link)) {
                info->flags |= CKF_TOKEN_PRESENT;
            }
        } catch (const ModuleError&) {
        }
        return CKR_OK;
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    return guarded([&](ModuleState& s) -> CK_RV {
        if (info == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        OpenLink open = openToken(s, slot);
        const vendor::ModuleFlavour& f = flavour();
        const auto chip = open.link->chipData();
        *info = CK_TOKEN_INFO{};
        padded(info->label, sizeof info->label, f.tokenLabel);
        padded(info->manufacturerID, sizeof info->manufacturerID, f.manufacturer);
        padded(info->model, sizeof info->model, chip ? f.chipDataModel : f.model);
        padded(info->serialNumber, sizeof info->serialNumber, serialText(f, open.applet.serial));
        info->flags = CKF_RNG | CKF_TOKEN_INITIALIZED;
        if (open.applet.hasPin) {
            info->flags |= CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
        }
        if (open.applet.pinUsed >= open.applet.pinLimit) {
            info->flags |= CKF_USER_PIN_LOCKED;
        } else if (open.applet.pinUsed > 0) {
            info->flags |= CKF_USER_PIN_COUNT_LOW;
        }
        info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulSessionCount = CK_UNAVAILABLE_INFORMATION;
        info->ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
        info->ulMinPinLen = f.minPinLength;
        info->ulMaxPinLen = f.maxPinLength;
        info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->hardwareVersion = {2, 0};
        info->firmwareVersion = {2, 0};
        return CKR_OK;
    });
}

// The vendor's extended token information: the size the caller wrote must
// hold the whole block.
CK_RV C_EX_GetTokenInfoExtended(CK_SLOT_ID slot, rutoken::TokenInfoExtended* info) {
    return guarded([&](ModuleState& s) -> CK_RV {
        if (!flavour().extendedInfo) {
            return CKR_FUNCTION_NOT_SUPPORTED;
        }
        if (info == nullptr || info->sizeOfThisStructure < sizeof(rutoken::TokenInfoExtended)) {
            return CKR_ARGUMENTS_BAD;
        }
        OpenLink open = openToken(s, slot);
        const Bytes& serial = open.applet.serial;
        *info = rutoken::TokenInfoExtended{};
        info->sizeOfThisStructure = sizeof(rutoken::TokenInfoExtended);
        info->flags = open.applet.pinToBeChanged ? 0 : rutoken::kUserPinChangedFlag;
        const size_t shown = std::min<size_t>(4, serial.size());
        std::copy(serial.end() - static_cast<std::ptrdiff_t>(shown), serial.end(),
                  info->serialNumber + (4 - shown));
        info->tokenClass = rutoken::kEcpTokenClass;
        return CKR_OK;
    });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    static const CK_MECHANISM_TYPE kMechanisms[] = {CKM_GOSTR3410_KEY_PAIR_GEN,
                                                    CKM_GOSTR3410,
                                                    CKM_GOSTR3410_512_KEY_PAIR_GEN,
                                                    CKM_GOSTR3410_512,
                                                    CKM_GOSTR3411,
                                                    CKM_GOSTR3411_12_256,
                                                    CKM_GOSTR3411_12_512,
                                                    CKM_RSA_PKCS_KEY_PAIR_GEN,
                                                    CKM_RSA_PKCS,
                                                    CKM_SHA_1,
                                                    CKM_SHA256,
                                                    CKM_SHA384,
                                                    CKM_SHA512,
                                                    CKM_GOSTR3410_12_DERIVE,
                                                    CKM_GOST28147_KEY_WRAP,
                                                    CKM_GOST28147};
    return guarded([&](ModuleState& s) -> CK_RV {
        readerOf(s, slot);
        if (count == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        const CK_ULONG size = std::size(kMechanisms);
        if (list == nullptr) {
            *count = size;
            return CKR_OK;
        }
        if (*count < size) {
            *count = size;
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(std::begin(kMechanisms), std::end(kMechanisms), list);
        *count = size;
        return CKR_OK;
    });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    return guarded([&](ModuleState& s) -> CK_RV {
        readerOf(s, slot);
        if (info == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        switch (type) {
            case CKM_GOSTR3410_KEY_PAIR_GEN:
                *info = {256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR};
                return CKR_OK;
            case CKM_GOSTR3410:
                *info = {256, 256, CKF_HW | CKF_SIGN | CKF_VERIFY};
                return CKR_OK;
            case CKM_GOSTR3410_512_KEY_PAIR_GEN:
                *info = {512, 512, CKF_HW | CKF_GENERATE_KEY_PAIR};
                return CKR_OK;
            case CKM_GOSTR3410_512:
                *info = {512, 512, CKF_HW | CKF_SIGN | CKF_VERIFY};
                return CKR_OK;
            case CKM_RSA_PKCS_KEY_PAIR_GEN:
                *info = {512, 4096, CKF_HW | CKF_GENERATE_KEY_PAIR};
                return CKR_OK;
            case CKM_RSA_PKCS:
                *info = {512, 4096, CKF_HW | CKF_SIGN};
                return CKR_OK;
            case CKM_GOSTR3410_12_DERIVE:
                *info = {256, 512, CKF_HW | CKF_DERIVE};
                return CKR_OK;
            case CKM_GOST28147_KEY_WRAP:
                *info = {32, 32, CKF_WRAP | CKF_UNWRAP};
                return CKR_OK;
            case CKM_GOST28147:
                *info = {32, 32, CKF_ENCRYPT | CKF_DECRYPT};
                return CKR_OK;
            case CKM_GOSTR3411:
            case CKM_GOSTR3411_12_256:
            case CKM_GOSTR3411_12_512:
            case CKM_SHA_1:
            case CKM_SHA256:
            case CKM_SHA384:
            case CKM_SHA512:
                *info = {0, 0, CKF_DIGEST};
                return CKR_OK;
            default:
                return CKR_MECHANISM_INVALID;
        }
    });
}

CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                    CK_SESSION_HANDLE_PTR session) {
    return guarded([&](ModuleState& s) -> CK_RV {
        if (session == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        if ((flags & CKF_SERIAL_SESSION) == 0) {
            return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        }
        openToken(s, slot);
        const CK_SESSION_HANDLE handle = s.nextSession++;
        Session& made = s.sessions[handle];
        made.slot = slot;
        made.flags = flags;
        *session = handle;
        return CKR_OK;
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE handle) {
    return guarded([&](ModuleState& s) -> CK_RV {
        const CK_SLOT_ID slot = sessionOf(s, handle).slot;
        s.sessions.erase(handle);
        endLoginIfLastSession(s, slot);
        return CKR_OK;
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slot) {
    return guarded([&](ModuleState& s) -> CK_RV {
        std::erase_if(s.sessions, [&](const auto& entry) { return entry.second.slot == slot; });
        endLoginIfLastSession(s, slot);
        return CKR_OK;
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
    return guarded([&](ModuleState& s) -> CK_RV {
        const Session& session = sessionOf(s, handle);
        if (info == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        const bool rw = (session.flags & CKF_RW_SESSION) != 0;
        const bool user = s.loggedIn.count(session.slot) != 0;
        info->slotID = session.slot;
        info->flags = session.flags;
        info->state = user ? (rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS)
                           : (rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION);
        info->ulDeviceError = 0;
        return CKR_OK;
    });
}

CK_RV C_Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    return guarded([&](ModuleState& s) -> CK_RV {
        const Session& session = sessionOf(s, handle);
        if (user != CKU_USER) {
            return CKR_USER_TYPE_INVALID;
        }
        if (s.loggedIn.count(session.slot) != 0) {
            return CKR_USER_ALREADY_LOGGED_IN;
        }
        if (length > 0 && pin == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        OpenLink open = openToken(s, session.slot);
        if (open.applet.hasPin) {
            const Bytes given(pin, pin + length);
            open.link->closeSession();
            open.link->verifyPin(given);
        }
        s.loggedIn.insert(session.slot);
        return CKR_OK;
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE handle) {
    return guarded([&](ModuleState& s) -> CK_RV {
        const Session& session = sessionOf(s, handle);
        if (s.loggedIn.erase(session.slot) == 0) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        OpenLink open = openToken(s, session.slot);
        open.link->closeSession();
        return CKR_OK;
    });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
               CK_UTF8CHAR_PTR newPin, CK_ULONG newLength) {
    return guarded([&](ModuleState& s) -> CK_RV {
        const Session& session = sessionOf(s, handle);
        if ((oldLength > 0 && oldPin == nullptr) || (newLength > 0 && newPin == nullptr)) {
            return CKR_ARGUMENTS_BAD;
        }
        const vendor::ModuleFlavour& f = flavour();
        if (newLength < f.minPinLength || newLength > f.maxPinLength) {
            return CKR_PIN_LEN_RANGE;
        }
        OpenLink open = openToken(s, session.slot);
        const Bytes newBytes(newPin, newPin + newLength);
        open.link->changePin(Bytes(oldPin, oldPin + oldLength), newBytes);
        // The applet ends its session with a PIN change; a logged-in
        // application stays logged in.
        if (s.loggedIn.count(session.slot) != 0) {
            open.link->verifyPin(newBytes);
        }
        return CKR_OK;
    });
}

CK_RV C_CreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                     CK_OBJECT_HANDLE_PTR object) {
    return guarded([&](ModuleState& s) -> CK_RV {
        const Session& session = sessionOf(s, handle);
        if (object == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        const AttributeMap values = templateOf(attributes, count);
        const auto objectClass = values.find(CKA_CLASS);
        if (objectClass == values.end()) {
            return CKR_TEMPLATE_INCOMPLETE;
        }
        const auto token = values.find(CKA_TOKEN);
        const bool onToken = token != values.end() && vendor::isTrue(token->second);
        if (ulongOf(objectClass->second) == CKO_SECRET_KEY && !onToken) {
            // A GOST 28147-89 key made without a value gets a random one.
            AttributeMap key = values;
            if (key.count(CKA_VALUE) == 0) {
                Bytes value(kGost28147KeySize);
                if (RAND_bytes(value.data(), static_cast<int>(value.size())) != 1) {
                    return CKR_FUNCTION_FAILED;
                }
                key[CKA_VALUE] = value;
            }
            *object = addSessionObject(s, session.slot, std::move(key));
            return CKR_OK;
        }
        const auto type = vendor::typeOfClass(ulongOf(objectClass->second));
        if (!type) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        if (!onToken) {
            *object = addSessionObject(s, session.slot, values);
            return CKR_OK;
        }
        if ((session.flags & CKF_RW_SESSION) == 0) {
            return CKR_SESSION_READ_ONLY;
        }
        OpenLink open = openToken(s, session.slot);
        requireLogin(s, session.slot, open.applet);
        const uint8_t number = open.link->createObject(*type);
        try {
            for (const auto& [attribute, value] : values) {
                vendor::writeCardAttribute(*open.link, number, *type, attribute, value);
            }
        } catch (...) {
            open.link->deleteObject(number);
            throw;
        }
        *object = cardHandle(session.slot, number);
        return CKR_OK;
    });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object) {
    return guarded([&](ModuleState& s) -> CK_RV {
        const Session& session = sessionOf(s, handle);
        if (!isCardHandle(object)) {
            const auto found = s.objects.find(object);
            if (found == s.objects.end() || found->second.slot != session.slot) {
                return CKR_OBJECT_HANDLE_INVALID;
            }
            s.objects.erase(found);
            return CKR_OK;
        }
        OpenLink open = openToken(s, session.slot);
        requireLogin(s, session.slot, open.applet);
        const uint8_t number = cardNumber(session.slot, object);
        cardObjectType(*open.link, number);
        open.link->deleteObject(number);
        return CKR_OK;
    });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    return guarded([&](ModuleState& s) -> CK_RV {
        const Session& session = sessionOf(s, handle);
        if (count > 0 && attributes == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        std::unique_ptr<AppletLink> link;
        uint8_t type = 0;
        if (isCardHandle(object)) {
            link = openToken(s, session.slot).link;
            type = cardObjectType(*link, cardNumber(session.slot, object));
        }
        CK_RV result = CKR_OK;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_ATTRIBUTE& attribute = attributes[i];
            std::optional<Bytes> value;
            try {
                value = objectAttribute(s, session, link.get(), object, type, attribute.type);
            } catch (const ModuleError& e) {
                if (e.rv() != CKR_ATTRIBUTE_SENSITIVE) {
                    throw;
                }
                attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_ATTRIBUTE_SENSITIVE;
                continue;
            }
            if (!value) {
                attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_ATTRIBUTE_TYPE_INVALID;
                continue;
            }
            if (attribute.pValue == nullptr) {
                attribute.ulValueLen = value->size();
            } else if (attribute.ulValueLen < value->size()) {
                attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_BUFFER_TOO_SMALL;
            } else {
                // An empty value has no data pointer to copy from.
                std::copy(value->begin(), value->end(), static_cast<CK_BYTE_PTR>(attribute.pValue));
                attribute.ulValueLen = value->size();
            }
        }
        return result;
    });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    return guarded([&](ModuleState& s) -> CK_RV {
        const Session& session = sessionOf(s, handle);
        const AttributeMap values = templateOf(attributes, count);
        if (!isCardHandle(object)) {
            const auto found = s.objects.find(object);
            if (found == s.objects.end() || found->second.slot != session.slot) {
                return CKR_OBJECT_HANDLE_INVALID;
            }
            for (const auto& [attribute, value] : values) {
                found->second.attributes[attribute] = value;
            }
            return CKR_OK;
        }
        OpenLink open = openToken(s, session.slot);
        requireLogin(s, session.slot, open.applet);
        const uint8_t number = cardNumber(session.slot, object);
        const uint8_t type = cardObjectType(*open.link, number);
        for (const auto& [attribute, value] : values) {
            vendor::writeCardAttribute(*open.link, number, type, attribute, value);
        }
        return CKR_OK;
    });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    return guarded([&](ModuleState& s) -> CK_RV {
        Session& session = sessionOf(s, handle);
        if (session.find) {
            return CKR_OPERATION_ACTIVE;
        }
        const AttributeMap wanted = templateOf(attributes, count);
        OpenLink open = openToken(s, session.slot);
        // A token without PIN shows its private objects to everyone.
        const bool user = s.loggedIn.count(session.slot) != 0 || !open.applet.hasPin;
        FindState find;
        const auto matches = [&](AppletLink* link, CK_OBJECT_HANDLE object, uint8_t type) {
            const auto isPrivate = objectAttribute(s, session, link, object, type, CKA_PRIVATE);
            if (!user && isPrivate && vendor::isTrue(*isPrivate)) {
                return false;
            }
            for (const auto& [attribute, value] : wanted) {
                std::optional<Bytes> held;
                try {
                    held = objectAttribute(s, session, link, object, type, attribute);
                } catch (const ModuleError&) {
                    return false;
                }
                if (!held || *held != value) {
                    return false;
                }
            }
            return true;
        };
        for (const auto& entry : open.link->objects()) {
            const CK_OBJECT_HANDLE object = cardHandle(session.slot, entry.number);
            if (matches(open.link.get(), object, entry.type)) {
                find.found.push_back(object);
            }
        }
        for (const auto& [object, held] : s.objects) {
            if (held.slot == session.slot && matches(nullptr, object, 0)) {
                find.found.push_back(object);
            }
        }
        session.find = std::move(find);
        return CKR_OK;
    });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG most,
                    CK_ULONG_PTR count) {
    return guarded([&](ModuleState& s) -> CK_RV {
        Session& session = sessionOf(s, handle);
        if (!session.find) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        if (count == nullptr || (most > 0 && objects == nullptr)) {
            return CKR_ARGUMENTS_BAD;
        }
        FindState& find = *session.find;
        CK_ULONG given = 0;
        while (given < most && find.next < find.found.size()) {
            objects[given++] = find.found[find.next++];
        }
        *count = given;
        return CKR_OK;
    });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE handle) {
    return guarded([&](ModuleState& s) -> CK_RV {
        Session& session = sessionOf(s, handle);
        if (!session.find) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        session.find.reset();
        return CKR_OK;
    });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                        CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                        CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                        CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
    return guarded([&](ModuleState& s) -> CK_RV {
        const Session& session = sessionOf(s, handle);
        if (mechanism == nullptr || publicKey == nullptr || privateKey == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        const bool rsa = mechanism->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN;
        if (!rsa && mechanism->mechanism != CKM_GOSTR3410_KEY_PAIR_GEN &&
            mechanism->mechanism != CKM_GOSTR3410_512_KEY_PAIR_GEN) {
            return CKR_MECHANISM_INVALID;
        }
        if ((session.flags & CKF_RW_SESSION) == 0) {
            return CKR_SESSION_READ_ONLY;
        }
        AttributeMap publicValues = templateOf(publicTemplate, publicCount);
        AttributeMap privateValues = templateOf(privateTemplate, privateCount);
        CK_ULONG bits = 0;
        uint8_t code = 0;
        if (rsa) {
            bits = rsaKeyBits(publicValues, privateValues);
        } else {
            auto params = publicValues.find(CKA_GOSTR3410_PARAMS);
            if (params == publicValues.end()) {
                params = privateValues.find(CKA_GOSTR3410_PARAMS);
                if (params == privateValues.end()) {
                    return CKR_TEMPLATE_INCOMPLETE;
                }
            }
            code = paramSetCode(params->second);
            if ((mechanism->mechanism == CKM_GOSTR3410_512_KEY_PAIR_GEN) !=
                ((code & kLongKeyCode) != 0)) {
                return CKR_TEMPLATE_INCONSISTENT;
            }
            // The applet sets the parameters of both halves itself.
            publicValues.erase(CKA_GOSTR3410_PARAMS);
            privateValues.erase(CKA_GOSTR3410_PARAMS);
        }
        OpenLink open = openToken(s, session.slot);
        requireLogin(s, session.slot, open.applet);
        const uint8_t number =
            rsa ? open.link->generateRsaKeyPair(bits) : open.link->generateKeyPair(code);
        const auto publicNumber = static_cast<uint8_t>(number + 1);
        for (const auto& [attribute, value] : privateValues) {
            vendor::writeCardAttribute(*open.link, number, vendor::kPrivateKeyObject, attribute,
                                       value);
        }
        for (const auto& [attribute, value] : publicValues) {
            vendor::writeCardAttribute(*open.link, publicNumber, vendor::kPublicKeyObject,
                                       attribute, value);
        }
        *privateKey = cardHandle(session.slot, number);
        *publicKey = cardHandle(session.slot, publicNumber);
        return CKR_OK;
    });
}

CK_RV C_SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return guarded([&](ModuleState& s) -> CK_RV {
        Session& session = sessionOf(s, handle);
        if (mechanism == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        if (mechanism->mechanism != CKM_GOSTR3410 && mechanism->mechanism != CKM_GOSTR3410_512 &&
            mechanism->mechanism != CKM_RSA_PKCS) {
            return CKR_MECHANISM_INVALID;
        }
        OpenLink open = openToken(s, session.slot);
        const uint8_t number = cardNumber(session.slot, key);
        if (cardObjectType(*open.link, number) != vendor::kPrivateKeyObject) {
            return CKR_KEY_TYPE_INCONSISTENT;
        }
        const size_t rsaSize = rsaModulusSize(*open.link, number);
        if ((rsaSize != 0) != (mechanism->mechanism == CKM_RSA_PKCS)) {
            return CKR_KEY_TYPE_INCONSISTENT;
        }
        if (rsaSize == 0) {
            const uint8_t code = keyParamSetCode(*open.link, number);
            if (signMechanismOf(code) != mechanism->mechanism) {
                return CKR_KEY_TYPE_INCONSISTENT;
            }
            session.signHashSize = hashSizeOf(code);
        }
        session.signKey = key;
        session.signRsaSize = rsaSize;
        return CKR_OK;
    });
}

CK_RV C_Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
             CK_ULONG_PTR signatureLength) {
    return guarded([&](ModuleState& s) -> CK_RV {
        Session& session = sessionOf(s, handle);
        if (!session.signKey) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        if (signatureLength == nullptr || (length > 0 && data == nullptr)) {
            return CKR_ARGUMENTS_BAD;
        }
        const size_t hashSize = session.signHashSize;
        const size_t rsaSize = session.signRsaSize;
        const size_t signatureSize = rsaSize != 0 ? rsaSize : 2 * hashSize;
        if (signature == nullptr) {
            *signatureLength = signatureSize;
            return CKR_OK;
        }
        if (*signatureLength < signatureSize) {
            *signatureLength = signatureSize;
            return CKR_BUFFER_TOO_SMALL;
        }
        const CK_OBJECT_HANDLE key = *std::exchange(session.signKey, std::nullopt);
        if (rsaSize != 0) {
            // PKCS#1 v1.5 keeps 11 bytes of the modulus for its padding.
            if (length > rsaSize - 11) {
                return CKR_DATA_LEN_RANGE;
            }
            OpenLink open = openToken(s, session.slot);
            requireLogin(s, session.slot, open.applet);
            const Bytes answer =
                open.link->sign(cardNumber(session.slot, key), Bytes(data, data + length));
            if (answer.size() != rsaSize) {
                return CKR_DEVICE_ERROR;
            }
            return copyOut(answer, signature, signatureLength);
        }
        if (length != hashSize) {
            return CKR_DATA_LEN_RANGE;
        }
        OpenLink open = openToken(s, session.slot);
        requireLogin(s, session.slot, open.applet);
        // The applet takes the digest reversed and answers r then s; PKCS#11
        // gives s then r.
        const Bytes reversed(std::reverse_iterator(data + length), std::reverse_iterator(data));
        Bytes answer = open.link->sign(cardNumber(session.slot, key), reversed);
        if (answer.size() != signatureSize) {
            return CKR_DEVICE_ERROR;
        }
        std::rotate(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(hashSize),
                    answer.end());
        return copyOut(answer, signature, signatureLength);
    });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return guarded([&](ModuleState& s) -> CK_RV {
        Session& session = sessionOf(s, handle);
        if (mechanism == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        if (mechanism->mechanism != CKM_GOSTR3410 && mechanism->mechanism != CKM_GOSTR3410_512) {
            return CKR_MECHANISM_INVALID;
        }
        session.verifyKey = key;
        return CKR_OK;
    });
}

CK_RV C_Verify(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
               CK_ULONG signatureLength) {
    return guarded([&](ModuleState& s) -> CK_RV {
        Session& session = sessionOf(s, handle);
        if (!session.verifyKey) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        const CK_OBJECT_HANDLE key = *std::exchange(session.verifyKey, std::nullopt);
        if ((length > 0 && data == nullptr) || (signatureLength > 0 && signature == nullptr)) {
            return CKR_ARGUMENTS_BAD;
        }
        std::unique_ptr<AppletLink> link;
        uint8_t type = 0;
        if (isCardHandle(key)) {
            link = openToken(s, session.slot).link;
            type = cardObjectType(*link, cardNumber(session.slot, key));
        }
        const auto value = objectAttribute(s, session, link.get(), key, type, CKA_VALUE);
        const auto params =
            objectAttribute(s, session, link.get(), key, type, CKA_GOSTR3410_PARAMS);
        if (!value || !params) {
            return CKR_KEY_TYPE_INCONSISTENT;
        }
        const uint8_t code = paramSetCode(*params);
        if (length != hashSizeOf(code) || signatureLength != 2 * hashSizeOf(code)) {
            return CKR_SIGNATURE_LEN_RANGE;
        }
        const bool valid = vendor::verifyGostSignature(
            engineParamset(code), utils::reverseHalves(*value), Bytes(data, data + length),
            Bytes(signature, signature + signatureLength));
        return valid ? CKR_OK : CKR_SIGNATURE_INVALID;
    });
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE baseKey,
                  CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    return guarded([&](ModuleState& s) -> CK_RV {
        const Session& session = sessionOf(s, handle);
        if (mechanism == nullptr || key == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        if (mechanism->mechanism != CKM_GOSTR3410_12_DERIVE) {
            return CKR_MECHANISM_INVALID;
        }
        const DeriveParameters parameters = deriveParameters(mechanismParameter(*mechanism));
        AttributeMap values = templateOf(attributes, count);
        OpenLink open = openToken(s, session.slot);
        requireLogin(s, session.slot, open.applet);
        const uint8_t number = cardNumber(session.slot, baseKey);
        if (cardObjectType(*open.link, number) != vendor::kPrivateKeyObject ||
            rsaModulusSize(*open.link, number) != 0) {
            return CKR_KEY_TYPE_INCONSISTENT;
        }
        values[CKA_CLASS] = vendor::ulongBytes(CKO_SECRET_KEY);
        values[CKA_VALUE] = open.link->agree(number, parameters.ukm,
                                             utils::reverseHalves(parameters.peerPublicKey));
        *key = addSessionObject(s, session.slot, std::move(values));
        return CKR_OK;
    });
}

CK_RV C_WrapKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrappingKey,
                CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped, CK_ULONG_PTR wrappedLength) {
    return guarded([&](ModuleState& s) -> CK_RV {
        const Session& session = sessionOf(s, handle);
        if (mechanism == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        const Bytes ukm = keyWrapUkm(*mechanism);
        const CipherState kek = secretKey(s, session, wrappingKey);
        const CipherState inner = secretKey(s, session, key);
        return copyOut(vendor::cryptoProKeyWrap(kek.paramSetOid, kek.key, ukm, inner.key), wrapped,
                       wrappedLength);
    });
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                  CK_OBJECT_HANDLE unwrappingKey, CK_BYTE_PTR wrapped, CK_ULONG wrappedLength,
                  CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    return guarded([&](ModuleState& s) -> CK_RV {
        const Session& session = sessionOf(s, handle);
        if (mechanism == nullptr || key == nullptr || (wrappedLength > 0 && wrapped == nullptr)) {
            return CKR_ARGUMENTS_BAD;
        }
        const Bytes ukm = keyWrapUkm(*mechanism);
        const CipherState kek = secretKey(s, session, unwrappingKey);
        const auto value = vendor::cryptoProKeyUnwrap(kek.paramSetOid, kek.key, ukm,
                                                      Bytes(wrapped, wrapped + wrappedLength));
        if (!value) {
            return CKR_WRAPPED_KEY_INVALID;
        }
        AttributeMap values = templateOf(attributes, count);
        values[CKA_CLASS] = vendor::ulongBytes(CKO_SECRET_KEY);
        values[CKA_VALUE] = *value;
        *key = addSessionObject(s, session.slot, std::move(values));
        return CKR_OK;
    });
}

CK_RV C_EncryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return guarded([&](ModuleState& s) { return cipherInit(s, handle, mechanism, key, true); });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                CK_ULONG_PTR outLength) {
    return guarded(
        [&](ModuleState& s) { return cipherRun(s, handle, data, length, out, outLength, true); });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return guarded([&](ModuleState& s) { return cipherInit(s, handle, mechanism, key, false); });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                CK_ULONG_PTR outLength) {
    return guarded(
        [&](ModuleState& s) { return cipherRun(s, handle, data, length, out, outLength, false); });
}

CK_RV C_DigestInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism) {
    return guarded([&](ModuleState& s) -> CK_RV {
        Session& session = sessionOf(s, handle);
        if (mechanism == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        if (session.digest) {
            return CKR_OPERATION_ACTIVE;
        }
        switch (mechanism->mechanism) {
            case CKM_GOSTR3411:
                session.digest =
                    std::make_unique<vendor::SoftwareDigest>(vendor::DigestKind::Gost3411_94);
                return CKR_OK;
            case CKM_GOSTR3411_12_256:
                session.digest =
                    std::make_unique<vendor::SoftwareDigest>(vendor::DigestKind::Streebog256);
                return CKR_OK;
            case CKM_GOSTR3411_12_512:
                session.digest =
                    std::make_unique<vendor::SoftwareDigest>(vendor::DigestKind::Streebog512);
                return CKR_OK;
            case CKM_SHA_1:
                session.digest = std::make_unique<vendor::SoftwareDigest>(vendor::DigestKind::Sha1);
                return CKR_OK;
            case CKM_SHA256:
                session.digest =
                    std::make_unique<vendor::SoftwareDigest>(vendor::DigestKind::Sha256);
                return CKR_OK;
            case CKM_SHA384:
                session.digest =
                    std::make_unique<vendor::SoftwareDigest>(vendor::DigestKind::Sha384);
                return CKR_OK;
            case CKM_SHA512:
                session.digest =
                    std::make_unique<vendor::SoftwareDigest>(vendor::DigestKind::Sha512);
                return CKR_OK;
            default:
                return CKR_MECHANISM_INVALID;
        }
    });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length) {
    return guarded([&](ModuleState& s) -> CK_RV {
        Session& session = sessionOf(s, handle);
        if (!session.digest) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        if (length > 0 && data == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        session.digest->update(Bytes(data, data + length));
        return CKR_OK;
    });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR digest, CK_ULONG_PTR length) {
    return guarded([&](ModuleState& s) -> CK_RV {
        Session& session = sessionOf(s, handle);
        if (!session.digest) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        if (length == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        if (digest == nullptr) {
            *length = session.digest->size();
            return CKR_OK;
        }
        if (*length < session.digest->size()) {
            *length = session.digest->size();
            return CKR_BUFFER_TOO_SMALL;
        }
        const Bytes value = session.digest->finish();
        session.digest.reset();
        return copyOut(value, digest, length);
    });
}

CK_RV C_Digest(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR digest,
               CK_ULONG_PTR digestLength) {
    if (digest != nullptr) {
        const CK_RV rv = C_DigestUpdate(handle, data, length);
        if (rv != CKR_OK) {
            return rv;
        }
        return C_DigestFinal(handle, digest, digestLength);
    }
    return C_DigestFinal(handle, nullptr, digestLength);
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    static CK_FUNCTION_LIST functions = functionList();
    *list = &functions;
    return CKR_OK;
}

}  // extern "C"
#pragma GCC visibility pop

namespace {

template <typename... Args>
CK_RV notSupported(Args...) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_FUNCTION_LIST functionList() {
    CK_FUNCTION_LIST f{};
    f.version = {2, 40};
    f.C_Initialize = C_Initialize;
    f.C_Finalize = C_Finalize;
    f.C_GetInfo = C_GetInfo;
    f.C_GetFunctionList = C_GetFunctionList;
    f.C_GetSlotList = C_GetSlotList;
    f.C_GetSlotInfo = C_GetSlotInfo;
    f.C_GetTokenInfo = C_GetTokenInfo;
    f.C_GetMechanismList = C_GetMechanismList;
    f.C_GetMechanismInfo = C_GetMechanismInfo;
    f.C_InitToken = notSupported<CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR>;
    f.C_InitPIN = notSupported<CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG>;
    f.C_SetPIN = C_SetPIN;
    f.C_OpenSession = C_OpenSession;
    f.C_CloseSession = C_CloseSession;
    f.C_CloseAllSessions = C_CloseAllSessions;
    f.C_GetSessionInfo = C_GetSessionInfo;
    f.C_GetOperationState = notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>;
    f.C_SetOperationState =
        notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>;
    f.C_Login = C_Login;
    f.C_Logout = C_Logout;
    f.C_CreateObject = C_CreateObject;
    f.C_CopyObject = notSupported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                                  CK_OBJECT_HANDLE_PTR>;
    f.C_DestroyObject = C_DestroyObject;
    f.C_GetObjectSize = notSupported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR>;
    f.C_GetAttributeValue = C_GetAttributeValue;
    f.C_SetAttributeValue = C_SetAttributeValue;
    f.C_FindObjectsInit = C_FindObjectsInit;
    f.C_FindObjects = C_FindObjects;
    f.C_FindObjectsFinal = C_FindObjectsFinal;
    f.C_EncryptInit = C_EncryptInit;
    f.C_Encrypt = C_Encrypt;
    f.C_EncryptUpdate =
        notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
    f.C_EncryptFinal = notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>;
    f.C_DecryptInit = C_DecryptInit;
    f.C_Decrypt = C_Decrypt;
    f.C_DecryptUpdate =
        notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
    f.C_DecryptFinal = notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>;
    f.C_DigestInit = C_DigestInit;
    f.C_Digest = C_Digest;
    f.C_DigestUpdate = C_DigestUpdate;
    f.C_DigestKey = notSupported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE>;
    f.C_DigestFinal = C_DigestFinal;
    f.C_SignInit = C_SignInit;
    f.C_Sign = C_Sign;
    f.C_SignUpdate = notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG>;
    f.C_SignFinal = notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>;
    f.C_SignRecoverInit = notSupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>;
    f.C_SignRecover =
        notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
    f.C_VerifyInit = C_VerifyInit;
    f.C_Verify = C_Verify;
    f.C_VerifyUpdate = notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG>;
    f.C_VerifyFinal = notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG>;
    f.C_VerifyRecoverInit = notSupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>;
    f.C_VerifyRecover =
        notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
    f.C_DigestEncryptUpdate =
        notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
    f.C_DecryptDigestUpdate =
        notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
    f.C_SignEncryptUpdate =
        notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
    f.C_DecryptVerifyUpdate =
        notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>;
    f.C_GenerateKey = notSupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                                   CK_OBJECT_HANDLE_PTR>;
    f.C_GenerateKeyPair = C_GenerateKeyPair;
    f.C_WrapKey = C_WrapKey;
    f.C_UnwrapKey = C_UnwrapKey;
    f.C_DeriveKey = C_DeriveKey;
    f.C_SeedRandom = notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG>;
    f.C_GenerateRandom = notSupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG>;
    f.C_GetFunctionStatus = notSupported<CK_SESSION_HANDLE>;
    f.C_CancelFunction = notSupported<CK_SESSION_HANDLE>;
    f.C_WaitForSlotEvent = notSupported<CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR>;
    return f;
}

}  // namespace
