#include "pkcs11-module/card/card_mode.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "pkcs11-module/card/apdu_commands.h"
#include "pkcs11-module/core/digest_service.h"

namespace kamvo {
namespace {

constexpr uint8_t kFlagFile[] = {0xC0, 0x07};

// Reference data: the first 8 bytes of the GOST R 34.11-2012 (256) hash of
// the PIN, most significant byte first.
Status pinToReferenceData(std::span<const uint8_t> pin, uint8_t* out) {
    std::unique_ptr<Digest> digest = makeDigest();
    if (digest == nullptr) {
        return kModuleNoMemory;
    }
    uint8_t hash[kDigestMaxSize];
    uint32_t hashLength = 0;
    Status status = digest->init(kHashGost3411_2012, kGost3411_2012_256, nullptr, 0);
    if (status == kStatusOk && !pin.empty()) {
        status = digest->update(pin);
    }
    if (status == kStatusOk) {
        status = digest->final(hash, &hashLength);
    }
    if (status != kStatusOk) {
        return status;
    }
    if (hashLength != 32) {
        return kAppletUnexpectedContent;
    }
    std::reverse(hash, hash + hashLength);
    std::memcpy(out, hash, kReferenceDataLength);
    return kStatusOk;
}

// An 8-byte PIN unchanged; any other length digested.
Status pinPassThrough(std::span<const uint8_t> pin, uint8_t* out) {
    if (pin.size() == kReferenceDataLength) {
        std::memcpy(out, pin.data(), kReferenceDataLength);
        return kStatusOk;
    }
    return pinToReferenceData(pin, out);
}

// Mode 0: every PIN is hashed into its reference data; the flag is one byte
// of data under the object DF (GET DATA, PUT DATA).
class HashedPinMode final : public CardMode {
public:
    HashedPinMode() : CardMode(0) {}

    Status readFlag(CardChannel* channel, Bytes* content) const override {
        CardReply reply;
        const Status status = apduGetData(channel, kFlagDataTag, 0x01, &reply);
        if (status != kStatusOk) {
            return status;
        }
        if (reply.length != 1) {
            return kAppletUnexpectedContent;
        }
        content->assign(reply.data, reply.data + 1);
        return kStatusOk;
    }

    Status writeFlag(CardChannel* channel, std::span<const uint8_t> content) const override {
        if (content.size() != 1) {
            return kAppletBadArgument;
        }
        return apduPutData(channel, kFlagDataTag, content);
    }
};

// Selects the flag file C0 07 below the object DF and reads its size.
Status selectFlagFile(CardChannel* channel, uint32_t* size) {
    CardReply fcp;
    const Status status = apduSelectPathFromCurrent(channel, kFlagFile, &fcp);
    return status != kStatusOk ? status : fcpFileSize(fcp.data, fcp.length, size);
}

// Mode 1: a PIN of 8 bytes is its own reference data; the flag is the file
// C0 07 of the object DF.
class PlainPinMode final : public CardMode {
public:
    PlainPinMode() : CardMode(1) {}

    Status referenceData(std::span<const uint8_t> pin, uint8_t* out) const override {
        return pinPassThrough(pin, out);
    }

    Status readFlag(CardChannel* channel, Bytes* content) const override {
        uint32_t size = 0;
        const Status status = selectFlagFile(channel, &size);
        if (status != kStatusOk) {
            return status;
        }
        if (size > kMaxFlagSize) {
            return kAppletUnexpectedContent;
        }
        return readCurrentFile(channel, size, content);
    }

    Status writeFlag(CardChannel* channel, std::span<const uint8_t> content) const override {
        uint32_t size = 0;
        const Status status = selectFlagFile(channel, &size);
        if (status != kStatusOk) {
            return status;
        }
        if (size != content.size()) {
            return kAppletBadArgument;
        }
        return updateCurrentFile(channel, content);
    }
};

}  // namespace

Status CardMode::referenceData(std::span<const uint8_t> pin, uint8_t* out) const {
    return pinToReferenceData(pin, out);
}

const CardMode* modeNumbered(uint32_t number) {
    static const HashedPinMode hashedPins;
    static const PlainPinMode plainPins;
    return number == 0 ? static_cast<const CardMode*>(&hashedPins) : &plainPins;
}

}  // namespace kamvo
