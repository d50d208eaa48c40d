#pragma once

#include <cstdint>

// The 32-bit statuses of the crypto core: 0 for success, 0x8000xxxx for a
// failure. The module's entry points turn them into CKR values.
namespace kamvo {

using CoreStatus = uint32_t;

inline constexpr CoreStatus kCoreOk = 0;
inline constexpr CoreStatus kCoreNoMemory = 0x80000001;
// Unknown service handle, or a context of another kind or not initialised.
inline constexpr CoreStatus kCoreBadHandle = 0x80000002;
inline constexpr CoreStatus kCoreUnsupported = 0x80000004;
// The cipher has no such mode, or the operation is not available for it.
inline constexpr CoreStatus kCoreBadMode = 0x80000005;
inline constexpr CoreStatus kCoreBadArgument = 0x80000006;
inline constexpr CoreStatus kCoreBufferTooSmall = 0x80000007;
// A signature in its proper form over another hash.
inline constexpr CoreStatus kCoreSignatureInvalid = 0x80000008;
inline constexpr CoreStatus kCoreWrongKeyType = 0x80000009;
inline constexpr CoreStatus kCoreUnknownKey = 0x8000000A;
inline constexpr CoreStatus kCoreKeyInUse = 0x8000000C;
inline constexpr CoreStatus kCoreUnwrapMacMismatch = 0x80000012;
inline constexpr CoreStatus kCoreBuffersOverlap = 0x80000101;
inline constexpr CoreStatus kCoreDataLimit = 0x80000102;
inline constexpr CoreStatus kCoreBadDataLength = 0x80000A04;

}  // namespace kamvo
