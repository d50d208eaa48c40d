#pragma once

#include <cstdint>

// The module's internal result codes. 0 is success; values below 0x6000 are
// CKR values already, card status words travel as 16-bit values (0x6A82,
// 0x63C2), the crypto core answers 0x8000xxxx, and the module's own layers
// raise the families below. Entry points turn all of them into CKR values
// through mapCardErrorToCkr.
namespace kamvo {

using ModuleStatus = uint32_t;

inline constexpr ModuleStatus kStatusOk = 0;
// A missing object, channel, context or argument; an answer that does not
// fit its buffer.
inline constexpr ModuleStatus kStatusMissing = 0x90000001;
inline constexpr ModuleStatus kStatusNoMemory = 0x90000002;

// PC/SC transport.
inline constexpr ModuleStatus kTransmitFailed = 0x91000001;
inline constexpr ModuleStatus kConnectFailed = 0x91000004;
inline constexpr ModuleStatus kDisconnectFailed = 0x91000005;
inline constexpr ModuleStatus kReconnectFailed = 0x91000008;
inline constexpr ModuleStatus kTransactionFailed = 0x9100000A;
// Raised by the card signature routine.
inline constexpr ModuleStatus kCardSignatureArguments = 0x9130;

// Card applet.
inline constexpr ModuleStatus kAppletNoChannel = 0x92000001;
inline constexpr ModuleStatus kAppletBadArgument = 0x92000002;
inline constexpr ModuleStatus kAppletBadIndex = 0x92000003;
inline constexpr ModuleStatus kAppletExists = 0x92000004;
inline constexpr ModuleStatus kAppletKeyAbsent = 0x92000005;
inline constexpr ModuleStatus kAppletNoAttributeFile = 0x92000006;
inline constexpr ModuleStatus kAppletUnexpectedContent = 0x92000007;
inline constexpr ModuleStatus kTlvAbsent = 0x920000A0;
inline constexpr ModuleStatus kTlvTwice = 0x920000A1;
inline constexpr ModuleStatus kTlvOverrun = 0x920000A2;

// The crypto-core codes that have a CKR of their own.
inline constexpr ModuleStatus kCoreDataInvalid = 0x80000701;
inline constexpr ModuleStatus kCoreDataLengthRange = 0x80000A04;

// Status words of the card that the module tells apart.
inline constexpr ModuleStatus kSwSecurityNotSatisfied = 0x6982;
inline constexpr ModuleStatus kSwFileNotFound = 0x6A82;

// A fallback that leaves every code as it is.
inline constexpr uint32_t kNoFallback = 0xFFFFFFFF;

// The value an entry point returns for an internal result: CKR values and 0
// unchanged, 6982 as CKR_USER_NOT_LOGGED_IN, the three codes with a CKR of
// their own mapped, any other code as the fallback, or (fallback 0) with its
// top bit set as a vendor-defined CKR.
unsigned long mapCardErrorToCkr(uint32_t code, uint32_t fallback);

}  // namespace kamvo
