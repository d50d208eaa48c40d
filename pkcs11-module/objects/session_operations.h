#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/mac_service.h"
#include "pkcs11-module/core/pkey_service.h"
#include "pkcs11-module/core/random_generator.h"
#include "pkcs11-module/core/service_handles.h"

// The operations a session runs: at most one per direction, each record
// owning the crypto-core objects it made, and the session's two random
// generators.
namespace kamvo {

// The crypto core's view of a cipher key.
struct KeySetup {
    uint32_t algorithm = 0;
    uint32_t mode = 0;
    uint32_t paramSet = 0;
    int coreKeyType = -1;
    CryptoHandle keyHandle = 0;
    bool owned = false;  // imported by the operation, destroyed with it
    uint32_t macKeyTarget = 0;
    CryptoHandle macKeyHandle = 0;
    bool withMac = false;
};

struct CipherOperation {
    std::unique_ptr<Cipher> cipher;
    std::unique_ptr<Mac> mac;  // encrypt-then-MAC mechanisms only
    KeySetup key;
    std::vector<uint8_t> iv;
    bool hasIv = false;
    uint32_t macLength = 0;
    CipherOperation() = default;
    CipherOperation(const CipherOperation&) = delete;
    CipherOperation& operator=(const CipherOperation&) = delete;
    ~CipherOperation();
};

struct DigestOperation {
    std::unique_ptr<Digest> digest;
    uint32_t digestLength = 0;
};

struct MacOperation {
    CK_MECHANISM_TYPE mechanism = 0;
    std::unique_ptr<Mac> mac;
    uint32_t algorithm = 0;
    uint32_t paramSet = 0;
    int coreKeyType = -1;
    bool owned = false;
    CryptoHandle keyHandle = 0;
    uint32_t macLength = 0;
    MacOperation() = default;
    MacOperation(const MacOperation&) = delete;
    MacOperation& operator=(const MacOperation&) = delete;
    ~MacOperation();
};

struct SignOperation {
    CK_MECHANISM_TYPE mechanism = 0;  // the effective mechanism
    uint32_t keyNumber = 0;
    std::unique_ptr<DigestOperation> digest;
    std::vector<uint8_t> data;  // what the checked mechanisms collect
    uint32_t signatureLength = 0;
    ~SignOperation();
};

inline constexpr uint32_t kVerifyKeyCapacity = 512;

struct VerifyOperation {
    CK_MECHANISM_TYPE mechanism = 0;  // the effective mechanism
    uint32_t keyNumber = 0;
    uint8_t key[kVerifyKeyCapacity] = {};
    uint32_t keyLength = 0;
    std::unique_ptr<DigestOperation> digest;
    std::unique_ptr<PublicKeyCheck> publicKey;
    uint32_t expectedSignatureLength = 0;  // 0: any
};

struct GeneratorHolder {
    std::unique_ptr<RandomGenerator> prng;
    uint32_t drawn = 0;  // bytes since the last seeding
};

enum class Direction : uint8_t { Encrypt, Decrypt, Digest, Sign, Verify };
// Keys come from one generator, IVs and UKMs from the other, so that what
// an application sees of the one says nothing of the other.
enum class Generator : uint8_t { Key, Iv };

// Sign holds a MAC or a card signature, Verify a MAC or a verification.
using Operation = std::variant<std::monostate, std::unique_ptr<CipherOperation>,
                               std::unique_ptr<DigestOperation>, std::unique_ptr<MacOperation>,
                               std::unique_ptr<SignOperation>, std::unique_ptr<VerifyOperation>>;

class SessionOperations {
public:
    SessionOperations() = default;
    SessionOperations(const SessionOperations&) = delete;
    SessionOperations& operator=(const SessionOperations&) = delete;
    ~SessionOperations() { endAll(); }

    // The direction's operation when it is of this kind, else null.
    template <typename Record>
    Record* find(Direction direction) const {
        const auto* held = std::get_if<std::unique_ptr<Record>>(&operations_[index(direction)]);
        return held != nullptr ? held->get() : nullptr;
    }
    bool active(Direction direction) const {
        return !std::holds_alternative<std::monostate>(operations_[index(direction)]);
    }
    // Ends what the direction ran and hands it the record.
    template <typename Record>
    Record* start(Direction direction, std::unique_ptr<Record> record) {
        end(direction);
        Record* started = record.get();
        operations_[index(direction)] = std::move(record);
        return started;
    }
    void end(Direction direction) {
        // Out of its place before it goes: its destructor may look at the
        // session.
        const Operation ended = std::exchange(operations_[index(direction)], std::monostate{});
    }
    // Session close calls it before the session's objects go: the
    // operations hold references on their keys.
    void endAll() {
        for (auto& operation : operations_) {
            const Operation ended = std::exchange(operation, std::monostate{});
        }
        for (auto& generator : generators_) {
            generator.reset();
        }
    }

    GeneratorHolder* generator(Generator which) const {
        return generators_[static_cast<size_t>(which)].get();
    }
    void replaceGenerator(Generator which, std::unique_ptr<GeneratorHolder> fresh) {
        std::exchange(generators_[static_cast<size_t>(which)], std::move(fresh)).reset();
    }

private:
    static size_t index(Direction direction) { return static_cast<size_t>(direction); }

    std::array<Operation, 5> operations_;
    std::array<std::unique_ptr<GeneratorHolder>, 2> generators_;
};

}  // namespace kamvo
