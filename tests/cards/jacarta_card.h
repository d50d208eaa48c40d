#pragma once

// A JaCarta token's GOST applet (class byte 80) on the simulated card.
//
// The applet keeps numbered objects, each with a type (1 private key,
// 2 public key, 3 certificate, 4 data) and attributes named by four-byte
// tags; the tags of standard attributes are their PKCS#11 type numbers,
// little-endian (CKA_ID is 02 01 00 00, CKA_VALUE 11 00 00 00); an
// attribute an object does not hold reads as empty. Key pairs
// take the smallest odd number n with n and n + 1 free; other objects are
// numbered from 0x80 up. The parameter set of a key is the DER OID in
// 01 10 32 C4; a public key's value is X then Y, big-endian.
//
// The card's byte order: a digest comes in reversed from the engine's
// md_gost94 order, a signature goes out as r then s (the engine's halves
// exchanged). Keys, signatures and checks are computed with OpenSSL and its
// GOST engine.
//
// With a PIN set, creating, writing, deleting, generating and signing need
// the authenticated session that a right PIN opens; reads, listings and
// signature checks do not.
//
// RSA keys: generation 80 11 20 00 with 20 and the size in bits (two
// bytes) makes a pair whose halves hold the modulus (20 01 00 00) and the
// public exponent (22 01 00 00); signing takes the DigestInfo as it is and
// answers the PKCS#1 v1.5 signature.
//
// Key agreement 80 16 10 00 (with the authenticated session): 00, the
// private key's number, the 8-byte UKM and the peer's public key (X then
// Y, big-endian) give the 32-byte VKO GOST R 34.10-2012 key. A wrong PIN is answered 00A0 and
// counted; at the limit every PIN is answered 00A0. The session lasts until it is closed (80 15 20
// 00), also across connections, as the vendor module and the signer share the card.

#include <cstdint>
#include <map>
#include <optional>

#include "common/bytes.h"
#include "tests/cards/gost_card_key.h"
#include "tests/cards/rsa_card_key.h"
#include "tests/cards/simulated_card.h"

namespace cards {

// The ATR of the second-generation token, which detection takes for a
// JaCarta.
Bytes jaCartaAtr();

class JaCartaCard : public SimulatedCard {
public:
    static constexpr uint8_t kPrivateKey = 1;
    static constexpr uint8_t kPublicKey = 2;
    static constexpr uint8_t kCertificate = 3;
    static constexpr uint8_t kData = 4;

    struct Object {
        uint8_t type = 0;
        std::map<Bytes, Bytes> attributes;
        std::optional<GostCardKey> key;
        std::optional<RsaCardKey> rsaKey;
    };

    explicit JaCartaCard(Bytes serial = {0x4A, 0x43, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78});

    // Chip data 80 38 20 00 as a second-generation token answers it: PIN
    // limit at 12, used tries at 13, the serial at 24. Off: 6D00.
    void setSecondGeneration(bool on);
    void setInitialised(bool on);
    // The user PIN is still the issued one (state flag 0010) until the
    // PIN is changed.
    void setPinToBeChanged(bool on);
    // cp1251 bytes; none clears the PIN.
    void setPin(std::optional<Bytes> pin);
    void setPinTries(uint8_t limit, uint8_t used);
    bool sessionOpen();
    const Bytes& serial() const { return serial_; }

    // A key pair made on the card at n and n + 1 (paramset 'A', 'B', 'C';
    // with long512 a GOST R 34.10-2012-512 pair on that TC26 set).
    void addKeyPair(uint8_t n, char paramset = 'A', bool long512 = false);
    // The given key, of that set, at n and n + 1.
    void addKeyPair(uint8_t n, const GostCardKey& key, char paramset, bool long512);
    void addRsaKeyPair(uint8_t n, unsigned bits);
    void putObject(uint8_t number, uint8_t type, std::map<Bytes, Bytes> attributes = {});
    void setAttribute(uint8_t number, const Bytes& tag, const Bytes& value);
    void eraseAttribute(uint8_t number, const Bytes& tag);
    void removeObject(uint8_t number);
    std::map<uint8_t, Object> objects();
    std::optional<Bytes> attribute(uint8_t number, const Bytes& tag);

private:
    Bytes state();
    bool mayChange() const;
    Bytes verifyPin(const CommandApdu& c);
    Bytes changePin(const CommandApdu& c);
    Bytes listObjects();
    Bytes generateKeyPair(const CommandApdu& c);
    Bytes createObject(const CommandApdu& c);
    Bytes deleteObject(const CommandApdu& c);
    Bytes readAttribute(const CommandApdu& c);
    Bytes writeAttribute(const CommandApdu& c);
    Bytes sign(const CommandApdu& c);
    Bytes verifySignature(const CommandApdu& c);
    Bytes agree(const CommandApdu& c);
    Bytes chipData();
    std::optional<GostCardKey> publicKeyOf(const Object& object);

    Bytes serial_;
    bool secondGeneration_ = false;
    bool initialised_ = true;
    bool pinToBeChanged_ = false;
    std::optional<Bytes> pin_;
    uint8_t pinLimit_ = 10;
    uint8_t pinUsed_ = 0;
    bool session_ = false;
    std::map<uint8_t, Object> objects_;
};

// The engine letter of a JaCarta parameter-set code (1 A, 2 B, 3 C; the
// same with 0x10 added for the GOST R 34.10-2012-512 sets); 0 for others.
char jaCartaParamset(uint8_t code);
bool jaCartaLongKey(uint8_t code);

}  // namespace cards
