#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <span>
#include <vector>

// The one constant table of the mechanisms the module knows, the same for
// every slot: a row per mechanism with what C_GetMechanismInfo answers for
// it, the key it takes and how the crypto core carries it out. The module
// offers the rows with flags; the others only the lookups know, and every
// entry point refuses them.
namespace kamvo {

// The type that ended the table when it was a terminated array: no row has
// it, so it is refused like any unknown type.
inline constexpr CK_MECHANISM_TYPE kMechanismTerminator = 0xFFFFFFFF;

// The CKA_VALUE lengths (bytes) a mechanism accepts.
enum class KeyLengths : uint8_t { None, Any, Is24, Is32, Is32Or64, Is64, Is128, Is144, Aes };

// The key a mechanism takes: its CKA_KEY_TYPE (kNoKeyType: no key suits),
// and whether a CKK_GENERIC_SECRET does as well, as for the HMACs.
inline constexpr CK_KEY_TYPE kNoKeyType = ~CK_KEY_TYPE{0};

struct MechanismKey {
    CK_KEY_TYPE type;
    bool orGenericSecret;
    KeyLengths lengths;
};

// Where the crypto core's parameter set comes from: the S-box set named by
// the key's GOST 28147-89 OID, the S-box set of the CryptoPro hash
// parameters (GOST R 34.11-94 unless its caller names another), or the size
// code of GOST R 34.11-2012.
enum class ParamSetSource : uint8_t { None, SBoxOid, CryptoProHash, Streebog256, Streebog512 };

// The core's key types of the public keys it verifies with; the key
// registry never holds these, so it has no names for them.
inline constexpr int kKeyGostR3410_256 = 2;
inline constexpr int kKeyGostR3410_512 = 4;
inline constexpr int kKeyEc = 10;

// Algorithm ids and core key types that the key's length decides.
inline constexpr uint32_t kAlgorithmByAesLength = 0xFFFF0001;
inline constexpr uint32_t kAlgorithmByRsaLength = 0xFFFF0002;
inline constexpr int kCoreKeyTypeByAesLength = 0xFFFF;

// The crypto core's vocabulary for a mechanism: algorithm id, cipher mode
// and core key type (0, 0 and -1 for none), the length in bytes of the MAC
// or the digest it makes (0 for a mechanism that makes neither) and the
// cipher's traits.
struct MechanismHandler {
    uint32_t algorithm;
    uint32_t mode;
    int coreKeyType;
    uint32_t outputLength;
    ParamSetSource paramSet;
    bool appendsMac;   // encrypt-then-MAC: the MAC follows the ciphertext
    bool generatesIv;  // the module makes the IV and hands it back
};

struct Mechanism {
    CK_MECHANISM_TYPE type;
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    CK_FLAGS flags;  // 0: not offered
    MechanismKey key;
    MechanismHandler handler;

    constexpr bool offered() const { return flags != 0; }
};

// Every row, offered ones in the order C_GetMechanismList gives them.
std::span<const Mechanism> mechanismTable();

// The types a caller is shown, each once, in table order.
const std::vector<CK_MECHANISM_TYPE>& listedMechanisms();

// The offered row of this type, or null.
const Mechanism* findMechanism(CK_MECHANISM_TYPE type);
// The row of this type, offered or not, or null.
const Mechanism* knownMechanism(CK_MECHANISM_TYPE type);

}  // namespace kamvo
