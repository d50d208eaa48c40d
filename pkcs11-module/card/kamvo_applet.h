#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pkcs11-module/card/card_applet.h"
#include "pkcs11-module/card/card_channel.h"
#include "pkcs11-module/card/card_objects.h"
#include "pkcs11-module/card/module_status.h"

// The Kamvo applet on the card in one reader: the channel to it, which it
// owns, the mode and object DF that its selection found, and what the
// module asks of the card as methods, each one card transaction.
namespace kamvo {

class KamvoApplet {
public:
    explicit KamvoApplet(std::string readerName) : readerName_(std::move(readerName)) {}
    KamvoApplet(const KamvoApplet&) = delete;
    KamvoApplet& operator=(const KamvoApplet&) = delete;
    // Disconnects an open channel.
    ~KamvoApplet() { disconnect(); }

    const std::string& readerName() const { return readerName_; }
    bool connected() const { return connected_; }
    // Connects to the card; a failed connection leaves the channel closed.
    Status connect();
    // Disconnects the channel when it is open.
    Status disconnect();

    // What a selection found, to work on the same applet over a second
    // connection and to take back what that one found.
    const AppletState& state() const { return state_; }
    void adoptSelection(const AppletState& state) { state_ = state; }
    // Whether the applet's file layout was found as expected.
    bool recognised() const { return state_.layoutChecked; }

    Status select() { return tokenSelectApplet(&channel_, &state_); }
    Status readInfo(TokenData* data) { return tokenReadInfo(&channel_, data, &state_); }
    Status challenge(uint8_t* buffer, uint32_t length) {
        return cardGetChallenge(&channel_, buffer, length);
    }

    Status login(bool asSecurityOfficer, const uint8_t* pin, uint32_t pinLength) {
        return tokenLogin(&channel_, &state_, asSecurityOfficer, pin, pinLength);
    }
    Status logout() { return cardLogout(&channel_); }
    Status setUserPin(bool asSecurityOfficer, const PinChange& change) {
        return tokenSetUserPin(&channel_, &state_, asSecurityOfficer, change);
    }
    Status setSoPin(const PinChange& change) { return tokenSetSoPin(&channel_, &state_, change); }
    Status resetUserPinState() { return cardResetUserPinState(&channel_); }
    // What C_InitToken clears: every key file deactivated, every object
    // file deleted.
    Status deactivateAllKeys() { return cardDeactivateAllFiles(&channel_); }
    Status deleteAllObjects() { return cardDeleteAllFiles(&channel_, &state_); }

    Status keyInfo(uint32_t index, KeyInfo* info) { return cardGetKeyInfo(&channel_, index, info); }
    Status listKeys(std::vector<KeyListEntry>* entries) { return cardListKeys(&channel_, entries); }
    Status generateKeyPair(const KeyPairRequest& request, uint32_t* index) {
        return cardGenerateKeyPair(&channel_, &state_, request, index);
    }
    Status readPublicKey(uint32_t index, uint8_t* data, uint32_t* length) {
        return tokenReadPublicKey(&channel_, index, data, length);
    }
    Status sign(uint32_t index, const uint8_t* hash, uint32_t hashLength, uint8_t* signature,
                uint32_t* signatureLength) {
        return cardSign(&channel_, index, hash, hashLength, signature, signatureLength);
    }
    Status deriveKey(uint32_t index, const uint8_t* peerData, uint32_t peerLength, uint8_t* out,
                     uint32_t* outLength);
    Status deleteKey(uint32_t index) { return cardDeleteKey(&channel_, &state_, index); }

    Status createKeyAttributes(uint32_t index, const uint8_t* data, uint32_t length,
                               bool isPrivate) {
        return cardCreateKeyAttributeFile(&channel_, &state_, index, data, length, isPrivate);
    }
    Status readKeyAttributes(uint32_t index, uint8_t* buffer, uint32_t capacity) {
        return cardReadKeyAttributes(&channel_, &state_, index, buffer, capacity);
    }
    Status updateKeyAttributes(uint32_t index, const uint8_t* data, uint32_t length) {
        return cardUpdateKeyAttributes(&channel_, &state_, index, data, length);
    }

    Status listDataObjects(std::vector<DataObjectListEntry>* entries, uint32_t capacity) {
        return cardListDataObjects(&channel_, &state_, entries, capacity);
    }
    Status createDataObject(const uint8_t* data, uint32_t length, uint32_t* number,
                            bool isPrivate) {
        return cardCreateObjectFile(&channel_, &state_, data, length, number, isPrivate);
    }
    Status readDataObject(uint32_t number, std::vector<uint8_t>* content) {
        return cardReadDataObject(&channel_, &state_, number, content);
    }
    Status updateDataObject(uint32_t number, const uint8_t* data, uint32_t length, bool isPrivate) {
        return cardUpdateDataObject(&channel_, &state_, number, data, length, isPrivate);
    }
    Status deleteDataObject(uint32_t number) {
        return cardDeleteDataObject(&channel_, &state_, number);
    }

private:
    std::string readerName_;
    CardChannel channel_;
    bool connected_ = false;
    AppletState state_;
};

}  // namespace kamvo
