#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "pkcs11-module/card/apdu_commands.h"
#include "pkcs11-module/card/card_channel.h"
#include "pkcs11-module/card/module_status.h"

// The Kamvo applet as the module sees it: the key DF 05 1F with the keys and
// the two PINs, and the module's object DF (name "QUOKCS11", normally BF 11
// under the MF). This unit finds and checks the object DF, turns PINs into
// the 8 bytes of reference data the card compares, runs every PIN operation
// and reads the token's descriptive data. Every card operation here runs in
// a card transaction that it ends on every exit.
namespace kamvo {

struct AppletState;

inline constexpr uint32_t kObjectDfPathCapacity = 32;
inline constexpr uint32_t kReferenceDataLength = 8;

// One of the card's two modes: what differs between them, the reference
// data a PIN becomes and where the PIN-changed flag (at most 256 bytes) is
// kept. The flag routines run inside the caller's transaction.
class CardMode {
public:
    explicit CardMode(uint32_t number) : number_(number) {}
    virtual ~CardMode() = default;

    uint32_t number() const { return number_; }
    // The PIN hashed (pinToReferenceData) unless the mode says otherwise.
    virtual Status referenceData(const uint8_t* pin, uint32_t pinLength, uint8_t* out) const;
    virtual Status readFlag(CardChannel* channel, const AppletState& state, uint8_t* content,
                            uint32_t* length) const = 0;
    virtual Status writeFlag(CardChannel* channel, const AppletState& state, const uint8_t* content,
                             uint32_t length) const = 0;

private:
    uint32_t number_;
};

// The mode of the number the object DF's attributes give: 0, every PIN
// hashed and the flag one byte of data under the object DF; 1, a PIN of 8
// bytes sent as typed and the flag the file C0 07 of the object DF.
const CardMode* modeNumbered(uint32_t number);

struct AppletState {
    // The mode the last selection found; null when it found none.
    const CardMode* mode = nullptr;
    // The last selection completed: only then are PINs sent.
    bool selected = false;
    // The path from the MF, right-aligned: its last byte is the array's.
    std::array<uint8_t, kObjectDfPathCapacity> objectDfPath{};
    uint32_t pathLength = 0;     // 2..32, else every object-DF operation fails
    bool layoutChecked = false;  // checkKeyDfLayout passed at the last selection
};

// What the card tells of itself; texts as the card gave them.
struct TokenData {
    std::string serialNumber;
    std::string manufacturer;
    std::string model;  // tag 80
    std::string label;  // tag 81
    std::string tag82;
    uint16_t version;
    uint32_t pinChangedFlag;
    uint32_t userTries;
    uint32_t soTries;
    uint32_t totalMemory;
    uint32_t freeMemory;
};

// Reference data: the first 8 bytes of the GOST R 34.11-2012 (256) hash of
// the PIN, most significant byte first.
Status pinToReferenceData(const uint8_t* pin, uint32_t pinLength, uint8_t* out);
// An 8-byte PIN unchanged; any other length digested.
Status pinPassThrough(const uint8_t* pin, uint32_t pinLength, uint8_t* out);

Status selectApplet(CardChannel* channel, AppletState* state, uint32_t* mode);
Status checkKeyDfLayout(CardChannel* channel);
Status tokenSelectApplet(CardChannel* channel, AppletState* state);

Status tokenLogin(CardChannel* channel, const AppletState* state, bool asSecurityOfficer,
                  const uint8_t* pin, uint32_t pinLength);
Status cardVerifyUserPin(CardChannel* channel, const uint8_t* data, uint32_t length);
Status cardVerifySoPin(CardChannel* channel, const uint8_t* data, uint32_t length);
// The PINs of a change as the caller typed them; no old PIN (empty) when the
// security officer sets the user PIN.
struct PinChange {
    std::span<const uint8_t> oldPin;
    std::span<const uint8_t> newPin;
};

Status tokenSetUserPin(CardChannel* channel, const AppletState* state, bool asSecurityOfficer,
                       const PinChange& change);
Status tokenSetSoPin(CardChannel* channel, const AppletState* state, const PinChange& change);
// soMode: C_InitPIN (keys and objects wiped, retry counter reset, flag 0);
// else a change by the user with the old PIN.
Status cardSetUserPin(CardChannel* channel, const AppletState* state, bool soMode,
                      const uint8_t* oldRef, const uint8_t* newRef);
Status cardChangeSoPin(CardChannel* channel, const uint8_t* oldRef, const uint8_t* newRef);
Status cardResetUserPinState(CardChannel* channel);
Status cardLogout(CardChannel* channel);
Status cardReadPinCounters(CardChannel* channel, uint32_t* userTries, uint32_t* soTries);
Status cardDeactivateAllFiles(CardChannel* channel);
Status cardDeleteAllFiles(CardChannel* channel, const AppletState* state);
Status cardReadTokenData(CardChannel* channel, uint8_t* data, uint32_t* length);
Status cardReadSerialNumber(CardChannel* channel, uint8_t* data, uint32_t* length);
Status cardReadMemoryInfo(CardChannel* channel, uint32_t* total, uint32_t* free);
// Fills a zeroed TokenData; parts the card does not give stay empty or 0.
Status tokenReadInfo(CardChannel* channel, TokenData* data, const AppletState* state);

// The PIN-changed flag through the state's mode (inside the caller's
// transaction).
Status readPinChangedFlag(CardChannel* channel, const AppletState* state, bool* set);
Status writePinChangedFlag(CardChannel* channel, const AppletState* state, uint8_t value);

// Reads the whole current file of the given size in pieces of 255 bytes
// (0x92000007 for a size above the capacity or 32,767 bytes).
Status readCurrentFile(CardChannel* channel, uint32_t size, uint8_t* content, uint32_t capacity,
                       uint32_t* length);

// The file id (tag 83) of a SELECT answer.
Status fcpFid(const CardReply& reply, uint16_t* fid);

// Walks the files of the selected DF from its first while more() holds,
// handing visit each one's id and SELECT answer; a file without an id, or
// a visit that fails, ends the walk with its status.
template <typename More, typename Visit>
Status walkFiles(CardChannel* channel, More&& more, Visit&& visit) {
    CardReply reply;
    for (Status selected = apduSelectFirstFile(channel, &reply); selected == kStatusOk && more();
         selected = apduSelectNextFile(channel, &reply)) {
        uint16_t fid = 0;
        if (const Status status = fcpFid(reply, &fid); status != kStatusOk) {
            return status;
        }
        if (const Status status = visit(fid, reply); status != kStatusOk) {
            return status;
        }
        reply.length = 0;
    }
    return kStatusOk;
}

// The object DF selected from the MF without answer (0x92000002 for a path
// outside 2..32 bytes).
Status selectObjectDf(CardChannel* channel, const AppletState* state);

// The FCP checks, on the data SELECT returned: a tag's value in template 62
// (or in A5 inside it) must equal the expected bytes.
Status expectFcpValue(const uint8_t* fcp, uint32_t length, uint8_t tag, const uint8_t* expected,
                      uint32_t expectedLength);
Status expectProprietaryValue(const uint8_t* fcp, uint32_t length, uint8_t tag,
                              const uint8_t* expected, uint32_t expectedLength);
// The flat TLV list of the token data (80 FE) read into a TokenData.
void parseTokenData(const uint8_t* data, uint32_t length, TokenData* out);

}  // namespace kamvo
