#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "pkcs11-module/core/status.h"

// The translation of PKCS#11 mechanisms, key types and parameter OIDs into
// the crypto core's vocabulary: pure lookups without state.
namespace kamvo {

// Success when the module offers the mechanism for one of flags'
// operations, else CKR_MECHANISM_INVALID.
Status mechanismSupports(CK_MECHANISM_TYPE type, CK_FLAGS flags);
// The GOST 28147-89 S-box set (or hash size code) of a mechanism with its
// parameter OID (DER); 0 for none.
uint32_t mechanismParamSet(CK_MECHANISM_TYPE type, const uint8_t* oid, CK_ULONG oidLength);
// The S-box set (1..8) of a GOST R 34.11-94 parameter set given as its DER
// OID, as standard callers name the hash's parameters: 1 for the test set,
// 7 for the CryptoPro set; 0 for anything else.
uint32_t gost3411_94ParamSet(const void* oid, CK_ULONG oidLength);
// The public-key service's parameter-set id of a DER OID or RSA exponent; 0
// for none.
uint32_t publicKeyParamSetId(const uint8_t* bytes, CK_ULONG length);
// The parameter-set OID (DER, static) of a card key's algorithm byte;
// CKR_KEY_TYPE_INCONSISTENT for a byte the table does not know.
Status cardKeyAlgorithmToParamSet(uint32_t algorithm, const uint8_t** oid, CK_ULONG* oidLength,
                                  bool* is512);
// The card's algorithm byte of a parameter-set OID, -1 for none.
int paramSetToCardKeyAlgorithm(const uint8_t* oid, CK_ULONG oidLength);
int keyTypeToCoreKeyType(CK_KEY_TYPE keyType, CK_ULONG keyLength);

// The crypto core's vocabulary of a mechanism. The key length (bytes)
// matters for AES (cipher and core key type) and RSA (modulus size) only;
// 0 (and -1 for the key type) is none.
uint32_t mechanismToAlgorithm(CK_MECHANISM_TYPE type, CK_ULONG keyLength);
uint32_t mechanismToMode(CK_MECHANISM_TYPE type);
int mechanismToCoreKeyType(CK_MECHANISM_TYPE type, CK_ULONG keyLength);
bool mechanismMatchesKeyType(CK_MECHANISM_TYPE type, CK_KEY_TYPE keyType);
// Whether a CKA_VALUE of length bytes suits the mechanism.
bool mechanismKeyLengthOk(CK_MECHANISM_TYPE type, CK_ULONG length);
bool isMacMechanism(CK_MECHANISM_TYPE type);
// The ciphers that append a MAC to their output (encrypt-then-MAC).
bool mechanismHasMac(CK_MECHANISM_TYPE type);
// The ciphers that make their IV and hand it back in the parameter.
bool mechanismGeneratesIv(CK_MECHANISM_TYPE type);
// 512 for a mechanism without a MAC.
uint32_t macLengthForMechanism(CK_MECHANISM_TYPE type);
// 512 for a mechanism that makes no digest.
uint32_t digestLengthForMechanism(CK_MECHANISM_TYPE type);

}  // namespace kamvo
