#pragma once

// The errors of the crypto provider, the key stores, the engines and the
// device layers. The command layer catches them by type and gives each its
// own status, so every condition is a class of its own; this header is the
// one place they are defined, for the provider and the command layer alike.
//
// Two kinds of text: a class without a value looks its code up in the
// provider catalogue whenever what() is called, so a text shown after the
// user switched languages is in the new language; a class that carries a
// value formats its text once, when it is made.
//
// Classes whose construction can turn into another error (InvalidPassword
// with no attempts left, mespro::Exception for some numbers) are made only
// through their raise() helpers, so the thrown type is always the right one.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "pki/x509_errors.h"  // UnsupportedAlgorithm, shared with the algorithm registry

// Base of the errors whose text is one fixed code of the provider catalogue.
class ProviderCatalogError : public std::exception {
public:
    const char* what() const noexcept override;
    const char* code() const noexcept { return code_; }

protected:
    explicit ProviderCatalogError(const char* code) noexcept : code_(code) {}

private:
    const char* code_;
};

#define QUOLT_PROVIDER_CATALOG_ERROR(name, code)        \
    class name : public ProviderCatalogError {          \
    public:                                             \
        name() noexcept : ProviderCatalogError(code) {} \
    }

QUOLT_PROVIDER_CATALOG_ERROR(AccessDenied, "CP-008001");
QUOLT_PROVIDER_CATALOG_ERROR(ScardNoService, "CP-008004");
QUOLT_PROVIDER_CATALOG_ERROR(KeyStoreNotSelected, "CP-008005");
QUOLT_PROVIDER_CATALOG_ERROR(KeyBlocked, "CP-008006");
QUOLT_PROVIDER_CATALOG_ERROR(PinLengthRange, "CP-008012");
QUOLT_PROVIDER_CATALOG_ERROR(PinRequired, "CP-008013");
QUOLT_PROVIDER_CATALOG_ERROR(KeyNotSelected, "CP-008016");
QUOLT_PROVIDER_CATALOG_ERROR(KeyNotFound, "CP-008017");
QUOLT_PROVIDER_CATALOG_ERROR(CertificateNotFound, "CP-008018");
QUOLT_PROVIDER_CATALOG_ERROR(EmptyKeyAlias, "CP-008019");
QUOLT_PROVIDER_CATALOG_ERROR(EmptyExtKeyId, "CP-008023");
QUOLT_PROVIDER_CATALOG_ERROR(KeyIdAlreadySet, "CP-008025");
QUOLT_PROVIDER_CATALOG_ERROR(PublicKeyEmpty, "CP-008026");
QUOLT_PROVIDER_CATALOG_ERROR(InvalidDevice, "CP-008029");
QUOLT_PROVIDER_CATALOG_ERROR(PinBlocked, "CP-008030");
QUOLT_PROVIDER_CATALOG_ERROR(CardIsFull, "CP-008031");
QUOLT_PROVIDER_CATALOG_ERROR(NotFileKeyStoreError, "CP-008032");
QUOLT_PROVIDER_CATALOG_ERROR(OldVersionFileKeyStoreError, "CP-008033");
QUOLT_PROVIDER_CATALOG_ERROR(OldVersionKeyError, "CP-008034");
QUOLT_PROVIDER_CATALOG_ERROR(CryptoComLoadError, "CP-008035");
QUOLT_PROVIDER_CATALOG_ERROR(CryptoProCSPLoadError, "CP-008048");
QUOLT_PROVIDER_CATALOG_ERROR(SignalComCSPLoadError, "CP-008049");
QUOLT_PROVIDER_CATALOG_ERROR(ViPNetCSPLoadError, "CP-008050");
QUOLT_PROVIDER_CATALOG_ERROR(DigestContextNotInitialized, "CP-008052");
QUOLT_PROVIDER_CATALOG_ERROR(FunctionNotImplemented, "CP-008053");
QUOLT_PROVIDER_CATALOG_ERROR(XMLParseError, "CP-008054");
QUOLT_PROVIDER_CATALOG_ERROR(ZembraCryptoComPackageError, "CP-008055");
QUOLT_PROVIDER_CATALOG_ERROR(NeedReconnectZembra, "CP-008056");
QUOLT_PROVIDER_CATALOG_ERROR(InvalidKeyForCertificate, "CP-008059");
QUOLT_PROVIDER_CATALOG_ERROR(InvalidKeyForPkcs10, "CP-008062");
QUOLT_PROVIDER_CATALOG_ERROR(InvalidPkcs10Sign, "CP-008063");

// Raised by device detection and by the device constructors.
QUOLT_PROVIDER_CATALOG_ERROR(UnknownDevice, "CP-010001");
QUOLT_PROVIDER_CATALOG_ERROR(DeviceNotInitialized, "CP-010002");

namespace mespro {
QUOLT_PROVIDER_CATALOG_ERROR(LoadError, "CP-008051");
}  // namespace mespro

#undef QUOLT_PROVIDER_CATALOG_ERROR

// The catalogue text "Password required", keeping the alias of the key whose
// password is missing (UTF-8).
class PasswordRequired : public ProviderCatalogError {
public:
    explicit PasswordRequired(std::string alias = {})
        : ProviderCatalogError("CP-008014"), alias_(std::move(alias)) {}
    const std::string& alias() const noexcept { return alias_; }

private:
    std::string alias_;
};

// The catalogue text "Device not found", keeping what was looked for: a
// serial number or the crypto-type id no open device serves (may be empty).
class DeviceNotFound : public ProviderCatalogError {
public:
    explicit DeviceNotFound(std::string text = {})
        : ProviderCatalogError("CP-008028"), text_(std::move(text)) {}
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

// Errors whose text is fixed and exists only in Russian.
class FixedTextError : public std::exception {
public:
    const char* what() const noexcept override { return text_; }

protected:
    explicit FixedTextError(const char* text) noexcept : text_(text) {}

private:
    const char* text_;
};

// The token type cannot hold a key container of the Kvaris document system.
class InvalidTokenCPC : public FixedTextError {
public:
    InvalidTokenCPC() noexcept;
};

class AlreadyInitializedTokenCPC : public FixedTextError {
public:
    AlreadyInitializedTokenCPC() noexcept;
};

class NoMemoryTokenCPC : public FixedTextError {
public:
    NoMemoryTokenCPC() noexcept;
};

// Base of the errors whose text is made once, when they are made.
class MessageError : public std::exception {
public:
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& text() const noexcept { return message_; }

protected:
    explicit MessageError(std::string message) : message_(std::move(message)) {}

private:
    std::string message_;
};

// An alias holding a character that the medium does not allow ("CP-008020"
// naming the character, given as UTF-8).
class InvalidKeyAlias : public MessageError {
public:
    explicit InvalidKeyAlias(std::string_view character);
};

// Another key of the store has the alias ("CP-008022" naming it, "CP-008021"
// for an empty alias).
class KeyAliasAlreadyExist : public MessageError {
public:
    explicit KeyAliasAlreadyExist(std::string_view alias);
};

// Another key of the store has the external id ("CP-008024", in decimal).
class KeyIdAlreadyExist : public MessageError {
public:
    explicit KeyIdAlreadyExist(uint64_t id);
};

// A PKCS#11 module that could not be loaded ("CP-008043" naming it).
class Pkcs11LoadError : public MessageError {
public:
    explicit Pkcs11LoadError(std::string_view moduleName);
};

// The user, the device or the module cancelled; an empty text becomes the
// text of "CP-008011".
class FunctionCanceled : public MessageError {
public:
    explicit FunctionCanceled(std::string_view text = {});
};

// A failure of the operating system or of PC/SC, with its code.
class SystemError : public MessageError {
public:
    SystemError(int64_t code, std::string text) : MessageError(std::move(text)), code_(code) {}
    int64_t code() const noexcept { return code_; }

private:
    int64_t code_;
};

class ScardException : public SystemError {
public:
    using SystemError::SystemError;
};

// A card answered with a failing status word; an empty text becomes the text
// of "CP-008027".
class DeviceError : public MessageError {
public:
    explicit DeviceError(uint16_t statusWord, std::string_view text = {});
    uint16_t statusWord() const noexcept { return statusWord_; }

private:
    uint16_t statusWord_;
};

// A failure of the Crypto-COM library, with its result code.
class CryptoComError : public MessageError {
public:
    CryptoComError(int64_t code, std::string text) : MessageError(std::move(text)), code_(code) {}
    int64_t code() const noexcept { return code_; }

private:
    int64_t code_;
};

// A wrong key password. The text names the attempts left with the Russian
// plural form that fits the number.
class InvalidPassword : public MessageError {
public:
    // Throws KeyBlocked when no attempt is left, else InvalidPassword.
    [[noreturn]] static void raise(int attemptsLeft);

    int attemptsLeft() const noexcept { return attemptsLeft_; }

private:
    explicit InvalidPassword(int attemptsLeft);

    int attemptsLeft_;
};

// A failed certificate-chain check: the position of the certificate that
// failed, as the verifier reports it, and the text.
class VerifyCertError : public MessageError {
public:
    VerifyCertError(int32_t index, std::string text)
        : MessageError(std::move(text)), index_(index) {}
    int32_t index() const noexcept { return index_; }

protected:
    VerifyCertError(int32_t index, const char* code);

private:
    int32_t index_;
};

#define QUOLT_VERIFY_CERT_ERROR(name, code)                            \
    class name : public VerifyCertError {                              \
    public:                                                            \
        explicit name(int32_t index) : VerifyCertError(index, code) {} \
    }

QUOLT_VERIFY_CERT_ERROR(VerifyCertDecodeError, "CP-017056");
QUOLT_VERIFY_CERT_ERROR(VerifyCertValidityError, "CP-017057");
QUOLT_VERIFY_CERT_ERROR(VerifyCertSignatureError, "CP-017058");
QUOLT_VERIFY_CERT_ERROR(VerifyCertCrlDecodeError, "CP-017059");
QUOLT_VERIFY_CERT_ERROR(VerifyCertRevokedError, "CP-017060");
QUOLT_VERIFY_CERT_ERROR(VerifyCertMissedError, "CP-017061");

#undef QUOLT_VERIFY_CERT_ERROR

namespace pkcs11 {

// A PKCS#11 return value that has no error class of its own. The text is the
// catalogue text of the value, looked up when what() is called.
class Exception : public std::exception {
public:
    explicit Exception(unsigned long rv) noexcept : rv_(rv) {}
    const char* what() const noexcept override;
    // The standard name of the value ("CKR_GENERAL_ERROR") for the values of
    // Cryptoki v2.20 and a vendor value; "UNKNOWN" for any other.
    virtual std::string name() const;
    unsigned long rv() const noexcept { return rv_; }

private:
    unsigned long rv_;
};

// The catalogue code of a return value's text: "CP-017001" … "CP-017053",
// "CP-008030" for CKR_PIN_LOCKED, "CP-017055" for any other value.
const char* messageCode(unsigned long rv) noexcept;

}  // namespace pkcs11

namespace mespro {

// Fixed Russian texts of the MESSAGE-PRO library's conditions.
class InitCspError : public FixedTextError {
public:
    InitCspError() noexcept;
};

class KeyAlreadyExist : public FixedTextError {
public:
    KeyAlreadyExist() noexcept;
};

class KeyStoreGenError : public FixedTextError {
public:
    KeyStoreGenError() noexcept;
};

// A MESSAGE-PRO error number.
class Exception : public std::exception {
public:
    // Throws what the number stands for: std::bad_alloc for 17 and 103,
    // KeyNotSelected for 106, InitCspError for 169, KeyStoreGenError for 179,
    // KeyAlreadyExist for 180, else mespro::Exception.
    [[noreturn]] static void raise(int number);

    // The library's own Russian text of the number; 20 and the numbers it
    // does not describe take catalogue texts, looked up now.
    const char* what() const noexcept override;
    int number() const noexcept { return number_; }

private:
    explicit Exception(int number) noexcept : number_(number) {}

    int number_;
};

}  // namespace mespro
