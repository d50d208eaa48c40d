#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"

// GOST 28147-89 in software: substitution tables, counter (gamma) mode and
// the MAC (imitovstavka). The flat functions work on records whose type is
// their kind: a record is sound from its construction and ready once its init
// has run; they return the codes of icrypto_errors.h. The owner classes
// allocate the records and throw.
namespace icrypto {

// Built-in substitution-box sets, by index.
enum SboxSet : int {
    kSboxHashTest = 0,       // id-GostR3411-94-TestParamSet
    kSboxCipherTest = 1,     // id-Gost28147-89-TestParamSet
    kSboxCryptoProA = 2,     // id-Gost28147-89-CryptoPro-A-ParamSet
    kSboxCryptoProB = 3,     // id-Gost28147-89-CryptoPro-B-ParamSet
    kSboxCryptoProC = 4,     // id-Gost28147-89-CryptoPro-C-ParamSet
    kSboxCryptoProD = 5,     // id-Gost28147-89-CryptoPro-D-ParamSet
    kSboxHashCryptoPro = 6,  // id-GostR3411-94-CryptoProParamSet
    kSboxTc26Z = 7,          // id-tc26-gost-28147-param-Z
};
inline constexpr int kSboxSetCount = 8;

inline constexpr size_t kGost28147KeySize = 32;
inline constexpr size_t kGost28147BlockSize = 8;
inline constexpr size_t kGost28147MacSize = 4;

// Key meshing (RFC 4357, 2.3.2) changes the key after every 1024 bytes.
inline constexpr uint32_t kMeshingInterval = 1024;

// The substitution and the rotation by 11 of one round folded into four
// byte-indexed tables: a round is T0[b0] ^ T1[b1] ^ T2[b2] ^ T3[b3].
struct Gost28147Tables {
    uint32_t t[4][256];
};

struct SboxRecord {
    Gost28147Tables tables{};
    uint32_t ready = 0;
};

inline constexpr size_t kCtrBufferSize = 24;

struct CtrRecord {
    uint32_t roundKeys[32] = {};  // encryption order: K0..K7 three times, then K7..K0
    Gost28147Tables tables{};
    uint32_t n3 = 0;
    uint32_t n4 = 0;
    uint8_t gamma[kCtrBufferSize] = {};
    uint32_t position = kCtrBufferSize;  // next unused gamma byte; kCtrBufferSize when empty
    uint32_t meshing = 0;                // 1: key meshing on (off after ctrInit)
    uint32_t sinceMeshing = 0;           // gamma bytes made under the current key
    uint32_t ready = 0;
};

struct MacRecord {
    uint32_t roundKeys[16] = {};  // K0..K7 twice
    Gost28147Tables tables{};
    uint8_t value[kGost28147BlockSize] = {};
    uint32_t position = 0;  // message bytes already folded into the current block
    uint32_t meshing = 0;   // 1: key meshing on (off after macInit)
    uint32_t sinceMeshing = 0;
    uint32_t ready = 0;
};

// Cipher feedback (gamma with feedback) mode.
struct CfbRecord {
    uint32_t roundKeys[32] = {};  // encryption order
    Gost28147Tables tables{};
    uint8_t feedback[kGost28147BlockSize] = {};
    uint8_t gamma[kGost28147BlockSize] = {};
    uint32_t position = kGost28147BlockSize;  // next unused gamma byte; 8 when none is ready
    uint32_t decrypt = 0;
    uint32_t meshing = 0;
    uint32_t sinceMeshing = 0;
    uint32_t ready = 0;
};

// The built-in set of a GOST 28147-89 parameter-set OID (the test set, the
// CryptoPro A to D sets and tc26 Z); -1 for any other.
int gost28147SboxSetByOid(std::string_view paramSetOid);

// The sixteen 4-bit values of each of the eight rows of a built-in set; row
// k substitutes nibble k counting from the least significant one. Null for
// an index outside 0..7.
const uint8_t (*sboxSetRows(int sboxSet))[16];

// Fills the four round tables from eight substitution rows.
void gost28147ExpandSbox(const uint8_t (*rows)[16], Gost28147Tables& tables);

// The round tables of a built-in set, expanded once per process; null for an
// index outside 0..7.
const Gost28147Tables* sboxSetTables(int sboxSet);

// Flat layer. Each function returns kOk or an error code. New gives a
// record on the heap (null when memory runs out); Free wipes and frees one.
SboxRecord* sboxNew();
int sboxInit(SboxRecord* record, int sboxSet);
// The same from the rows of a set given by value.
int sboxInitRows(SboxRecord* record, const uint8_t (*rows)[16]);
void sboxFree(SboxRecord* record);

CtrRecord* ctrNew();
int ctrInit(CtrRecord* record, const SboxRecord* sbox, const uint8_t* iv, const uint8_t* key);
// The same buffer may be passed as input and output; partly overlapping
// buffers are refused.
int ctrCrypt(CtrRecord* record, const uint8_t* input, uint8_t* output, size_t length);
void ctrFree(CtrRecord* record);
// Switches key meshing on or off for the rest of the stream.
int ctrSetMeshing(CtrRecord* record, bool on);

MacRecord* macNew();
int macInit(MacRecord* record, const SboxRecord* sbox, const uint8_t* key);
int macSetMeshing(MacRecord* record, bool on);
int macUpdate(MacRecord* record, const uint8_t* data, size_t length);
// The 4-byte MAC (the first half of the state); a message of whole blocks
// gets no padding block and the empty message gives zeros. The state then
// starts the next message; a meshed key stays.
int macFinal(MacRecord* record, uint8_t* mac);
void macFree(MacRecord* record);

CfbRecord* cfbNew();
int cfbInit(CfbRecord* record, const SboxRecord* sbox, const uint8_t* iv, const uint8_t* key,
            bool decrypt, bool meshing);
// The same buffer may be passed as input and output; partly overlapping
// buffers are refused.
int cfbCrypt(CfbRecord* record, const uint8_t* input, uint8_t* output, size_t length);
void cfbFree(CfbRecord* record);

// Whole blocks through the 32 rounds under a schedule in encryption or
// decryption order, three blocks at a time; input and output may coincide.
void gost28147CryptBlocks(const Gost28147Tables& tables, const uint32_t roundKeys[32],
                          const uint8_t* input, uint8_t* output, size_t blocks);

// A substitution-table context for one set.
class Gost28147 {
public:
    // Throws Gost3410ECParamsUnknown for an index outside 0..7.
    explicit Gost28147(int sboxSet);
    ~Gost28147();
    Gost28147(const Gost28147&) = delete;
    Gost28147& operator=(const Gost28147&) = delete;

    const SboxRecord* record() const { return record_; }

private:
    SboxRecord* record_ = nullptr;
};

// Counter (gamma) mode; encrypts and decrypts alike, the keystream running on
// across calls.
class Gost28147Ctr {
public:
    // The first 8 bytes of iv and the first 32 of key are used.
    Gost28147Ctr(const Gost28147& cipher, const Bytes& iv, const Bytes& key);
    ~Gost28147Ctr();
    Gost28147Ctr(const Gost28147Ctr&) = delete;
    Gost28147Ctr& operator=(const Gost28147Ctr&) = delete;

    Bytes transform(const Bytes& data);

private:
    CtrRecord* record_ = nullptr;
};

// The 32-bit MAC of everything updated since construction or the last final.
class Gost28147Mac {
public:
    // The first 32 bytes of key are used.
    Gost28147Mac(const Gost28147& cipher, const Bytes& key);
    ~Gost28147Mac();
    Gost28147Mac(const Gost28147Mac&) = delete;
    Gost28147Mac& operator=(const Gost28147Mac&) = delete;

    void update(const Bytes& data);
    void update(const uint8_t* data, size_t length);
    // The 4-byte MAC; the context is then ready for the next message.
    Bytes final();

private:
    void release() noexcept;

    MacRecord* record_ = nullptr;
};

// Cipher feedback mode, optionally with CryptoPro key meshing (RFC 4357,
// 2.3.2): the mode of CMS content encryption with GOST 28147-89.
class Gost28147Cfb {
public:
    // The first 8 bytes of iv and the first 32 of key are used.
    Gost28147Cfb(const Gost28147& cipher, const Bytes& iv, const Bytes& key, bool decrypt,
                 bool meshing);
    ~Gost28147Cfb();
    Gost28147Cfb(const Gost28147Cfb&) = delete;
    Gost28147Cfb& operator=(const Gost28147Cfb&) = delete;

    // The stream runs on across calls; output replaces data in place.
    void transform(uint8_t* data, size_t length);
    // The same from input into output, which is either input itself or a
    // buffer apart from it.
    void transform(const uint8_t* input, uint8_t* output, size_t length);
    Bytes transform(const Bytes& data);

private:
    CfbRecord* record_ = nullptr;
};

// One-shot counter mode under the GOST R 34.11-94 CryptoPro substitution set.
Bytes gost28147CtrCrypt(const Bytes& data, const Bytes& iv, const Bytes& key);

}  // namespace icrypto
