#pragma once

// A UMarv2Key card (and, with a display, the Lumvex device) on the
// simulated card's file system and command table.
//
// Layout: the key directory D001 with an empty key list A001. Secret objects
// (FCP kind 11) keep their value as content: a password object the 8-byte
// hash it was set to, a key file d, X and Y (32 bytes each, big-endian), a
// public-key object X and Y. Every password object allows three wrong tries
// (63C2, 63C1), then blocks (6983) until it is set again.
//
// The card's byte order: a hash comes in md_gost94's order, a signature goes
// out as the engine's s-then-r bytes all reversed, a public key is X then Y
// big-endian. The display device
// hashes what it is sent with md_gost94 itself.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/bytes.h"
#include "tests/cards/simulated_card.h"
#include "tests/cards/token_card_rules.h"

namespace cards {

class UMarv2KeyCard : public SimulatedCard {
public:
    // information: the answer data of 80 FE 06 00 (serial first);
    // chipText: the value of tag 80 in the answer to 80 FE 00 00.
    explicit UMarv2KeyCard(Bytes information = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00},
                           std::string chipText = "ST19FLASH");

    // Creates the PIN object 007F holding the given hash.
    void setPinHash(const Bytes& hash);
    int triesLeft(uint8_t reference);

    // ---- the display ----
    enum class Decision { kConfirm, kRefuse };
    void enableDisplay();
    // The user's next decisions, in order; with none left the user refuses.
    void scriptDecisions(std::deque<Decision> decisions);
    // Everything the device showed, one entry per decision asked for.
    std::vector<Bytes> shown();
    std::optional<uint8_t> fontSize();

private:
    Bytes information(uint8_t p1) const;
    Bytes verify(const CommandApdu& c);
    Bytes changeReference(const CommandApdu& c);
    Bytes manageEnvironment(const CommandApdu& c);
    Bytes generateOrReadKey(const CommandApdu& c);
    Bytes computeSignature(const Bytes& hash);
    Bytes verifySignature(const CommandApdu& c);
    Bytes streamToDisplay(const CommandApdu& c);
    Bytes readBinary(const CommandApdu& c);
    CardFile* keyDf();

    Bytes information_;
    std::string chipText_;
    PasswordTries tries_;
    std::optional<uint8_t> privateKey_;
    std::optional<uint8_t> publicObject_;
    bool display_ = false;
    Bytes streamed_;
    std::deque<Decision> decisions_;
    std::vector<Bytes> shown_;
    std::optional<uint8_t> fontSize_;
};

// The parameter-set code of a key object's FCP (tag 8E in A5); 0 without.
uint8_t keyObjectParamsCode(const Bytes& fcp);

}  // namespace cards
