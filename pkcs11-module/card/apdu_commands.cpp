/*
 * Builds the smart card's command APDUs byte by byte, sends them over a CardChannel and turns the
 * card's answer into a Status. Most functions fill a Command, whose send passes the bytes to
 * sendCommand, which checks the status word and copies any data into the caller's CardReply. The
 * card keeps state between calls: reads, updates and deletion act on the file selected before, and
 * signing on the security environment set before, so the order of calls matters. readCurrentFile
 * and updateCurrentFile split long content into pieces, and findTlv and fcpFileSize take apart the
 * data that comes back.
 */
#include "pkcs11-module/card/apdu_commands.h"

#include <algorithm>
#include <cstring>

namespace kamvo {
namespace {

// 256 bytes of answer data plus the two bytes of the status word.
constexpr uint32_t kReceiveBufferSize = 258;
// The length of the data is sent in a single byte, so 255 is the most it can state.
constexpr size_t kMaxCommandData = 255;
constexpr size_t kMaxAnswerData = 256;
// Four header bytes, one length byte, up to 255 bytes of data and one trailing byte: 261 in all.
constexpr size_t kCommandBufferSize = 5 + 256;
constexpr uint8_t kWithFcp = 0x04;
constexpr uint8_t kWithoutFcp = 0x0C;

uint8_t lowByte(size_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}

// A command assembled byte by byte in the fixed buffer of 5 + 256 bytes.
// Data or an expected length beyond what one command carries spoil it: its
// send then answers 0x92000002 and sends nothing.
class Command {
public:
    Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) : bytes_{cla, ins, p1, p2} {}
    Command& add(uint8_t byte) {
        // A byte past the end is dropped instead of written beyond the array. The longest command
        // built here, 4 + 1 + 255 + 1 bytes, just fills it.
        if (length_ < kCommandBufferSize) {
            bytes_[length_++] = byte;
        }
        return *this;
    }
    Command& add(std::span<const uint8_t> bytes) {
        for (const uint8_t byte : bytes) {
            add(byte);
        }
        return *this;
    }
    // Lc and the data.
    Command& data(std::span<const uint8_t> bytes) {
        // Without this check 256 bytes would be announced as length 00, because the cast keeps
        // only the low byte.
        if (bytes.size() > kMaxCommandData) {
            spoiled_ = true;
            return *this;
        }
        return add(static_cast<uint8_t>(bytes.size())).add(bytes);
    }
    // Le: 256 is written 00.
    Command& expect(size_t length) {
        if (length > kMaxAnswerData) {
            spoiled_ = true;
            return *this;
        }
        // 0 and 256 both give the byte 00, so the card cannot tell them apart.
        return add(lowByte(length));
    }
    Status send(CardChannel* channel, CardReply* reply = nullptr) const {
        if (spoiled_) {
            return kAppletBadArgument;
        }
        return sendCommand(channel, std::span(bytes_, length_), reply);
    }

private:
    uint8_t bytes_[kCommandBufferSize];
    size_t length_ = 4;
    bool spoiled_ = false;
};

// The caller asks for the file's control parameters by passing a reply; with nullptr, P2 tells the
// card to return no data.
uint8_t selectP2(const CardReply* reply) {
    return reply != nullptr ? kWithFcp : kWithoutFcp;
}

Status selectPath(CardChannel* channel, uint8_t p1, std::span<const uint8_t> path,
                  CardReply* reply) {
    if (path.data() == nullptr) {
        return kAppletBadArgument;
    }
    Command c(0x00, 0xA4, p1, selectP2(reply));
    c.data(path);
    // The trailing byte goes along only when a reply is wanted, in step with P2.
    if (reply != nullptr) {
        c.add(0x01);
    }
    return c.send(channel, reply);
}

}  // namespace

// Sends one command and splits the answer into data and the status word in its last two bytes. An
// answer of 34 bytes, for example, gives 32 bytes of data. A transport error is returned as it is,
// before the response is looked at.
Status sendCommand(CardChannel* channel, std::span<const uint8_t> command, CardReply* reply) {
    uint8_t response[kReceiveBufferSize];
    uint32_t received = sizeof response;
    const Status sent = transmitApdu(channel, command.data(), static_cast<uint32_t>(command.size()),
                                     response, &received);
    if (sent != kStatusOk) {
        return sent;
    }
    if (received < 2) {
        return kStatusOk;
    }
    const uint16_t sw = static_cast<uint16_t>(response[received - 2] << 8 | response[received - 1]);
    // 6200 is a warning in ISO 7816-4 and is accepted like 9000; its data is still handed over.
    if (sw != 0x9000 && sw != 0x6200) {
        return statusOf(sw);
    }
    // With no data before the status word the reply is left untouched, so a caller that tests its
    // length must pass a fresh one, as readCurrentFile does. Up to 256 bytes are copied.
    if (reply != nullptr && received > 2) {
        std::memcpy(reply->data, response, received - 2);
        reply->length = received - 2;
    }
    return kStatusOk;
}

Status apduActivateFile(CardChannel* channel) {
    return Command(0x00, 0x44, 0x00, 0x00).add(0x00).send(channel);
}

Status apduDeactivateFile(CardChannel* channel) {
    return Command(0x00, 0x04, 0x00, 0x00).add(0x00).send(channel);
}

// The command carries no file identifier: it deletes whichever file is selected, so the caller
// must have selected the right one just before.
Status apduDeleteFile(CardChannel* channel) {
    return Command(0x00, 0xE4, 0x00, 0x00).add(0x00).send(channel);
}

Status apduCreateFile(CardChannel* channel, uint16_t fid, uint16_t size,
                      std::span<const uint8_t> securityAttributes) {
    // The lengths written below are constants that count on exactly six attribute bytes; any other
    // size would make them false.
    if (securityAttributes.data() == nullptr || securityAttributes.size() != 6) {
        return kSwWrongData;
    }
    Command c(0x00, 0xE0, 0x00, 0x00);
    // The lengths nest: the four fields take 4 + 3 + 4 + 8 = 19 bytes (0x13), and tag 62 with its
    // length byte makes 21 (0x15). Adding or resizing a field means changing both.
    c.add(0x15).add(0x62).add(0x13);
    // Numbers go high byte first, so a size of 0x0120 is sent as 01 20, the order fcpFileSize
    // reads back.
    c.add(0x80).add(0x02).add(static_cast<uint8_t>(size >> 8)).add(lowByte(size));
    c.add(0x82).add(0x01).add(0x01);
    c.add(0x83).add(0x02).add(static_cast<uint8_t>(fid >> 8)).add(lowByte(fid));
    c.add(0x86).add(0x06).add(securityAttributes);
    return c.send(channel);
}

Status apduChangeReferenceData(CardChannel* channel, uint8_t reference,
                               std::span<const uint8_t> data) {
    if (data.data() == nullptr && !data.empty()) {
        return kAppletBadArgument;
    }
    const size_t length = data.size();
    size_t offset = 0;
    // The body runs before the test, so empty data still sends one command with length 00. 600
    // bytes go out as 255, 255 and 90, each under the same header. An error ends the loop with the
    // earlier pieces already sent.
    do {
        const size_t piece = std::min(length - offset, kMaxCommandData);
        // Pieces are sent raw: 00 00 and an empty answer count as taken too.
        uint8_t response[kReceiveBufferSize];
        uint32_t received = sizeof response;
        uint8_t bytes[kCommandBufferSize];
        bytes[0] = 0x00;
        bytes[1] = 0x24;
        bytes[2] = 0x01;
        bytes[3] = reference;
        bytes[4] = lowByte(piece);
        // Empty data may come with a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (piece > 0) {
            std::memcpy(bytes + 5, data.data() + offset, piece);
        }
        const Status sent =
            transmitApdu(channel, bytes, static_cast<uint32_t>(piece + 5), response, &received);
        if (sent != kStatusOk) {
            return sent;
        }
        if (received >= 2) {
            const uint16_t sw =
                static_cast<uint16_t>(response[received - 2] << 8 | response[received - 1]);
            if (sw != 0x9000 && sw != 0x6200 && sw != 0x0000) {
                return statusOf(sw);
            }
        }
        offset += piece;
    } while (offset < length);
    return kStatusOk;
}

Status apduVerifyPin(CardChannel* channel, uint8_t reference, std::span<const uint8_t> data) {
    if (data.data() == nullptr) {
        return kAppletBadArgument;
    }
    return Command(0x00, 0x20, 0x00, reference).data(data).send(channel);
}

// A VERIFY without data presents no PIN; in ISO 7816-4 it asks whether the reference is verified
// already. Anything but success comes back through statusOf.
Status apduVerifyStatus(CardChannel* channel, uint8_t reference) {
    return Command(0x00, 0x20, 0x00, reference).send(channel);
}

// P1 03 is the form with neither a reset code nor new reference data, so the command ends after
// its header.
Status apduResetRetryCounter(CardChannel* channel, uint8_t reference) {
    return Command(0x00, 0x2C, 0x03, reference).send(channel);
}

Status apduResetSecurityState(CardChannel* channel) {
    return Command(0x80, 0x52, 0x00, 0x00).send(channel);
}

// Differs from apduResetSecurityState only in P2; a reference of 0 would produce the very same
// bytes.
Status apduResetPinState(CardChannel* channel, uint8_t reference) {
    return Command(0x80, 0x52, 0x00, reference).send(channel);
}

Status apduSelectMf(CardChannel* channel, CardReply* reply) {
    const uint8_t mf[] = {0x3F, 0x00};
    return selectPath(channel, 0x00, mf, reply);
}

Status apduSelectByName(CardChannel* channel, std::span<const uint8_t> name, CardReply* reply) {
    if (name.data() == nullptr) {
        return kAppletBadArgument;
    }
    // Unlike in selectPath, the trailing 01 is sent whether or not a reply is wanted.
    Command c(0x00, 0xA4, 0x04, selectP2(reply));
    return c.data(name).add(0x01).send(channel, reply);
}

// P1 08 makes the path start at the master file; apduSelectPathFromCurrent uses 09 to start at the
// current directory.
Status apduSelectPathFromMf(CardChannel* channel, std::span<const uint8_t> path, CardReply* reply) {
    return selectPath(channel, 0x08, path, reply);
}

Status apduSelectPathFromCurrent(CardChannel* channel, std::span<const uint8_t> path,
                                 CardReply* reply) {
    return selectPath(channel, 0x09, path, reply);
}

Status apduSelectParent(CardChannel* channel, CardReply* reply) {
    return Command(0x00, 0xA4, 0x03, selectP2(reply)).add(0x00).add(0x01).send(channel, reply);
}

Status apduSelectFirstFile(CardChannel* channel, CardReply* reply) {
    Command c(0x00, 0xA4, 0x00, selectP2(reply));
    return c.add(0x00).add(reply != nullptr ? 0x00 : 0x01).send(channel, reply);
}

Status apduSelectNextFile(CardChannel* channel, CardReply* reply) {
    // These are the values of selectP2 with 02 added, which asks for the next file instead of the
    // first. The card goes on from its current selection, so a walk begins with
    // apduSelectFirstFile.
    Command c(0x00, 0xA4, 0x00, reply != nullptr ? 0x06 : 0x0E);
    return c.add(0x00).add(reply != nullptr ? 0x00 : 0x01).send(channel, reply);
}

Status apduReadBinary(CardChannel* channel, uint16_t offset, size_t length, CardReply* reply) {
    // The top bit of P1 would switch the command to short file identifiers, so it is masked off
    // and 15 bits of offset remain: 0x1234 is sent as 12 34. An offset of 0x8000 or more would
    // lose its top bit.
    Command c(0x00, 0xB0, static_cast<uint8_t>((offset >> 8) & 0x7F), lowByte(offset));
    return c.expect(length).send(channel, reply);
}

Status apduUpdateBinary(CardChannel* channel, uint16_t offset, std::span<const uint8_t> data) {
    if (data.data() == nullptr) {
        return kAppletBadArgument;
    }
    Command c(0x00, 0xD6, static_cast<uint8_t>((offset >> 8) & 0x7F), lowByte(offset));
    return c.data(data).send(channel);
}

// Reads the selected file from its start, moving on by what the card really returned, so shorter
// answers only cost more rounds. content is resized before the first read; after an error it holds
// the pieces read so far, followed by zeros.
Status readCurrentFile(CardChannel* channel, size_t size, Bytes* content) {
    // Offsets are 15-bit: a larger file could not be read past them.
    constexpr size_t kMaxFileSize = 0x7FFF;
    if (size > kMaxFileSize) {
        return kAppletUnexpectedContent;
    }
    content->assign(size, 0);
    size_t offset = 0;
    while (offset < size) {
        const size_t piece = std::min(kMaxCommandData, size - offset);
        CardReply reply;
        const Status status = apduReadBinary(channel, static_cast<uint16_t>(offset), piece, &reply);
        if (status != kStatusOk) {
            return status;
        }
        // An empty answer would keep the loop at the same offset forever, and one longer than the
        // rest would be copied past the end of content.
        if (reply.length == 0 || reply.length > size - offset) {
            return kAppletUnexpectedContent;
        }
        std::memcpy(content->data() + offset, reply.data, reply.length);
        offset += reply.length;
    }
    return kStatusOk;
}

// Writes from offset 0 and stops at the first error, leaving earlier pieces on the card. 300 bytes
// go as 255 at offset 0 and 45 at offset 255; empty data sends nothing and succeeds.
Status updateCurrentFile(CardChannel* channel, std::span<const uint8_t> data) {
    Status status = kStatusOk;
    for (size_t offset = 0; offset < data.size() && status == kStatusOk;
         offset += kMaxCommandData) {
        status =
            apduUpdateBinary(channel, static_cast<uint16_t>(offset),
                             data.subspan(offset, std::min(kMaxCommandData, data.size() - offset)));
    }
    return status;
}

Status apduGetData(CardChannel* channel, uint8_t tag, uint8_t le, CardReply* reply) {
    return Command(0x00, 0xCA, 0x00, tag).add(le).send(channel, reply);
}

Status apduPutData(CardChannel* channel, uint8_t tag, std::span<const uint8_t> data) {
    if (data.data() == nullptr) {
        return kAppletBadArgument;
    }
    return Command(0x00, 0xDA, 0x00, tag).data(data).send(channel);
}

// Up to 256 bytes can be asked for at once; more is answered as a bad argument without reaching
// the card.
Status apduGetChallenge(CardChannel* channel, size_t length, CardReply* reply) {
    return Command(0x00, 0x84, 0x00, 0x00).expect(length).send(channel, reply);
}

Status apduReadTokenData(CardChannel* channel, CardReply* reply) {
    return Command(0x80, 0xFE, 0x00, 0x00).add(0x00).add(0x01).send(channel, reply);
}

Status apduMseRestore(CardChannel* channel, uint8_t environment) {
    return Command(0x00, 0x22, 0xF3, environment).add(0x00).send(channel);
}

Status apduMseSet(CardChannel* channel, uint8_t p1, uint8_t p2, std::span<const uint8_t> data) {
    if (data.data() == nullptr) {
        return kAppletBadArgument;
    }
    // The lowest bit of P1 is forced on, so a caller passing 0x40 or 0x41 sends the same command.
    Command c(0x00, 0x22, static_cast<uint8_t>(p1 | 0x01), p2);
    return c.data(data).send(channel);
}

Status apduPsoComputeSignature(CardChannel* channel, std::span<const uint8_t> hash,
                               CardReply* reply) {
    if (hash.data() == nullptr || (hash.size() != 32 && hash.size() != 64)) {
        return kAppletBadArgument;
    }
    // The command names no key: the card signs with the one in its current security environment,
    // which apduMseSet or apduMseRestore must have set up first.
    Command c(0x00, 0x2A, 0x9E, 0x9A);
    return c.data(hash).add(0x01).send(channel, reply);
}

Status apduGenerateKey(CardChannel* channel, uint16_t fid, bool isPrivate, bool sign, bool derive,
                       uint8_t mode) {
    // Each flag sets its own bits: a private signing key without derivation and with mode 0 gives
    // 0x80 | 0x40 | 0x10 = 0xD0. mode is not masked, so a bit it shares with a flag would switch
    // that flag on.
    const uint8_t p1 = static_cast<uint8_t>((derive ? 0xA0 : 0x80) | (isPrivate ? 0x40 : 0) |
                                            (sign ? 0x10 : 0) | mode);
    Command c(0x80, 0x76, p1, lowByte(fid));
    // The length counts two bytes of fid and the pair 05 00, which is 4; derivation appends six
    // more, making 0x0A. The low byte of fid also travels in P2.
    c.add(derive ? 0x0A : 0x04).add(static_cast<uint8_t>(fid >> 8)).add(lowByte(fid));
    c.add(0x05).add(0x00);
    if (derive) {
        c.add(0x05).add(0x48).add(0x00).add(0x00).add(0x00).add(0x01);
    }
    return c.send(channel);
}

Status apduGenerateAsymmetricKeyPair(CardChannel* channel, uint8_t p1, uint8_t p2,
                                     std::span<const uint8_t> data, CardReply* reply) {
    Command c(0x00, 0x46, p1, p2);
    // Missing data is allowed here, unlike in the commands that reject a null pointer; a length of
    // 00 takes its place.
    if (data.data() != nullptr && !data.empty()) {
        c.data(data);
    } else {
        c.add(0x00);
    }
    return c.add(0x01).send(channel, reply);
}

Status apduKeyAgreement(CardChannel* channel, uint8_t fidLow, std::span<const uint8_t> data,
                        CardReply* reply) {
    if (data.data() == nullptr) {
        return kAppletBadArgument;
    }
    Command c(0x80, 0x50, 0x01, fidLow);
    return c.data(data).add(0x01).send(channel, reply);
}

// Walks a list of records with one tag byte and one length byte each. In 80 02 01 20 the tag 80
// yields a length of 2 and a pointer to 01 20. The value points into data and is not copied, so
// data must outlive it. The outputs are written only on success, and null data counts as an absent
// tag.
Status findTlv(const uint8_t* data, uint32_t length, uint8_t tag, const uint8_t** value,
               uint32_t* valueLength) {
    const uint8_t* found = nullptr;
    uint32_t foundLength = 0;
    uint32_t at = 0;
    while (data != nullptr && at < length) {
        // The first test makes sure that the length byte exists before the second reads it.
        // Subtracting from length, instead of adding to at, rules out an overflow.
        if (length - at < 2 || data[at + 1] > length - at - 2) {
            return kAppletTlvOverrun;
        }
        if (data[at] == tag) {
            // The walk goes on after a match, so a repeated tag or a broken record further on is
            // reported instead of overlooked.
            if (found != nullptr) {
                return kAppletTlvTwice;
            }
            found = data + at + 2;
            foundLength = data[at + 1];
        }
        at += 2 + data[at + 1];
    }
    if (found == nullptr) {
        return kAppletTlvAbsent;
    }
    if (value != nullptr) {
        *value = found;
    }
    if (valueLength != nullptr) {
        *valueLength = foundLength;
    }
    return kStatusOk;
}

bool bytesEqual(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength) {
    // Two empty ranges are equal without a call to memcmp, so their pointers may be null.
    return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

// Looks for tag 80 inside the template of tag 62 and accepts a size of one or two bytes, high byte
// first: 01 20 gives 288. On any error *size keeps its old value.
Status fcpFileSize(const uint8_t* fcp, uint32_t length, uint32_t* size) {
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    Status status = findTlv(fcp, length, 0x62, &body, &bodyLength);
    if (status != kStatusOk) {
        return status;
    }
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    status = findTlv(body, bodyLength, 0x80, &value, &valueLength);
    if (status != kStatusOk) {
        return status;
    }
    if (valueLength == 1) {
        *size = value[0];
    } else if (valueLength == 2) {
        *size = static_cast<uint32_t>(value[0] << 8 | value[1]);
    } else {
        return kAppletUnexpectedContent;
    }
    return kStatusOk;
}

}  // namespace kamvo
