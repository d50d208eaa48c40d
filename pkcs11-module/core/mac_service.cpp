#include "pkcs11-module/core/mac_service.h"

#include <utility>

#include "pkcs11-module/core/core_record.h"
#include "pkcs11-module/core/gost28147_contexts.h"
#include "pkcs11-module/core/gost3413_contexts.h"
#include "pkcs11-module/core/hmac_kdf.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/owned_record.h"

namespace kamvo {

namespace {

bool isHmacType(uint32_t type) {
    return type == kMacHmacGost3411_94 || type == kMacHmacGost3411_2012 ||
           (type >= kMacHmacMd2 && type <= kMacHmacSha512);
}

// A MAC over one kind of tagged record.
template <typename Record, auto Update, auto Final, auto Free>
class RecordMac final : public MacContext {
public:
    RecordMac(RecordPtr<Record, Free> record, uint32_t length)
        : record_(std::move(record)), length_(length) {}

    Status update(const uint8_t* data, size_t length) override {
        return Update(record_.get(), data, length);
    }
    Status final(uint8_t* mac) override { return Final(record_.get(), mac); }
    uint32_t length() const override { return length_; }

private:
    RecordPtr<Record, Free> record_;
    uint32_t length_;
};

// The MAC made and keyed by init; lengthOf reads its length off the keyed
// record.
template <auto New, auto Update, auto Final, auto Free, typename Init, typename LengthOf>
Result<std::unique_ptr<MacContext>> makeRecordMac(Init init, LengthOf lengthOf) {
    auto record = makeRecord<New, Free>(init);
    if (!record.ok()) {
        return record.status();
    }
    const uint32_t length = lengthOf(record.value().get());
    return makeOwned<MacContext, RecordMac<RecordOf<New>, Update, Final, Free>>(
        std::move(record.value()), length);
}

template <uint32_t Length>
struct FixedLength {
    template <typename Record>
    uint32_t operator()(const Record*) const {
        return Length;
    }
};

Result<std::unique_ptr<MacContext>> makeBlockMac(uint32_t macType, SboxRows sbox,
                                                 const KeyCopy& key) {
    const uint8_t* bytes = key.key.data();
    switch (macType) {
        case kMacGost28147: {
            const uint32_t meshing = key.counterOff;
            return makeRecordMac<gost28147MacNew, gost28147MacUpdate, gost28147MacFinal,
                                 gost28147MacFree>(
                [&](Gost28147MacContext* record) {
                    return gost28147MacInit(record, sbox, bytes, meshing);
                },
                FixedLength<4>{});
        }
        case kMacMagma:
            return makeRecordMac<magmaMacNew, magmaMacUpdate, magmaMacFinal, magmaMacFree>(
                [&](MagmaMacContext* record) { return magmaMacInit(record, bytes); },
                FixedLength<4>{});
        default:
            return makeRecordMac<kuznyechikMacNew, kuznyechikMacUpdate, kuznyechikMacFinal,
                                 kuznyechikMacFree>(
                [&](KuznyechikMacContext* record) { return kuznyechikMacInit(record, bytes); },
                FixedLength<8>{});
    }
}

Result<std::unique_ptr<MacContext>> makeHmac(uint32_t hmacId, SboxRows sbox, const KeyCopy& key) {
    return makeRecordMac<hmacNew, hmacUpdate, hmacFinal, hmacFree>(
        [&](HmacContext* record) {
            return hmacInit(record, hmacId, key.key.data(), key.keyLength, sbox);
        },
        [](const HmacContext* record) {
            uint32_t length = 0;
            hmacLength(record, &length);
            return length;
        });
}

}  // namespace

std::unique_ptr<Mac> makeMac() {
    return makeNothrow<Mac>();
}

// Drops the bound MAC and key reference, leaving the MAC unbound.
void Mac::unbind() {
    mac_.reset();
    macType_ = 0;
    key_ = KeyReference();
}

// Binds what was made, or leaves the MAC unbound with the status why not.
Status Mac::bind(uint32_t type, Result<std::unique_ptr<MacContext>> made, CryptoHandle keyHandle) {
    if (!made.ok()) {
        return made.status();
    }
    key_ = KeyReference(keyHandle);
    macType_ = type;
    mac_ = std::move(made.value());
    return kCoreOk;
}

Status Mac::init(uint32_t macType, uint32_t parameter, CryptoHandle keyHandle) {
    if (macType == kMacHmacGost3411_94) {
        if (parameter < 1 || parameter > 8) {
            return kCoreBadArgument;
        }
        return bindHmac(macType, kHmacGost3411_94, keyHandle, gost28147SboxSet(parameter));
    }
    if (macType == kMacHmacGost3411_2012) {
        if (parameter != 38 && parameter != 39) {
            return kCoreBadArgument;
        }
        return bindHmac(macType, parameter == 38 ? kHmacStreebog256 : kHmacStreebog512, keyHandle,
                        nullptr);
    }
    if (macType >= kMacHmacMd2 && macType <= kMacHmacSha512) {
        return bindHmac(macType, macType - kMacHmacMd2 + kHmacMd2, keyHandle, nullptr);
    }
    if (macType < kMacGost28147 || macType > kMacKuznyechik) {
        return kCoreUnsupported;
    }
    const SboxRows sbox = gost28147SboxSet(parameter);
    if (macType == kMacGost28147 && sbox == nullptr) {
        return kCoreBadArgument;
    }
    const std::optional<KeyCopy> copied = keyRegistry().copy(keyHandle);
    static constexpr uint8_t kKeyOf[] = {0, kKeyGost28147, kKeyMagma, kKeyKuznyechik};
    Status status = copied && copied->type == kKeyOf[macType] ? kCoreOk : kCoreWrongKeyType;
    if (status == kCoreOk) {
        unbind();
        status = bind(macType, makeBlockMac(macType, sbox, *copied), keyHandle);
    }
    return status;
}

Status Mac::bindHmac(uint32_t macType, uint32_t hmacId, CryptoHandle keyHandle, SboxRows sbox) {
    const std::optional<KeyCopy> copied = keyRegistry().copy(keyHandle);
    Status status = copied ? kCoreOk : kCoreUnknownKey;
    if (status == kCoreOk) {
        unbind();
        status = bind(macType, makeHmac(hmacId, sbox, *copied), keyHandle);
    }
    return status;
}

Status Mac::update(std::span<const uint8_t> data, size_t* processed) {
    size_t length = data.size();
    Status status = kCoreOk;
    if (isHmacType(macType_)) {
        return mac_->update(data.data(), length);
    }
    if (macType_ == 0 || macType_ > kMacKuznyechik) {
        return kCoreUnsupported;
    }
    const std::optional<KeyCounter> counted = keyRegistry().counter(key_.handle());
    if (!counted) {
        return kCoreUnknownKey;
    }
    const bool counterOff = counted->off;
    // A key whose counter was switched off counts afresh from this update.
    const uint64_t counter = counterOff ? 0 : counted->bytes;
    const uint64_t limit = macType_ == kMacKuznyechik ? kKuznyechikDataLimit : kGostDataLimit;
    if (counter > limit) {
        return kCoreDataLimit;
    }
    // The call that reaches the limit is refused although the part below it
    // is MACed: a success here would let data beyond the limit go unchecked.
    bool cut = false;
    if (!counterOff && counter + length > limit) {
        length = limit - counter;
        if (processed != nullptr && *processed > length) {
            *processed = length;
        }
        keyRegistry().count(key_.handle(), 1, false);
        cut = true;
    }
    // The key's counter-off flag stays as it is: the key belongs to its
    // object, which still says it counts nothing, and its ciphers share it.
    keyRegistry().count(key_.handle(), length, counterOff);
    if (length != 0) {
        status = mac_->update(data.data(), length);
    }
    return status == kCoreOk && cut ? kCoreDataLimit : status;
}

Status Mac::final(uint8_t* output, uint32_t* length) {
    if (mac_ == nullptr) {
        return kCoreUnsupported;
    }
    const uint32_t needed = mac_->length();
    if (length == nullptr || *length < needed) {
        if (length != nullptr) {
            *length = needed;
        }
        return kCoreBufferTooSmall;
    }
    const Status status = mac_->final(output);
    if (status == kCoreOk) {
        *length = needed;
    }
    return status;
}

}  // namespace kamvo
