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
// The signature does not verify (for RSA: a block in its proper form over
// another hash).
inline constexpr CoreStatus kCoreSignatureInvalid = 0x80000008;
inline constexpr CoreStatus kCoreWrongKeyType = 0x80000009;
inline constexpr CoreStatus kCoreUnknownKey = 0x8000000A;
inline constexpr CoreStatus kCoreKeyInUse = 0x8000000C;
inline constexpr CoreStatus kCoreUnwrapMacMismatch = 0x80000012;
inline constexpr CoreStatus kCoreBuffersOverlap = 0x80000101;
inline constexpr CoreStatus kCoreDataLimit = 0x80000102;
inline constexpr CoreStatus kCoreBadDataLength = 0x80000A04;
// Public keys refused: GOST R 34.10-94 y of 0, 1 or not below p; GOST R
// 34.10 curve points with x >= p, y = 0 or y >= p, or off the curve; the
// same three for ECDSA.
inline constexpr CoreStatus kCoreGost94KeyOutOfRange = 0x80000201;
inline constexpr CoreStatus kCoreGostKeyXOutOfRange = 0x80000301;
inline constexpr CoreStatus kCoreGostKeyYOutOfRange = 0x80000302;
inline constexpr CoreStatus kCoreGostKeyNotOnCurve = 0x80000303;
inline constexpr CoreStatus kCoreEcdsaKeyXOutOfRange = 0x80000501;
inline constexpr CoreStatus kCoreEcdsaKeyYOutOfRange = 0x80000502;
inline constexpr CoreStatus kCoreEcdsaKeyNotOnCurve = 0x80000503;
// A private scalar of 0 or not below the order.
inline constexpr CoreStatus kCorePrivateScalarOutOfRange = 0x80000A03;

}  // namespace kamvo
