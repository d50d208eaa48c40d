#pragma once

#include <cstddef>
#include <cstdint>

#include "pkcs11-module/core/service_handles.h"

// The key registry: secret key bytes under a handle number, with a
// reference count for the contexts bound to the key and a 64-bit count of
// the bytes processed under it. The entries are owned by one map behind one
// mutex; their numbers come from the counter of the service handles.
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

inline constexpr uint32_t kKeyCapacity = 256;

struct CryptoKeyEntry {
    CryptoHandle handle;
    uint8_t keyType;
    uint8_t key[kKeyCapacity];
    uint32_t keyLength;
    uint8_t extra[kKeyCapacity];
    uint32_t extraLength;
    uint8_t parameter;
    uint8_t counterOff;
    uint64_t byteCounter;
    int32_t referenceCount;
    // The key bytes do not outlive the entry.
    ~CryptoKeyEntry();
};

// Key and extra lengths above 256 bytes answer 0x80000006.
Status cryptoKeyAdd(CryptoHandle* handleOut, uint8_t keyType, const uint8_t* key,
                    uint32_t keyLength, const uint8_t* extra, uint32_t extraLength,
                    uint32_t initialCount, uint8_t parameter);
// Every output is optional. The key (and extra) bytes are copied as the copy
// length asks from the start of the 256-byte array, so a longer request gets
// the key followed by zeros; a copy length above 256 answers 0x80000006.
Status cryptoKeyGet(CryptoHandle handle, uint8_t* keyTypeOut, uint8_t* keyBuffer,
                    uint32_t keyCopyLength, uint32_t* keyLengthOut, uint8_t* extraBuffer,
                    uint32_t extraCopyLength, uint32_t* extraLengthOut, uint64_t* counterOut,
                    uint8_t* parameterOut, uint8_t* counterOffOut);
Status cryptoKeyAddRef(CryptoHandle handle);
Status cryptoKeyRelease(CryptoHandle handle);
// Refuses (0x8000000C) while a context holds a reference.
Status cryptoKeyRemove(CryptoHandle handle);
// With key bytes: replaces key, parameter and (when given) the extra bytes.
// A byte count of 0 only stores counterOff; otherwise the count is added to
// the counter, or, when the entry's flag is set, the counter restarts at 0.
Status cryptoKeyUpdate(CryptoHandle handle, const uint8_t* key, uint32_t keyLength,
                       const uint8_t* extra, uint32_t extraLength, uint32_t byteCount,
                       uint8_t parameter, uint8_t counterOff);

// What the PKCS#11 layer calls.
Status cryptoKeyImport(const uint8_t* key, uint32_t keyLength, uint8_t keyType, uint8_t parameter,
                       CryptoHandle* handleOut);
Status cryptoKeyDestroy(CryptoHandle handle);
Status cryptoKeyDisableCounter(CryptoHandle handle);
// Frees every key, referenced or not, and the table's memory; for
// C_Finalize, once no call is inside the module.
void cryptoKeyReleaseAll();

}  // namespace kamvo
