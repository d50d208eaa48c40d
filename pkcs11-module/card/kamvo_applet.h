#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkcs11-module/card/apdu_commands.h"
#include "pkcs11-module/card/card_channel.h"
#include "pkcs11-module/card/card_formats.h"
#include "pkcs11-module/card/card_mode.h"
#include "pkcs11-module/core/status_table.h"

// The Kamvo applet on the card in one reader: the key DF 05 1F with the keys
// and the two PINs, and the module's object DF (name "QUOKCS11", normally
// BF 11 under the MF) with an attribute file C0 xx per key and the
// data-object files D1 n (xx = key index + 8).
namespace kamvo {

inline constexpr size_t kDataObjectCapacity = 255;
inline constexpr size_t kAttributeFileSize = 255;
// Offsets of the card's commands are 15-bit: a file must stay below this.
inline constexpr size_t kMaxDataObjectSize = 0x7FFF;
inline constexpr uint32_t kUnknownKeyFileSize = 0xFFFFFFFF;

// The PINs of a change as the caller typed them; no old PIN (empty) when the
// security officer sets the user PIN.
struct PinChange {
    std::span<const uint8_t> oldPin;
    std::span<const uint8_t> newPin;
};

// A key pair to make: who may use it, what for, and the card's algorithm
// (its parameter set).
struct KeyPairRequest {
    bool isPrivate = true;  // the key file's rules ask for the user PIN
    bool sign = false;
    bool derive = false;
    uint8_t mode = 0;
};

struct KeyListEntry {
    uint8_t index;
    bool isPrivate;  // the key file's rules ask for the user PIN
};

struct DataObjectListEntry {
    uint8_t number;
    uint16_t fid;
    uint16_t size;
};

// The applet owns its channel; each operation is one card transaction,
// ended on every exit, and reads go through the channel's cache. PINs are
// sent only once a selection has found the applet and its mode.
class KamvoApplet {
public:
    // What a selection found: the card's mode and the object DF's path. A
    // second applet on the same reader adopts it to work on the same card.
    class Selection {
    public:
        static constexpr size_t kPathCapacity = 32;

        // Null when the last selection found none.
        const CardMode* mode() const { return mode_; }
        // The last selection completed: only then are PINs sent.
        bool selected() const { return selected_; }
        // The key DF's files were found as expected.
        bool layoutChecked() const { return layoutChecked_; }
        // From the MF; empty until a selection finds the object DF.
        std::span<const uint8_t> objectDfPath() const {
            return {path_.data() + kPathCapacity - pathLength_, pathLength_};
        }

    private:
        friend class KamvoApplet;
        const CardMode* mode_ = nullptr;
        bool selected_ = false;
        // Right-aligned: the path's last byte is the array's.
        std::array<uint8_t, kPathCapacity> path_{};
        size_t pathLength_ = 0;
        bool layoutChecked_ = false;
    };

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

    const Selection& selection() const { return selection_; }
    void adoptSelection(const Selection& selection) { selection_ = selection; }
    // Whether the applet's file layout was found as expected.
    bool recognised() const { return selection_.layoutChecked(); }

    // Finds the object DF (by its id, else by its name) and the card's mode,
    // then checks the key DF's layout; forgets the last selection first.
    Status select();
    // Fills data afresh; parts the card does not give stay empty or 0.
    Status readInfo(TokenData* data);
    Status readPinCounters(uint32_t* userTries, uint32_t* soTries);
    // GET CHALLENGE filling the buffer (1 to 256 bytes); an answer shorter
    // than asked is CKR_DEVICE_ERROR.
    Status challenge(std::span<uint8_t> buffer);

    Status login(bool asSecurityOfficer, std::span<const uint8_t> pin);
    Status logout();
    // By the security officer (no old PIN), C_InitPIN: keys deactivated,
    // objects deleted, retry counter reset, flag 0; else a change by the
    // user with the old PIN, which sets the flag.
    Status setUserPin(bool asSecurityOfficer, const PinChange& change);
    Status setSoPin(const PinChange& change);
    Status resetUserPinState();
    // What C_InitToken clears: every key file deactivated, every object
    // file deleted.
    Status deactivateAllKeys();
    Status deleteAllObjects();

    Status keyInfo(uint32_t index, KeyInfo* info);
    Status listKeys(std::vector<KeyListEntry>* entries);
    // index: the key index the pair was made at.
    Status generateKeyPair(const KeyPairRequest& request, uint32_t* index);
    // The PKCS#11 form: each coordinate reversed (little-endian); 64 or 128
    // bytes.
    Status readPublicKey(uint32_t index, Bytes* key);
    // MANAGE SECURITY ENVIRONMENT RESTORE and SET for the key, then PERFORM
    // SECURITY OPERATION over the hash (32 or 64 bytes, as the card wants
    // it): the card's answer as it is.
    Status sign(uint32_t index, std::span<const uint8_t> hash, Bytes* signature);
    // The key file combined with a peer's public key and a UKM (80 50).
    // peerData: the peer's X and Y, then the UKM, each big-endian. The
    // shared value, a secret, goes into the caller's buffer (which the
    // caller wipes), its length to sharedLength; a buffer too small for it
    // is kAppletUnexpectedContent.
    Status deriveKey(uint32_t index, std::span<const uint8_t> peerData, std::span<uint8_t> shared,
                     size_t* sharedLength);
    Status deleteKey(uint32_t index);

    Status createKeyAttributes(uint32_t index, std::span<const uint8_t> data, bool isPrivate);
    // Fills buffer (zeroed first) with the start of the file.
    Status readKeyAttributes(uint32_t index, std::span<uint8_t> buffer);
    Status updateKeyAttributes(uint32_t index, std::span<const uint8_t> data);

    // entries: at most capacity of the readable data-object files.
    Status listDataObjects(std::vector<DataObjectListEntry>* entries, size_t capacity);
    Status createDataObject(std::span<const uint8_t> data, uint32_t* number, bool isPrivate);
    Status readDataObject(uint32_t number, Bytes* content);
    Status updateDataObject(uint32_t number, std::span<const uint8_t> data, bool isPrivate);
    Status deleteDataObject(uint32_t number);

private:
    static constexpr uint8_t kKeyDfPath[] = {0x05, 0x1F};

    // Selection (kamvo_applet.cpp).
    Status findObjectDf();
    Status checkKeyDfLayout();
    Status readTokenData(CardReply* reply);
    Status readSerialNumber(CardReply* reply);
    Status readMemoryInfo(uint32_t* total, uint32_t* free);

    // What every area shares, inside the caller's transaction.
    Status selectKeyDf();
    bool objectDfKnown() const {
        return selection_.pathLength_ >= 2 && selection_.pathLength_ <= Selection::kPathCapacity;
    }
    // Without answer (kAppletBadArgument for a path outside 2..32 bytes).
    Status selectObjectDf();
    Status selectInCurrent(uint8_t high, uint8_t low, CardReply* reply);
    // Walks the files of the selected DF from its first while more() holds,
    // handing visit each one's id and SELECT answer; a file without an id,
    // or a visit that fails, ends the walk with its status.
    template <typename More, typename Visit>
    Status walkFiles(More&& more, Visit&& visit);

    // PINs (kamvo_applet_pins.cpp).
    Status verifyInKeyDf(uint8_t reference, std::span<const uint8_t> data);
    Status writeUserPin(bool soMode, const uint8_t* oldRef, const uint8_t* newRef);
    Status writeSoPin(const uint8_t* oldRef, const uint8_t* newRef);
    Status deactivateKeyFiles();
    // Deletes every file of the object DF the card lets go; what the card
    // refuses is left there and is no failure.
    void deleteObjectDfFiles();
    Status selectFirstObjectDfFile();
    // The PIN-changed flag through the selection's mode.
    Status readFlagContent(Bytes* content);
    Status readPinChangedFlag(bool* set);
    Status writePinChangedFlag(uint8_t value);

    // Keys and objects (kamvo_applet_objects.cpp).
    // Runs work as one transaction with the key DF selected, for a key
    // index that can be.
    template <typename Work>
    Status inKeyDf(uint32_t index, Work&& work);
    // kStatusOk when neither the key file nor its attribute file holds
    // anything, kAppletExists when one does.
    Status keySlotFree(uint32_t index);
    // The attribute file's own absence, not the object DF's, answers
    // kAppletNoAttributeFile.
    Status selectAttributeFile(uint32_t index);
    // kStatusOk when the attribute file can be made, kAppletExists when it
    // is there.
    Status attributeFileFree(uint32_t index);
    Status createActiveFile(uint16_t fid, size_t size, bool isPrivate);
    // A file that is not there counts as deleted.
    Status deleteObjectDfFile(uint8_t high, uint8_t low);
    // With its FCP, which gives its size.
    Status selectObjectDfFile(uint16_t fid, uint32_t* size);
    Status readObjectDfFile(uint16_t fid, Bytes* content);
    // The card's answer as it is (X then Y, each big-endian).
    Status readCardPublicKey(uint32_t index, Bytes* key);

    std::string readerName_;
    CardChannel channel_;
    bool connected_ = false;
    Selection selection_;
};

template <typename More, typename Visit>
Status KamvoApplet::walkFiles(More&& more, Visit&& visit) {
    CardReply reply;
    for (Status selected = apduSelectFirstFile(&channel_, &reply); selected == kStatusOk && more();
         selected = apduSelectNextFile(&channel_, &reply)) {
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

}  // namespace kamvo
