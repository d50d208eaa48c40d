#pragma once

#include <cstddef>
#include <cstdint>

#include "pkcs11-module/core/status.h"
#include "pki/crypto/gost3411.h"
#include "pki/crypto/md2.h"
#include "pki/crypto/md5.h"
#include "pki/crypto/sha.h"
#include "pki/crypto/sha3.h"
#include "pki/crypto/streebog.h"

// The core's hash contexts: tagged records around the hashes of pki/crypto.
// New gives a record with its tag and ready 0, Init readies it, Update and
// Final answer 0x80000002 for a foreign or unready record, Final leaves the
// record ready for the next message, Free wipes a record of its own kind.
namespace kamvo {

inline constexpr uint32_t kGost3411_94Tag = 0x31313131;
inline constexpr uint32_t kGost3411_2012Tag = 0x61616161;
inline constexpr uint32_t kMd2Tag = 0x37373737;
inline constexpr uint32_t kMd5Tag = 0x38383838;
inline constexpr uint32_t kSha1Tag = 0x32323232;
inline constexpr uint32_t kSha224Tag = 0x33333333;
inline constexpr uint32_t kSha256Tag = 0x34343434;
inline constexpr uint32_t kSha384Tag = 0x35353535;
inline constexpr uint32_t kSha512Tag = 0x36363636;
// Our own marker: the SHA-3 record is checked and wiped like the others.
inline constexpr uint32_t kSha3Tag = 0x3A3A3A3A;

struct Gost3411_94Context {
    uint32_t tag;
    icrypto::HashRecord hash;
    uint32_t ready;
};

struct Gost3411_2012Context {
    icrypto::StreebogState state;
    uint32_t tag;
    uint32_t ready;
    uint32_t mode;  // 0: 256 bits, 1: 512 bits
};

struct Md2Context {
    uint32_t tag;
    icrypto::Md2State state;
    uint32_t ready;
};

struct Md5Context {
    uint32_t tag;
    icrypto::Md5State state;
    uint32_t ready;
};

template <typename Engine>
struct ShaContext {
    uint32_t tag;
    Engine engine;
    uint32_t ready;
};
using Sha1Context = ShaContext<icrypto::Sha1>;
using Sha224Context = ShaContext<icrypto::Sha224>;
using Sha256Context = ShaContext<icrypto::Sha256>;
using Sha384Context = ShaContext<icrypto::Sha384>;
using Sha512Context = ShaContext<icrypto::Sha512>;

struct Sha3Context {
    uint32_t tag;
    icrypto::Sha3State state;
    uint32_t ready;
};

// GOST R 34.11-94: the S-box set's eight rows and a 32-byte start vector.
// Final writes H most significant byte first.
Gost3411_94Context* gost3411_94New();
Status gost3411_94Init(Gost3411_94Context* context, const uint8_t (*sbox)[16],
                       const uint8_t* startVector);
Status gost3411_94Update(Gost3411_94Context* context, const uint8_t* data, size_t length);
Status gost3411_94Final(Gost3411_94Context* context, uint8_t* digest);
void gost3411_94Free(Gost3411_94Context* context);

// GOST R 34.11-2012: mode 0 gives 32 bytes, mode 1 64; another mode answers
// 0x80000002.
Gost3411_2012Context* gost3411_2012New();
Status gost3411_2012Init(Gost3411_2012Context* context, uint32_t mode);
Status gost3411_2012Update(Gost3411_2012Context* context, const uint8_t* data, size_t length);
Status gost3411_2012Final(Gost3411_2012Context* context, uint8_t* digest);
void gost3411_2012Free(Gost3411_2012Context* context);

Md2Context* md2New();
Status md2Init(Md2Context* context);
Status md2Update(Md2Context* context, const uint8_t* data, size_t length);
Status md2Final(Md2Context* context, uint8_t* digest);
void md2Free(Md2Context* context);

Md5Context* md5New();
Status md5Init(Md5Context* context);
Status md5Update(Md5Context* context, const uint8_t* data, size_t length);
Status md5Final(Md5Context* context, uint8_t* digest);
void md5Free(Md5Context* context);

Sha1Context* sha1New();
Status sha1Init(Sha1Context* context);
Status sha1Update(Sha1Context* context, const uint8_t* data, size_t length);
Status sha1Final(Sha1Context* context, uint8_t* digest);
void sha1Free(Sha1Context* context);

Sha224Context* sha224New();
Status sha224Init(Sha224Context* context);
Status sha224Update(Sha224Context* context, const uint8_t* data, size_t length);
Status sha224Final(Sha224Context* context, uint8_t* digest);
void sha224Free(Sha224Context* context);

Sha256Context* sha256New();
Status sha256Init(Sha256Context* context);
Status sha256Update(Sha256Context* context, const uint8_t* data, size_t length);
Status sha256Final(Sha256Context* context, uint8_t* digest);
void sha256Free(Sha256Context* context);

Sha384Context* sha384New();
Status sha384Init(Sha384Context* context);
Status sha384Update(Sha384Context* context, const uint8_t* data, size_t length);
Status sha384Final(Sha384Context* context, uint8_t* digest);
void sha384Free(Sha384Context* context);

Sha512Context* sha512New();
Status sha512Init(Sha512Context* context);
Status sha512Update(Sha512Context* context, const uint8_t* data, size_t length);
Status sha512Final(Sha512Context* context, uint8_t* digest);
void sha512Free(Sha512Context* context);

// SHA-3 with an output of 224, 256, 384 or 512 bits (else 0x80000006).
Sha3Context* sha3New();
Status sha3Init(Sha3Context* context, uint32_t outputBits);
Status sha3Update(Sha3Context* context, const uint8_t* data, size_t length);
Status sha3Final(Sha3Context* context, uint8_t* digest);
void sha3Free(Sha3Context* context);

}  // namespace kamvo
