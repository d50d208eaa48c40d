#pragma once

// The failures of CryptoAPI calls: the error value GetLastError gave and the
// catalogue text of its "CAPI-" code. throwLastError picks the class.

#include <cstdint>
#include <exception>
#include <string>

namespace capi {

class Error : public std::exception {
public:
    // The text of the message code in the current language.
    Error(uint32_t code, const char* messageCode);
    const char* what() const noexcept override { return message_.c_str(); }
    uint32_t code() const noexcept { return code_; }
    // The Windows SDK name of the code, or "UNKNOWN".
    std::string codeName() const;

private:
    uint32_t code_;
    std::string message_;
};

#define QUOLT_CAPI_ERROR(Name, value, messageCode) \
    class Name : public Error {                    \
    public:                                        \
        Name() : Error(value, messageCode) {}      \
    };
QUOLT_CAPI_ERROR(ProvTypeNotDef, 0x80090017u, "CAPI-000001")
QUOLT_CAPI_ERROR(WrongSign, 0x80090006u, "CAPI-000002")
QUOLT_CAPI_ERROR(NoKey, 0x8009000Du, "CAPI-000003")
QUOLT_CAPI_ERROR(NoContainer, 0x80090019u, "CAPI-000004")
QUOLT_CAPI_ERROR(SilentContext, 0x80090022u, "CAPI-000005")
QUOLT_CAPI_ERROR(NoCertificate, 0x8010002Cu, "CAPI-000006")
QUOLT_CAPI_ERROR(NoObject, 0x80090011u, "CAPI-000007")
#undef QUOLT_CAPI_ERROR

// The Windows SDK name of an error value, or "UNKNOWN".
std::string codeName(uint32_t code);

// Raises the exception for an error value (Error or one of its subclasses,
// UnknownAlgorithm, Asn1DecodingError).
[[noreturn]] void throwError(uint32_t code);

}  // namespace capi
