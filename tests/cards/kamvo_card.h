#pragma once

// A simulated Kamvo token: its 18-byte T=0 ATR and the applet the PKCS#11
// module drives. The card holds the MF (with its memory figures), the key DF
// 05 1F with the user PIN (reference 05) and the SO PIN (07), key files
// 00 08.., and the module's object DF BF 11 "QUOKCS11" in mode 0 (PIN-changed
// flag in card data object 01, PINs compared as the first 8 bytes of their
// GOST R 34.11-2012 hash) or mode 1 (flag in file C0 07, 8-byte PINs as they
// are). The PIN hash is computed with OpenSSL's GOST engine, apart from the
// module's own code.
//
// It answers SELECT (MF, path from the MF or the current DF, DF name,
// parent, first and next file), VERIFY with retry counters (10 tries, 63 Cx,
// 69 83), CHANGE REFERENCE DATA, RESET RETRY COUNTER, 80 52 (forget PINs),
// 80 FE (token data with the OS version 02 00), GET DATA (serial D1, 6C xx
// for a wrong length; flag 01), PUT DATA, GET CHALLENGE, READ/UPDATE BINARY,
// CREATE/DELETE/ACTIVATE/DEACTIVATE FILE, with access rules (69 82 without
// the PIN a command needs), and, on request, long answers in chunks behind
// 61 xx with GET RESPONSE. Every command is recorded. Its key files compute:
// 80 76 makes a GOST R 34.10-2012 key pair (256 or 512 bits) on the
// parameter set of the algorithm byte with OpenSSL's GOST engine (the user
// PIN first, else 69 82), 00 46 answers its public key as X then Y, each
// big-endian, 80 50 agrees a key with a peer's point and a UKM
// (VKO_GOSTR3410_2012_256 with the engine, the user PIN first).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "tests/cards/virtual_card.h"

namespace cards {

Bytes kamvoAtr();

class KamvoCard : public VirtualCard {
public:
    // mode 0 or 1; the object DF sits directly under the MF unless
    // nestUnder names a DF (fid) to put between them.
    explicit KamvoCard(int mode = 0, std::optional<uint16_t> nestUnder = std::nullopt);
    ~KamvoCard() override;

    Bytes atr() const override;
    void setAtr(Bytes atr);
    void powerOn() override;
    void powerOff() override;
    void reset() override;
    std::optional<Bytes> transmit(const Bytes& command) override;

    // PINs as the user types them; the card keeps their reference data.
    void setUserPin(const std::string& pin);
    void setSoPin(const std::string& pin);
    void setTries(uint8_t reference, int tries);
    int tries(uint8_t reference) const;
    bool verified(uint8_t reference) const;
    // The reference data the card compares for a typed PIN in its mode.
    Bytes referenceData(const std::string& pin) const;

    uint8_t pinChangedFlag() const;
    void setPinChangedFlag(uint8_t value);

    void setSerial(const std::string& serial);
    void setTokenData(const Bytes& tlv);
    void setMemory(uint16_t total, uint16_t free);
    // Replaces the FCP a file answers with (path from the MF, e.g. {0x051F,
    // 0x0005}).
    void setFcp(const std::vector<uint16_t>& path, const Bytes& fcp);
    void addKeyFile(int index);
    bool keyFileActive(int index) const;
    void addObjectFile(uint16_t fid, const Bytes& content);
    bool hasObjectFile(uint16_t fid) const;
    // The content of an object-DF file; empty when there is none.
    Bytes objectFileContent(uint16_t fid) const;
    Bytes objectFileSecurityAttributes(uint16_t fid) const;
    // The public key (X then Y, big-endian) of a generated key; empty when
    // the index holds none.
    Bytes publicKey(int index) const;
    // The algorithm byte of a generated key, -1 when there is none.
    int keyAlgorithm(int index) const;
    // Gives a generated key this private scalar (big-endian) and the public
    // point that goes with it, as for a published test vector.
    void setPrivateKey(int index, const Bytes& scalar);

    // Answers longer than chunk bytes come in pieces behind 61 xx.
    void chainAnswers(size_t chunk);
    // Commands beginning with hexPrefix get this answer (data and status
    // word) before the applet is asked; the rule added last wins.
    void answer(const std::string& hexPrefix, const std::string& responseHex);

    std::vector<std::string> transcriptHex() const;
    void clearTranscript();
    int resetCount() const;

    struct File;

private:
    Bytes process(const Bytes& command);
    Bytes select(uint8_t p1, uint8_t p2, const Bytes& data);
    Bytes verify(uint8_t reference, const Bytes& data, bool withData);
    Bytes changeReferenceData(uint8_t reference, const Bytes& data);
    Bytes getData(uint8_t tag, size_t le);
    Bytes putData(uint8_t tag, const Bytes& data);
    Bytes readBinary(size_t offset, size_t le);
    Bytes updateBinary(size_t offset, const Bytes& data);
    Bytes createFile(const Bytes& data);
    Bytes deleteFile();
    Bytes deactivateFile();
    Bytes activateFile();
    Bytes tokenData() const;
    Bytes generateKey(uint8_t p1, uint8_t p2, const Bytes& data);
    Bytes readPublicKey(uint8_t p2);
    Bytes manageSecurityEnvironment(uint8_t p1, uint8_t p2, const Bytes& data);
    Bytes computeSignature(uint8_t p1, uint8_t p2, const Bytes& data);
    Bytes withChaining(Bytes response);
    bool userOrSo() const;
    File* currentDf() const;
    File* objectDf() const;
    File* keyDf() const;
    File* find(const std::vector<uint16_t>& path) const;
    Bytes fcpOf(const File& file) const;
    void clearSecurityState();
    Bytes agreeKey(uint8_t p1, uint8_t p2, const Bytes& data);

    mutable std::recursive_mutex mutex_;
    int mode_;
    Bytes atr_;
    std::unique_ptr<File> master_;
    File* current_;
    std::map<uint8_t, Bytes> pins_;
    std::map<uint8_t, int> tries_;
    std::map<uint8_t, bool> verified_;
    uint8_t flag_ = 1;
    Bytes serial_;
    Bytes tokenData_;
    uint16_t totalMemory_ = 0x8000;
    uint16_t freeMemory_ = 0x6000;
    size_t chunk_ = 0;
    Bytes pending_;
    std::vector<std::pair<Bytes, Bytes>> answers_;
    std::vector<Bytes> transcript_;
    int resets_ = 0;
    int signingKey_ = -1;  // the key file MSE SET chose, -1 for none
};

}  // namespace cards
