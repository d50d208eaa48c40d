#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "pkcs11-module/core/owned_record.h"
#include "pkcs11-module/core/service_handles.h"
#include "pkcs11-module/core/status.h"

// The key registry: secret keys under handle numbers, each with a reference
// count for the contexts bound to it and a 64-bit count of the bytes
// processed under it. The keys are owned by one map behind one mutex; their
// numbers come from the counter of the service handles.
namespace kamvo {

// Key types the core gives or tests.
inline constexpr uint8_t kKeyGost28147 = 1;
inline constexpr uint8_t kKeyAes128 = 6;
inline constexpr uint8_t kKeyAes192 = 7;
inline constexpr uint8_t kKeyAes256 = 8;
inline constexpr uint8_t kKeyRsa = 9;
inline constexpr uint8_t kKeyMagma = 11;
inline constexpr uint8_t kKeyKuznyechik = 12;
inline constexpr uint8_t kKeyDes3 = 13;
inline constexpr uint8_t kKeyGenericSecret = 255;

// The bytes a GOST key may process, counted over all its ciphers and MACs.
inline constexpr uint64_t kGostDataLimit = 0x400000;
inline constexpr uint64_t kKuznyechikDataLimit = 25ull << 32;

inline constexpr uint32_t kKeyCapacity = 256;

// What a new key is made of. Key and extra bytes above kKeyCapacity are
// refused.
struct KeyMaterial {
    KeyMaterial(uint8_t type, std::span<const uint8_t> key, uint8_t parameter = 0)
        : type(type), key(key), parameter(parameter) {}

    uint8_t type;
    std::span<const uint8_t> key;
    uint8_t parameter;
    std::span<const uint8_t> extra;
    uint64_t initialCount = 0;
};

// A copy of a registered key, wiped when it goes. The arrays hold the key
// (and extra) bytes followed by zeros, so a reader that takes a fixed size
// finds zeros past a shorter key.
struct KeyCopy {
    uint8_t type = 0;
    std::array<uint8_t, kKeyCapacity> key{};
    uint32_t keyLength = 0;
    std::array<uint8_t, kKeyCapacity> extra{};
    uint32_t extraLength = 0;
    uint64_t byteCounter = 0;
    uint8_t parameter = 0;
    bool counterOff = false;

    std::span<const uint8_t> bytes() const { return std::span(key).first(keyLength); }

    KeyCopy() = default;
    KeyCopy(const KeyCopy&) = default;
    KeyCopy& operator=(const KeyCopy&) = default;
    ~KeyCopy();
};

// The bytes processed under a key, and whether its counting is switched
// off.
struct KeyCounter {
    uint64_t bytes = 0;
    bool off = false;
};

// One registered key: its bytes and its counts.
class CryptoKey {
public:
    // The material fits: the registry checked it.
    explicit CryptoKey(const KeyMaterial& material);
    CryptoKey(const CryptoKey&) = delete;
    CryptoKey& operator=(const CryptoKey&) = delete;
    ~CryptoKey();

    KeyCopy copy() const { return value_; }
    KeyCounter counter() const { return {value_.byteCounter, value_.counterOff}; }
    bool referenced() const { return references_ > 0; }
    void changeReferences(int32_t change) { references_ += change; }
    // A count of 0 only stores counterOff; otherwise the count is added to
    // the counter, or, when the key's counting is off, the counter restarts
    // at 0.
    void count(uint64_t bytes, bool counterOff);

private:
    KeyCopy value_;
    int32_t references_ = 0;
};

class KeyRegistry {
public:
    KeyRegistry() = default;
    KeyRegistry(const KeyRegistry&) = delete;
    KeyRegistry& operator=(const KeyRegistry&) = delete;

    // The new key's number; kCoreBadArgument for material that does not
    // fit, kCoreNoMemory when memory runs out.
    Result<CryptoHandle> add(const KeyMaterial& material);
    // Nothing for an unknown number.
    std::optional<KeyCopy> copy(CryptoHandle handle) const;
    std::optional<KeyCounter> counter(CryptoHandle handle) const;
    // A context bound to the key holds a reference while it lives.
    Status addReference(CryptoHandle handle);
    Status releaseReference(CryptoHandle handle);
    // Refuses (kCoreKeyInUse) while a context holds a reference.
    Status remove(CryptoHandle handle);
    Status count(CryptoHandle handle, uint64_t bytes, bool counterOff);
    Status disableCounter(CryptoHandle handle) { return count(handle, 0, true); }
    // Frees every key, referenced or not, and the table's memory; for
    // C_Finalize, once no call is inside the module.
    void releaseAll();

private:
    template <typename Read>
    auto read(CryptoHandle handle, Read&& read) const
        -> std::optional<decltype(read(std::declval<const CryptoKey&>()))>;
    template <typename Change>
    Status change(CryptoHandle handle, Change&& change);

    mutable std::mutex mutex_;
    std::unordered_map<CryptoHandle, std::unique_ptr<CryptoKey>> keys_;
};

// The module's one key registry, made on first use.
KeyRegistry& keyRegistry();

// One reference on a registered key of the module's registry, as a bound
// cipher or MAC holds it: released when it goes or is replaced.
class KeyReference {
public:
    KeyReference() = default;
    // Takes a reference on the key; 0 holds none.
    explicit KeyReference(CryptoHandle handle);
    KeyReference(const KeyReference&) = delete;
    KeyReference& operator=(const KeyReference&) = delete;
    KeyReference(KeyReference&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
    KeyReference& operator=(KeyReference&& other) noexcept;
    ~KeyReference() { release(); }

    // 0 when none is held.
    CryptoHandle handle() const { return handle_; }

private:
    void release() noexcept;

    CryptoHandle handle_ = 0;
};

}  // namespace kamvo
