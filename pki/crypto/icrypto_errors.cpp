#include "pki/crypto/icrypto_errors.h"

#include "common/message_catalog.h"

namespace icrypto {

namespace {

// what() must not throw: a code missing from the catalogue answers with the
// code itself rather than ending the program.
const char* catalogText(const char* code) noexcept {
    try {
        return icryptoMessages.text(code);
    } catch (...) {
        return code;
    }
}

}  // namespace

const char* Gost3411Error::what() const noexcept {
    return catalogText("IC-001001");
}

const char* Gost28147CTRError::what() const noexcept {
    return catalogText("IC-001002");
}

const char* Gost28147MACError::what() const noexcept {
    return catalogText("IC-001003");
}

const char* PrngError::what() const noexcept {
    return catalogText("IC-001004");
}

const char* Gost3410ECParamsUnknown::what() const noexcept {
    return catalogText("IC-001005");
}

const char* InvalidPassword::what() const noexcept {
    return catalogText("IC-001006");
}

const char* Gost3410Error::what() const noexcept {
    return catalogText("IC-001007");
}

const char* Gost3410VerifyError::what() const noexcept {
    return catalogText("IC-001008");
}

}  // namespace icrypto
