/*
 * Finds the module's object DF on a connected card, works out the card's mode from its access
 * rules, and gathers the token information. A selection runs in two stages: the object DF yields
 * the path and the mode, both of which must be settled, then the key DF and its two PIN objects
 * are compared with fixed rules, which only decides whether the layout counts as recognised. The
 * outcome lives in selection_, which the later operations depend on. Card work here is wrapped in
 * inTransaction, except for the small select helpers at the end, which expect the caller to hold
 * the transaction already.
 */
#include "pkcs11-module/card/kamvo_applet.h"

#include <cstring>
#include <span>

#include "pkcs11-module/card/apdu_commands.h"
#include "pkcs11-module/card/card_cache.h"

namespace kamvo {
namespace {

constexpr uint8_t kObjectDfFid[] = {0xBF, 0x11};
constexpr uint8_t kObjectDfName[] = {'Q', 'U', 'O', 'K', 'C', 'S', '1', '1'};
constexpr uint8_t kKeyDfName[] = {'M', 'S', 'K', 'e', 'y', 'D', 'F'};
constexpr uint8_t kDfDescriptor[] = {0x38};
constexpr uint8_t kPinDescriptor[] = {0x11};
constexpr uint8_t kOperational[] = {0x05};
constexpr uint8_t kOne[] = {0x01};
// The two access rules that tell the modes apart in findObjectDf. They are compared as whole
// values, so a card with any other bytes under tag 86 matches neither and is refused.
constexpr uint8_t kMode0Attributes[] = {0xFF, 0xFF, 0x02, 0x05, 0x05};
constexpr uint8_t kMode1Attributes[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x05};
constexpr uint8_t kKeyDfAttributes[] = {0xFF, 0xFF, 0x02, 0xFF, 0xD1};
constexpr uint8_t kUserPinAttributes[] = {0xFF, 0xFF, 0xFF, 0x00, 0x02,
                                          0x06, 0x06, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kSoPinAttributes[] = {0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x07, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kUserPinObject[] = {0x00, 0x05};
constexpr uint8_t kSoPinObject[] = {0x00, 0x07};
constexpr uint8_t kUserReference[] = {kUserPinReference};
constexpr uint8_t kSoReference[] = {kSoPinReference};
constexpr uint8_t kTenTries[] = {0x0A};
constexpr uint8_t kSerialTag = 0xD1;
constexpr char kManufacturer[] = "Brastelon";

// Takes the array by reference, so the length comes from its type; a plain pointer does not
// compile here.
template <size_t N>
constexpr uint32_t sizeOf(const uint8_t (&)[N]) {
    return static_cast<uint32_t>(N);
}

// One value an FCP must hold, in template 62 or in A5 within it.
struct Expectation {
    bool proprietary;
    uint8_t tag;
    const uint8_t* value;
    uint32_t length;
};

// Checks the rules in order and stops at the first that fails, returning that rule's status. The
// list's size is deduced, so a rule can be added without touching a count.
template <size_t N>
Status meets(const CardReply& fcp, const Expectation (&list)[N]) {
    for (const Expectation& e : list) {
        const Status status =
            e.proprietary ? expectProprietaryValue(fcp.data, fcp.length, e.tag, e.value, e.length)
                          : expectFcpValue(fcp.data, fcp.length, e.tag, e.value, e.length);
        if (status != kStatusOk) {
            return status;
        }
    }
    return kStatusOk;
}

}  // namespace

Status KamvoApplet::connect() {
    const Status status = cardConnect(readerName_.c_str(), "T0", &channel_);
    if (status != kStatusOk) {
        // connected_ is still false here, so neither disconnect() nor the destructor would release
        // what a failed attempt left in the channel; it has to be done on the spot.
        cardDisconnect(&channel_);
        return status;
    }
    connected_ = true;
    return kStatusOk;
}

Status KamvoApplet::disconnect() {
    if (!connected_) {
        return kStatusOk;
    }
    // Cleared before the call, so a disconnect that fails is not tried again by the destructor.
    connected_ = false;
    return cardDisconnect(&channel_);
}

Status KamvoApplet::select() {
    // Reset first, so that after a failure mode() is null and selected() is false instead of
    // describing the card seen before.
    selection_ = Selection{};
    const Status status = findObjectDf();
    if (status != kStatusOk) {
        return status;
    }
    // A layout that differs, or cannot be read, does not fail the selection; it only makes
    // recognised() false. selected_ is set last, once the object DF and the mode are known.
    selection_.layoutChecked_ = checkKeyDfLayout() == kStatusOk;
    selection_.selected_ = true;
    return kStatusOk;
}

Status KamvoApplet::findObjectDf() {
    return inTransaction(&channel_, [&] {
        CardReply objectDf;
        bool foundByName = false;
        if (apduSelectPathFromMf(&channel_, kObjectDfFid, &objectDf) != kStatusOk) {
            // Drops whatever the failed select by id left in the reply, so the empty-answer test
            // below judges the select by name alone.
            objectDf.length = 0;
            const Status byName = apduSelectByName(&channel_, kObjectDfName, &objectDf);
            if (byName != kStatusOk) {
                return byName;
            }
            foundByName = true;
        }
        if (objectDf.length == 0) {
            return kAppletBadArgument;
        }
        uint16_t fid = 0;
        Status status = fcpFid(objectDf, &fid);
        if (status != kStatusOk) {
            return status;
        }
        // The id must match even when the DF was found by name: the name allows for another place
        // in the file tree, not for another id.
        if (fid != 0xBF11) {
            return kAppletUnexpectedContent;
        }
        uint8_t* path = selection_.path_.data();
        size_t pathLength = 2;
        // The path is built from the end of the array backwards, so parents can be put in front
        // without moving bytes. BF 11 takes bytes 30 and 31; a parent 10 01 would then take 28 and
        // 29, giving 10 01 BF 11.
        path[Selection::kPathCapacity - 2] = kObjectDfFid[0];
        path[Selection::kPathCapacity - 1] = kObjectDfFid[1];
        if (foundByName) {
            // The parents up to the MF make the path it is selected by.
            while (pathLength + 2 <= Selection::kPathCapacity) {
                CardReply parent;
                uint16_t parentFid = 0;
                // A refused select, an answer without an id and the MF (3F 00) all end the climb.
                // The MF is left out because the path is selected starting from it.
                if (apduSelectParent(&channel_, &parent) != kStatusOk ||
                    fcpFid(parent, &parentFid) != kStatusOk || parentFid == 0x3F00) {
                    break;
                }
                pathLength += 2;
                path[Selection::kPathCapacity - pathLength] = static_cast<uint8_t>(parentFid >> 8);
                path[Selection::kPathCapacity - pathLength + 1] = static_cast<uint8_t>(parentFid);
            }
            // Stored before the call because selectObjectDf() reads the path from selection_. The
            // select proves that the collected path really leads to the DF, and makes the DF
            // current again after the climb through its parents.
            selection_.pathLength_ = pathLength;
            status = selectObjectDf();
            if (status != kStatusOk) {
                return status;
            }
        }
        selection_.pathLength_ = pathLength;
        const Expectation objectDfRules[] = {{false, 0x84, kObjectDfName, sizeOf(kObjectDfName)},
                                             {false, 0x82, kDfDescriptor, 1},
                                             {false, 0x8A, kOperational, 1},
                                             {true, 0x8A, kOne, 1}};
        // Works on the answer from the first select; the climb used its own reply, so objectDf is
        // still intact.
        status = meets(objectDf, objectDfRules);
        if (status != kStatusOk) {
            return status;
        }
        uint32_t mode = 0;
        if (expectFcpValue(objectDf.data, objectDf.length, 0x86, kMode0Attributes,
                           sizeOf(kMode0Attributes)) == kStatusOk) {
            mode = 0;
        } else if (expectFcpValue(objectDf.data, objectDf.length, 0x86, kMode1Attributes,
                                  sizeOf(kMode1Attributes)) == kStatusOk) {
            CardReply flag;
            status = apduGetData(&channel_, kFlagDataTag, 0x01, &flag);
            if (status != kStatusOk) {
                return status;
            }
            // Mode 1 needs a second proof besides its access rule: the flag object must be exactly
            // one byte, 01. A refused read ends the selection with the card's status.
            if (!bytesEqual(flag.data, flag.length, kOne, 1)) {
                return kAppletUnexpectedContent;
            }
            mode = 1;
        } else {
            return kAppletUnexpectedContent;
        }
        // Reached only after all the checks above, so a failure on the way leaves mode_ null even
        // though the path may already be stored.
        selection_.mode_ = modeNumbered(mode);
        return kStatusOk;
    });
}

Status KamvoApplet::checkKeyDfLayout() {
    Status status = ensureCardCache(&channel_);
    if (status != kStatusOk) {
        return status;
    }
    return inTransaction(&channel_, [&] {
        status = apduSelectMf(&channel_, nullptr);
        CardReply keyDf;
        if (status == kStatusOk) {
            status = apduSelectPathFromMf(&channel_, kKeyDfPath, &keyDf);
        }
        if (status != kStatusOk) {
            return status;
        }
        const Expectation keyDfRules[] = {{false, 0x84, kKeyDfName, sizeOf(kKeyDfName)},
                                          {false, 0x83, kKeyDfPath, 2},
                                          {false, 0x82, kDfDescriptor, 1},
                                          {false, 0x8A, kOperational, 1},
                                          {false, 0x86, kKeyDfAttributes, sizeOf(kKeyDfAttributes)},
                                          {true, 0x8A, kOne, 1}};
        // From here the first failure is kept in status and skips the remaining card commands and
        // checks.
        status = meets(keyDf, keyDfRules);
        CardReply userPin;
        if (status == kStatusOk) {
            // Both PIN objects are selected relative to the current DF, so the key DF must have
            // been selected just before.
            status = apduSelectPathFromCurrent(&channel_, kUserPinObject, &userPin);
        }
        // Unlike the security officer's PIN below, the user PIN must also hold 0A under tag 89 of
        // the proprietary template; another value leaves the layout unrecognised.
        const Expectation userPinRules[] = {
            {false, 0x82, kPinDescriptor, 1},
            {false, 0x8A, kOperational, 1},
            {false, 0x86, kUserPinAttributes, sizeOf(kUserPinAttributes)},
            {true, 0x87, kUserReference, 1},
            {true, 0x89, kTenTries, 1}};
        if (status == kStatusOk) {
            status = meets(userPin, userPinRules);
        }
        CardReply soPin;
        if (status == kStatusOk) {
            status = apduSelectPathFromCurrent(&channel_, kSoPinObject, &soPin);
        }
        const Expectation soPinRules[] = {{false, 0x82, kPinDescriptor, 1},
                                          {false, 0x8A, kOperational, 1},
                                          {false, 0x86, kSoPinAttributes, sizeOf(kSoPinAttributes)},
                                          {true, 0x87, kSoReference, 1}};
        if (status == kStatusOk) {
            status = meets(soPin, soPinRules);
        }
        return status;
    });
}

// Collects each part on its own and carries on when one fails. With a non-null data the result is
// kStatusOk even if the card gave nothing, so callers cannot use it to tell whether the card
// answered.
Status KamvoApplet::readInfo(TokenData* data) {
    if (data == nullptr) {
        return kAppletBadArgument;
    }
    *data = TokenData{};
    CardReply reply;
    if (readTokenData(&reply) == kStatusOk) {
        parseTokenData(reply.data, reply.length, data);
    }
    reply.length = 0;
    // A serial number over 16 bytes, the size of the PKCS#11 field, is left out rather than cut.
    // The bytes are taken by length, so a zero byte does not end them.
    if (readSerialNumber(&reply) == kStatusOk && reply.length <= 16) {
        data->serialNumber.assign(reinterpret_cast<const char*>(reply.data), reply.length);
    }
    readMemoryInfo(&data->totalMemory, &data->freeMemory);
    // Without the flag the token reads as one whose PIN was never changed.
    inTransaction(&channel_, [&] {
        bool flag = false;
        const Status status = readPinChangedFlag(&flag);
        if (status == kStatusOk) {
            data->pinChangedFlag = flag ? 1 : 0;
        }
        return status;
    });
    // Both counters are zeroed on failure, so a value written before the error does not survive
    // beside a missing one.
    if (readPinCounters(&data->userTries, &data->soTries) != kStatusOk) {
        data->userTries = 0;
        data->soTries = 0;
    }
    // A constant of the module, not something read from the card.
    data->manufacturer = kManufacturer;
    return kStatusOk;
}

Status KamvoApplet::readTokenData(CardReply* reply) {
    return inTransaction(&channel_, [&] { return apduReadTokenData(&channel_, reply); });
}

Status KamvoApplet::readSerialNumber(CardReply* reply) {
    return inTransaction(&channel_, [&] {
        Status status = apduSelectMf(&channel_, nullptr);
        if (status == kStatusOk) {
            status = apduGetData(&channel_, kSerialTag, 0x10, reply);
            // 6C xx: asked again with the length the card named.
            if ((statusCode(status) & 0xFF00) == 0x6C00) {
                status = apduGetData(&channel_, kSerialTag, static_cast<uint8_t>(status), reply);
            }
        }
        return status;
    });
}

Status KamvoApplet::readMemoryInfo(uint32_t* total, uint32_t* free) {
    *total = 0;
    *free = 0;
    return inTransaction(&channel_, [&] {
        CardReply mf;
        if (apduSelectMf(&channel_, &mf) == kStatusOk) {
            parseMemoryInfo(mf.data, mf.length, total, free);
        }
        // A refused select is not reported: the caller sees 0 for both sizes, set before the
        // transaction.
        return kStatusOk;
    });
}

Status KamvoApplet::challenge(std::span<uint8_t> buffer) {
    // 256 is the most a short command can ask for in one answer.
    if (buffer.data() == nullptr || buffer.empty() || buffer.size() > 256) {
        return kAppletBadArgument;
    }
    return inTransaction(&channel_, [&] {
        CardReply reply;
        Status status = apduGetChallenge(&channel_, buffer.size(), &reply);
        // A short answer is a card fault, never a source of random bytes.
        if (status == kStatusOk && reply.length < buffer.size()) {
            status = kCkr<CKR_DEVICE_ERROR>;
        }
        if (status == kStatusOk) {
            // The buffer is written only after a full answer, so on failure it keeps its old
            // content. An answer longer than asked is cut to the buffer.
            std::memcpy(buffer.data(), reply.data, buffer.size());
        }
        return status;
    });
}

// Starts from the MF, so it works whichever DF is current, and leaves the key DF current for
// selectInCurrent().
Status KamvoApplet::selectKeyDf() {
    return apduSelectPathFromMf(&channel_, kKeyDfPath, nullptr);
}

Status KamvoApplet::selectObjectDf() {
    // Stops a default or adopted selection without a path from sending a select with nothing in
    // it.
    if (!objectDfKnown()) {
        return kAppletBadArgument;
    }
    return apduSelectPathFromMf(&channel_, selection_.objectDfPath(), nullptr);
}

// The id is sent high byte first and looked up in the current DF, so selectKeyDf() or
// selectObjectDf() must come before it. The attribute file of key index 1, for example, is C0 09:
// high 0xC0, low 1 + 8.
Status KamvoApplet::selectInCurrent(uint8_t high, uint8_t low, CardReply* reply) {
    const uint8_t fid[2] = {high, low};
    return apduSelectPathFromCurrent(&channel_, fid, reply);
}

}  // namespace kamvo
