#pragma once

// The registry of key-store type ids ("rutoken_2", "ccom35", "cryptopro" …):
// their display names, chip types, protocols, the store kinds that hold
// their keys and the signature algorithms they support. Lookups are exact and
// case-sensitive over constant tables; nothing here keeps state.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "pki/algorithm.h"
#include "signer/records/provider_errors.h"

// "CP-008002": a type id the registry has no name for.
class UnknownCryptoType : public ProviderCatalogError {
public:
    UnknownCryptoType() noexcept : ProviderCatalogError("CP-008002") {}
};

// A type id that an operation does not support: "CP-008037" naming the
// type's full display name, "CP-008036" when that name is empty.
class UnsupportedCryptoType : public std::exception {
public:
    // Throws UnknownCryptoType when the id has no display name, else
    // UnsupportedCryptoType for it.
    [[noreturn]] static void raise(std::string_view cryptoType);

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& cryptoType() const noexcept { return cryptoType_; }

private:
    UnsupportedCryptoType(std::string cryptoType, std::string message)
        : cryptoType_(std::move(cryptoType)), message_(std::move(message)) {}

    std::string cryptoType_;
    std::string message_;
};

namespace crypto {

// A signature algorithm with the GOST R 34.10 parameter set it may be used
// with; the set is empty for RSA.
struct SupportedSignAlgorithm {
    Algorithm signAlgorithm;
    std::string paramsOid;
};

// 0 hardware (and the Zembra device), 1 keys in files or software, 2 CSP,
// -1 anything else.
int32_t getKeyStoreProtocol(std::string_view cryptoType);

// The store kinds that can hold keys of the type, in the order they are
// offered; empty for a type no store holds.
std::vector<int32_t> getKeyStoreTypesByCrypto(std::string_view cryptoType);

// Display names, UTF-8; UnknownCryptoType for an id without a name row.
std::string getCryptoName(std::string_view cryptoType);
std::string getCryptoShortName(std::string_view cryptoType);
void checkCryptoType(std::string_view cryptoType);

// "CHIP-NNN" for a hardware type; empty for every other type.
std::string getChipType(std::string_view cryptoType);
// The chip id, "-" and the version with at least three digits; empty for an
// empty chip id.
std::string formatChipType(std::string_view chipId, int32_t version);

// UnsupportedCryptoType (or UnknownCryptoType) for a type without a rule.
std::vector<SupportedSignAlgorithm> getSupportedSignAlgorithms(std::string_view cryptoType);
bool isSignAlgorithmSupported(std::string_view cryptoType, const SupportedSignAlgorithm& algorithm);

// The type groups.
bool isHardwareKeyStoreType(std::string_view cryptoType);
bool isCryptoComType(std::string_view cryptoType);
bool isFileCryptoType(std::string_view cryptoType);
bool isCspType(std::string_view cryptoType);
bool isRuToken2Type(std::string_view cryptoType);
bool isKamvoOrRuToken2Type(std::string_view cryptoType);
bool isGost2001TokenType(std::string_view cryptoType);
bool isSoftwareCryptoType(std::string_view cryptoType);
bool isZembraType(std::string_view cryptoType);

// The hardware token types, in their fixed order.
const std::vector<std::string_view>& hardwareKeyStoreTypes();

}  // namespace crypto
