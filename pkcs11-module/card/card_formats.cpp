/*
 * Reads the TLV structures a card returns: file control parameters (FCP), token data and memory
 * information. FCP lookups go through fcpValue, which opens the 0x62 template and, on request, the
 * proprietary 0xA5 template inside it. The key file parser is strict and stops at the first
 * missing or unexpected value. The token data and memory parsers are lenient: they skip what is
 * absent or malformed and leave that output as the caller set it.
 */
#include "pkcs11-module/card/card_formats.h"

namespace kamvo {
namespace {

// The two rule sets differ only in their eighth byte, 0x05 against 0x00. parseKeyFileFcp tells
// private from public key files by matching all ten bytes.
constexpr uint8_t kPrivateKeyRules[] = {0xFF, 0x06, 0xFF, 0x05, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0xFF};
constexpr uint8_t kPublicKeyRules[] = {0xFF, 0x06, 0xFF, 0x05, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF};

Status expectValue(const uint8_t* fcp, uint32_t length, bool proprietary, uint8_t tag,
                   const uint8_t* expected, uint32_t expectedLength) {
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    // A failed lookup passes on its own status, so callers can tell it from a value that was found
    // but differs.
    const Status status = fcpValue(fcp, length, proprietary, tag, &value, &valueLength);
    if (status != kStatusOk) {
        return status;
    }
    return bytesEqual(value, valueLength, expected, expectedLength) ? kStatusOk
                                                                    : kAppletUnexpectedContent;
}

// A text of the token data: a value longer than 16 bytes keeps its first 15.
std::string textOf(const uint8_t* value, uint32_t length) {
    // A 16-byte text is kept whole, while one of 17 bytes comes out with 15.
    const uint32_t taken = length <= 16 ? length : 15;
    return std::string(reinterpret_cast<const char*>(value), taken);
}

// The bytes 01 02 03 give 0x010203, and no bytes give 0. More than four would push the first ones
// out of the result; the callers here allow at most three.
uint32_t bigEndian(const uint8_t* value, uint32_t length) {
    uint32_t result = 0;
    for (uint32_t i = 0; i < length; ++i) {
        result = result << 8 | value[i];
    }
    return result;
}

}  // namespace

// The level matters because the same tag can occur in both templates: 0x86 holds the access rules
// in the outer one and the key usage in the proprietary one. The search narrows body step by step,
// and the first lookup that fails decides the status.
Status fcpValue(const uint8_t* fcp, uint32_t length, bool proprietary, uint8_t tag,
                const uint8_t** value, uint32_t* valueLength) {
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    Status status = findTlv(fcp, length, 0x62, &body, &bodyLength);
    if (status == kStatusOk && proprietary) {
        status = findTlv(body, bodyLength, 0xA5, &body, &bodyLength);
    }
    return status != kStatusOk ? status : findTlv(body, bodyLength, tag, value, valueLength);
}

// Looks only in the proprietary template and accepts exactly one byte; on failure the output stays
// untouched.
Status fcpByte(const uint8_t* fcp, uint32_t length, uint8_t tag, uint32_t* out) {
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    const Status status = fcpValue(fcp, length, true, tag, &value, &valueLength);
    if (status != kStatusOk) {
        return status;
    }
    if (valueLength != 1) {
        return kAppletUnexpectedContent;
    }
    *out = value[0];
    return kStatusOk;
}

Status fcpFid(const CardReply& reply, uint16_t* fid) {
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    const Status status = fcpValue(reply.data, reply.length, false, 0x83, &value, &valueLength);
    if (status != kStatusOk) {
        return status;
    }
    // The identifier must be exactly two bytes, high byte first: 3F 00 becomes 0x3F00.
    if (valueLength != 2) {
        return kAppletUnexpectedContent;
    }
    *fid = static_cast<uint16_t>(value[0] << 8 | value[1]);
    return kStatusOk;
}

Status expectFcpValue(const uint8_t* fcp, uint32_t length, uint8_t tag, const uint8_t* expected,
                      uint32_t expectedLength) {
    return expectValue(fcp, length, false, tag, expected, expectedLength);
}

Status expectProprietaryValue(const uint8_t* fcp, uint32_t length, uint8_t tag,
                              const uint8_t* expected, uint32_t expectedLength) {
    return expectValue(fcp, length, true, tag, expected, expectedLength);
}

// The outputs are written while the checks are still running, so isPrivate and info may be partly
// filled after a failure. They count only when the result is kStatusOk.
Status parseKeyFileFcp(const uint8_t* fcp, uint32_t length, uint32_t index, bool* isPrivate,
                       KeyInfo* info) {
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    Status status = fcpValue(fcp, length, false, 0x86, &value, &valueLength);
    if (status != kStatusOk) {
        return status;
    }
    if (bytesEqual(value, valueLength, kPrivateKeyRules, sizeof kPrivateKeyRules)) {
        *isPrivate = true;
    } else if (bytesEqual(value, valueLength, kPublicKeyRules, sizeof kPublicKeyRules)) {
        *isPrivate = false;
    } else {
        return kAppletUnexpectedContent;
    }
    if ((status = fcpValue(fcp, length, false, 0x8A, &value, &valueLength)) != kStatusOk) {
        return status;
    }
    if (valueLength != 1 || value[0] != 0x05) {
        return kAppletUnexpectedContent;
    }
    if ((status = fcpValue(fcp, length, false, 0x81, &value, &valueLength)) != kStatusOk) {
        return status;
    }
    if (valueLength < 1 || valueLength > 2) {
        return kAppletUnexpectedContent;
    }
    // One byte is the size itself; two are read high byte first, so 01 0A gives 266.
    info->fileSize = valueLength == 1 ? value[0] : static_cast<uint32_t>(value[0] << 8 | value[1]);
    uint32_t byte = 0;
    if ((status = fcpByte(fcp, length, 0x8B, &byte)) != kStatusOk) {
        return status;
    }
    // This has a status of its own, so that a well-formed file without a key is not mistaken for
    // unexpected content. By now isPrivate and fileSize are already set.
    if (byte != 0x01) {
        return kAppletKeyAbsent;
    }
    if ((status = fcpByte(fcp, length, 0x85, &byte)) != kStatusOk) {
        return status;
    }
    if (byte != 0x21 && byte != 0x23) {
        return kAppletUnexpectedContent;
    }
    // Both values are stored as read, without a check against known ones; judging them is left to
    // the caller.
    if ((status = fcpByte(fcp, length, 0x8E, &info->algorithm)) != kStatusOk ||
        (status = fcpByte(fcp, length, 0x86, &info->usage)) != kStatusOk) {
        return status;
    }
    // Tags 0x87 and 0x88 must both carry keyFid(index), which ties the file to the key that was
    // asked for. The comparison is with a single byte, so an expected value above 255 could never
    // match.
    const struct {
        uint8_t tag;
        uint32_t expected;
    } rest[] = {{0x87, keyFid(index)}, {0x88, keyFid(index)}, {0x89, 0x03}};
    for (const auto& rule : rest) {
        if ((status = fcpByte(fcp, length, rule.tag, &byte)) != kStatusOk) {
            return status;
        }
        if (byte != rule.expected) {
            return kAppletUnexpectedContent;
        }
    }
    return kStatusOk;
}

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
    // The version needs exactly two bytes: 01 02 is stored as 0x0102, and another length leaves
    // the field alone.
    if (findTlv(data, length, 0x83, &value, &valueLength) == kStatusOk && valueLength == 2) {
        out->version = static_cast<uint16_t>(value[0] << 8 | value[1]);
    }
}

void parseMemoryInfo(const uint8_t* fcp, uint32_t length, uint32_t* total, uint32_t* free) {
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    // Total and free are read independently, so one may be set without the other. One to three
    // bytes are accepted: 01 00 00 gives 65536. These tags are looked up in the proprietary
    // template, unlike the outer 0x81 that gives a key file's size.
    if (fcpValue(fcp, length, true, 0x80, &value, &valueLength) == kStatusOk && valueLength >= 1 &&
        valueLength <= 3) {
        *total = bigEndian(value, valueLength);
    }
    if (fcpValue(fcp, length, true, 0x81, &value, &valueLength) == kStatusOk && valueLength >= 1 &&
        valueLength <= 3) {
        *free = bigEndian(value, valueLength);
    }
}

}  // namespace kamvo
