#pragma once

// Card errors that callers catch by type. Each is a DeviceError with a fixed
// status word and text.

#include <cstdint>

#include "signer/records/provider_errors.h"

namespace apdu {

#define QUOLT_APDU_ERROR(name, sw)                  \
    class name : public DeviceError {               \
    public:                                         \
        name();                                     \
        static constexpr uint16_t kStatusWord = sw; \
    }

QUOLT_APDU_ERROR(CardNotFormatted, 0x69A6);
QUOLT_APDU_ERROR(FileNotFound, 0x6A82);
QUOLT_APDU_ERROR(NoMemory, 0x6A84);
QUOLT_APDU_ERROR(UnknownCommand, 0x6D00);

namespace rutoken {
QUOLT_APDU_ERROR(CheckSumFailed, 0x6F87);
QUOLT_APDU_ERROR(DataNotFound, 0x6A88);
QUOLT_APDU_ERROR(WrongSign, 0x6996);
}  // namespace rutoken

namespace jacarta {
QUOLT_APDU_ERROR(IncorrectPin, 0x00A0);
QUOLT_APDU_ERROR(WrongSign, 0x00C0);
}  // namespace jacarta

#undef QUOLT_APDU_ERROR

}  // namespace apdu
