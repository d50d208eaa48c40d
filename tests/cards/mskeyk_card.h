#pragma once

// An MS_KEY K card on the simulated card's file system and command table.
//
// Layout: the application DF "MSKeyDF" and the key DF D001 under the master
// file. Key references live beside the file system: even numbers 6 to 118
// hold key pairs, the odd number below each its password (the default key
// password while free), 7F the user PIN (the initial PIN until one is set).
// The card's issuing keys sit at 7C/02 (CryptoPro-B), 7A/78 (A) and 7E/04
// (C), each behind its issuing password at 7B, 79 and 7D.
//
// The card's byte order: hashes big-endian, signatures r then s (each
// big-endian), public keys X then Y big-endian. Keys, hashes and signatures
// are computed with OpenSSL and its GOST engine.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "tests/cards/gost_card_key.h"
#include "tests/cards/simulated_card.h"
#include "tests/cards/token_card_rules.h"

namespace cards {

// The secrets the card is issued with; the token's defaults.
Bytes msKeyKInitialPin();
Bytes msKeyKDefaultKeyPassword();
Bytes msKeyKIssuingPassword();

class MSKeyKCard : public SimulatedCard {
public:
    explicit MSKeyKCard(std::string serial = "12345-ABCDEFGH");

    bool pinSet();
    // The object table as 80 78 answers it.
    Bytes objectTable();
    // The key at reference k, if any (its public key).
    std::optional<Bytes> publicKeyAt(uint8_t k);

private:
    struct CardKey {
        GostCardKey key;
        uint8_t code;
    };
    struct Issuer {
        uint8_t code;
        GostCardKey key;
    };

    Bytes verify(const CommandApdu& c);
    Bytes setReference(const CommandApdu& c);
    Bytes generate(const CommandApdu& c);
    Bytes deleteKey(const CommandApdu& c);
    Bytes manageEnvironment(const CommandApdu& c);
    Bytes sign(const CommandApdu& c);
    Bytes checkCertificate(const CommandApdu& c);
    Bytes verifySignature(const CommandApdu& c);
    const Issuer* issuerOf(uint8_t reference, bool signing) const;
    Bytes passwordOf(uint8_t reference) const;

    std::string serial_;
    bool pinSet_ = false;
    Bytes pin_;
    std::map<uint8_t, Bytes> passwords_;
    std::map<uint8_t, CardKey> keys_;
    std::map<uint8_t, Issuer> issuers_;  // by signing reference
    PasswordTries tries_;
    std::optional<uint8_t> selectedKey_;
    std::optional<uint8_t> environmentKey_;
    Bytes hashInput_;
    Bytes certificateBody_;
    std::optional<CardKey> loadedKey_;
};

}  // namespace cards
