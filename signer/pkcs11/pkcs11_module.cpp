/*
 * Wraps a PKCS#11 library loaded at run time: calls go through the function list the library hands
 * out, and result codes are checked and turned into errors at the call. Module objects are kept in
 * a process-wide map by name, so callers of one name can share one initialized library. Sessions
 * are plain handles that the caller opens, passes to each operation and closes. Answers of unknown
 * size are fetched in two calls, length first. Two locks are used, one for the map and one for the
 * selected slot.
 */
#include "signer/pkcs11/pkcs11_module.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <stdexcept>

#include "signer/pkcs11/pkcs11_result.h"
#include "signer/records/provider_errors.h"

namespace {

// One module object per name for the process. The map is shared by every
// session's thread, so it is guarded.
std::mutex modulesMutex;
// The map is allocated once and not deleted, so code that still runs while the process shuts down
// does not meet a destroyed map.
std::map<std::string, std::shared_ptr<Pkcs11>>& modules() {
    static auto* map = new std::map<std::string, std::shared_ptr<Pkcs11>>();
    return *map;
}

// "folder/stem" (either separator) → folder and stem.
std::pair<std::string, std::string> splitModuleName(const std::string& name) {
    // The last separator counts: "a/b/c" splits into "a/b" and "c". A bare name gets an empty
    // folder.
    const auto separator = name.find_last_of("/\\");
    if (separator == std::string::npos) {
        return {std::string(), name};
    }
    return {name.substr(0, separator), name.substr(separator + 1)};
}

// Handles asked for per C_FindObjects call.
constexpr CK_ULONG kFindBatch = 256;

CK_ULONG lengthOf(const Bytes& bytes) {
    return static_cast<CK_ULONG>(bytes.size());
}

// Data the module reads only; the const is the standard's omission. Empty
// data still gets an address: modules refuse a null pointer whatever length
// comes with it.
CK_BYTE_PTR input(const Bytes& bytes) {
    // Static, so the address stays valid after the function returns.
    static const CK_BYTE kNothing = 0;
    return const_cast<CK_BYTE_PTR>(bytes.empty() ? &kNothing : bytes.data());
}

// Ends a search on every path, also when reading its results failed.
class FindGuard {
public:
    // Create it after C_FindObjectsInit has succeeded; before that there is no search to end.
    FindGuard(CK_FUNCTION_LIST& functions, CK_SESSION_HANDLE session)
        : functions_(functions), session_(session) {}
    // A copy would end the same search twice.
    FindGuard(const FindGuard&) = delete;
    FindGuard& operator=(const FindGuard&) = delete;
    // The result is dropped here, because a destructor that runs during another exception must not
    // throw.
    ~FindGuard() {
        if (active_) {
            functions_.C_FindObjectsFinal(session_);
        }
    }
    // The normal way out, where a failure to end the search is reported. The flag is cleared
    // first, so that an error thrown by the check does not make the destructor end the search a
    // second time.
    void finish() {
        active_ = false;
        pkcs11::checkResult(functions_.C_FindObjectsFinal(session_));
    }

private:
    CK_FUNCTION_LIST& functions_;
    CK_SESSION_HANDLE session_;
    bool active_ = true;
};

// A call made twice, first for the length, then for the value, into a
// zero-filled buffer that the second call's length trims.
template <typename Call>
Bytes lengthThenValue(Call call) {
    // The first length may be an upper bound, so the buffer is sized by it and cut to what the
    // second call wrote. For example, a first answer of 32 and a second of 27 leave 27 bytes. The
    // call must be repeatable: asking with a null buffer must leave the operation open.
    CK_ULONG length = 0;
    pkcs11::checkResult(call(nullptr, &length));
    Bytes result(length);
    // A null buffer asks for the size again and keeps a cipher operation
    // open, so an empty answer still gets a buffer to be written to.
    CK_BYTE none = 0;
    pkcs11::checkResult(call(result.empty() ? &none : result.data(), &length));
    result.resize(length);
    return result;
}

}  // namespace

namespace pkcs11 {

// Trims the fixed 16-byte field, makes it upper case and pads it with zeros in front: a field of
// "ab12" and blanks gives "00AB12" for a wanted length of 6. A serial longer than the wanted
// length is not cut.
std::string normalizedSerial(const CK_UTF8CHAR (&field)[16], size_t wantedLength) {
    std::string serial(reinterpret_cast<const char*>(field), sizeof field);
    const auto blank = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x01 to 0x20 count as blank. A zero byte does not, so trimming stops at it.
        return byte >= 0x01 && byte <= 0x20;
    };
    while (!serial.empty() && blank(serial.back())) {
        serial.pop_back();
    }
    const auto first = std::find_if_not(serial.begin(), serial.end(), blank);
    serial.erase(serial.begin(), first);
    // The lambda takes an unsigned char because toupper is undefined for negative values other
    // than EOF.
    std::transform(serial.begin(), serial.end(), serial.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (serial.size() < wantedLength) {
        serial.insert(0, wantedLength - serial.size(), '0');
    }
    return serial;
}

}  // namespace pkcs11

// The lock is held while the library loads, so two threads asking for one name at the same time do
// not both load it. Without reuse the map's entry is replaced, but those who hold the earlier
// object keep it.
std::shared_ptr<Pkcs11> Pkcs11::instance(const std::string& name, bool reuse) {
    std::lock_guard lock(modulesMutex);
    auto& map = modules();
    if (reuse) {
        const auto found = map.find(name);
        if (found != map.end()) {
            return found->second;
        }
    } else {
        map.erase(name);
    }
    // The object enters the map after its constructor succeeds. A failed load leaves no entry, and
    // the next call tries again.
    std::shared_ptr<Pkcs11> module(new Pkcs11(name));
    map[name] = module;
    return module;
}

// Loads the library, fetches its function list and initializes it, in that order, since
// C_Initialize is itself reached through the list. A throw at any step means that no object comes
// into being.
Pkcs11::Pkcs11(const std::string& name) : name_(name) {
    const auto [folder, stem] = splitModuleName(name);
    try {
        library_ = std::make_unique<DynamicLibrary>(stem, folder);
    } catch (const std::exception&) {
        throw Pkcs11LoadError(name);
    }
    // A library that loads but exports no function list fails with the
    // loader's own error, which names the export.
    const auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(library_->getFunction("C_GetFunctionList"));
    pkcs11::checkResult(getFunctionList(&functions_));
    // A module may report success and still leave the pointer unset; the calls below would then go
    // through null.
    if (functions_ == nullptr) {
        throw Pkcs11LoadError(name);
    }
    // The module may serve several threads of the process.
    CK_C_INITIALIZE_ARGS arguments{};
    // No mutex callbacks are given, so with this flag the module locks with the operating system's
    // own primitives.
    arguments.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = functions_->C_Initialize(&arguments);
    // C_Initialize counts per process, not per object. When the library was initialized before,
    // for instance by the object that a call without reuse replaced, that is no error.
    if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        pkcs11::checkResult(rv);
    }
}

// Asks for the count, then for the slots. The second call sets the count again, and the list is
// cut to it in case a token was removed between the two.
std::vector<CK_SLOT_ID> Pkcs11::slotList(bool tokenPresent) const {
    CK_ULONG count = 0;
    pkcs11::checkResult(
        functions_->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, nullptr, &count));
    std::vector<CK_SLOT_ID> slots(count);
    pkcs11::checkResult(
        functions_->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, slots.data(), &count));
    slots.resize(count);
    return slots;
}

// The token's serial is normalized to the length of the one asked for, so a token with "12"
// matches "0012". The argument itself is compared as it is: it has to be upper case and trimmed
// already, or nothing matches.
CK_SLOT_ID Pkcs11::findtSlot(const std::string& serial) const {
    for (const CK_SLOT_ID slot : slotList(true)) {
        // A token that cannot tell its information (an uninitialised or
        // unknown one) is not the token asked for; it must not hide it.
        CK_TOKEN_INFO info{};
        if (functions_->C_GetTokenInfo(slot, &info) != CKR_OK) {
            continue;
        }
        if (pkcs11::normalizedSerial(info.serialNumber, serial.size()) == serial) {
            return slot;
        }
    }
    throw DeviceNotFound(serial);
}

void Pkcs11::selectSlot(CK_SLOT_ID slot) noexcept {
    std::lock_guard lock(slotMutex_);
    slot_ = slot;
}

CK_SLOT_ID Pkcs11::selectedSlot() const noexcept {
    std::lock_guard lock(slotMutex_);
    return slot_;
}

// Opens on the slot selected last. The slot is read under its lock, but the lock is free again
// while the session opens.
CK_SESSION_HANDLE Pkcs11::openSession(CK_FLAGS flags) const {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    pkcs11::checkResult(
        functions_->C_OpenSession(selectedSlot(), flags, nullptr, nullptr, &session));
    return session;
}

// Selects the slot and opens the session under one lock, so no other thread can change the
// selection in between. The field is set directly because selectSlot would take the same lock
// again. The slot stays selected also when opening fails.
CK_SESSION_HANDLE Pkcs11::openSession(CK_SLOT_ID slot, CK_FLAGS flags) {
    std::lock_guard lock(slotMutex_);
    slot_ = slot;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    pkcs11::checkResult(functions_->C_OpenSession(slot, flags, nullptr, nullptr, &session));
    return session;
}

void Pkcs11::closeSession(CK_SESSION_HANDLE session) const {
    pkcs11::checkResult(functions_->C_CloseSession(session));
}

CK_TOKEN_INFO Pkcs11::tokenInfo(CK_SLOT_ID slot) const {
    CK_TOKEN_INFO info{};
    pkcs11::checkResult(functions_->C_GetTokenInfo(slot, &info));
    return info;
}

CK_SLOT_INFO Pkcs11::slotInfo(CK_SLOT_ID slot) const {
    CK_SLOT_INFO info{};
    pkcs11::checkResult(functions_->C_GetSlotInfo(slot, &info));
    return info;
}

// Both limits are inclusive and are read from the token at each check. With limits of 4 and 8,
// PINs of 3 or 9 bytes throw. The size is counted in bytes, not in characters.
void Pkcs11::checkPinLength(CK_SLOT_ID slot, const Bytes& pin) const {
    const CK_TOKEN_INFO info = tokenInfo(slot);
    if (pin.size() < info.ulMinPinLen || pin.size() > info.ulMaxPinLen) {
        throw PinLengthRange();
    }
}

void Pkcs11::loginUser(CK_SESSION_HANDLE session, CK_SLOT_ID slot, const Bytes& pin) const {
    login(session, slot, CKU_USER, pin);
}

void Pkcs11::loginAdmin(CK_SESSION_HANDLE session, CK_SLOT_ID slot, const Bytes& pin) const {
    login(session, slot, CKU_SO, pin);
}

// The length is checked before C_Login, so a PIN of impossible length ends here and is not sent to
// the token as a login attempt.
void Pkcs11::login(CK_SESSION_HANDLE session, CK_SLOT_ID slot, CK_USER_TYPE user,
                   const Bytes& pin) const {
    checkPinLength(slot, pin);
    pkcs11::checkResult(functions_->C_Login(session, user, input(pin), lengthOf(pin)));
}

// The result is dropped, so this can be called during cleanup, also for a session that is no
// longer logged in.
void Pkcs11::logout(CK_SESSION_HANDLE session) const noexcept {
    functions_->C_Logout(session);
}

// Unlike login, this does not check the lengths first; a PIN the token refuses shows up in the
// result of C_SetPIN.
void Pkcs11::setPin(CK_SESSION_HANDLE session, const Bytes& oldPin, const Bytes& newPin) const {
    pkcs11::checkResult(functions_->C_SetPIN(session, input(oldPin), lengthOf(oldPin),
                                             input(newPin), lengthOf(newPin)));
}

CK_OBJECT_HANDLE Pkcs11::createObject(CK_SESSION_HANDLE session,
                                      const pkcs11::Template& object) const {
    // The C interface takes the attributes by non-const pointer, so a local array is passed and
    // the template stays const.
    auto attributes = object.attributes();
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    pkcs11::checkResult(functions_->C_CreateObject(
        session, attributes.data(), static_cast<CK_ULONG>(attributes.size()), &handle));
    return handle;
}

void Pkcs11::deleteObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) const {
    pkcs11::checkResult(functions_->C_DestroyObject(session, object));
}

// PKCS#11 allows one active search per session, so this search has to be ended before the next one
// starts on the same session. The handles are collected first and returned after the search is
// closed.
std::vector<CK_OBJECT_HANDLE> Pkcs11::findObjects(CK_SESSION_HANDLE session,
                                                  const pkcs11::Template& search) const {
    auto attributes = search.attributes();
    pkcs11::checkResult(functions_->C_FindObjectsInit(session, attributes.data(),
                                                      static_cast<CK_ULONG>(attributes.size())));
    FindGuard guard(*functions_, session);
    std::vector<CK_OBJECT_HANDLE> found;
    // A token may hold more objects than one batch; stopping early would hide
    // keys and leave certificates undeleted.
    for (;;) {
        std::array<CK_OBJECT_HANDLE, kFindBatch> batch{};
        CK_ULONG count = 0;
        // A count of 0 marks the end, not a short batch: 300 objects come as 256, then 44, then 0.
        pkcs11::checkResult(functions_->C_FindObjects(session, batch.data(), kFindBatch, &count));
        if (count == 0) {
            break;
        }
        // The count comes from the module; the minimum keeps the copy inside the batch array
        // whatever it reports.
        found.insert(found.end(), batch.begin(),
                     batch.begin() + static_cast<std::ptrdiff_t>(std::min(count, kFindBatch)));
    }
    guard.finish();
    return found;
}

// Asks for a single handle, so further matches go unnoticed, and which one comes first is up to
// the module. No match is not an error: the caller has to test for CK_INVALID_HANDLE.
CK_OBJECT_HANDLE Pkcs11::findFirstObject(CK_SESSION_HANDLE session,
                                         const pkcs11::Template& search) const {
    auto attributes = search.attributes();
    pkcs11::checkResult(functions_->C_FindObjectsInit(session, attributes.data(),
                                                      static_cast<CK_ULONG>(attributes.size())));
    FindGuard guard(*functions_, session);
    CK_OBJECT_HANDLE first = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    pkcs11::checkResult(functions_->C_FindObjects(session, &first, 1, &count));
    guard.finish();
    return count == 0 ? CK_INVALID_HANDLE : first;
}

Bytes Pkcs11::getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                CK_ATTRIBUTE_TYPE type) const {
    return lengthThenValue([&](CK_BYTE_PTR buffer, CK_ULONG* length) {
        CK_ATTRIBUTE attribute{type, buffer, buffer == nullptr ? 0 : *length};
        // The result is returned, not checked here: lengthThenValue checks it before it uses the
        // length. For an attribute it will not give out, a module sets the length to the all-ones
        // value, which must not size a buffer.
        const CK_RV rv = functions_->C_GetAttributeValue(session, object, &attribute, 1);
        *length = attribute.ulValueLen;
        return rv;
    });
}

void Pkcs11::writeAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const Bytes& value,
                            CK_ATTRIBUTE_TYPE type) const {
    CK_ATTRIBUTE attribute{type, input(value), lengthOf(value)};
    pkcs11::checkResult(functions_->C_SetAttributeValue(session, object, &attribute, 1));
}

// The private template comes before the public one here, while C_GenerateKeyPair and the returned
// pair put the public key first. The types are the same on both sides, so the compiler does not
// catch a mix-up.
std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> Pkcs11::generateKeyPair(
    CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanismType, const pkcs11::Template& privateKey,
    const pkcs11::Template& publicKey) const {
    CK_MECHANISM mechanism{mechanismType, nullptr, 0};
    auto publicAttributes = publicKey.attributes();
    auto privateAttributes = privateKey.attributes();
    CK_OBJECT_HANDLE publicHandle = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateHandle = CK_INVALID_HANDLE;
    const CK_RV rv = functions_->C_GenerateKeyPair(
        session, &mechanism, publicAttributes.data(),
        static_cast<CK_ULONG>(publicAttributes.size()), privateAttributes.data(),
        static_cast<CK_ULONG>(privateAttributes.size()), &publicHandle, &privateHandle);
    // Key pair generation has its own result check, apart from checkResult.
    pkcs11::checkKeyPairResult(rv);
    return {publicHandle, privateHandle};
}

// C_SignInit runs once and C_Sign twice: the call for the length leaves the signing operation
// open, and the call that delivers the signature ends it. The mechanism is passed without
// parameters.
Bytes Pkcs11::sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanismType, CK_OBJECT_HANDLE key,
                   const Bytes& data) const {
    CK_MECHANISM mechanism{mechanismType, nullptr, 0};
    pkcs11::checkResult(functions_->C_SignInit(session, &mechanism, key));
    return lengthThenValue([&](CK_BYTE_PTR buffer, CK_ULONG* length) {
        return functions_->C_Sign(session, input(data), lengthOf(data), buffer, length);
    });
}

// The mechanism comes from the caller with its parameters, and what it points to must stay valid
// during the call.
Bytes Pkcs11::encrypt(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key,
                      const Bytes& data) const {
    pkcs11::checkResult(functions_->C_EncryptInit(session, &mechanism, key));
    return lengthThenValue([&](CK_BYTE_PTR buffer, CK_ULONG* length) {
        return functions_->C_Encrypt(session, input(data), lengthOf(data), buffer, length);
    });
}

// The length asked for first may count padding that decryption then removes; the second call gives
// the exact length.
Bytes Pkcs11::decrypt(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key,
                      const Bytes& data) const {
    pkcs11::checkResult(functions_->C_DecryptInit(session, &mechanism, key));
    return lengthThenValue([&](CK_BYTE_PTR buffer, CK_ULONG* length) {
        return functions_->C_Decrypt(session, input(data), lengthOf(data), buffer, length);
    });
}

// The template describes the new key; the result is a handle, and the key itself stays in the
// module.
CK_OBJECT_HANDLE Pkcs11::deriveKey(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism,
                                   CK_OBJECT_HANDLE baseKey, const pkcs11::Template& key) const {
    auto attributes = key.attributes();
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    pkcs11::checkResult(functions_->C_DeriveKey(session, &mechanism, baseKey, attributes.data(),
                                                static_cast<CK_ULONG>(attributes.size()), &handle));
    return handle;
}

// There is no init step, so both calls pass the mechanism and the two keys in full.
Bytes Pkcs11::wrapKey(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism,
                      CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key) const {
    return lengthThenValue([&](CK_BYTE_PTR buffer, CK_ULONG* length) {
        return functions_->C_WrapKey(session, &mechanism, wrappingKey, key, buffer, length);
    });
}

// The template has to describe the key that results, since the wrapped bytes do not carry its
// attributes.
CK_OBJECT_HANDLE Pkcs11::unwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism,
                                   CK_OBJECT_HANDLE unwrappingKey, const Bytes& wrapped,
                                   const pkcs11::Template& key) const {
    auto attributes = key.attributes();
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    pkcs11::checkResult(functions_->C_UnwrapKey(session, &mechanism, unwrappingKey, input(wrapped),
                                                lengthOf(wrapped), attributes.data(),
                                                static_cast<CK_ULONG>(attributes.size()), &handle));
    return handle;
}

// Gives the raw address of an export outside the standard function list. The caller casts it to
// the right signature and should hold on to this module while using it, as the library belongs to
// the object.
void* Pkcs11::vendorFunction(const std::string& name) const {
    return library_->getFunction(name);
}
