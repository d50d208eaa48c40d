/*
 * Puts hash algorithms of different shapes behind the one HashContext interface. makeHash picks a
 * wrapper by algorithm, gives it the digest and block lengths, and starts it before handing it
 * over, so the caller can call update at once. Each wrapper turns its engine's way of reporting
 * trouble (a code, a bool or an exception) into a Status. The state lives inside the wrapper and
 * is wiped when the wrapper is destroyed.
 */
#include "pkcs11-module/core/hash_context.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "pkcs11-module/core/owned_record.h"
#include "pkcs11-module/core/service_handles.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost3411.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/crypto/md2.h"
#include "pki/crypto/md5.h"
#include "pki/crypto/secure_wipe.h"
#include "pki/crypto/sha.h"
#include "pki/crypto/sha3.h"
#include "pki/crypto/streebog.h"

namespace kamvo {

Status HashContext::finish(const uint8_t* data, size_t length, uint8_t* digest) {
    // When update fails, final is not called and the digest is left unwritten.
    const Status status = update(data, length);
    return status != kStatusOk ? status : final(digest);
}

namespace {

// What every hash states about itself. Its state is wiped once it is
// destroyed: the hashes of HMAC see keys.
template <typename State>
class HashOver : public HashContext {
public:
    HashOver(uint32_t length, uint32_t blockLength) : length_(length), blockLength_(blockLength) {
        // A union member is not constructed by itself, so the state is made in place here,
        // value-initialised.
        new (&state_) State{};
    }
    HashOver(const HashOver&) = delete;
    HashOver& operator=(const HashOver&) = delete;
    ~HashOver() override {
        // The order matters: the destructor may still need the state's contents, and the wipe then
        // clears the bytes it leaves behind. The union keeps the compiler from destroying the
        // state a second time after the wipe.
        state_.~State();
        icrypto::wipeMemory(&state_, sizeof state_);
    }

    uint32_t length() const override { return length_; }
    uint32_t blockLength() const override { return blockLength_; }

protected:
    union {
        State state_;
    };

private:
    uint32_t length_;
    uint32_t blockLength_;
};

// GOST R 34.11-94 with its S-box rows and start vector, which each message
// starts from again.
class Gost94Hash final : public HashOver<icrypto::HashRecord> {
public:
    // The S-box rows are kept by pointer and read again at every restart, so they must outlive the
    // hash; the start vector is copied and may go away after this call. Without one, startVector_
    // keeps its zeros.
    Gost94Hash(const uint8_t (*sbox)[16], const uint8_t* startVector, bool reversed)
        : HashOver(32, 32), sbox_(sbox), reversed_(reversed) {
        if (startVector != nullptr) {
            std::memcpy(startVector_.data(), startVector, startVector_.size());
        }
    }

    Status restart() override {
        // The constructor can't report a missing S-box, so it shows up here, and through started
        // it becomes makeHash's result.
        if (sbox_ == nullptr) {
            return kCoreBadArgument;
        }
        icrypto::SboxRecord tables{};
        icrypto::sboxInitRows(&tables, sbox_);
        const int code = icrypto::hashInit(&state_, &tables, startVector_.data());
        // Cleared before the code is looked at, so the tables are cleared on failure as well.
        // Being local, they can serve only hashInit itself.
        fillBuffer(&tables, 0, sizeof tables);
        return code == icrypto::kOk ? kStatusOk : kCoreBadHandle;
    }

    Status update(const uint8_t* data, size_t length) override {
        return icrypto::hashUpdate(&state_, data, length) == icrypto::kOk ? kStatusOk
                                                                          : kCoreBadHandle;
    }

    // The record writes H most significant byte first.
    Status final(uint8_t* digest) override {
        if (icrypto::hashFinal(&state_, digest) != icrypto::kOk) {
            return kCoreBadHandle;
        }
        if (reversed_) {
            // Turned round in the caller's buffer: byte 0 changes places with byte 31.
            std::reverse(digest, digest + length());
        }
        return kStatusOk;
    }

private:
    const uint8_t (*sbox_)[16];
    std::array<uint8_t, 32> startVector_{};
    bool reversed_;
};

// A pki/crypto hash state and its three functions; Start readies the state
// for a digest of the given length and says whether it could.
template <typename State, auto Start, auto Update, auto Final>
class StateHash final : public HashOver<State> {
public:
    using HashOver<State>::HashOver;

    Status restart() override {
        // Start gets the digest length in bytes, which lets one state type serve several sizes:
        // Streebog with 32 or 64, SHA-3 with 28 to 64. A length it refuses becomes
        // kCoreBadArgument.
        return Start(this->state_, this->length()) ? kStatusOk : kCoreBadArgument;
    }
    Status update(const uint8_t* data, size_t length) override {
        // Update returns nothing that is looked at, so this step reports success whatever the
        // data.
        Update(this->state_, data, length);
        return kStatusOk;
    }
    Status final(uint8_t* digest) override {
        Final(this->state_, digest);
        return kStatusOk;
    }
};

// The states of one fixed length take no length to start.
template <typename State, void (*Init)(State&)>
bool startFixed(State& state, size_t /*length*/) {
    // Gives a one-argument init function the shape StateHash expects of Start; with no length to
    // refuse, it can't fail.
    Init(state);
    return true;
}

bool startStreebog(icrypto::StreebogState& state, size_t length) {
    // streebogInit reports nothing, so the length must already be right; makeHash passes only 32
    // and 64.
    icrypto::streebogInit(state, length);
    return true;
}

using Md2Hash = StateHash<icrypto::Md2State, startFixed<icrypto::Md2State, icrypto::md2Init>,
                          icrypto::md2Update, icrypto::md2Final>;
using Md5Hash = StateHash<icrypto::Md5State, startFixed<icrypto::Md5State, icrypto::md5Init>,
                          icrypto::md5Update, icrypto::md5Final>;
using StreebogHash = StateHash<icrypto::StreebogState, startStreebog, icrypto::streebogUpdate,
                               icrypto::streebogFinal>;
using Sha3Hash =
    StateHash<icrypto::Sha3State, icrypto::sha3Init, icrypto::sha3Update, icrypto::sha3Final>;

// The sponge's rate: 200 bytes less twice the output.
constexpr uint32_t sha3Rate(uint32_t length) {
    // For 28, 32, 48 and 64 bytes of output this gives 144, 136, 104 and 72. The arithmetic is
    // unsigned, so a length above 100 would wrap.
    return 200 - 2 * length;
}

// The SHA-1 and SHA-2 engines, which start the next message themselves.
template <typename Engine>
class ShaHash final : public HashOver<Engine> {
public:
    using HashOver<Engine>::HashOver;

    Status restart() override {
        this->state_.init();
        return kStatusOk;
    }
    Status update(const uint8_t* data, size_t length) override {
        this->state_.update(data, length);
        return kStatusOk;
    }
    Status final(uint8_t* digest) override {
        // The digest is written straight into the caller's buffer, which must hold length() bytes.
        return finishing([&] { this->state_.finalInto(digest); });
    }
    Status finish(const uint8_t* data, size_t length, uint8_t* digest) override {
        // Replaces the base class's two steps with one engine call, under the same handling of
        // exceptions.
        return finishing([&] { this->state_.finishInto(data, length, digest); });
    }

private:
    // The engines of SHA-1 and SHA-2 below 384 allocate their digest.
    template <typename Finish>
    Status finishing(Finish&& finish) {
        // An exception must not leave through the Status interface. Any standard exception is
        // reported as kCoreNoMemory.
        try {
            finish();
        } catch (const std::exception&) {
            // The engine is started again on failure too: the message so far is lost, but the hash
            // can take a new one.
            this->state_.init();
            return kCoreNoMemory;
        }
        this->state_.init();
        return kStatusOk;
    }
};

// The hash made and started for its first message.
template <typename Made, typename... Args>
Result<std::unique_ptr<HashContext>> started(Args&&... args) {
    // Arguments are forwarded to the wrapper's constructor. A failed make skips the restart and is
    // returned as it is.
    Result<std::unique_ptr<HashContext>> made =
        makeOwned<HashContext, Made>(std::forward<Args>(args)...);
    if (made.ok()) {
        if (const Status status = made.value()->restart(); status != kStatusOk) {
            // Returning the status drops the hash just made, and its destructor wipes the state.
            return status;
        }
    }
    return made;
}

}  // namespace

Result<std::unique_ptr<HashContext>> makeHash(const HashChoice& choice) {
    // In each case the first number is the digest length and the second the block length, both in
    // bytes. The switch has no default: a value outside the enumeration falls through to
    // kCoreUnsupported.
    switch (choice.algorithm) {
        case HashAlgorithm::kGost3411_94:
            return started<Gost94Hash>(choice.sbox, choice.startVector, choice.reversed);
        case HashAlgorithm::kStreebog256:
            return started<StreebogHash>(32u, 64u);
        case HashAlgorithm::kStreebog512:
            return started<StreebogHash>(64u, 64u);
        case HashAlgorithm::kMd2:
            return started<Md2Hash>(16u, 16u);
        case HashAlgorithm::kMd5:
            return started<Md5Hash>(16u, 64u);
        case HashAlgorithm::kSha1:
            return started<ShaHash<icrypto::Sha1>>(20u, 64u);
        case HashAlgorithm::kSha224:
            return started<ShaHash<icrypto::Sha224>>(28u, 64u);
        case HashAlgorithm::kSha256:
            return started<ShaHash<icrypto::Sha256>>(32u, 64u);
        case HashAlgorithm::kSha384:
            // SHA-384 and SHA-512 work on 128-byte blocks, twice those of the smaller SHA-2
            // hashes.
            return started<ShaHash<icrypto::Sha384>>(48u, 128u);
        case HashAlgorithm::kSha512:
            return started<ShaHash<icrypto::Sha512>>(64u, 128u);
        case HashAlgorithm::kSha3_224:
            return started<Sha3Hash>(28u, sha3Rate(28));
        case HashAlgorithm::kSha3_256:
            return started<Sha3Hash>(32u, sha3Rate(32));
        case HashAlgorithm::kSha3_384:
            return started<Sha3Hash>(48u, sha3Rate(48));
        case HashAlgorithm::kSha3_512:
            return started<Sha3Hash>(64u, sha3Rate(64));
    }
    return kCoreUnsupported;
}

}  // namespace kamvo
