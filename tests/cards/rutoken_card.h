#pragma once

// A first-generation Rutoken ECP card on the simulated card's file system.
//
// Layout: DF 1000/1000 with the object DFs 6001 (private keys), 6002
// (public keys) and 6005 (key passwords). CREATE FILE of an object template
// (82 02 10 00) is filed by the card itself, by the first byte of tag 85:
// 21 into 6005, 03 into 6001, 13 into 6002; other templates go to the
// current DF. The user PIN is reference 02, a key's password 80 | kk.
//
// A wrong password, and any password of a blocked reference, is answered
// 6300; VERIFY without data tells the tries left (63Cx), 9000 once the
// password was presented, 6983 when blocked.
// Changing a password, creating objects and generating keys need the PIN;
// signing needs the key's password too. 80 40 00 00 forgets them all.
//
// Byte order: a hash comes in the engine's md_gost94 order, a signature goes
// out as the engine's s-then-r bytes all reversed, public keys travel with
// each half reversed. Keys and checks are OpenSSL's with the GOST engine.

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "common/bytes.h"
#include "tests/cards/simulated_card.h"

namespace cards {

class RuTokenCard : public SimulatedCard {
public:
    static constexpr uint8_t kPinReference = 0x02;

    explicit RuTokenCard(Bytes serial = {0x52, 0x54, 0x00, 0x01, 0x00, 0x00, 0x30, 0x39},
                         Bytes pin = {'1', '2', '3', '4', '5', '6', '7', '8'});

    // The first byte of the state answer (19 for a ready card).
    void setState(uint8_t state);
    void setSerial(Bytes serial);
    // Tries left of a reference; 0 blocks it.
    void setTries(uint8_t reference, int tries);
    int triesLeft(uint8_t reference);
    // A key pair made on the card at kk with its password.
    void addKeyPair(uint8_t k, char paramset, const Bytes& password);
    // The public key of kk as X then Y, big-endian; empty without.
    Bytes publicKey(uint8_t k);
    // File ids of a DF, by path from the MF; empty when it is missing.
    std::set<uint16_t> filesIn(const std::vector<uint16_t>& path);

private:
    Bytes verify(const CommandApdu& c);
    Bytes changeReference(const CommandApdu& c);
    Bytes createFile(const CommandApdu& c);
    Bytes walk(const CommandApdu& c);
    Bytes generateOrRead(const CommandApdu& c);
    Bytes environment(const CommandApdu& c);
    Bytes sign(const CommandApdu& c);
    Bytes verifySignature(const CommandApdu& c);
    std::optional<Bytes> expectedPassword(uint8_t reference);
    CardFile* object(uint16_t df, uint8_t k);
    bool verified(uint8_t reference) const { return verified_.count(reference) != 0; }

    uint8_t state_ = 0x19;
    Bytes serial_;
    Bytes pin_;
    std::map<uint8_t, int> tries_;
    std::set<uint8_t> verified_;
    std::optional<uint8_t> key_;
};

// Engine letter of a first-generation Rutoken parameter-set code (10 the
// test set, 20 A, 30 B, 40 C); 0 for others.
char ruTokenParamset(uint8_t code);

}  // namespace cards
