/*
 * Finds the applet on a token, checks its layout, and then logs in, changes PINs, wipes files and
 * reads token information. selectApplet fills an AppletState with the path of the object DF and a
 * CardMode; the mode decides how a PIN becomes reference data and where the PIN-changed flag is
 * kept. tokenSelectApplet must have succeeded before the login and PIN functions that take PINs,
 * which check its selected mark. The card's current file is state shared by all commands, so a
 * sequence of commands selects what it needs first and runs within one inTransaction call. Answers
 * of SELECT are judged by walking their TLV templates.
 */
#include "pkcs11-module/card/card_applet.h"

#include <p11-kit/pkcs11.h>
#include <algorithm>

#include <cstring>
#include <iterator>
#include <span>
#include <string>

#include "pkcs11-module/card/apdu_commands.h"
#include "pkcs11-module/card/card_cache.h"
#include "pkcs11-module/core/digest_service.h"

namespace kamvo {
namespace {

constexpr uint8_t kObjectDfFid[] = {0xBF, 0x11};
constexpr uint8_t kObjectDfName[] = {'Q', 'U', 'O', 'K', 'C', 'S', '1', '1'};
// Used both as the path from the MF and as the file ID expected under tag 83, which works because
// the key DF lies directly under the MF.
constexpr uint8_t kKeyDfPath[] = {0x05, 0x1F};
constexpr uint8_t kKeyDfName[] = {'M', 'S', 'K', 'e', 'y', 'D', 'F'};
constexpr uint8_t kDfDescriptor[] = {0x38};
constexpr uint8_t kPinDescriptor[] = {0x11};
constexpr uint8_t kOperational[] = {0x05};
constexpr uint8_t kOne[] = {0x01};
// The security attributes (tag 86) of the object DF are what tells the modes apart: selectApplet
// compares them with these two values and refuses a card that matches neither.
constexpr uint8_t kMode0Attributes[] = {0xFF, 0xFF, 0x02, 0x05, 0x05};
constexpr uint8_t kMode1Attributes[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x05};
constexpr uint8_t kKeyDfAttributes[] = {0xFF, 0xFF, 0x02, 0xFF, 0xD1};
constexpr uint8_t kUserPinAttributes[] = {0xFF, 0xFF, 0xFF, 0x00, 0x02,
                                          0x06, 0x06, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kSoPinAttributes[] = {0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x07, 0xFF, 0xFF, 0xFF, 0xFF};
// File IDs relative to the key DF, so that DF must be current when they are selected.
constexpr uint8_t kUserPinObject[] = {0x00, 0x05};
constexpr uint8_t kSoPinObject[] = {0x00, 0x07};
constexpr uint8_t kUserReference[] = {kUserPinReference};
constexpr uint8_t kSoReference[] = {kSoPinReference};
constexpr uint8_t kTenTries[] = {0x0A};
constexpr uint8_t kFlagFile[] = {0xC0, 0x07};
constexpr uint8_t kFlagTag = 0x01;
constexpr uint8_t kSerialTag = 0xD1;
constexpr uint32_t kMaxKeyFiles = 110;
// READ BINARY has 15 bits for the offset, so bytes beyond this size could not be addressed.
constexpr uint32_t kMaxFileSize = 0x7FFF;
// A card that keeps saying "deleted" without deleting must not hold the
// module forever.
constexpr uint32_t kMaxDeleteSteps = 1024;
constexpr char kManufacturer[] = "Brastelon";

// Takes the array by reference, so a pointer, whose size would say nothing about the data, does
// not compile.
template <size_t N>
constexpr uint32_t sizeOf(const uint8_t (&)[N]) {
    return static_cast<uint32_t>(N);
}

// The body of template 62 in a SELECT answer.
Status fcpBody(const uint8_t* fcp, uint32_t length, const uint8_t** body, uint32_t* bodyLength) {
    // The answer is itself read as a TLV list, so one without template 62 ends as
    // kAppletTlvAbsent.
    return findTlv(fcp, length, 0x62, body, bodyLength);
}

// Both ends belong to the range. The PIN objects 00 05 and 00 07 of the same DF lie just below it,
// which keeps a walk over the key DF from deactivating them.
bool isKeyFile(uint16_t fid) {
    return fid >= 0x0008 && fid <= 0x0076;
}

// Deactivates every key file of the key DF, walking from its first file.
Status deactivateKeyFiles(CardChannel* channel) {
    // The key DF has to be current first, as the walk goes over the files of the selected DF.
    Status status = apduSelectPathFromMf(channel, kKeyDfPath, sizeOf(kKeyDfPath), nullptr);
    if (status != kStatusOk) {
        return status;
    }
    uint32_t deactivated = 0;
    return walkFiles(
        channel, [&] { return deactivated < kMaxKeyFiles; },
        [&](uint16_t fid, const CardReply&) {
            if (isKeyFile(fid)) {
                // The result is not looked at: a file the card refuses does not end the walk, and
                // it still counts towards the limit.
                apduDeactivateFile(channel);
                ++deactivated;
            }
            return kStatusOk;
        });
}

// Deletes every file of the object DF the card lets go; starts with the
// object DF and its first file selected.
void deleteObjectDfFiles(CardChannel* channel, const AppletState* state, Status selected) {
    // After a deletion the current file is gone, so the walk starts again from the first file;
    // after a refusal it moves on to the next. With A refused and B and C deletable the attempts
    // run A, B, A, C, A, and then no next file is found, which ends the loop. Attempts on refused
    // files count as steps too.
    for (uint32_t step = 0; selected == kStatusOk && step < kMaxDeleteSteps; ++step) {
        if (apduDeleteFile(channel) == kStatusOk) {
            selected = selectObjectDf(channel, state);
            if (selected == kStatusOk) {
                selected = apduSelectFirstFile(channel, nullptr);
            }
        } else {
            selected = apduSelectNextFile(channel, nullptr);
        }
    }
}

// The PIN objects live in the key DF, so it is selected before VERIFY, and the transaction keeps
// the two commands together. The status of VERIFY is returned unchanged, so a caller sees the
// card's own answer to a wrong PIN.
Status verifyInKeyDf(CardChannel* channel, uint8_t reference, const uint8_t* data,
                     uint32_t length) {
    return inTransaction(channel, [&] {
        Status status = apduSelectPathFromMf(channel, kKeyDfPath, sizeOf(kKeyDfPath), nullptr);
        if (status == kStatusOk) {
            status = apduVerifyPin(channel, reference, data, length);
        }
        return status;
    });
}

// Turns the answer to a VERIFY without data into a number of tries left; a status that is neither
// success nor 63 xx is returned as an error and leaves tries alone.
Status triesOf(CardChannel* channel, uint8_t reference, uint32_t* tries) {
    const Status status = apduVerifyStatus(channel, reference);
    // A plain success carries no counter, so ten is reported, the same limit the layout check
    // expects of the user PIN.
    if (status == kStatusOk) {
        *tries = 10;
        return kStatusOk;
    }
    // The counter is the low four bits of the status word: 63 C7 passes the mask as 63 00 and
    // gives 7 tries.
    if ((statusCode(status) & 0xFF00) == 0x6300) {
        *tries = statusCode(status) & 0x0F;
        return kStatusOk;
    }
    return status;
}

// A text of the token data: a value longer than 16 bytes keeps its first 15.
std::string textOf(const uint8_t* value, uint32_t length) {
    // 16 bytes are kept whole, while 17 are cut to 15. The bytes are copied as they are, with
    // padding if the card sent some.
    const uint32_t taken = length <= 16 ? length : 15;
    return std::string(reinterpret_cast<const char*>(value), taken);
}

// 01 2C gives 300, and no bytes give 0. More than four bytes would push the first ones out of the
// result, so callers limit the length beforehand.
uint32_t bigEndian(const uint8_t* value, uint32_t length) {
    uint32_t result = 0;
    for (uint32_t i = 0; i < length; ++i) {
        result = result << 8 | value[i];
    }
    return result;
}

}  // namespace

// Reads tag 83 inside template 62, so BF 11 becomes 0xBF11. Only a value of exactly two bytes is
// accepted, and on an error fid is not written.
Status fcpFid(const CardReply& reply, uint16_t* fid) {
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    Status status = fcpBody(reply.data, reply.length, &body, &bodyLength);
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    if (status == kStatusOk) {
        status = findTlv(body, bodyLength, 0x83, &value, &valueLength);
    }
    if (status != kStatusOk) {
        return status;
    }
    if (valueLength != 2) {
        return kAppletUnexpectedContent;
    }
    *fid = static_cast<uint16_t>(value[0] << 8 | value[1]);
    return kStatusOk;
}

// Reads the selected file into a buffer of the caller, whose capacity is checked before the first
// command. The content may be partly filled when an error is returned, but length is written only
// once the whole file is there. A size of 0 succeeds without a command.
Status readCurrentFile(CardChannel* channel, uint32_t size, uint8_t* content, uint32_t capacity,
                       uint32_t* length) {
    if (size > capacity || size > kMaxFileSize) {
        return kAppletUnexpectedContent;
    }
    uint32_t offset = 0;
    while (offset < size) {
        // The offset advances by what the card really sent, not by what was asked for. A file of
        // 300 bytes is read as 255 at 0 and 45 at 255; had the first answer held 200 bytes, the
        // next read would ask for 100 at 200.
        const uint32_t piece = std::min<uint32_t>(255, size - offset);
        // A new reply for each piece: an answer with only a status word leaves the length
        // untouched, and a reused reply would then pass the old data off as new.
        CardReply reply;
        const Status status = apduReadBinary(channel, static_cast<uint16_t>(offset), piece, &reply);
        if (status != kStatusOk) {
            return status;
        }
        // An empty answer would keep the loop at the same offset forever, and one longer than the
        // rest of the file would be copied past the size checked above.
        if (reply.length == 0 || reply.length > size - offset) {
            return kAppletUnexpectedContent;
        }
        std::memcpy(content + offset, reply.data, reply.length);
        offset += reply.length;
    }
    *length = size;
    return kStatusOk;
}

// Compares a value directly inside template 62, length included. A different value gives
// kAppletUnexpectedContent, whereas a missing tag keeps the status of findTlv, so the two can be
// told apart.
Status expectFcpValue(const uint8_t* fcp, uint32_t length, uint8_t tag, const uint8_t* expected,
                      uint32_t expectedLength) {
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    Status status = fcpBody(fcp, length, &body, &bodyLength);
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    if (status == kStatusOk) {
        status = findTlv(body, bodyLength, tag, &value, &valueLength);
    }
    if (status != kStatusOk) {
        return status;
    }
    return bytesEqual(value, valueLength, expected, expectedLength) ? kStatusOk
                                                                    : kAppletUnexpectedContent;
}

// The same comparison one level deeper, inside template A5. The level matters, since a tag can
// appear on both: the DFs are expected to have 8A as 05 in the outer template and as 01 in the
// inner one.
Status expectProprietaryValue(const uint8_t* fcp, uint32_t length, uint8_t tag,
                              const uint8_t* expected, uint32_t expectedLength) {
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    Status status = fcpBody(fcp, length, &body, &bodyLength);
    const uint8_t* proprietary = nullptr;
    uint32_t proprietaryLength = 0;
    if (status == kStatusOk) {
        status = findTlv(body, bodyLength, 0xA5, &proprietary, &proprietaryLength);
    }
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    if (status == kStatusOk) {
        status = findTlv(proprietary, proprietaryLength, tag, &value, &valueLength);
    }
    if (status != kStatusOk) {
        return status;
    }
    return bytesEqual(value, valueLength, expected, expectedLength) ? kStatusOk
                                                                    : kAppletUnexpectedContent;
}

// Hashes the PIN with the 256-bit GOST R 34.11-2012 digest and derives the reference data from the
// end of the result. out must have room for kReferenceDataLength bytes and is written only on
// success.
Status pinToReferenceData(const uint8_t* pin, uint32_t pinLength, uint8_t* out) {
    std::unique_ptr<Digest> digest = makeDigest();
    if (digest == nullptr) {
        return kStatusNoMemory;
    }
    uint8_t hash[kDigestMaxSize];
    uint32_t hashLength = 0;
    Status status = digest->init(kHashGost3411_2012, kGost3411_2012_256, nullptr, 0);
    // An empty PIN skips the update and yields the digest of an empty message.
    if (status == kCoreOk && pinLength > 0) {
        status = digest->update(std::span(pin, pinLength));
    }
    if (status == kCoreOk) {
        status = digest->final(hash, &hashLength);
    }
    if (status != kCoreOk) {
        return status;
    }
    if (hashLength != 32) {
        return kAppletUnexpectedContent;
    }
    // The digest is turned round before its first bytes are taken, so 8 bytes of reference data
    // are digest bytes 31 down to 24. Another order would give a value that no PIN set through
    // this function matches.
    std::reverse(hash, hash + hashLength);
    std::memcpy(out, hash, kReferenceDataLength);
    return kStatusOk;
}

// Only the length decides: a PIN exactly as long as reference data is copied unhashed, and a
// shorter or longer one is hashed as in the other mode.
Status pinPassThrough(const uint8_t* pin, uint32_t pinLength, uint8_t* out) {
    if (pinLength == kReferenceDataLength) {
        std::memcpy(out, pin, kReferenceDataLength);
        return kStatusOk;
    }
    return pinToReferenceData(pin, pinLength, out);
}

// Makes the object DF current by its stored path. It relies on the path length alone, not on the
// selected mark, because selectApplet calls it before that mark is set.
Status selectObjectDf(CardChannel* channel, const AppletState* state) {
    if (state == nullptr || state->pathLength < 2 || state->pathLength > kObjectDfPathCapacity) {
        return kAppletBadArgument;
    }
    // The path sits at the end of its array, so it starts pathLength bytes before the end. With a
    // length of 2 that is BF 11 alone; with 4 the parent's ID comes before it. The range check
    // above keeps this start inside the array.
    return apduSelectPathFromMf(
        channel, state->objectDfPath.data() + kObjectDfPathCapacity - state->pathLength,
        state->pathLength, nullptr);
}

// Recognises the applet, records path and mode in the state and returns the mode number as well.
// The state is replaced first, so nothing of an earlier selection survives a failure. It does not
// set the selected mark; tokenSelectApplet does.
Status selectApplet(CardChannel* channel, AppletState* state, uint32_t* mode) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    if (state == nullptr || mode == nullptr) {
        return kAppletBadArgument;
    }
    *state = AppletState{};
    const Status selected = inTransaction(channel, [&] {
        CardReply objectDf;
        bool foundByName = false;
        // The fixed place under the MF is tried first. The search by name is the fallback for a DF
        // that lies deeper, and then its path has to be found out.
        if (apduSelectPathFromMf(channel, kObjectDfFid, sizeOf(kObjectDfFid), &objectDf) !=
            kStatusOk) {
            objectDf.length = 0;
            const Status byName =
                apduSelectByName(channel, kObjectDfName, sizeOf(kObjectDfName), &objectDf);
            if (byName != kStatusOk) {
                return byName;
            }
            foundByName = true;
        }
        // A SELECT can succeed with only a status word, which leaves the length at 0 and nothing
        // to check.
        if (objectDf.length == 0) {
            return kAppletBadArgument;
        }
        uint16_t fid = 0;
        Status status = fcpFid(objectDf, &fid);
        if (status != kStatusOk) {
            return status;
        }
        // This matters for the search by name, since the path built below ends in the fixed ID BF
        // 11.
        if (fid != 0xBF11) {
            return kAppletUnexpectedContent;
        }
        // Filled from the end towards the front, because climbing from the DF yields the nearest
        // parent first and the number of levels is not known in advance.
        uint8_t* path = state->objectDfPath.data();
        uint32_t pathLength = 2;
        path[kObjectDfPathCapacity - 2] = kObjectDfFid[0];
        path[kObjectDfPathCapacity - 1] = kObjectDfFid[1];
        if (foundByName) {
            // Climbs until the MF (3F 00), a failed step or a full array. The MF is left out, as
            // the path is selected starting from it. A DF under 12 34 under the MF gives 12 34 BF
            // 11 and a length of 4.
            while (pathLength + 2 <= kObjectDfPathCapacity) {
                CardReply parent;
                uint16_t parentFid = 0;
                if (apduSelectParent(channel, &parent) != kStatusOk ||
                    fcpFid(parent, &parentFid) != kStatusOk || parentFid == 0x3F00) {
                    break;
                }
                pathLength += 2;
                path[kObjectDfPathCapacity - pathLength] = static_cast<uint8_t>(parentFid >> 8);
                path[kObjectDfPathCapacity - pathLength + 1] = static_cast<uint8_t>(parentFid);
            }
            // The length has to be stored before selectObjectDf, which reads it. Selecting again
            // proves that the collected path leads somewhere and undoes the climb, which left a
            // parent current.
            state->pathLength = pathLength;
            status = selectObjectDf(channel, state);
            if (status != kStatusOk) {
                return status;
            }
        }
        state->pathLength = pathLength;
        const struct {
            uint8_t tag;
            const uint8_t* value;
            uint32_t length;
        } checks[] = {{0x84, kObjectDfName, sizeOf(kObjectDfName)},
                      {0x82, kDfDescriptor, 1},
                      {0x8A, kOperational, 1}};
        // The checks use the FCP kept from the first successful SELECT, so they cost no further
        // commands.
        for (const auto& check : checks) {
            status = expectFcpValue(objectDf.data, objectDf.length, check.tag, check.value,
                                    check.length);
            if (status != kStatusOk) {
                return status;
            }
        }
        status = expectProprietaryValue(objectDf.data, objectDf.length, 0x8A, kOne, 1);
        if (status != kStatusOk) {
            return status;
        }
        // The attributes name the mode. For mode 1 the object DF must also hold the one-byte value
        // 01 under the flag tag, and GET DATA finds it because the object DF is current on both
        // ways to this point.
        if (expectFcpValue(objectDf.data, objectDf.length, 0x86, kMode0Attributes,
                           sizeOf(kMode0Attributes)) == kStatusOk) {
            *mode = 0;
        } else if (expectFcpValue(objectDf.data, objectDf.length, 0x86, kMode1Attributes,
                                  sizeOf(kMode1Attributes)) == kStatusOk) {
            CardReply flag;
            status = apduGetData(channel, kFlagTag, 0x01, &flag);
            if (status != kStatusOk) {
                return status;
            }
            if (!bytesEqual(flag.data, flag.length, kOne, 1)) {
                return kAppletUnexpectedContent;
            }
            *mode = 1;
        } else {
            return kAppletUnexpectedContent;
        }
        state->mode = modeNumbered(*mode);
        return kStatusOk;
    });
    if (selected != kStatusOk) {
        return selected;
    }
    // Done after the transaction, since the check opens its own. Its outcome is only recorded: a
    // card with another key DF layout is still selected.
    state->layoutChecked = checkKeyDfLayout(channel) == kStatusOk;
    return kStatusOk;
}

// Compares the key DF and its two PIN objects with the expected attributes. Each step runs only
// while the status is good, so the first mismatch or failed command is the result and the later
// objects are not selected.
Status checkKeyDfLayout(CardChannel* channel) {
    Status status = ensureCardCache(channel);
    if (status != kStatusOk) {
        return status;
    }
    return inTransaction(channel, [&] {
        status = apduSelectMf(channel, nullptr);
        CardReply keyDf;
        if (status == kStatusOk) {
            status = apduSelectPathFromMf(channel, kKeyDfPath, sizeOf(kKeyDfPath), &keyDf);
        }
        if (status != kStatusOk) {
            return status;
        }
        struct Expectation {
            bool proprietary;
            uint8_t tag;
            const uint8_t* value;
            uint32_t length;
        };
        // Stops at the first rule that fails and returns its status; the flag in a rule chooses
        // between the outer template and the one inside A5.
        const auto meets = [](const CardReply& fcp, const Expectation* list, size_t count) {
            for (size_t i = 0; i < count; ++i) {
                const Expectation& e = list[i];
                const Status s =
                    e.proprietary
                        ? expectProprietaryValue(fcp.data, fcp.length, e.tag, e.value, e.length)
                        : expectFcpValue(fcp.data, fcp.length, e.tag, e.value, e.length);
                if (s != kStatusOk) {
                    return s;
                }
            }
            return kStatusOk;
        };
        const Expectation keyDfRules[] = {{false, 0x84, kKeyDfName, sizeOf(kKeyDfName)},
                                          {false, 0x83, kKeyDfPath, 2},
                                          {false, 0x82, kDfDescriptor, 1},
                                          {false, 0x8A, kOperational, 1},
                                          {false, 0x86, kKeyDfAttributes, sizeOf(kKeyDfAttributes)},
                                          {true, 0x8A, kOne, 1}};
        status = meets(keyDf, keyDfRules, std::size(keyDfRules));
        CardReply userPin;
        if (status == kStatusOk) {
            // The path is relative, so this works only while the key DF selected above is the
            // current DF. The same holds for the SO PIN below.
            status = apduSelectPathFromCurrent(channel, kUserPinObject, 2, &userPin);
        }
        const Expectation userPinRules[] = {
            {false, 0x82, kPinDescriptor, 1},
            {false, 0x8A, kOperational, 1},
            {false, 0x86, kUserPinAttributes, sizeOf(kUserPinAttributes)},
            {true, 0x87, kUserReference, 1},
            {true, 0x89, kTenTries, 1}};
        if (status == kStatusOk) {
            status = meets(userPin, userPinRules, std::size(userPinRules));
        }
        CardReply soPin;
        if (status == kStatusOk) {
            status = apduSelectPathFromCurrent(channel, kSoPinObject, 2, &soPin);
        }
        // Unlike the user PIN there is no rule for tag 89, so the SO PIN's value there is not
        // compared.
        const Expectation soPinRules[] = {{false, 0x82, kPinDescriptor, 1},
                                          {false, 0x8A, kOperational, 1},
                                          {false, 0x86, kSoPinAttributes, sizeOf(kSoPinAttributes)},
                                          {true, 0x87, kSoReference, 1}};
        if (status == kStatusOk) {
            status = meets(soPin, soPinRules, std::size(soPinRules));
        }
        return status;
    });
}

// The mark is set only after full success, and it is what tokenLogin and the PIN changes look for.
// The mode number is dropped, as the state already points to the mode.
Status tokenSelectApplet(CardChannel* channel, AppletState* state) {
    uint32_t mode = 0;
    const Status status = selectApplet(channel, state, &mode);
    if (status == kStatusOk) {
        state->selected = true;
    }
    return status;
}

// The mode turns the PIN into reference data before the card is addressed, so an error there sends
// no VERIFY. The selected mark also guarantees that the mode pointer is set.
Status tokenLogin(CardChannel* channel, const AppletState* state, bool asSecurityOfficer,
                  const uint8_t* pin, uint32_t pinLength) {
    if (state == nullptr || !state->selected) {
        return kAppletBadArgument;
    }
    if (pin == nullptr) {
        return kArgumentsBad;
    }
    uint8_t reference[kReferenceDataLength];
    const Status status = state->mode->referenceData(pin, pinLength, reference);
    if (status != kStatusOk) {
        return status;
    }
    return asSecurityOfficer ? cardVerifySoPin(channel, reference, sizeof reference)
                             : cardVerifyUserPin(channel, reference, sizeof reference);
}

Status cardVerifyUserPin(CardChannel* channel, const uint8_t* data, uint32_t length) {
    return verifyInKeyDf(channel, kUserPinReference, data, length);
}

Status cardVerifySoPin(CardChannel* channel, const uint8_t* data, uint32_t length) {
    return verifyInKeyDf(channel, kSoPinReference, data, length);
}

// The reference data of a PIN change: the old PIN's only when it is given
// and not empty.
struct PinReferences {
    // Filled only when withOld is true; read it through oldOrNull, which hides it otherwise.
    uint8_t oldReference[kReferenceDataLength];
    uint8_t newReference[kReferenceDataLength];
    bool withOld = false;

    // Derives both values before a caller sends its first command, so a failing digest cannot
    // leave a change half done. A new PIN without a data pointer is refused, while an old PIN may
    // be empty.
    Status transform(const AppletState* state, const PinChange& change) {
        if (state == nullptr || !state->selected || change.newPin.data() == nullptr) {
            return kAppletBadArgument;
        }
        withOld = !change.oldPin.empty();
        if (withOld) {
            const Status status = state->mode->referenceData(
                change.oldPin.data(), static_cast<uint32_t>(change.oldPin.size()), oldReference);
            if (status != kStatusOk) {
                return status;
            }
        }
        return state->mode->referenceData(
            change.newPin.data(), static_cast<uint32_t>(change.newPin.size()), newReference);
    }
    // Null is the sign for cardSetUserPin and cardChangeSoPin to leave out the VERIFY and the
    // matching reset of the PIN state at the end. The pointer is valid only as long as this
    // object.
    const uint8_t* oldOrNull() const { return withOld ? oldReference : nullptr; }
};

// With asSecurityOfficer set, the old PIN in the change is the SO PIN, as cardSetUserPin verifies
// it against that reference; the new one is the user PIN either way.
Status tokenSetUserPin(CardChannel* channel, const AppletState* state, bool asSecurityOfficer,
                       const PinChange& change) {
    PinReferences references;
    const Status status = references.transform(state, change);
    if (status != kStatusOk) {
        return status;
    }
    return cardSetUserPin(channel, state, asSecurityOfficer, references.oldOrNull(),
                          references.newReference);
}

Status tokenSetSoPin(CardChannel* channel, const AppletState* state, const PinChange& change) {
    PinReferences references;
    const Status status = references.transform(state, change);
    if (status != kStatusOk) {
        return status;
    }
    return cardChangeSoPin(channel, references.oldOrNull(), references.newReference);
}

// Two jobs in one sequence. In user mode it verifies the old PIN, if given, and sets the new one.
// In SO mode it also deactivates the key files, resets the user PIN's retry counter and deletes
// the files of the object DF. Both references must be kReferenceDataLength bytes. The steps are
// not rolled back: a failure leaves those before it in effect.
Status cardSetUserPin(CardChannel* channel, const AppletState* state, bool soMode,
                      const uint8_t* oldRef, const uint8_t* newRef) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    if (state == nullptr || newRef == nullptr) {
        return kAppletBadArgument;
    }
    return inTransaction(channel, [&] {
        Status status = apduSelectPathFromMf(channel, kKeyDfPath, sizeOf(kKeyDfPath), nullptr);
        // Without an old reference no VERIFY is sent, and the commands below depend on what the
        // card already permits.
        if (status == kStatusOk && oldRef != nullptr) {
            status = apduVerifyPin(channel, soMode ? kSoPinReference : kUserPinReference, oldRef,
                                   kReferenceDataLength);
        }
        // The key files are deactivated before the user PIN changes, so a failure here leaves the
        // old PIN in place.
        if (status == kStatusOk && soMode) {
            status = deactivateKeyFiles(channel);
            if (status == kStatusOk) {
                status = apduResetRetryCounter(channel, kUserPinReference);
            }
        }
        if (status == kStatusOk) {
            status =
                apduChangeReferenceData(channel, kUserPinReference, newRef, kReferenceDataLength);
        }
        // Reading the flag selects the object DF or the flag file, so the key DF is no longer
        // current after this.
        bool flagSet = false;
        if (status == kStatusOk) {
            status = readPinChangedFlag(channel, state, &flagSet);
        }
        // The flag is raised only for a change that proved the old PIN, and it is not written when
        // already set. In SO mode it goes back to 0 below, after the wipe.
        if (status == kStatusOk && oldRef != nullptr && !flagSet) {
            status = writePinChangedFlag(channel, state, 1);
        }
        if (status == kStatusOk && soMode) {
            // The key DF is selected again because the flag access moved away from it. Verifying
            // the new user PIN also shows that the change took effect before files are deleted.
            status = apduSelectPathFromMf(channel, kKeyDfPath, sizeOf(kKeyDfPath), nullptr);
            if (status == kStatusOk) {
                status = apduVerifyPin(channel, kUserPinReference, newRef, kReferenceDataLength);
            }
            if (status == kStatusOk) {
                // Kept apart from status on purpose: an object DF without files makes the SELECT
                // of the first file fail, and that must not fail the PIN reset. The deletion then
                // does nothing, and writing the flag selects its own DF.
                Status selected = selectObjectDf(channel, state);
                if (selected == kStatusOk) {
                    selected = apduSelectFirstFile(channel, nullptr);
                }
                deleteObjectDfFiles(channel, state, selected);
                status = writePinChangedFlag(channel, state, 0);
            }
            if (status == kStatusOk) {
                // The user PIN was verified only for the wipe, so its state is reset here rather
                // than left to the caller.
                status = apduResetPinState(channel, kUserPinReference);
            }
        }
        // Resets the state of the PIN verified at the start. When no old reference was given, that
        // state belongs to the caller and stays.
        if (status == kStatusOk && oldRef != nullptr) {
            status = apduResetPinState(channel, soMode ? kSoPinReference : kUserPinReference);
        }
        return status;
    });
}

// The SO counterpart, without files to wipe or a flag to keep. A given old reference is verified
// first and its PIN state reset at the end; with null both steps are left out.
Status cardChangeSoPin(CardChannel* channel, const uint8_t* oldRef, const uint8_t* newRef) {
    if (channel == nullptr) {
        return kAppletNoChannel;
    }
    if (newRef == nullptr) {
        return kAppletBadArgument;
    }
    return inTransaction(channel, [&] {
        Status status = apduSelectPathFromMf(channel, kKeyDfPath, sizeOf(kKeyDfPath), nullptr);
        if (status == kStatusOk && oldRef != nullptr) {
            status = apduVerifyPin(channel, kSoPinReference, oldRef, kReferenceDataLength);
        }
        if (status == kStatusOk) {
            status =
                apduChangeReferenceData(channel, kSoPinReference, newRef, kReferenceDataLength);
        }
        if (status == kStatusOk && oldRef != nullptr) {
            status = apduResetPinState(channel, kSoPinReference);
        }
        return status;
    });
}

// Resets the state of the user PIN alone, whereas cardLogout does so for the whole card. The cache
// is reset only after the card accepted the command, so a refusal leaves both as they were.
Status cardResetUserPinState(CardChannel* channel) {
    return inTransaction(channel, [&] {
        Status status = apduResetPinState(channel, kUserPinReference);
        if (status == kStatusOk) {
            status = resetCardCache(channel);
        }
        return status;
    });
}

Status cardLogout(CardChannel* channel) {
    return inTransaction(channel, [&] {
        Status status = apduResetSecurityState(channel);
        if (status == kStatusOk) {
            status = resetCardCache(channel);
        }
        return status;
    });
}

// Stops at the first failure, so userTries may be written while soTries is not; the values count
// only when the result is kStatusOk.
Status cardReadPinCounters(CardChannel* channel, uint32_t* userTries, uint32_t* soTries) {
    if (userTries == nullptr || soTries == nullptr) {
        return kAppletBadArgument;
    }
    return inTransaction(channel, [&] {
        Status status = apduSelectPathFromMf(channel, kKeyDfPath, sizeOf(kKeyDfPath), nullptr);
        if (status == kStatusOk) {
            status = triesOf(channel, kUserPinReference, userTries);
        }
        if (status == kStatusOk) {
            status = triesOf(channel, kSoPinReference, soTries);
        }
        return status;
    });
}

Status cardDeactivateAllFiles(CardChannel* channel) {
    return inTransaction(channel, [&] { return deactivateKeyFiles(channel); });
}

Status cardDeleteAllFiles(CardChannel* channel, const AppletState* state) {
    return inTransaction(channel, [&] {
        // Checked here although selectObjectDf does the same, because the outcome of the selection
        // is not returned: a bad state is reported, while a DF with nothing to select counts as
        // success.
        if (state == nullptr || state->pathLength < 2 ||
            state->pathLength > kObjectDfPathCapacity) {
            return kAppletBadArgument;
        }
        Status selected = selectObjectDf(channel, state);
        if (selected == kStatusOk) {
            selected = apduSelectFirstFile(channel, nullptr);
        }
        deleteObjectDfFiles(channel, state, selected);
        return kStatusOk;
    });
}

// The capacity is not passed in, so data must have room for 256 bytes, the most a reply holds. On
// an error neither output is written.
Status cardReadTokenData(CardChannel* channel, uint8_t* data, uint32_t* length) {
    return inTransaction(channel, [&] {
        CardReply reply;
        const Status status = apduReadTokenData(channel, &reply);
        if (status == kStatusOk) {
            std::memcpy(data, reply.data, reply.length);
            *length = reply.length;
        }
        return status;
    });
}

Status cardReadSerialNumber(CardChannel* channel, uint8_t* data, uint32_t* length) {
    return inTransaction(channel, [&] {
        CardReply reply;
        // The serial number is asked for with the MF current, so the result does not depend on
        // what was selected before.
        Status status = apduSelectMf(channel, nullptr);
        if (status == kStatusOk) {
            status = apduGetData(channel, kSerialTag, 0x10, &reply);
            // With 6C xx the card rejects the expected length and names the right one in the low
            // byte. After 6C 08 the command is repeated once with 08 in place of 10.
            if ((statusCode(status) & 0xFF00) == 0x6C00) {
                status = apduGetData(channel, kSerialTag, static_cast<uint8_t>(status), &reply);
            }
        }
        if (status == kStatusOk) {
            std::memcpy(data, reply.data, reply.length);
            *length = reply.length;
        }
        return status;
    });
}

Status cardReadMemoryInfo(CardChannel* channel, uint32_t* total, uint32_t* free) {
    *total = 0;
    *free = 0;
    // Missing or odd answers leave the zeros set above and still return kStatusOk, so a caller
    // cannot tell an unknown size from an empty one.
    return inTransaction(channel, [&] {
        CardReply mf;
        if (apduSelectMf(channel, &mf) == kStatusOk) {
            const uint8_t* body = nullptr;
            uint32_t bodyLength = 0;
            const uint8_t* proprietary = nullptr;
            uint32_t proprietaryLength = 0;
            if (fcpBody(mf.data, mf.length, &body, &bodyLength) == kStatusOk &&
                findTlv(body, bodyLength, 0xA5, &proprietary, &proprietaryLength) == kStatusOk) {
                const uint8_t* value = nullptr;
                uint32_t valueLength = 0;
                // Here tag 80 is read inside A5, unlike the file size, which has the same tag
                // directly in template 62. Up to three bytes are accepted, which fits the 32-bit
                // result, and total and free are read independently.
                if (findTlv(proprietary, proprietaryLength, 0x80, &value, &valueLength) ==
                        kStatusOk &&
                    valueLength >= 1 && valueLength <= 3) {
                    *total = bigEndian(value, valueLength);
                }
                if (findTlv(proprietary, proprietaryLength, 0x81, &value, &valueLength) ==
                        kStatusOk &&
                    valueLength >= 1 && valueLength <= 3) {
                    *free = bigEndian(value, valueLength);
                }
            }
        }
        return kStatusOk;
    });
}

// Each field is optional: one that is absent or present twice keeps the value out came with. An
// overrun in the list makes every search fail, so then no field is filled.
void parseTokenData(const uint8_t* data, uint32_t length, TokenData* out) {
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    if (findTlv(data, length, 0x80, &value, &valueLength) == kStatusOk) {
        out->model = textOf(value, valueLength);
    }
    if (findTlv(data, length, 0x81, &value, &valueLength) == kStatusOk) {
        out->label = textOf(value, valueLength);
    }
    if (findTlv(data, length, 0x82, &value, &valueLength) == kStatusOk) {
        out->tag82 = textOf(value, valueLength);
    }
    // The version needs exactly two bytes, so 01 02 gives 0x0102 and another length is ignored.
    if (findTlv(data, length, 0x83, &value, &valueLength) == kStatusOk && valueLength == 2) {
        out->version = static_cast<uint16_t>(value[0] << 8 | value[1]);
    }
}

// Gathers what the card is willing to tell. A part that cannot be read keeps its default and the
// others are still tried, so kStatusOk does not mean that every field was filled.
Status tokenReadInfo(CardChannel* channel, TokenData* data, const AppletState* state) {
    if (data == nullptr) {
        return kAppletBadArgument;
    }
    *data = TokenData{};
    uint8_t buffer[256];
    uint32_t length = 0;
    if (cardReadTokenData(channel, buffer, &length) == kStatusOk) {
        parseTokenData(buffer, length, data);
    }
    length = 0;
    // A serial number longer than 16 bytes is left out altogether rather than cut as the texts
    // are, since a shortened one could be taken for another token's.
    if (cardReadSerialNumber(channel, buffer, &length) == kStatusOk && length <= 16) {
        data->serialNumber.assign(reinterpret_cast<const char*>(buffer), length);
    }
    cardReadMemoryInfo(channel, &data->totalMemory, &data->freeMemory);
    // Without the flag the token reads as one whose PIN was never changed.
    inTransaction(channel, [&] {
        bool flag = false;
        const Status status = readPinChangedFlag(channel, state, &flag);
        if (status == kStatusOk) {
            data->pinChangedFlag = flag ? 1 : 0;
        }
        return status;
    });
    // Both counters are cleared, because the first may have been read before the second failed.
    if (cardReadPinCounters(channel, &data->userTries, &data->soTries) != kStatusOk) {
        data->userTries = 0;
        data->soTries = 0;
    }
    data->manufacturer = kManufacturer;
    return kStatusOk;
}

// Lets the mode fetch the content and looks only at the low four bits of its first byte: 01 is
// set, 10 and an empty content are not. It opens no transaction and changes the current file, so
// callers wrap it in one and select again afterwards.
Status readPinChangedFlag(CardChannel* channel, const AppletState* state, bool* set) {
    if (state == nullptr || state->mode == nullptr || set == nullptr) {
        return kAppletBadArgument;
    }
    uint8_t content[256];
    uint32_t length = 0;
    const Status status = state->mode->readFlag(channel, *state, content, &length);
    if (status != kStatusOk) {
        return status;
    }
    *set = length > 0 && (content[0] & 0x0F) != 0;
    return kStatusOk;
}

// Reads before writing because the mode writes the whole content back: only the first byte is
// replaced and the others return as they were.
Status writePinChangedFlag(CardChannel* channel, const AppletState* state, uint8_t value) {
    if (state == nullptr || state->mode == nullptr) {
        return kAppletBadArgument;
    }
    uint8_t content[256];
    uint32_t length = 0;
    const Status status = state->mode->readFlag(channel, *state, content, &length);
    if (status != kStatusOk) {
        return status;
    }
    // An empty content has no byte to hold the flag, and an equal byte needs no write. The whole
    // byte is compared here, so 11 is rewritten to 01 although both read as set.
    if (length == 0 || content[0] == value) {
        return kStatusOk;
    }
    content[0] = value;
    return state->mode->writeFlag(channel, *state, content, length);
}

// The default for a mode that does not override it: hash whatever the length. HashedPinMode keeps
// it, and PlainPinMode replaces it.
Status CardMode::referenceData(const uint8_t* pin, uint32_t pinLength, uint8_t* out) const {
    return pinToReferenceData(pin, pinLength, out);
}

namespace {

// Mode 0: every PIN is hashed into its reference data; the flag is one byte
// of data under the object DF (GET DATA, PUT DATA).
class HashedPinMode final : public CardMode {
public:
    HashedPinMode() : CardMode(0) {}

    Status readFlag(CardChannel* channel, const AppletState& state, uint8_t* content,
                    uint32_t* length) const override {
        // GET DATA answers for the current DF, so the object DF is selected first; the write below
        // does the same.
        Status status = selectObjectDf(channel, &state);
        CardReply reply;
        if (status == kStatusOk) {
            status = apduGetData(channel, kFlagTag, 0x01, &reply);
        }
        if (status != kStatusOk) {
            return status;
        }
        // Also catches an answer of only a status word, which leaves the length at 0.
        if (reply.length != 1) {
            return kAppletUnexpectedContent;
        }
        content[0] = reply.data[0];
        *length = 1;
        return kStatusOk;
    }

    Status writeFlag(CardChannel* channel, const AppletState& state, const uint8_t* content,
                     uint32_t length) const override {
        if (length != 1) {
            return kAppletBadArgument;
        }
        const Status status = selectObjectDf(channel, &state);
        return status != kStatusOk ? status : apduPutData(channel, kFlagTag, content, 1);
    }
};

// Selects the flag file C0 07 of the object DF and reads its size.
Status selectFlagFile(CardChannel* channel, const AppletState* state, uint32_t* size) {
    Status status = selectObjectDf(channel, state);
    CardReply fcp;
    if (status == kStatusOk) {
        // The path is relative to the object DF just selected. Afterwards the flag file is
        // current, which the reads and updates that follow need, as they name no file.
        status = apduSelectPathFromCurrent(channel, kFlagFile, 2, &fcp);
    }
    return status != kStatusOk ? status : fcpFileSize(fcp.data, fcp.length, size);
}

// Mode 1: a PIN of 8 bytes is its own reference data; the flag is the file
// C0 07 of the object DF.
class PlainPinMode final : public CardMode {
public:
    PlainPinMode() : CardMode(1) {}

    Status referenceData(const uint8_t* pin, uint32_t pinLength, uint8_t* out) const override {
        return pinPassThrough(pin, pinLength, out);
    }

    Status readFlag(CardChannel* channel, const AppletState& state, uint8_t* content,
                    uint32_t* length) const override {
        uint32_t size = 0;
        const Status status = selectFlagFile(channel, &state, &size);
        if (status != kStatusOk) {
            return status;
        }
        // 256 is the size of the buffers in readPinChangedFlag and writePinChangedFlag; a larger
        // flag file ends as kAppletUnexpectedContent before anything is read.
        return readCurrentFile(channel, size, content, 256, length);
    }

    Status writeFlag(CardChannel* channel, const AppletState& state, const uint8_t* content,
                     uint32_t length) const override {
        uint32_t size = 0;
        Status status = selectFlagFile(channel, &state, &size);
        if (status != kStatusOk) {
            return status;
        }
        // The content must cover the file exactly, as it does when it comes from readFlag;
        // otherwise old bytes would remain or the write would run past the end.
        if (size != length) {
            return kAppletBadArgument;
        }
        // A content of 256 bytes goes out as 255 at offset 0 and 1 at offset 255. The first failed
        // piece ends the loop, and the earlier ones stay written.
        for (uint32_t offset = 0; offset < length && status == kStatusOk; offset += 255) {
            status = apduUpdateBinary(channel, static_cast<uint16_t>(offset), content + offset,
                                      std::min<uint32_t>(255, length - offset));
        }
        return status;
    }
};

}  // namespace

// The two modes are static and hold no card data, so states of different tokens can share them,
// and the pointer stays valid without an owner. Any number other than 0 gives mode 1; selectApplet
// passes only 0 or 1.
const CardMode* modeNumbered(uint32_t number) {
    static const HashedPinMode hashedPins;
    static const PlainPinMode plainPins;
    // The cast gives both branches a common type, since pointers to the two classes do not convert
    // to each other.
    return number == 0 ? static_cast<const CardMode*>(&hashedPins) : &plainPins;
}

}  // namespace kamvo
