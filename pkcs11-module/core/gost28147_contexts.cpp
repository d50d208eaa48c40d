/*
 * Wraps the shared GOST 28147-89 code in objects that are made ready to use and report failures as
 * Status values. A make function checks its inputs, allocates without throwing, sets up the key
 * material and hands the object out through its base interface; process or update then works on
 * the state kept inside it. The stream modes and the MAC carry that state from call to call, while
 * ECB only reads its round keys and tables. Destructors overwrite what was derived from the key.
 * The key wrap functions stand apart and keep no state.
 */
#include "pkcs11-module/core/gost28147_contexts.h"

#include <cstring>

#include "pkcs11-module/core/service_handles.h"
#include "pki/crypto/buffer_overlap.h"
#include "pki/crypto/gost28147_keywrap.h"
#include "pki/crypto/gost28147_rounds.h"
#include "pki/crypto/icrypto_errors.h"

namespace kamvo {

namespace {

// A substitution record on the stack for the shared init functions.
class ExpandedSbox {
public:
    // The shared init functions take an expanded record, not bare rows, so one is built for the
    // length of a make call and wiped on whichever return ends it.
    explicit ExpandedSbox(SboxRows rows) { icrypto::sboxInitRows(&record_, rows); }
    ~ExpandedSbox() { fillBuffer(&record_, 0, sizeof record_); }
    ExpandedSbox(const ExpandedSbox&) = delete;
    ExpandedSbox& operator=(const ExpandedSbox&) = delete;

    const icrypto::SboxRecord* record() const { return &record_; }

private:
    icrypto::SboxRecord record_{};
};

// Only success and overlap keep their meaning; any other shared code becomes kCoreBadHandle, so a
// new code needs its own case to be told apart.
Status fromShared(int code) {
    switch (code) {
        case icrypto::kOk:
            return kStatusOk;
        case icrypto::kBuffersOverlap:
            return kCoreBuffersOverlap;
        default:
            return kCoreBadHandle;
    }
}

// The shared calls return a code but no count. On success the count is the whole input length; on
// failure no count is given.
Result<size_t> processed(int code, size_t length) {
    const Status status = fromShared(code);
    if (status != kStatusOk) {
        return status;
    }
    return length;
}

// A key longer than 32 bytes passes this check; a shorter one, or a null pointer, does not.
bool present(SboxRows sbox, std::span<const uint8_t> key) {
    return sbox != nullptr && key.data() != nullptr && key.size() >= icrypto::kGost28147KeySize;
}

}  // namespace

void gost28147ExpandSbox(SboxRows sbox, icrypto::Gost28147Tables& tables) {
    icrypto::gost28147ExpandSbox(sbox, tables);
}

Gost28147Ecb::~Gost28147Ecb() {
    fillBuffer(roundKeys_, 0, sizeof roundKeys_);
    fillBuffer(&tables_, 0, sizeof tables_);
}

Result<std::unique_ptr<CipherMode>> Gost28147Ecb::make(SboxRows sbox, uint32_t direction,
                                                       std::span<const uint8_t> key) {
    if (!present(sbox, key)) {
        return kCoreBadHandle;
    }
    // The constructor is private, which rules out std::make_unique; the nothrow form turns a
    // failed allocation into a status.
    std::unique_ptr<Gost28147Ecb> mode(new (std::nothrow) Gost28147Ecb);
    if (mode == nullptr) {
        return kCoreNoMemory;
    }
    uint32_t words[8];
    // words holds the key itself in loaded form, so it is wiped as soon as the round keys exist.
    icrypto::detail::loadKey(key.data(), words);
    // The direction is settled here by the order of the round keys. It is not stored, and process
    // makes the same call for both directions.
    if (direction == 0) {
        icrypto::detail::expandEncryptionKeys(words, mode->roundKeys_);
    } else {
        icrypto::detail::expandDecryptionKeys(words, mode->roundKeys_);
    }
    fillBuffer(words, 0, sizeof words);
    icrypto::gost28147ExpandSbox(sbox, mode->tables_);
    return asCipherMode(std::move(mode));
}

Result<size_t> Gost28147Ecb::process(std::span<const uint8_t> input, std::span<uint8_t> output) {
    // These checks come before any output is written. The output may be longer than the input, but
    // not shorter; the same buffer for both is accepted. An input of 12 bytes leaves 12 % 8 = 4
    // and is refused, 40 bytes run as five blocks, and 0 bytes succeed with a count of 0.
    if (output.size() < input.size()) {
        return kCoreBufferTooSmall;
    }
    if (icrypto::buffersPartlyOverlap(input.data(), output.data(), input.size())) {
        return kCoreBuffersOverlap;
    }
    if (input.size() % icrypto::kGost28147BlockSize != 0) {
        return kCoreBadDataLength;
    }
    icrypto::gost28147CryptBlocks(tables_, roundKeys_, input.data(), output.data(),
                                  input.size() / icrypto::kGost28147BlockSize);
    return input.size();
}

Gost28147Counter::~Gost28147Counter() {
    fillBuffer(&stream_, 0, sizeof stream_);
}

Result<std::unique_ptr<CipherMode>> Gost28147Counter::make(SboxRows sbox,
                                                           std::span<const uint8_t> iv,
                                                           std::span<const uint8_t> key,
                                                           bool meshing) {
    if (!present(sbox, key) || iv.data() == nullptr || iv.size() < icrypto::kGost28147BlockSize) {
        return kCoreBadHandle;
    }
    std::unique_ptr<Gost28147Counter> mode(new (std::nothrow) Gost28147Counter);
    if (mode == nullptr) {
        return kCoreNoMemory;
    }
    const ExpandedSbox tables(sbox);
    // If init fails, returning destroys the mode, and its destructor clears whatever had been
    // written to the stream.
    if (icrypto::ctrInit(&mode->stream_, tables.record(), iv.data(), key.data()) != icrypto::kOk) {
        return kCoreBadHandle;
    }
    // Meshing is a separate step after init here and in the MAC, whereas cfbInit takes it as an
    // argument.
    icrypto::ctrSetMeshing(&mode->stream_, meshing);
    return asCipherMode(std::move(mode));
}

Result<size_t> Gost28147Counter::process(std::span<const uint8_t> input,
                                         std::span<uint8_t> output) {
    if (output.size() < input.size()) {
        return kCoreBufferTooSmall;
    }
    // There is no block-length check, as a stream may stop at any byte. Overlap is not tested here
    // either: ctrCrypt reports it and fromShared translates it.
    return processed(icrypto::ctrCrypt(&stream_, input.data(), output.data(), input.size()),
                     input.size());
}

Gost28147Cfb::~Gost28147Cfb() {
    fillBuffer(&stream_, 0, sizeof stream_);
}

Result<std::unique_ptr<CipherMode>> Gost28147Cfb::make(SboxRows sbox, uint32_t direction,
                                                       std::span<const uint8_t> iv,
                                                       std::span<const uint8_t> key, bool meshing) {
    if (!present(sbox, key) || iv.data() == nullptr || iv.size() < icrypto::kGost28147BlockSize) {
        return kCoreBadHandle;
    }
    std::unique_ptr<Gost28147Cfb> mode(new (std::nothrow) Gost28147Cfb);
    if (mode == nullptr) {
        return kCoreNoMemory;
    }
    const ExpandedSbox tables(sbox);
    // Any direction other than 0 becomes true, which selects decryption.
    if (icrypto::cfbInit(&mode->stream_, tables.record(), iv.data(), key.data(), direction != 0,
                         meshing) != icrypto::kOk) {
        return kCoreBadHandle;
    }
    return asCipherMode(std::move(mode));
}

Result<size_t> Gost28147Cfb::process(std::span<const uint8_t> input, std::span<uint8_t> output) {
    if (output.size() < input.size()) {
        return kCoreBufferTooSmall;
    }
    return processed(icrypto::cfbCrypt(&stream_, input.data(), output.data(), input.size()),
                     input.size());
}

Gost28147Mac::~Gost28147Mac() {
    fillBuffer(&mac_, 0, sizeof mac_);
}

Result<std::unique_ptr<MacContext>> Gost28147Mac::make(SboxRows sbox, std::span<const uint8_t> key,
                                                       bool meshing) {
    if (!present(sbox, key)) {
        return kCoreBadHandle;
    }
    std::unique_ptr<Gost28147Mac> made(new (std::nothrow) Gost28147Mac);
    if (made == nullptr) {
        return kCoreNoMemory;
    }
    const ExpandedSbox tables(sbox);
    if (icrypto::macInit(&made->mac_, tables.record(), key.data()) != icrypto::kOk) {
        return kCoreBadHandle;
    }
    icrypto::macSetMeshing(&made->mac_, meshing);
    return std::unique_ptr<MacContext>(std::move(made));
}

Status Gost28147Mac::update(std::span<const uint8_t> data) {
    return fromShared(icrypto::macUpdate(&mac_, data.data(), data.size()));
}

Status Gost28147Mac::final(std::span<uint8_t> mac) {
    // macFinal receives a bare pointer without a size, so the room for length() bytes has to be
    // checked first.
    if (mac.data() == nullptr || mac.size() < length()) {
        return kCoreBadHandle;
    }
    return fromShared(icrypto::macFinal(&mac_, mac.data()));
}

Status gost28147KeyWrap(SboxRows sbox, const uint8_t* kek, const uint8_t* key, const uint8_t* ukm,
                        uint8_t* wrapped) {
    if (sbox == nullptr || kek == nullptr || key == nullptr || ukm == nullptr) {
        return kCoreBadHandle;
    }
    // The record is filled as UKM at 0..7, encrypted key at 8..39 and MAC at 40..43, 44 bytes in
    // all. Building it locally means kek, key and ukm have been read before wrapped is written, so
    // wrapped may share memory with them.
    uint8_t record[kGost28147WrappedSize];
    std::memcpy(record, ukm, 8);
    icrypto::gost28147WrapKey(sbox, kek, key, ukm, record + 8, record + 40);
    std::memcpy(wrapped, record, sizeof record);
    fillBuffer(record, 0, sizeof record);
    return kStatusOk;
}

Status gost28147KeyUnwrap(SboxRows sbox, const uint8_t* kek, const uint8_t* wrapped, uint8_t* key) {
    if (sbox == nullptr || kek == nullptr || wrapped == nullptr) {
        return kCoreBadHandle;
    }
    // Splits the record at the same offsets as the wrap: UKM at 0, encrypted key at 8, MAC at 40.
    // A false result is reported as a MAC mismatch.
    return icrypto::gost28147UnwrapKey(sbox, kek, wrapped, wrapped + 8, wrapped + 40, key)
               ? kStatusOk
               : kCoreUnwrapMacMismatch;
}

}  // namespace kamvo
