/*
 * Builds, at compile time, a constant table that describes each PKCS#11 mechanism by its
 * advertised key sizes and flags, the key it takes and the ids handed to the crypto core. Small
 * constexpr helpers, one per algorithm family, fill in what a family's rows share, so that a row
 * states just its differences. Two parallel arrays sorted by type index the table, which leaves
 * the table itself free to keep its listing order. A lookup halves the sorted types, then follows
 * the index back to the row; a second, stricter lookup hides rows without flags. Nothing changes
 * after the list of offered types is built on first use.
 */
#include "pkcs11-module/mechanisms/mechanism_table.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/pkey_service.h"
#include "pkcs11-module/kamvo_pkcs11.h"

namespace kamvo {
namespace {

// Marks more than keyless rows: the HMAC and RSA rows name a PKCS#11 key type and still carry -1
// here.
constexpr int kNoCoreKeyType = -1;

// What C_GetMechanismInfo answers: key sizes (bits) and flags.
struct Offer {
    // Bits, whereas KeyLengths counts CKA_VALUE bytes: a 256-bit GOST cipher row goes with Is32.
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    // Decides whether the row is offered at all, so an offered mechanism needs at least one flag.
    CK_FLAGS flags;
};

// Zero flags keep a row out of listedMechanisms and findMechanism, while knownMechanism still
// returns it with its key and core ids, as for CKM_AES_GCM.
constexpr Offer kNotOffered{0, 0, 0};
constexpr Offer keys256(CK_FLAGS flags) {
    return {256, 256, flags};
}
constexpr Offer keys512(CK_FLAGS flags) {
    return {512, 512, flags};
}
// Zero sizes with flags set, so the row is still offered. The sizes do not mean that no key is
// needed: the HMAC rows use this too and name a key type.
constexpr Offer keyless(CK_FLAGS flags) {
    return {0, 0, flags};
}

// Both directions together; the rows whose names end in GENIV_ENCRYPT or GENIV_DECRYPT pass a
// single flag instead.
constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT;
constexpr CK_FLAGS kMac = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kWrap = CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kCardKeyPair = CKF_HW | CKF_GENERATE_KEY_PAIR;
constexpr CK_FLAGS kCardSignature = CKF_HW | CKF_SIGN | CKF_VERIFY;
// Leaves out CKF_VERIFY, so the rows using it advertise signing alone.
constexpr CK_FLAGS kCheckedSignature = CKF_HW | CKF_SIGN;

// The traits of a GOST cipher mechanism beyond its mode.
enum class Iv : uint8_t { Given, Generated };
enum class Mac : uint8_t { None, Appended };

// The type has to be kNoKeyType rather than 0, because 0 is CKK_RSA in PKCS#11.
constexpr MechanismKey kNoKey{kNoKeyType, false, KeyLengths::None};

// Flattens the offer into the row. Every helper below ends here, so a new field of Mechanism needs
// to be threaded through in one place.
constexpr Mechanism row(CK_MECHANISM_TYPE type, Offer offer, MechanismKey key,
                        MechanismHandler handler) {
    // Positional initialisation: the order must follow the fields of Mechanism, and swapping the
    // two sizes would still compile.
    return {type, offer.minKeySize, offer.maxKeySize, offer.flags, key, handler};
}

// A mechanism the module offers that the core has no vocabulary for: the
// entry point that handles it needs none.
constexpr Mechanism unmapped(CK_MECHANISM_TYPE type, Offer offer) {
    // The flags still come from the offer, so such a row is listed and found like any other; just
    // its key and core ids are empty.
    return row(type, offer, kNoKey, {0, 0, kNoCoreKeyType, 0, ParamSetSource::None, false, false});
}

// The GOST block ciphers: the key and the core's ids each one takes in
// every mode.
struct GostCipher {
    // The same id in each mode; the mode travels separately in the handler.
    uint32_t algorithm;
    MechanismKey key;
    int coreKeyType;
    // Only GOST 28147-89 needs a source here, since its standard leaves the S-boxes open; Magma
    // and Kuznyechik have theirs fixed.
    ParamSetSource paramSet;
};

constexpr GostCipher kGost28147{kCipherGost28147,
                                {CKK_GOST28147, false, KeyLengths::Is32},
                                kKeyGost28147,
                                ParamSetSource::SBoxOid};
// Has a key type of its own, so a row built from it names a different CKA_KEY_TYPE than the GOST
// 28147-89 rows, although both take 32 bytes.
constexpr GostCipher kMagma{
    kCipherMagma, {CKK_KAMVO_MAGMA, false, KeyLengths::Is32}, kKeyMagma, ParamSetSource::None};
// Accepts two CKA_VALUE lengths, yet its rows advertise 256 bits in either case.
constexpr GostCipher kKuznyechik{kCipherKuznyechik,
                                 {CKK_KUZNYECHIK, false, KeyLengths::Is32Or64},
                                 kKeyKuznyechik,
                                 ParamSetSource::None};

// Combines a cipher's fixed ids with one mode. Mode 0 serves the key generation and wrapping rows,
// which name no cipher mode. The output length stays 0 even with Mac::Appended, so an appended
// MAC's size cannot be read from the row. The defaults suit the GENIV_DECRYPT rows: there the IV
// comes from the caller, so only their encrypting counterparts pass Iv::Generated.
constexpr Mechanism gost(const GostCipher& cipher, CK_MECHANISM_TYPE type, Offer offer,
                         uint32_t mode, Iv iv = Iv::Given, Mac mac = Mac::None) {
    return row(type, offer, cipher.key,
               {cipher.algorithm, mode, cipher.coreKeyType, 0, cipher.paramSet,
                mac == Mac::Appended, iv == Iv::Generated});
}

// The length is in bytes and is half the cipher's block: 4 for the 8-byte blocks of GOST 28147-89
// and Magma, 8 for the 16-byte blocks of Kuznyechik.
constexpr Mechanism gostMac(const GostCipher& cipher, CK_MECHANISM_TYPE type, uint32_t macLength) {
    return row(type, keys256(kMac), cipher.key,
               {cipher.algorithm, 0, cipher.coreKeyType, macLength, cipher.paramSet, false, false});
}

// The 64 bytes are a public key, two coordinates of 32 bytes each, while the advertised 256 bits
// measure a single one.
constexpr Mechanism gostR3410_256(CK_MECHANISM_TYPE type, Offer offer) {
    return row(type, offer, {CKK_GOSTR3410, false, KeyLengths::Is64},
               {kPkeyGost256, 0, kKeyGostR3410_256, 0, ParamSetSource::None, false, false});
}

// As for 256 bits with everything doubled: two 64-byte coordinates make the 128-byte public key.
constexpr Mechanism gostR3410_512(CK_MECHANISM_TYPE type, Offer offer) {
    return row(type, offer, {CKK_GOSTR3410_512, false, KeyLengths::Is128},
               {kPkeyGost512, 0, kKeyGostR3410_512, 0, ParamSetSource::None, false, false});
}

// Length is the digest's size in bytes. Both GOST R 34.11-2012 digests share one hash id, so the
// parameter set and the length are what tell them apart: Streebog256 with 32, Streebog512 with 64.
constexpr Mechanism digest(CK_MECHANISM_TYPE type, uint32_t hash, uint32_t length,
                           ParamSetSource paramSet = ParamSetSource::None) {
    return row(type, keyless(CKF_DIGEST), kNoKey,
               {hash, 0, kNoCoreKeyType, length, paramSet, false, false});
}

// Takes a key of the given type or a CKK_GENERIC_SECRET, of any length. The MAC is as long as the
// full digest, for example 32 bytes for SHA-256. The GOST R 34.11-94 row reads its parameter set
// from SBoxOid, unlike the plain digest, which uses CryptoProHash.
constexpr Mechanism hmac(CK_MECHANISM_TYPE type, uint32_t hash, CK_KEY_TYPE keyType,
                         uint32_t macLength, ParamSetSource paramSet = ParamSetSource::None) {
    return row(type, keyless(kMac), {keyType, true, KeyLengths::Any},
               {hash, 0, kNoCoreKeyType, macLength, paramSet, false, false});
}

// The algorithm and the core key type are placeholders here: they must be resolved from the key's
// length before they reach the core. The mode does not record the feedback width either, since the
// CFB1, CFB8, CFB64 and CFB128 rows all carry kModeCfb.
constexpr Mechanism aes(CK_MECHANISM_TYPE type, Offer offer, uint32_t mode) {
    return row(type, offer, {CKK_AES, false, KeyLengths::Aes},
               {kAlgorithmByAesLength, mode, kCoreKeyTypeByAesLength, 0, ParamSetSource::None,
                false, false});
}

// 24 bytes are the 192 bits the cipher rows advertise; the key generation row answers 168, which
// leaves out the parity bits.
constexpr Mechanism des3(CK_MECHANISM_TYPE type, Offer offer, uint32_t mode) {
    return row(type, offer, {CKK_DES3, false, KeyLengths::Is24},
               {kCipherDes3, mode, kKeyDes3, 0, ParamSetSource::None, false, false});
}

// The handler does not name the hash: the rows for CKM_ECDSA_SHA1 and CKM_ECDSA_SHA512 differ in
// nothing but their type, so code that needs the hash has to go by the type.
constexpr Mechanism ecdsa(CK_MECHANISM_TYPE type) {
    return row(type, {192, 521, CKF_VERIFY}, {CKK_EC, false, KeyLengths::Is144},
               {kPkeyEcdsa, 0, kKeyEc, 0, ParamSetSource::None, false, false});
}

// The algorithm is a placeholder to be resolved from the modulus length. As with ECDSA, the rows
// differ in their type alone and do not carry the hash.
constexpr Mechanism rsa(CK_MECHANISM_TYPE type) {
    return row(type, {512, 2048, CKF_VERIFY}, {CKK_RSA, false, KeyLengths::Any},
               {kAlgorithmByRsaLength, 0, kNoCoreKeyType, 0, ParamSetSource::None, false, false});
}

// The offered rows stand in the order of C_GetMechanismList; each family's
// rows that are not offered follow it.
constexpr Mechanism kMechanisms[] = {
    // Key generation.
    unmapped(CKM_PKCS5_PBKD2, {168, 512, CKF_GENERATE}),
    // 3DES key generation names no key type, so every key is refused.
    row(CKM_DES3_KEY_GEN, {168, 168, CKF_GENERATE}, kNoKey,
        {kCipherDes3, 0, kKeyDes3, 0, ParamSetSource::None, false, false}),
    aes(CKM_AES_KEY_GEN, {128, 256, CKF_GENERATE}, 0),
    gost(kGost28147, CKM_GOST28147_KEY_GEN, keys256(CKF_GENERATE), 0),
    gost(kMagma, CKM_KAMVO_MAGMA_KEY_GEN, keys256(CKF_GENERATE), 0),
    gost(kKuznyechik, CKM_KUZNYECHIK_KEY_GEN, keys256(CKF_GENERATE), 0),

    // GOST 28147-89.
    gost(kGost28147, CKM_KAMVO_GOST28147_CNT, keys256(kCipher), kModeCtr),
    gost(kGost28147, CKM_KAMVO_GOST28147_CFB, keys256(kCipher), kModeCfb),
    gostMac(kGost28147, CKM_GOST28147_MAC, 4),
    gost(kGost28147, CKM_GOST28147_KEY_WRAP, keys256(kWrap), 0),
    gost(kGost28147, CKM_KAMVO_KEY_WRAP_RANDOM_UKM, keys256(kWrap), 0),
    gost(kGost28147, CKM_KAMVO_GOST28147_CNT_GENIV_ENCRYPT, keys256(CKF_ENCRYPT), kModeCtr,
         Iv::Generated),
    gost(kGost28147, CKM_KAMVO_GOST28147_CFB_GENIV_ENCRYPT, keys256(CKF_ENCRYPT), kModeCfb,
         Iv::Generated),
    gost(kGost28147, CKM_KAMVO_GOST28147_CNT_GENIV_DECRYPT, keys256(CKF_DECRYPT), kModeCtr),
    gost(kGost28147, CKM_KAMVO_GOST28147_CFB_GENIV_DECRYPT, keys256(CKF_DECRYPT), kModeCfb),
    gost(kGost28147, CKM_GOST28147_ECB, kNotOffered, kModeEcb),
    gost(kGost28147, CKM_GOST28147, kNotOffered, 0),

    // Magma.
    gost(kMagma, CKM_MAGMA_CTR, keys256(kCipher), kModeCtr),
    gost(kMagma, CKM_MAGMA_CFB, keys256(kCipher), kModeCfb),
    gost(kMagma, CKM_MAGMA_OFB, keys256(kCipher), kModeOfb),
    gost(kMagma, CKM_MAGMA_CBC, keys256(kCipher), kModeCbc),
    gostMac(kMagma, CKM_MAGMA_MAC, 4),
    gost(kMagma, CKM_KAMVO_MAGMA_CTR_MAC, keys256(kCipher), kModeCtr, Iv::Given, Mac::Appended),
    gost(kMagma, CKM_KAMVO_MAGMA_CTR_GENIV_ENCRYPT, keys256(CKF_ENCRYPT), kModeCtr, Iv::Generated),
    gost(kMagma, CKM_KAMVO_MAGMA_CFB_GENIV_ENCRYPT, keys256(CKF_ENCRYPT), kModeCfb, Iv::Generated),
    gost(kMagma, CKM_KAMVO_MAGMA_OFB_GENIV_ENCRYPT, keys256(CKF_ENCRYPT), kModeOfb, Iv::Generated),
    gost(kMagma, CKM_KAMVO_MAGMA_CBC_GENIV_ENCRYPT, keys256(CKF_ENCRYPT), kModeCbc, Iv::Generated),
    gost(kMagma, CKM_KAMVO_MAGMA_CTR_MAC_GENIV_ENCRYPT, keys256(CKF_ENCRYPT), kModeCtr,
         Iv::Generated, Mac::Appended),
    gost(kMagma, CKM_KAMVO_MAGMA_CTR_GENIV_DECRYPT, keys256(CKF_DECRYPT), kModeCtr),
    gost(kMagma, CKM_KAMVO_MAGMA_CFB_GENIV_DECRYPT, keys256(CKF_DECRYPT), kModeCfb),
    gost(kMagma, CKM_KAMVO_MAGMA_OFB_GENIV_DECRYPT, keys256(CKF_DECRYPT), kModeOfb),
    gost(kMagma, CKM_KAMVO_MAGMA_CBC_GENIV_DECRYPT, keys256(CKF_DECRYPT), kModeCbc),
    gost(kMagma, CKM_KAMVO_MAGMA_CTR_MAC_GENIV_DECRYPT, keys256(CKF_DECRYPT), kModeCtr, Iv::Given,
         Mac::Appended),
    gost(kMagma, CKM_KAMVO_MAGMA_ECB, kNotOffered, kModeEcb),

    // Kuznyechik.
    gost(kKuznyechik, CKM_KUZNYECHIK_CTR, keys256(kCipher), kModeCtr),
    gost(kKuznyechik, CKM_KUZNYECHIK_CFB, keys256(kCipher), kModeCfb),
    gost(kKuznyechik, CKM_KUZNYECHIK_OFB, keys256(kCipher), kModeOfb),
    gost(kKuznyechik, CKM_KUZNYECHIK_CBC, keys256(kCipher), kModeCbc),
    gostMac(kKuznyechik, CKM_KUZNYECHIK_MAC, 8),
    gost(kKuznyechik, CKM_KAMVO_KUZNYECHIK_CTR_MAC, keys256(kCipher), kModeCtr, Iv::Given,
         Mac::Appended),
    gost(kKuznyechik, CKM_KAMVO_KUZNYECHIK_CTR_GENIV_ENCRYPT, keys256(CKF_ENCRYPT), kModeCtr,
         Iv::Generated),
    gost(kKuznyechik, CKM_KAMVO_KUZNYECHIK_CFB_GENIV_ENCRYPT, keys256(CKF_ENCRYPT), kModeCfb,
         Iv::Generated),
    gost(kKuznyechik, CKM_KAMVO_KUZNYECHIK_OFB_GENIV_ENCRYPT, keys256(CKF_ENCRYPT), kModeOfb,
         Iv::Generated),
    gost(kKuznyechik, CKM_KAMVO_KUZNYECHIK_CBC_GENIV_ENCRYPT, keys256(CKF_ENCRYPT), kModeCbc,
         Iv::Generated),
    gost(kKuznyechik, CKM_KAMVO_KUZNYECHIK_CTR_MAC_GENIV_ENCRYPT, keys256(CKF_ENCRYPT), kModeCtr,
         Iv::Generated, Mac::Appended),
    gost(kKuznyechik, CKM_KAMVO_KUZNYECHIK_CTR_GENIV_DECRYPT, keys256(CKF_DECRYPT), kModeCtr),
    gost(kKuznyechik, CKM_KAMVO_KUZNYECHIK_CFB_GENIV_DECRYPT, keys256(CKF_DECRYPT), kModeCfb),
    gost(kKuznyechik, CKM_KAMVO_KUZNYECHIK_OFB_GENIV_DECRYPT, keys256(CKF_DECRYPT), kModeOfb),
    gost(kKuznyechik, CKM_KAMVO_KUZNYECHIK_CBC_GENIV_DECRYPT, keys256(CKF_DECRYPT), kModeCbc),
    gost(kKuznyechik, CKM_KAMVO_KUZNYECHIK_CTR_MAC_GENIV_DECRYPT, keys256(CKF_DECRYPT), kModeCtr,
         Iv::Given, Mac::Appended),
    gost(kKuznyechik, CKM_KUZNYECHIK_ECB, kNotOffered, kModeEcb),

    // AES: the modes answer 256-bit keys, whichever length they are used with.
    aes(CKM_AES_ECB, keys256(kCipher), kModeEcb),
    aes(CKM_AES_CBC, keys256(kCipher), kModeCbc),
    aes(CKM_AES_CTR, keys256(kCipher), kModeCtr),
    aes(CKM_AES_CFB64, keys256(kCipher), kModeCfb),
    aes(CKM_AES_OFB, keys256(kCipher), kModeOfb),
    aes(CKM_AES_MAC, kNotOffered, 0),
    aes(CKM_AES_MAC_GENERAL, kNotOffered, 0),
    aes(CKM_AES_CBC_PAD, kNotOffered, kModeCbc),
    aes(CKM_AES_GCM, kNotOffered, 0),
    aes(CKM_AES_CCM, kNotOffered, 0),
    aes(CKM_AES_CTS, kNotOffered, 0),
    aes(CKM_AES_CMAC, kNotOffered, 0),
    aes(CKM_AES_CMAC_GENERAL, kNotOffered, 0),
    aes(CKM_AES_ECB_ENCRYPT_DATA, kNotOffered, kModeEcb),
    aes(CKM_AES_CBC_ENCRYPT_DATA, kNotOffered, kModeCbc),
    aes(CKM_AES_CFB8, kNotOffered, kModeCfb),
    aes(CKM_AES_CFB128, kNotOffered, kModeCfb),
    aes(CKM_AES_CFB1, kNotOffered, kModeCfb),

    // 3DES.
    des3(CKM_DES3_ECB, {192, 192, kCipher}, kModeEcb),
    des3(CKM_DES3_CBC, {192, 192, kCipher}, kModeCbc),
    des3(CKM_DES3_MAC, kNotOffered, 0),
    des3(CKM_DES3_ECB_ENCRYPT_DATA, kNotOffered, kModeEcb),
    des3(CKM_DES3_CBC_ENCRYPT_DATA, kNotOffered, kModeCbc),

    // Digests.
    digest(CKM_GOSTR3411, kHashGost3411_94, 32, ParamSetSource::CryptoProHash),
    digest(CKM_GOSTR3411_12_256, kHashGost3411_2012, 32, ParamSetSource::Streebog256),
    digest(CKM_GOSTR3411_12_512, kHashGost3411_2012, 64, ParamSetSource::Streebog512),
    digest(CKM_MD2, kHashMd2, 16),
    digest(CKM_MD5, kHashMd5, 16),
    digest(CKM_SHA_1, kHashSha1, 20),
    digest(CKM_SHA224, kHashSha224, 28),
    digest(CKM_SHA256, kHashSha256, 32),
    digest(CKM_SHA384, kHashSha384, 48),
    digest(CKM_SHA512, kHashSha512, 64),

    // HMACs.
    hmac(CKM_GOSTR3411_HMAC, kHashGost3411_94, CKK_GOSTR3411, 32, ParamSetSource::SBoxOid),
    hmac(CKM_GOSTR3411_12_256_HMAC, kHashGost3411_2012, CKK_GOSTR3411, 32,
         ParamSetSource::Streebog256),
    hmac(CKM_GOSTR3411_12_512_HMAC, kHashGost3411_2012, CKK_GOSTR3411, 64,
         ParamSetSource::Streebog512),
    hmac(CKM_MD2_HMAC, kHashMd2, CKK_GENERIC_SECRET, 16),
    hmac(CKM_MD5_HMAC, kHashMd5, CKK_MD5_HMAC, 16),
    hmac(CKM_SHA_1_HMAC, kHashSha1, CKK_SHA_1_HMAC, 20),
    hmac(CKM_SHA224_HMAC, kHashSha224, CKK_SHA224_HMAC, 28),
    hmac(CKM_SHA256_HMAC, kHashSha256, CKK_SHA256_HMAC, 32),
    hmac(CKM_SHA384_HMAC, kHashSha384, CKK_SHA384_HMAC, 48),
    hmac(CKM_SHA512_HMAC, kHashSha512, CKK_SHA512_HMAC, 64),

    // ECDSA verification.
    ecdsa(CKM_ECDSA),
    ecdsa(CKM_ECDSA_SHA1),
    ecdsa(CKM_ECDSA_SHA224),
    ecdsa(CKM_ECDSA_SHA256),
    ecdsa(CKM_ECDSA_SHA384),
    ecdsa(CKM_ECDSA_SHA512),

    // GOST R 34.10 with the card's keys.
    gostR3410_256(CKM_GOSTR3410_KEY_PAIR_GEN, keys256(kCardKeyPair)),
    gostR3410_256(CKM_GOSTR3410, keys256(kCardSignature)),
    gostR3410_256(CKM_GOSTR3410_WITH_GOSTR3411, keys256(kCardSignature)),
    gostR3410_256(CKM_KAMVO_CHECKED_GOSTR3410_256_2, keys256(kCheckedSignature)),
    gostR3410_256(CKM_KAMVO_CHECKED_GOSTR3410_256, keys256(kCheckedSignature)),
    gostR3410_512(CKM_GOSTR3410_512_KEY_PAIR_GEN, keys512(kCardKeyPair)),
    gostR3410_512(CKM_GOSTR3410_512, keys512(kCardSignature)),
    gostR3410_512(CKM_KAMVO_CHECKED_GOSTR3410_512_2, keys512(kCheckedSignature)),
    gostR3410_512(CKM_KAMVO_CHECKED_GOSTR3410_512, keys512(kCheckedSignature)),
    gostR3410_256(CKM_GOSTR3410_WITH_GOSTR3411_12_256, keys256(kCardSignature)),
    gostR3410_512(CKM_GOSTR3410_WITH_GOSTR3411_12_512, keys512(kCardSignature)),

    // Derivation from the card's keys.
    unmapped(CKM_GOSTR3410_PUBLIC_KEY_DERIVE, {192, 521, CKF_DERIVE}),
    gostR3410_512(CKM_GOSTR3410_12_DERIVE, keyless(CKF_DERIVE)),
    gostR3410_512(CKM_KAMVO_KEY_TRANSPORT_SEND, {256, 512, CKF_DERIVE}),
    gostR3410_512(CKM_KAMVO_KEY_TRANSPORT_RECEIVE, {256, 512, CKF_DERIVE}),
    unmapped(CKM_GOST_KEG, {256, 512, CKF_DERIVE}),

    // RSA verification.
    rsa(CKM_RSA_PKCS),
    rsa(CKM_SHA1_RSA_PKCS),
    rsa(CKM_SHA256_RSA_PKCS),
    rsa(CKM_SHA384_RSA_PKCS),
    rsa(CKM_SHA512_RSA_PKCS),
};

// The rows by type, for the lookups every cryptographic call makes.
static_assert(std::size(kMechanisms) <= 256);
// Row indexes ordered by mechanism type. Rows of types 9, 4 and 7 at indexes 0, 1 and 2 give 1, 2,
// 0. A uint8_t reaches index 255, hence the limit of 256 rows asserted above.
constexpr std::array<uint8_t, std::size(kMechanisms)> kByType = [] {
    std::array<uint8_t, std::size(kMechanisms)> rows{};
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i] = static_cast<uint8_t>(i);
    }
    // Sorts the indexes and not the rows, because the table's own order is what callers are shown.
    std::sort(rows.begin(), rows.end(),
              [](uint8_t a, uint8_t b) { return kMechanisms[a].type < kMechanisms[b].type; });
    return rows;
}();
// The types in that order, side by side, for the lookup's halving.
constexpr std::array<CK_MECHANISM_TYPE, std::size(kMechanisms)> kTypes = [] {
    std::array<CK_MECHANISM_TYPE, std::size(kMechanisms)> types{};
    for (size_t i = 0; i < types.size(); ++i) {
        // Must go through kByType: the lookup finds a position in kTypes and uses the same
        // position in kByType to reach the row.
        types[i] = kMechanisms[kByType[i]].type;
    }
    return types;
}();
// A second row of a type would never be found.
static_assert(std::adjacent_find(kByType.begin(), kByType.end(), [](uint8_t a, uint8_t b) {
                  // Comparing neighbours is enough, as sorting by type has put equal types side by
                  // side. A duplicate row therefore stops the build.
                  return kMechanisms[a].type == kMechanisms[b].type;
              }) == kByType.end());

}  // namespace

// Includes the rows that are not offered, so a caller that wants the offered ones has to test
// offered(). The span views static storage and stays valid for the whole run.
std::span<const Mechanism> mechanismTable() {
    return kMechanisms;
}

const std::vector<CK_MECHANISM_TYPE>& listedMechanisms() {
    // Built on the first call; the language makes that initialisation run once even when threads
    // race for it. Later calls return the same vector, so the reference stays good until static
    // destruction.
    static const std::vector<CK_MECHANISM_TYPE> listed = [] {
        std::vector<CK_MECHANISM_TYPE> types;
        for (const Mechanism& mechanism : kMechanisms) {
            if (mechanism.offered()) {
                types.push_back(mechanism.type);
            }
        }
        return types;
    }();
    return listed;
}

// Finds the first type not less than the one asked for, then checks that it is equal. The returned
// pointer refers to the constant table, so the caller does not own it.
const Mechanism* knownMechanism(CK_MECHANISM_TYPE type) {
    // Halving without a branch on the comparison: callers ask for the
    // mechanisms in no pattern a predictor could learn, and an operation's
    // start looks its mechanism up a few times.
    size_t first = 0;
    // The number of rounds depends on the table's size alone. With types 10, 20, 30, 40, 50 and 40
    // wanted: 20 is less, so first becomes 2 and length 3; 30 is less, so first is 3 and length 2;
    // 40 is not less, so first stays 3 and length is 1.
    for (size_t length = kTypes.size(); length > 1;) {
        const size_t half = length / 2;
        // Compares the last entry of the lower half: if even that one is too small, the whole half
        // can be skipped.
        first = kTypes[first + half - 1] < type ? first + half : first;
        // Subtracts the rounded-down half on both outcomes. With an odd length the lower half is
        // the smaller one, so the window kept may hold an extra entry but cannot lose the wanted
        // one.
        length -= half;
    }
    // The loop ends with one entry not yet settled. If it is still too small, first moves past it,
    // which for a type above all the others makes it equal to the table's size.
    first += kTypes[first] < type ? 1 : 0;
    // The bounds test has to come first, since first may be one past the end here; the equality
    // test then rejects types that fall between two rows.
    return first < kTypes.size() && kTypes[first] == type ? &kMechanisms[kByType[first]] : nullptr;
}

// Null covers both an unknown type and a known row without flags; use knownMechanism where the two
// must be told apart.
const Mechanism* findMechanism(CK_MECHANISM_TYPE type) {
    const Mechanism* mechanism = knownMechanism(type);
    return mechanism != nullptr && mechanism->offered() ? mechanism : nullptr;
}

}  // namespace kamvo
