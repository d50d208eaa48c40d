/*
 * Keeps the module's table of slots, one for each PC/SC reader plus a software slot, and answers
 * the PKCS#11 slot and token functions from it. A refresh lists the readers, carries over the
 * slots whose token presence is unchanged, builds the others and swaps the new table in. Three
 * guards work together: the table lock covers the list itself, the gate keeps a refresh from
 * replacing slots that calls are using, and each slot's mutex serialises the calls on that slot.
 * Card data is read over short-lived connections separate from the channel that sessions use. The
 * waiting function compares snapshots of the readers and refreshes the table when one changes.
 */
#include "pkcs11-module/sessions/slots.h"

#include "pkcs11-module/objects/objects.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "pkcs11-module/card/card_cache.h"
#include "pkcs11-module/card/pcsc_api.h"
#include "pkcs11-module/core/never_destroyed.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/objects/entry_guard.h"
#include "pkcs11-module/objects/module_state.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/sessions/session_entry.h"
#include "pkcs11-module/sessions/sessions.h"

namespace kamvo {
namespace {

constexpr uint8_t kTokenAtr[] = {0x3B, 0x9E, 0x96, 0x00, 0x80, 0x31, 0xC0, 0x65, 0x4D,
                                 0x53, 0x00, 0x00, 0x00, 0x72, 0xF7, 0x41, 0x81, 0x07};
// Must have as many bytes as kTokenAtr, since one index runs over both. The final zero makes the
// last byte of the answer free to vary, while the 17 bytes before it must match exactly.
constexpr uint8_t kTokenAtrMask[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// Also serves as a key: rebuild finds the existing software slot by this description, so the text
// used for building and for searching must be the same.
constexpr char kSoftwareSlotDescription[] = "pkcs11-kamvo: public software-token slot";
constexpr char kManufacturer[] = "QUOLT";
// Sixteen characters, the full width of the utcTime field, which is copied without a terminating
// zero.
constexpr char kNoTime[] = "0000000000000000";
// Counts the software slot too, so at most 254 readers get a slot.
constexpr size_t kMaxSlots = 255;
constexpr DWORD kFriendlyNameAttribute = 0x7FFF0003;
constexpr DWORD kVendorNameAttribute = 0x10100;
constexpr DWORD kIfdVersionAttribute = 0x10102;
// In microseconds, as usleep takes it: a tenth of a second.
constexpr useconds_t kReaderListPoll = 100 * 1000;
// The name PC/SC reserves for waiting on the arrival or removal of readers, used when there is no
// reader to watch.
constexpr char kPnpNotification[] = "\\\\?PnP?\\Notification";

using SlotPtr = std::unique_ptr<Slot>;

// Copied a byte at a time: with the sanitizers' instrumentation, g++ cannot
// see that a memcpy of min(N, length) bytes stays inside a short literal.
template <size_t N>
void fillPadded(unsigned char (&field)[N], const char* text, size_t length) {
    // PKCS#11 text fields are padded with blanks and carry no terminating zero. A text longer than
    // the field is cut at N bytes.
    std::memset(field, ' ', N);
    for (size_t i = 0; i < std::min(N, length); ++i) {
        field[i] = static_cast<unsigned char>(text[i]);
    }
}

template <size_t N>
void fillPadded(unsigned char (&field)[N], const char* text) {
    fillPadded(field, text, std::strlen(text));
}

// A text copied up to its first zero byte or its end, as much as fits.
template <size_t N>
void copyField(unsigned char (&field)[N], const std::string& text) {
    // The text may lack a zero byte, so the search is bounded by its size. No padding is added
    // here: the caller fills the field with blanks first.
    const size_t length = strnlen(text.data(), text.size());
    std::memcpy(field, text.data(), std::min(N, length));
}

// Compares in the padded form the slot stores, so a text longer than the field is cut in the same
// way on both sides and still matches.
bool descriptionIs(const Slot* slot, const char* text) {
    unsigned char padded[sizeof slot->info().slotDescription];
    fillPadded(padded, text);
    return std::memcmp(padded, slot->info().slotDescription, sizeof padded) == 0;
}

// The reader's state from the unaware state, without waiting.
bool queryReader(const char* reader, SCARD_READERSTATE* state) {
    *state = SCARD_READERSTATE{};
    // Only the pointer is stored, so the reader name must outlive the state.
    state->szReader = reader;
    state->dwCurrentState = SCARD_STATE_UNAWARE;
    return pcsc().getStatusChange(moduleState().pcscContext, 0, state, 1) == SCARD_S_SUCCESS;
}

// The ATR is looked at only when a card is present. An empty reader and a reader with some other
// card both answer false.
bool holdsToken(const SCARD_READERSTATE& state) {
    return (state.dwEventState & SCARD_STATE_PRESENT) != 0 &&
           matchesTokenPattern(state.rgbAtr, static_cast<uint32_t>(state.cbAtr));
}

std::string readAttribute(const CardChannel& channel, DWORD attribute) {
    // Without a card handle there is nothing to ask, and the caller gets the same empty text as
    // for an attribute the reader does not supply.
    if (channel.card == 0) {
        return {};
    }
    unsigned char value[64] = {};
    DWORD length = sizeof value;
    if (pcsc().getAttrib(channel.card, attribute, value, &length) != SCARD_S_SUCCESS) {
        return {};
    }
    // The reported length is held to the buffer before it bounds the search for a zero byte.
    length = std::min<DWORD>(length, sizeof value);
    return std::string(reinterpret_cast<const char*>(value),
                       strnlen(reinterpret_cast<const char*>(value), length));
}

// Connects to the reader only to ask for its attributes. The result of the connection is not
// tested here: with no card handle each attribute comes back empty, and the description falls back
// to the PC/SC reader name.
void fillSlotInfo(const char* reader, CK_SLOT_INFO* info) {
    *info = CK_SLOT_INFO{};
    std::memset(info->slotDescription, ' ', sizeof info->slotDescription);
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    CardChannel channel;
    cardConnect(reader, "T0", &channel);
    std::string friendly = readAttribute(channel, kFriendlyNameAttribute);
    if (friendly.empty()) {
        friendly = reader;
    }
    const std::string vendor = readAttribute(channel, kVendorNameAttribute);
    const std::string version = readAttribute(channel, kIfdVersionAttribute);
    cardDisconnect(&channel);
    fillPadded(info->slotDescription, friendly.c_str(), friendly.size());
    // At most the field's 32 bytes are copied, over the blanks written above, which remain as
    // padding after a shorter vendor name.
    std::memcpy(info->manufacturerID, vendor.data(),
                std::min(vendor.size(), sizeof info->manufacturerID));
    int major = 0;
    int minor = 0;
    // Both numbers must parse: a text of 1.10 gives major 1 and minor 10, while an empty or
    // different text leaves the version at 0.0.
    if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) == 2) {
        info->firmwareVersion.major = static_cast<CK_BYTE>(major);
        info->firmwareVersion.minor = static_cast<CK_BYTE>(minor);
    }
    info->flags = CKF_HW_SLOT;
}

// The flags stay zero, so the description handed to the slot lacks CKF_TOKEN_PRESENT, the flag by
// which ids selects slots with a token. Null means that memory ran out.
SlotPtr buildSoftwareSlot() {
    CK_SLOT_INFO info{};
    fillPadded(info.slotDescription, kSoftwareSlotDescription);
    fillPadded(info.manufacturerID, kManufacturer);
    info.firmwareVersion = {1, 4};
    return makeNothrow<Slot>(kSoftwareSlotId, info);
}

// Builds the slot from the reader state already queried, and gives it a token only if the card
// matches the pattern. Null means that memory ran out. The caller chooses the id, so a reader that
// is already known can keep its number.
SlotPtr buildReaderSlot(const char* reader, const SCARD_READERSTATE& state, CK_SLOT_ID id) {
    CK_SLOT_INFO info;
    fillSlotInfo(reader, &info);
    std::unique_ptr<Token> token;
    if (holdsToken(state)) {
        // Added after fillSlotInfo, which assigns the flags outright and would wipe it.
        info.flags |= CKF_TOKEN_PRESENT;
        token = makeNothrow<Token>(reader, id);
        if (token == nullptr) {
            return nullptr;
        }
        CK_TOKEN_INFO tokenInfo{};
        // The result is not tested: a card that matches the pattern but cannot be read still gets
        // a token, with the empty values that readTokenInfo leaves. Passing true selects the
        // applet and stores the selection for later reads.
        readTokenInfo(token->applet(), &tokenInfo, true);
        token->updateInfo(tokenInfo);
    }
    return makeNothrow<Slot>(id, info, std::move(token));
}

// The reader names of the module's context; a stopped service is attached
// again once.
LONG listReaders(std::vector<std::string>* names) {
    names->clear();
    // A service that was absent at initialisation is looked for again.
    if (!moduleState().contextHeld.load() && establishReaderContext() != SCARD_S_SUCCESS) {
        // With no service the list is empty and the call still succeeds, so a refresh goes on to
        // provide the software slot.
        return SCARD_S_SUCCESS;
    }
    auto list = [&]() -> LONG {
        char* readers = nullptr;
        // PC/SC allocates the buffer itself and puts its address where the second argument points,
        // which is why the address of the pointer is passed.
        DWORD length = SCARD_AUTOALLOCATE;
        const LONG rv = pcsc().listReaders(moduleState().pcscContext, nullptr,
                                           reinterpret_cast<char*>(&readers), &length);
        if (rv != SCARD_S_SUCCESS) {
            return rv;
        }
        // The names stand one after another, each ended by a zero byte, with an empty name at the
        // end: A, zero, B, zero, zero gives A and B. Each is copied out before the buffer goes
        // back to PC/SC.
        for (const char* at = readers; at < readers + length && *at != '\0';
             at += std::strlen(at) + 1) {
            names->emplace_back(at);
        }
        pcsc().freeMemory(moduleState().pcscContext, readers);
        return rv;
    };
    LONG rv = list();
    if (serviceWentAway(rv)) {
        // A service that does not come back is one that is absent: no
        // readers, and the next refresh looks for it again. The software
        // slot's callers need no service at all.
        if (reattachReaderContext() != SCARD_S_SUCCESS) {
            return SCARD_S_SUCCESS;
        }
        rv = list();
    }
    // PC/SC reports the lack of readers as an error, but for the slot table it is an ordinary
    // empty list.
    if (rv == static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE)) {
        names->clear();
        return SCARD_S_SUCCESS;
    }
    return rv;
}

// Holds the slot-table lock for a refresh and releases it on every exit.
class TableLock : public ModuleMutexLock {
public:
    TableLock() : ModuleMutexLock(slots().tableLock()) {}
};

}  // namespace

SlotManager& slots() {
    return moduleWide<SlotManager>();
}

// The length is compared first, so the loop cannot read past a shorter ATR. A differing bit counts
// only where the mask has a one.
bool matchesTokenPattern(const uint8_t* atr, uint32_t length) {
    if (atr == nullptr || length != sizeof kTokenAtr) {
        return false;
    }
    for (size_t i = 0; i < sizeof kTokenAtr; ++i) {
        if ((atr[i] & kTokenAtrMask[i]) != (kTokenAtr[i] & kTokenAtrMask[i])) {
            return false;
        }
    }
    return true;
}

// The lock is released on return, so the pointer is good only as long as no refresh replaces the
// slot. Callers that keep it must be inside the gate, as enter arranges.
Slot* SlotManager::find(CK_SLOT_ID id) {
    TableLock lock;
    for (const SlotPtr& slot : slots_) {
        if (slot != nullptr && slot->id() == id) {
            return slot.get();
        }
    }
    return nullptr;
}

bool SlotManager::contains(CK_SLOT_ID id) {
    return find(id) != nullptr;
}

bool SlotManager::hasToken(CK_SLOT_ID id) {
    // Held over both the search and the look at the token, so the slot cannot be replaced in
    // between.
    TableLock lock;
    const Slot* slot = find(id);
    return slot != nullptr && slot->token() != nullptr;
}

// Gives the highest CK_SLOT_ID value, the conversion of -1, when no slot has that description.
CK_SLOT_ID SlotManager::findIdByReader(const char* readerName) {
    TableLock lock;
    const Slot* slot = findByDescription(readerName);
    return slot != nullptr ? slot->id() : static_cast<CK_SLOT_ID>(-1);
}

// A refresh takes the slots it carries over out of the old table, leaving
// empty places there.
Slot* SlotManager::findByDescription(const char* text) const {
    for (const SlotPtr& slot : slots_) {
        if (slot != nullptr && descriptionIs(slot.get(), text)) {
            return slot.get();
        }
    }
    return nullptr;
}

// Moves the slot out and leaves a null in its place, which the searches skip. The caller must hold
// the table lock. A null argument finds either nothing or a place already emptied, and both give
// null.
SlotManager::SlotPtr SlotManager::take(const Slot* wanted) {
    for (SlotPtr& slot : slots_) {
        if (slot.get() == wanted) {
            return std::move(slot);
        }
    }
    return nullptr;
}

// On success with locking in use, the caller is inside the gate and holds the slot's mutex until
// it calls leave. On failure it holds neither. Without mutex callbacks nothing is locked and only
// the id is looked up, and that only if the caller wants the slot.
Status SlotManager::enter(CK_SLOT_ID id, Slot** entered) {
    if (!hasMutexCallbacks()) {
        if (entered != nullptr) {
            *entered = find(id);
            if (*entered == nullptr) {
                return kCkr<CKR_SLOT_ID_INVALID>;
            }
        }
        return kStatusOk;
    }
    // The gate comes before the search: otherwise a refresh could destroy the slot between finding
    // it and locking its mutex.
    gate_.enter();
    Slot* slot = find(id);
    if (slot == nullptr || !slot->mutex().made()) {
        gate_.leave();
        return slot == nullptr ? kCkr<CKR_SLOT_ID_INVALID> : kCkr<CKR_GENERAL_ERROR>;
    }
    if (const Status rv = slot->mutex().lock(); rv != kStatusOk) {
        // Each failing path leaves the gate again, since the caller will not call leave and a
        // refresh must not be held up by a call that has ended.
        gate_.leave();
        return rv;
    }
    if (entered != nullptr) {
        *entered = slot;
    }
    return kStatusOk;
}

Status SlotManager::leave(Slot* slot) {
    if (!hasMutexCallbacks()) {
        return kStatusOk;
    }
    if (slot == nullptr) {
        return kCkr<CKR_SLOT_ID_INVALID>;
    }
    // The record stays while the call is inside the gate: no refresh can
    // replace it before the gate is left.
    const Status unlocked = slot->mutex().unlock();
    gate_.leave();
    return unlocked;
}

Status SlotManager::refresh() {
    // Without locking the application promised a single thread.
    if (!hasMutexCallbacks()) {
        return rebuild();
    }
    return gate_.refresh([this] { return rebuild(); });
}

// Builds the new table beside the old one while holding the table lock, then swaps them. If the
// readers cannot be listed, the old table stays as it was. If a slot cannot be built, the table
// ends up empty and CKR_HOST_MEMORY is returned.
Status SlotManager::rebuild() {
    TableLock lock;
    if (lock.status() != kStatusOk) {
        return lock.status();
    }
    std::vector<std::string> readers;
    const LONG listed = listReaders(&readers);
    if (listed != SCARD_S_SUCCESS) {
        return statusOf(listed);
    }
    // The slots kept from the old table move into the fresh one; what is
    // left of the old table goes once the fresh one is in place.
    std::vector<SlotPtr> fresh;
    bool failed = false;
    for (const std::string& reader : readers) {
        // The extra one reserves a place for the software slot: with 254 readers taken, the sum
        // reaches 255 and the remaining readers are passed over.
        if (fresh.size() + 1 >= kMaxSlots) {
            break;
        }
        SCARD_READERSTATE readerState;
        const bool present = queryReader(reader.c_str(), &readerState) &&
                             (readerState.dwEventState & SCARD_STATE_PRESENT) != 0;
        Slot* old = findByDescription(reader.c_str());
        // A slot is kept when having a token then agrees with having one now. An empty reader that
        // receives a foreign card still has no token, so its slot stays; one that receives a
        // matching card is built anew. Keeping the object also keeps its mutex and its token.
        if (old != nullptr && (old->token() != nullptr) == (present && holdsToken(readerState))) {
            fresh.push_back(take(old));
            continue;
        }
        // A reader whose token came or went keeps its slot number; a reader not seen before takes
        // the next one.
        const CK_SLOT_ID id = old != nullptr ? old->id() : nextId_++;
        SlotPtr slot = buildReaderSlot(reader.c_str(), readerState, id);
        // Only newly built slots need a mutex created; those carried over already have theirs.
        if (slot == nullptr || slot->mutex().create() != kStatusOk) {
            failed = true;
            break;
        }
        fresh.push_back(std::move(slot));
    }
    if (!failed) {
        // The software slot is added last and is carried over from the old table when it is there,
        // so it is built only when the table has none.
        SlotPtr software = take(findByDescription(kSoftwareSlotDescription));
        if (software == nullptr) {
            software = buildSoftwareSlot();
            if (software == nullptr || software->mutex().create() != kStatusOk) {
                failed = true;
            }
        }
        if (!failed) {
            fresh.push_back(std::move(software));
        }
    }
    if (failed) {
        // Slots already moved out of the old table are destroyed here as well, so a failed refresh
        // leaves no slots. The id counter is not reset, and the next successful refresh gives the
        // readers new numbers.
        fresh.clear();
    }
    // After the swap the old table is in fresh, and clearing it destroys the slots that were not
    // carried over.
    slots_.swap(fresh);
    fresh.clear();
    // Comes after the swap, so that sessions are judged against the table now in force.
    sessions().closeWithoutToken();
    return failed ? kCkr<CKR_HOST_MEMORY> : kStatusOk;
}

// Fills the token information from the card. With select true the applet is selected, its
// selection is handed back to the token's applet, and the session counts and PIN limits are set to
// their starting values. With select false those counts and limits are left untouched, so the
// caller's values survive.
Status readTokenInfo(KamvoApplet& applet, CK_TOKEN_INFO* info, bool select) {
    fillPadded(info->label, "");
    fillPadded(info->manufacturerID, "");
    fillPadded(info->model, "");
    fillPadded(info->serialNumber, "");
    info->flags = 0;
    // A connection of its own, whether or not the token's channel is open.
    KamvoApplet card(applet.readerName());
    // Passes on what an earlier selection found, since a read with select false does not select
    // the applet itself.
    card.adoptSelection(applet.selection());
    TokenData data{};
    bool opened = card.connect() == kStatusOk;
    if (opened) {
        if (select) {
            card.select();
        }
        card.readInfo(&data);
    }
    // A connection that does not close properly counts as not opened, and the data read over it is
    // not used.
    if (card.disconnect() != kStatusOk) {
        opened = false;
    }
    if (select) {
        applet.adoptSelection(card.selection());
    }
    std::memcpy(info->utcTime, kNoTime, sizeof info->utcTime);
    // Without card data the flags stay zero and the text fields blank. A first read reports an
    // error, while a later one returns success and leaves the counts and limits alone.
    if (!opened) {
        info->hardwareVersion = {0, 0};
        info->firmwareVersion = {0, 0};
        info->ulTotalPrivateMemory = 0;
        info->ulFreePrivateMemory = 0;
        if (select) {
            info->ulMaxSessionCount = 0;
            info->ulSessionCount = 0;
            info->ulMaxRwSessionCount = 0;
            info->ulRwSessionCount = 0;
            info->ulMaxPinLen = 0;
            info->ulMinPinLen = 0;
            info->ulTotalPublicMemory = 0;
            info->ulFreePublicMemory = 0;
            return kCkr<CKR_GENERAL_ERROR>;
        }
        return kStatusOk;
    }
    copyField(info->serialNumber, data.serialNumber);
    copyField(info->label, data.label);
    copyField(info->manufacturerID, data.manufacturer);
    copyField(info->model, data.model);
    info->hardwareVersion = {8, 0};
    // The card's version holds the major number in the high byte and the minor in the low one:
    // 0x0102 becomes 1.2.
    info->firmwareVersion = {static_cast<CK_BYTE>(data.version >> 8),
                             static_cast<CK_BYTE>(data.version & 0xFF)};
    info->ulTotalPrivateMemory = data.totalMemory;
    info->ulFreePrivateMemory = data.freeMemory;
    CK_FLAGS flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
    if (card.recognised()) {
        flags |= CKF_TOKEN_INITIALIZED;
    }
    const uint32_t u = data.userTries;
    const uint32_t s = data.soTries;
    // These flags overlap: a count of 1 sets both the final-try and the count-low flag, and a
    // count of 0 sets both the locked and the count-low flag.
    if (s == 0) {
        flags |= CKF_SO_PIN_LOCKED;
    }
    if (s == 1) {
        flags |= CKF_SO_PIN_FINAL_TRY;
    }
    if (s < 10) {
        flags |= CKF_SO_PIN_COUNT_LOW;
    }
    if (data.pinChangedFlag == 0) {
        flags |= CKF_USER_PIN_TO_BE_CHANGED;
    }
    if (u == 0) {
        flags |= CKF_USER_PIN_LOCKED;
    }
    if (u == 1) {
        flags |= CKF_USER_PIN_FINAL_TRY;
    }
    if (u < 10) {
        flags |= CKF_USER_PIN_COUNT_LOW;
    }
    // The remaining tries also travel in the flags, four bits each: the user's in bits 12 to 15
    // and the security officer's in bits 28 to 31. Three user tries add 0x3000. The mask keeps a
    // larger count from spilling into neighbouring flags.
    flags |= static_cast<CK_FLAGS>(u & 0xF) << 12;
    flags |= static_cast<CK_FLAGS>(s & 0xF) << 28;
    info->flags = flags;
    if (select) {
        info->ulMaxSessionCount = kMaxSessionsPerToken;
        info->ulSessionCount = 0;
        info->ulMaxRwSessionCount = kMaxSessionsPerToken;
        info->ulRwSessionCount = 0;
        info->ulMaxPinLen = CK_UNAVAILABLE_INFORMATION;
        info->ulMinPinLen = 1;
        info->ulTotalPublicMemory = 0;
        info->ulFreePublicMemory = 0;
    }
    return kStatusOk;
}

std::vector<CK_SLOT_ID> SlotManager::ids(bool tokenPresent) {
    std::vector<CK_SLOT_ID> ids;
    TableLock lock;
    for (const SlotPtr& slot : slots_) {
        if (tokenPresent && (slot->info().flags & CKF_TOKEN_PRESENT) == 0) {
            continue;
        }
        ids.push_back(slot->id());
    }
    return ids;
}

// Asks the reader for its state each time instead of relying on the table, so a card removed since
// the last refresh is reported as not present although its slot still has a token.
Status SlotManager::tokenInfo(Slot& slot, CK_TOKEN_INFO* info) {
    Token* token = slot.token();
    if (token == nullptr) {
        return kCkr<CKR_TOKEN_NOT_PRESENT>;
    }
    if (token->readerName().empty() || !moduleState().contextHeld.load()) {
        return kModuleMissing;
    }
    SCARD_READERSTATE state;
    state = SCARD_READERSTATE{};
    state.szReader = token->readerName().c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    LONG rv = pcsc().getStatusChange(moduleState().pcscContext, 0, &state, 1);
    // One retry: if the service went away and can be attached again, the question is put once more
    // in the new context. A second failure is returned.
    if (serviceWentAway(rv) && reattachReaderContext() == SCARD_S_SUCCESS) {
        rv = pcsc().getStatusChange(moduleState().pcscContext, 0, &state, 1);
    }
    if (rv != SCARD_S_SUCCESS) {
        return statusOf(rv);
    }
    if (!holdsToken(state)) {
        return kCkr<CKR_TOKEN_NOT_PRESENT>;
    }
    // Read into a copy: what a card that does not answer leaves unread
    // stays as it was.
    CK_TOKEN_INFO read = token->info();
    // With select false the session counts and PIN limits already in the copy are kept. The result
    // needs no test, because in this mode the function returns success on both of its paths.
    readTokenInfo(token->applet(), &read, false);
    token->updateInfo(read);
    *info = token->info();
    return kStatusOk;
}

// Clears the card for a new start. The caller must already have entered the slot. Nothing on the
// card is changed unless the login with the given PIN succeeds.
Status SlotManager::initToken(Slot& slot, const CK_UTF8CHAR* pin, CK_ULONG length) {
    Token* token = slot.token();
    if (token == nullptr) {
        return kCkr<CKR_TOKEN_NOT_PRESENT>;
    }
    if (token->readerName().empty()) {
        return kModuleMissing;
    }
    // Counted under the slot lock: a session opened meanwhile counts.
    if (token->sessionCount() != 0) {
        return kCkr<CKR_SESSION_EXISTS>;
    }
    // A connection of its own: the token has no session, so no channel.
    KamvoApplet card(token->readerName());
    // The new connection does not select the applet itself, so it takes over the selection stored
    // with the token.
    card.adoptSelection(token->applet().selection());
    Status status = card.connect();
    if (status != kStatusOk) {
        return status;
    }
    Status rv = kStatusOk;
    status = card.login(
        false, pin != nullptr ? std::span<const uint8_t>(pin, length) : std::span<const uint8_t>());
    if (status != kStatusOk) {
        rv = withFallback(status, kCkr<CKR_PIN_INCORRECT>);
    } else {
        // Each step runs only if the one before it succeeded. A failure part way stops the rest
        // but does not undo what has already been deactivated or deleted.
        status = card.deactivateAllKeys();
        if (status == kStatusOk) {
            status = card.deleteAllObjects();
        }
        if (status == kStatusOk) {
            status = card.resetUserPinState();
        }
        rv = status;
    }
    const Status closed = card.disconnect();
    // A failure to disconnect is reported only when everything before it went well, so it does not
    // hide an earlier error.
    if (rv == kStatusOk && closed != kStatusOk) {
        rv = closed;
    }
    return rv;
}

// Sessions are closed while the slots and tokens they belong to still exist; only then is the
// table emptied. Starting again at 1 gives readers the same first numbers after the next
// initialisation.
void SlotManager::clear() {
    sessions().closeEvery();
    TableLock lock;
    slots_.clear();
    slots_.shrink_to_fit();
    nextId_ = 1;
}

}  // namespace kamvo

using namespace kamvo;

namespace {

// The readers of the module's context, each from the unaware state: empty
// readers and readers with a token are watched, readers with another card
// are left out.
struct ReaderSnapshot {
    // Owns the texts that the szReader pointers in watched refer to. It must not change while
    // watched is in use, and a copy of the whole snapshot would still point into the original's
    // names.
    std::vector<std::string> names;
    std::vector<SCARD_READERSTATE> watched;
    size_t readerCount = 0;
};

// Starts by emptying the snapshot. Having no readers at all is a success with empty lists; any
// other listing error is returned.
Status takeSnapshot(ReaderSnapshot* snapshot) {
    snapshot->names.clear();
    snapshot->watched.clear();
    std::vector<std::string> readers;
    char* list = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    const LONG rv = pcsc().listReaders(moduleState().pcscContext, nullptr,
                                       reinterpret_cast<char*>(&list), &length);
    if (rv == SCARD_S_SUCCESS) {
        for (const char* at = list; at < list + length && *at != '\0'; at += std::strlen(at) + 1) {
            readers.emplace_back(at);
        }
        pcsc().freeMemory(moduleState().pcscContext, list);
    } else if (rv != static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE)) {
        return statusOf(rv);
    }
    // Counts every listed reader, including those left out of watched, so the waiting loop can
    // tell having no readers from having none worth watching.
    snapshot->readerCount = readers.size();
    // The names move to their final place before the loop takes pointers to them.
    snapshot->names = std::move(readers);
    for (const std::string& name : snapshot->names) {
        SCARD_READERSTATE state;
        if (!queryReader(name.c_str(), &state)) {
            continue;
        }
        const bool present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        if (present && !holdsToken(state)) {
            continue;
        }
        SCARD_READERSTATE watched{};
        watched.szReader = name.c_str();
        // The present state becomes the known state for the next wait, so PC/SC reports only what
        // changes from here on. The changed bit describes the query just made and is not part of
        // that state.
        watched.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        if ((state.dwEventState &
             (SCARD_STATE_MUTE | SCARD_STATE_UNAVAILABLE | SCARD_STATE_UNKNOWN)) != 0) {
            // A reader in one of these conditions stays in the list but is ignored by the wait.
            watched.dwCurrentState |= SCARD_STATE_IGNORE;
        }
        snapshot->watched.push_back(watched);
    }
    return kStatusOk;
}

bool contains(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Waits until a watched reader changes or a new one appears, then refreshes the table and reports
// the slot. Each turn either waits on the known readers, waits for a first reader or sleeps
// briefly, then lists the readers again. It also ends on a PC/SC error or once the module stops
// running.
Status waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot) {
    if (checkModuleInitialized() != kStatusOk) {
        return kCkr<CKR_CRYPTOKI_NOT_INITIALIZED>;
    }
    if ((flags & CKF_DONT_BLOCK) != 0) {
        return kCkr<CKR_NO_EVENT>;
    }
    if (!moduleState().contextHeld.load()) {
        return slots().refresh();
    }
    auto current = std::make_unique<ReaderSnapshot>();
    Status rv = takeSnapshot(current.get());
    if (rv != kStatusOk) {
        return rv;
    }
    // A finalisation that came during the snapshot is noticed here, before a wait begins.
    if (!moduleState().running.load()) {
        return kCkr<CKR_CRYPTOKI_NOT_INITIALIZED>;
    }
    for (;;) {
        if (!current->watched.empty()) {
            // The wait is limited to 100 milliseconds because it sees only known readers. On a
            // timeout the loop goes on to look for new ones and to check whether the module is
            // still running.
            const LONG waited =
                pcsc().getStatusChange(moduleState().pcscContext, 100, current->watched.data(),
                                       static_cast<DWORD>(current->watched.size()));
            if (waited == SCARD_S_SUCCESS) {
                for (const SCARD_READERSTATE& state : current->watched) {
                    if ((state.dwEventState & SCARD_STATE_CHANGED) != 0) {
                        // The number is looked up before the refresh: if the change was the
                        // removal of the reader, its slot is no longer in the table afterwards.
                        const CK_SLOT_ID id = slots().findIdByReader(state.szReader);
                        rv = slots().refresh();
                        if (rv != kStatusOk) {
                            return rv;
                        }
                        if (slot != nullptr) {
                            *slot = id;
                        }
                        return kStatusOk;
                    }
                }
            } else if (waited != static_cast<LONG>(SCARD_E_TIMEOUT)) {
                return statusOf(waited);
            }
        } else if (current->readerCount == 0) {
            // With no reader at all there is nothing to poll, so this waits without a time limit
            // for one to be attached.
            SCARD_READERSTATE notification{};
            notification.szReader = kPnpNotification;
            notification.dwCurrentState = 0;
            const LONG waited =
                pcsc().getStatusChange(moduleState().pcscContext, INFINITE, &notification, 1);
            if (waited != SCARD_S_SUCCESS) {
                return statusOf(waited);
            }
        } else {
            // Readers exist but all were left out of the snapshot, for instance because they hold
            // other cards, so there is no state to wait on and the list is polled instead.
            usleep(kReaderListPoll);
        }
        auto next = std::make_unique<ReaderSnapshot>();
        rv = takeSnapshot(next.get());
        if (rv != kStatusOk) {
            return rv;
        }
        // A changed card in a known reader is handled by the wait above; here only a growing
        // number of readers, for example from one to two, starts the search for a new name.
        if (next->readerCount > current->readerCount) {
            for (const SCARD_READERSTATE& state : next->watched) {
                if (!contains(current->names, state.szReader)) {
                    const std::string name = state.szReader;
                    // Unlike the case of a changed reader, the refresh must come first, because a
                    // new reader has no slot number until the table has been rebuilt.
                    rv = slots().refresh();
                    if (rv != kStatusOk) {
                        return rv;
                    }
                    if (slot != nullptr) {
                        *slot = slots().findIdByReader(name.c_str());
                    }
                    return kStatusOk;
                }
            }
            // Reached when none of the new readers is worth reporting, for instance when one holds
            // another card. Taking the new snapshot as the basis puts its names among the known
            // ones and starts watching the readers it lists.
            current = std::move(next);
        }
        if (!moduleState().running.load()) {
            return kCkr<CKR_CRYPTOKI_NOT_INITIALIZED>;
        }
    }
}

// The refresh at the start of C_GetSlotList and C_GetSlotInfo, its failure
// mapped.
Status refreshForCall() {
    const Status refreshed = slots().refresh();
    return refreshed == kStatusOk ? kStatusOk : refreshed;
}

}  // namespace

extern "C" {

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    return guardEntry([&]() -> Status {
        if (checkModuleInitialized() != kStatusOk) {
            return kCkr<CKR_CRYPTOKI_NOT_INITIALIZED>;
        }
        if (pulCount == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        if (const Status refreshed = refreshForCall(); refreshed != kStatusOk) {
            return refreshed;
        }
        const std::vector<CK_SLOT_ID> ids = slots().ids(tokenPresent);
        bool fits = true;
        // A null list asks for the number alone. Otherwise as many ids are written as the caller
        // has room for: with three slots and room for two, two are written, the count becomes 3
        // and the result is CKR_BUFFER_TOO_SMALL. The old count is the capacity, so it is
        // overwritten only after the loop.
        if (pSlotList != nullptr) {
            for (size_t i = 0; i < ids.size(); ++i) {
                if (i < *pulCount) {
                    pSlotList[i] = ids[i];
                } else {
                    fits = false;
                }
            }
        }
        *pulCount = ids.size();
        return fits ? kStatusOk : kCkr<CKR_BUFFER_TOO_SMALL>;
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    return guardEntry([&]() -> Status {
        if (checkModuleInitialized() != kStatusOk) {
            return kCkr<CKR_CRYPTOKI_NOT_INITIALIZED>;
        }
        if (pInfo == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        // The refresh has to come before the slot is entered: from inside the gate the table could
        // not be replaced.
        if (const Status refreshed = refreshForCall(); refreshed != kStatusOk) {
            return refreshed;
        }
        return inSlotOf(slotID, [&](Slot& slot) -> Status {
            *pInfo = slot.info();
            return kStatusOk;
        });
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    return guardEntry([&]() -> Status {
        if (checkModuleInitialized() != kStatusOk) {
            return kCkr<CKR_CRYPTOKI_NOT_INITIALIZED>;
        }
        if (pInfo == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        // The table is not refreshed here, so the slot must be known from an earlier refresh;
        // tokenInfo itself asks the reader for its current state.
        return inSlotOf(slotID, [&](Slot& slot) { return slots().tokenInfo(slot, pInfo); });
    });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
    return guardEntry([&]() -> Status {
        const Status rv = waitForSlotEvent(flags, pSlot);
        // A wait that C_Finalize cut short (its PC/SC wait cancelled) ends
        // as the standard says, whatever PC/SC answered.
        return moduleState().running.load() ? rv : kCkr<CKR_CRYPTOKI_NOT_INITIALIZED>;
    });
}

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR) {
    return guardEntry([&]() -> Status {
        if (checkModuleInitialized() != kStatusOk) {
            return kCkr<CKR_CRYPTOKI_NOT_INITIALIZED>;
        }
        // The order of these checks settles which error a call with several faults gets: unknown
        // slot, then missing token, then null PIN. They run before the slot is entered, so
        // initToken looks for the token once more.
        if (!slots().contains(slotID)) {
            return kCkr<CKR_SLOT_ID_INVALID>;
        }
        if (!slots().hasToken(slotID)) {
            return kCkr<CKR_TOKEN_NOT_PRESENT>;
        }
        if (pPin == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        return inSlotOf(slotID,
                        [&](Slot& slot) { return slots().initToken(slot, pPin, ulPinLen); });
    });
}

}  // extern "C"
