/*
 * Binds a MAC object to a block-cipher MAC or an HMAC under one registry key, then feeds it data
 * and writes out the result. Binding copies the key, drops the old binding, builds the new context
 * and takes a reference on the key. Block-cipher data is charged to a counter the registry keeps
 * by key, so MACs on the same key share one limit; HMAC data goes straight to its context. A type
 * of 0 marks the unbound state, which update and final refuse.
 */
#include "pkcs11-module/core/mac_service.h"

#include <utility>

#include "pkcs11-module/core/cipher_factory.h"
#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/hmac_kdf.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/owned_record.h"

namespace kamvo {

namespace {

bool isHmacType(uint32_t type) {
    return type == kMacHmacGost3411_94 || type == kMacHmacGost3411_2012 ||
           (type >= kMacHmacMd2 && type <= kMacHmacSha512);
}

}  // namespace

std::unique_ptr<Mac> makeMac() {
    return makeNothrow<Mac>();
}

// Drops the bound MAC and key reference, leaving the MAC unbound.
void Mac::unbind() {
    // The keyed context goes first, while the reference on its key is still held.
    mac_.reset();
    macType_ = 0;
    key_ = KeyReference();
}

// Binds what was made, or leaves the MAC unbound with the status why not.
Status Mac::bind(uint32_t type, Result<std::unique_ptr<MacContext>> made, CryptoHandle keyHandle) {
    // Nothing is assigned before this test. Both callers unbind first, so a failure here leaves
    // the object unbound, not half bound.
    if (!made.ok()) {
        return made.status();
    }
    key_ = KeyReference(keyHandle);
    macType_ = type;
    mac_ = std::move(made.value());
    return kStatusOk;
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
        // Relies on the HMAC ids running in the same order as the MAC types: type 15 becomes
        // kHmacMd2 + 2.
        return bindHmac(macType, macType - kMacHmacMd2 + kHmacMd2, keyHandle, nullptr);
    }
    if (macType < kMacGost28147 || macType > kMacKuznyechik) {
        return kCoreUnsupported;
    }
    // Looked up for all three ciphers, but only GOST 28147-89 insists on a result; the other two
    // accept any parameter.
    const SboxRows sbox = gost28147SboxSet(parameter);
    if (macType == kMacGost28147 && sbox == nullptr) {
        return kCoreBadArgument;
    }
    const std::optional<KeyCopy> copied = keyRegistry().copy(keyHandle);
    // Indexed by the MAC type, which the range check above holds to 1..3; slot 0 only fills the
    // place.
    static constexpr uint8_t kKeyOf[] = {0, kKeyGost28147, kKeyMagma, kKeyKuznyechik};
    // A handle that names no key gets the same status as a key of the wrong type. The HMAC path
    // tells the two apart, as it accepts a key of any type.
    Status status = copied && copied->type == kKeyOf[macType] ? kStatusOk : kCoreWrongKeyType;
    if (status == kStatusOk) {
        // Refusals up to here leave an earlier binding in place. From this line on it is gone,
        // even if making the new MAC fails.
        unbind();
        static constexpr uint32_t kCipherOf[] = {0, kCipherGost28147, kCipherMagma,
                                                 kCipherKuznyechik};
        // Key meshing follows the key's counter-off flag as it stands at this moment.
        status = bind(macType,
                      makeBlockMac({.cipherId = kCipherOf[macType],
                                    .mode = 0,
                                    .direction = CipherDirection::kEncrypt,
                                    .key = copied->bytes(),
                                    .iv = {},
                                    .sbox = sbox,
                                    .meshing = copied->counterOff,
                                    .cfbSegment = 0}),
                      keyHandle);
    }
    return status;
}

Status Mac::bindHmac(uint32_t macType, uint32_t hmacId, CryptoHandle keyHandle, SboxRows sbox) {
    const std::optional<KeyCopy> copied = keyRegistry().copy(keyHandle);
    Status status = copied ? kStatusOk : kCoreUnknownKey;
    if (status == kStatusOk) {
        unbind();
        status = bind(macType, makeHmac(hmacId, copied->bytes(), sbox), keyHandle);
    }
    return status;
}

Status Mac::update(std::span<const uint8_t> data, size_t* processed) {
    size_t length = data.size();
    Status status = kStatusOk;
    // An HMAC leaves both the key's counter and the processed count untouched.
    if (isHmacType(macType_)) {
        return mac_->update(data);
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
    // A counter equal to the limit still passes. The next byte is then cut to nothing below, and
    // that moves the counter beyond the limit.
    if (counter > limit) {
        return kCoreDataLimit;
    }
    // The call that reaches the limit is refused although the part below it
    // is MACed: a success here would let data beyond the limit go unchecked.
    bool cut = false;
    // With a limit of 0x400000 and a counter of 0x3FFFF0, 32 bytes are cut to 16. Data that ends
    // exactly on the limit is not cut.
    if (!counterOff && counter + length > limit) {
        length = limit - counter;
        if (processed != nullptr && *processed > length) {
            *processed = length;
        }
        // This extra one, added to the bytes counted below, leaves the counter at limit + 1, so
        // the test at the top refuses every later call while the counter is on.
        keyRegistry().count(key_.handle(), 1, false);
        cut = true;
    }
    // The key's counter-off flag stays as it is: the key belongs to its
    // object, which still says it counts nothing, and its ciphers share it.
    keyRegistry().count(key_.handle(), length, counterOff);
    if (length != 0) {
        status = mac_->update(data.first(length));
    }
    // A failure of the MAC itself takes precedence over the limit status.
    return status == kStatusOk && cut ? kCoreDataLimit : status;
}

Status Mac::final(uint8_t* output, uint32_t* length) {
    if (mac_ == nullptr) {
        return kCoreUnsupported;
    }
    const uint32_t needed = mac_->length();
    // The MAC is not finished on this path, so a caller can learn the size here and call again
    // with enough room.
    if (length == nullptr || *length < needed) {
        if (length != nullptr) {
            *length = needed;
        }
        return kCoreBufferTooSmall;
    }
    const Status status = mac_->final(std::span(output, needed));
    if (status == kStatusOk) {
        *length = needed;
    }
    return status;
}

}  // namespace kamvo
