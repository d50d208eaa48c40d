/*
 * Implements the GOST 28147-89 block cipher with counter, cipher feedback and MAC modes over
 * byte-indexed substitution tables. An S-box record is set up first; the init function of a mode
 * then copies its tables and expands the key into a record of its own, and the crypt or update
 * calls carry the stream on from there, in pieces of any length. A position in the record tells
 * how much of the current block is used, and a byte count tells when key meshing is due. The plain
 * functions report error codes, while the classes at the end own one record apiece and turn
 * failures into exceptions.
 */
#include "pki/crypto/gost28147.h"

#include <new>
#include <utility>

#include "common/shared_constants.h"
#include "pki/crypto/buffer_overlap.h"
#include "pki/crypto/gost28147_rounds.h"
#include "pki/crypto/heap_record.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/crypto/secure_wipe.h"
#include "pki/crypto/xor_words.h"

namespace icrypto {

namespace {

using detail::loadLe32;
using detail::storeLe32;

// Eight rows each, row k substituting nibble k (least significant first).
constexpr uint8_t kSboxSets[kSboxSetCount][8][16] = {
    // id-GostR3411-94-TestParamSet
    {{4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3},
     {14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9},
     {5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11},
     {7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3},
     {6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2},
     {4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14},
     {13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12},
     {1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12}},
    // id-Gost28147-89-TestParamSet
    {{4, 2, 15, 5, 9, 1, 0, 8, 14, 3, 11, 12, 13, 7, 10, 6},
     {12, 9, 15, 14, 8, 1, 3, 10, 2, 7, 4, 13, 6, 0, 11, 5},
     {13, 8, 14, 12, 7, 3, 9, 10, 1, 5, 2, 4, 6, 15, 0, 11},
     {14, 9, 11, 2, 5, 15, 7, 1, 0, 13, 12, 6, 10, 4, 3, 8},
     {3, 14, 5, 9, 6, 8, 0, 13, 10, 11, 7, 12, 2, 1, 15, 4},
     {8, 15, 6, 11, 1, 9, 12, 5, 13, 3, 7, 10, 0, 14, 2, 4},
     {9, 11, 12, 0, 3, 6, 7, 5, 4, 8, 14, 15, 1, 10, 2, 13},
     {12, 6, 5, 2, 11, 0, 9, 13, 3, 14, 7, 10, 15, 4, 1, 8}},
    // id-Gost28147-89-CryptoPro-A-ParamSet
    {{9, 6, 3, 2, 8, 11, 1, 7, 10, 4, 14, 15, 12, 0, 13, 5},
     {3, 7, 14, 9, 8, 10, 15, 0, 5, 2, 6, 12, 11, 4, 13, 1},
     {14, 4, 6, 2, 11, 3, 13, 8, 12, 15, 5, 10, 0, 7, 1, 9},
     {14, 7, 10, 12, 13, 1, 3, 9, 0, 2, 11, 4, 15, 8, 5, 6},
     {11, 5, 1, 9, 8, 13, 15, 0, 14, 4, 2, 3, 12, 7, 10, 6},
     {3, 10, 13, 12, 1, 2, 0, 11, 7, 5, 9, 4, 8, 15, 14, 6},
     {1, 13, 2, 9, 7, 10, 6, 0, 8, 12, 4, 5, 15, 3, 11, 14},
     {11, 10, 15, 5, 0, 12, 14, 8, 6, 2, 3, 9, 1, 7, 13, 4}},
    // id-Gost28147-89-CryptoPro-B-ParamSet
    {{8, 4, 11, 1, 3, 5, 0, 9, 2, 14, 10, 12, 13, 6, 7, 15},
     {0, 1, 2, 10, 4, 13, 5, 12, 9, 7, 3, 15, 11, 8, 6, 14},
     {14, 12, 0, 10, 9, 2, 13, 11, 7, 5, 8, 15, 3, 6, 1, 4},
     {7, 5, 0, 13, 11, 6, 1, 2, 3, 10, 12, 15, 4, 14, 9, 8},
     {2, 7, 12, 15, 9, 5, 10, 11, 1, 4, 0, 13, 6, 8, 14, 3},
     {8, 3, 2, 6, 4, 13, 14, 11, 12, 1, 7, 15, 10, 0, 9, 5},
     {5, 2, 10, 11, 9, 1, 12, 3, 7, 4, 13, 0, 6, 15, 8, 14},
     {0, 4, 11, 14, 8, 3, 7, 1, 10, 2, 9, 6, 15, 13, 5, 12}},
    // id-Gost28147-89-CryptoPro-C-ParamSet
    {{1, 11, 12, 2, 9, 13, 0, 15, 4, 5, 8, 14, 10, 7, 6, 3},
     {0, 1, 7, 13, 11, 4, 5, 2, 8, 14, 15, 12, 9, 10, 6, 3},
     {8, 2, 5, 0, 4, 9, 15, 10, 3, 7, 12, 13, 6, 14, 1, 11},
     {3, 6, 0, 1, 5, 13, 10, 8, 11, 2, 9, 7, 14, 15, 12, 4},
     {8, 13, 11, 0, 4, 5, 1, 2, 9, 3, 12, 14, 6, 15, 10, 7},
     {12, 9, 11, 1, 8, 14, 2, 4, 7, 3, 6, 5, 10, 0, 15, 13},
     {10, 9, 6, 8, 13, 14, 2, 0, 15, 3, 5, 11, 4, 1, 12, 7},
     {7, 4, 0, 5, 10, 2, 15, 14, 12, 6, 1, 11, 13, 9, 3, 8}},
    // id-Gost28147-89-CryptoPro-D-ParamSet
    {{15, 12, 2, 10, 6, 4, 5, 0, 7, 9, 14, 13, 1, 11, 8, 3},
     {11, 6, 3, 4, 12, 15, 14, 2, 7, 13, 8, 0, 5, 10, 9, 1},
     {1, 12, 11, 0, 15, 14, 6, 5, 10, 13, 4, 8, 9, 3, 7, 2},
     {1, 5, 14, 12, 10, 7, 0, 13, 6, 2, 11, 4, 9, 3, 15, 8},
     {0, 12, 8, 9, 13, 2, 10, 11, 7, 3, 6, 5, 4, 14, 15, 1},
     {8, 0, 15, 3, 2, 5, 14, 11, 1, 10, 4, 7, 12, 9, 13, 6},
     {3, 0, 6, 15, 1, 14, 9, 2, 13, 8, 12, 4, 11, 10, 5, 7},
     {1, 10, 6, 8, 15, 11, 0, 4, 12, 3, 5, 9, 7, 13, 2, 14}},
    // id-GostR3411-94-CryptoProParamSet
    {{10, 4, 5, 6, 8, 1, 3, 7, 13, 12, 14, 0, 9, 2, 11, 15},
     {5, 15, 4, 0, 2, 13, 11, 9, 1, 7, 6, 3, 12, 14, 10, 8},
     {7, 15, 12, 14, 9, 4, 1, 0, 3, 11, 5, 2, 6, 10, 8, 13},
     {4, 10, 7, 12, 0, 15, 2, 8, 14, 1, 6, 5, 13, 11, 9, 3},
     {7, 6, 4, 11, 9, 12, 2, 10, 1, 8, 0, 14, 15, 13, 3, 5},
     {7, 6, 2, 4, 13, 9, 15, 0, 10, 1, 5, 11, 8, 14, 12, 3},
     {13, 14, 4, 1, 7, 0, 5, 10, 3, 12, 8, 15, 6, 2, 9, 11},
     {1, 3, 10, 9, 5, 11, 4, 15, 8, 6, 7, 14, 13, 0, 2, 12}},
    // id-tc26-gost-28147-param-Z
    {{12, 4, 6, 2, 10, 5, 11, 9, 14, 8, 13, 7, 0, 3, 15, 1},
     {6, 8, 2, 3, 9, 10, 5, 12, 1, 14, 4, 7, 11, 13, 0, 15},
     {11, 3, 5, 8, 2, 15, 10, 13, 14, 1, 7, 4, 12, 9, 6, 0},
     {12, 8, 2, 1, 13, 4, 15, 6, 7, 0, 10, 5, 3, 14, 9, 11},
     {7, 15, 5, 10, 8, 1, 6, 13, 0, 9, 3, 14, 11, 4, 2, 12},
     {5, 13, 15, 6, 9, 2, 12, 10, 11, 7, 8, 1, 4, 3, 14, 0},
     {8, 14, 2, 5, 6, 9, 1, 12, 15, 4, 11, 0, 13, 10, 3, 7},
     {1, 7, 14, 13, 0, 5, 8, 3, 4, 15, 10, 6, 9, 12, 11, 2}},
};

// The bits pushed out at the top come back at the bottom: 0x80000000 becomes 0x00000400.
uint32_t rotateLeft11(uint32_t x) {
    return (x << 11) | (x >> 21);
}

// Joins two 4-bit rows into one 256-entry table for byte j of the word, with the byte's place and
// the round's rotation already applied, so a lookup needs no further shifting.
void expandTables(const uint8_t (*rows)[16], Gost28147Tables& tables) {
    for (int j = 0; j < 4; ++j) {
        for (uint32_t x = 0; x < 256; ++x) {
            // The low nibble goes through the even row and the high nibble through the odd one. In
            // the first set, with j = 0 and x = 0x10, row 0 gives 4 and row 1 gives 11, so pair is
            // 0xB4 and the entry is 0xB4 << 11 = 0x5A000.
            const uint32_t pair = rows[2 * j][x & 15] | (rows[2 * j + 1][x >> 4] << 4);
            tables.t[j][x] = rotateLeft11(pair << (8 * j));
        }
    }
}

// Every hash, generator and settings read sets up a built-in set: the
// expansion is done once per process and copied from then on.
struct ExpandedSets {
    Gost28147Tables sets[kSboxSetCount];

    // Expands all the sets together, whichever one was asked for first.
    ExpandedSets() {
        for (int set = 0; set < kSboxSetCount; ++set) {
            expandTables(kSboxSets[set], sets[set]);
        }
    }
};

// A function-local static is built on the first call, and the language makes concurrent first
// calls wait until it is complete.
const ExpandedSets& expandedSets() {
    static const ExpandedSets expanded;
    return expanded;
}

// The meshing constant C of RFC 4357, 2.3.2, as eight little-endian words.
constexpr uint8_t kMeshingConstant[32] = {
    0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23, 0x8D, 0x3A, 0xDB, 0x96, 0x46, 0xE9, 0x2A, 0xC4,
    0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED, 0x07, 0x12, 0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B};

// key := the decryption of C under key.
void meshKey(const Gost28147Tables& tables, uint32_t key[8]) {
    uint32_t schedule[32];
    // encryptBlocks applies the round keys in the order given, so handing it the decryption order
    // makes it decrypt.
    detail::expandDecryptionKeys(key, schedule);
    uint32_t n1[4];
    uint32_t n2[4];
    for (int b = 0; b < 4; ++b) {
        // C is four separate 8-byte blocks with no chaining between them, which lets all four go
        // through the rounds side by side.
        n1[b] = loadLe32(kMeshingConstant + 8 * b);
        n2[b] = loadLe32(kMeshingConstant + 8 * b + 4);
    }
    detail::encryptBlocks<4>(tables, schedule, n1, n2);
    for (int b = 0; b < 4; ++b) {
        // The old key is overwritten only now, after the schedule made from it has been used.
        key[2 * b] = n1[b];
        key[2 * b + 1] = n2[b];
    }
    // The schedule and both halves hold key material, the old key and the new one, so none of it
    // is left on the stack.
    wipeMemory(schedule, sizeof schedule);
    wipeMemory(n1, sizeof n1);
    wipeMemory(n2, sizeof n2);
}

// Meshes a 32-round encryption schedule and re-encrypts the register that
// carries the mode's state under the new key.
void meshSchedule(const Gost28147Tables& tables, uint32_t roundKeys[32], uint32_t& r1,
                  uint32_t& r2) {
    uint32_t key[8];
    // The first eight round keys in encryption order are the key words themselves, so the schedule
    // is enough to recover the current key.
    std::memcpy(key, roundKeys, sizeof key);
    meshKey(tables, key);
    detail::expandEncryptionKeys(key, roundKeys);
    wipeMemory(key, sizeof key);
    // This must follow the new expansion: the register is encrypted under the new key, not the old
    // one.
    uint32_t n1[1] = {r1};
    uint32_t n2[1] = {r2};
    detail::encryptBlocks<1>(tables, roundKeys, n1, n2);
    r1 = n1[0];
    r2 = n2[0];
}

// Only the flag set by sboxInit and sboxInitRows is tested; the pointer itself must not be null.
bool isReadySbox(const SboxRecord* sbox) {
    return sbox->ready == 1;
}

// Adds the counter constants: N3 modulo 2^32, N4 modulo 2^32 - 1.
void advanceCounter(CtrRecord* record) {
    record->n3 += 0x01010101u;
    // Above 0xFEFEFEFB the addition overflows 32 bits, and the extra one is the carry brought
    // round, since 2^32 is 1 modulo 2^32 - 1. For example 0xFEFEFEFC + 0x01010105 wraps to 1,
    // while 0xFEFEFEFB + 0x01010104 gives 0xFFFFFFFF, which is kept and not turned into zero.
    if (record->n4 > 0xFEFEFEFBu) {
        record->n4 += 0x01010105u;
    } else {
        record->n4 += 0x01010104u;
    }
}

// Fills the 24-byte gamma buffer with three encrypted counter values and rewinds the position.
// Both paths yield the same gamma as long as no key change is due; the first merely allows one
// between blocks.
void refillGamma(CtrRecord* record) {
    // If the buffer ends exactly on the interval, the fast path is still right: the change then
    // falls before the first block of the next refill.
    if (record->meshing == 1 && record->sinceMeshing + kCtrBufferSize > kMeshingInterval) {
        // A key change falls inside these three blocks: one at a time.
        for (int b = 0; b < 3; ++b) {
            if (record->sinceMeshing >= kMeshingInterval) {
                // The counter pair is itself the state to re-encrypt, and this has to happen
                // before it is advanced for the coming block.
                meshSchedule(record->tables, record->roundKeys, record->n3, record->n4);
                record->sinceMeshing = 0;
            }
            advanceCounter(record);
            uint32_t n1[1] = {record->n3};
            uint32_t n2[1] = {record->n4};
            detail::encryptBlocks<1>(record->tables, record->roundKeys, n1, n2);
            storeLe32(record->gamma + 8 * b, n1[0]);
            storeLe32(record->gamma + 8 * b + 4, n2[0]);
            record->sinceMeshing += kGost28147BlockSize;
        }
        record->position = 0;
        return;
    }
    // The counter stays in the record and copies of it are encrypted, because the next value is
    // derived from the counter and not from the gamma.
    uint32_t n1[3];
    uint32_t n2[3];
    for (int b = 0; b < 3; ++b) {
        advanceCounter(record);
        n1[b] = record->n3;
        n2[b] = record->n4;
    }
    detail::encryptBlocks<3>(record->tables, record->roundKeys, n1, n2);
    for (int b = 0; b < 3; ++b) {
        storeLe32(record->gamma + 8 * b, n1[b]);
        storeLe32(record->gamma + 8 * b + 4, n2[b]);
    }
    // Counts gamma produced, not gamma used up, and does so with meshing switched off as well.
    record->sinceMeshing += kCtrBufferSize;
    record->position = 0;
}

// Meshing changes the MAC key only.
void macMeshIfDue(MacRecord* record) {
    if (record->meshing == 1 && record->sinceMeshing >= kMeshingInterval) {
        uint32_t key[8];
        std::memcpy(key, record->roundKeys, sizeof key);
        meshKey(record->tables, key);
        // The MAC cycle has 16 rounds, which take the eight key words twice in the same order.
        for (int i = 0; i < 16; ++i) {
            record->roundKeys[i] = key[i % 8];
        }
        wipeMemory(key, sizeof key);
        record->sinceMeshing = 0;
    }
    // The count is raised after the check, so the key changes only when another block follows a
    // full interval.
    record->sinceMeshing += kGost28147BlockSize;
}

// Expects the block's data to be XORed into the running value already. It runs the MAC cycle over
// that value and puts the position back to the start of a block.
void macFoldBlock(MacRecord* record) {
    macMeshIfDue(record);
    uint32_t n1 = loadLe32(record->value);
    uint32_t n2 = loadLe32(record->value + 4);
    detail::macCycle(record->tables, record->roundKeys, n1, n2);
    storeLe32(record->value, n1);
    storeLe32(record->value + 4, n2);
    record->position = 0;
}

// The 32 round keys in encryption order from the key's bytes; the loaded
// words are wiped at once.
void loadEncryptionKeys(const uint8_t* key, uint32_t roundKeys[32]) {
    uint32_t words[8];
    detail::loadKey(key, words);
    detail::expandEncryptionKeys(words, roundKeys);
    wipeMemory(words, sizeof words);
}

}  // namespace

// The null returned for a number out of range also serves sboxSetTables and the Gost28147
// constructor as their validity check.
const uint8_t (*sboxSetRows(int sboxSet))[16] {
    if (sboxSet < 0 || sboxSet >= kSboxSetCount) {
        return nullptr;
    }
    return kSboxSets[sboxSet];
}

// Covers the cipher parameter sets only; the two hash sets have no entry. The -1 for an unknown
// identifier is outside the range sboxSetRows accepts, so sboxInit refuses it with
// kUnknownSboxSet.
int gost28147SboxSetByOid(std::string_view paramSetOid) {
    static constexpr std::pair<std::string_view, int> kSets[] = {
        {oid::kGost28147TestParamSet, kSboxCipherTest},
        {oid::kGost28147CryptoProAParamSet, kSboxCryptoProA},
        {oid::kGost28147CryptoProBParamSet, kSboxCryptoProB},
        {oid::kGost28147CryptoProCParamSet, kSboxCryptoProC},
        {oid::kGost28147CryptoProDParamSet, kSboxCryptoProD},
        {oid::kGost28147ParamSetZ, kSboxTc26Z}};
    for (const auto& [oid, set] : kSets) {
        if (oid == paramSetOid) {
            return set;
        }
    }
    return -1;
}

// The caller owns the record, has to check it for null, and hands it back through sboxFree.
SboxRecord* sboxNew() {
    return newRecord<SboxRecord>();
}

// Row values must lie in 0 to 15 and are not checked: a 16 in an even row would spill into the
// bits of the odd row.
void gost28147ExpandSbox(const uint8_t (*rows)[16], Gost28147Tables& tables) {
    expandTables(rows, tables);
}

// Points into the process-wide tables, so the caller must not free the result.
const Gost28147Tables* sboxSetTables(int sboxSet) {
    if (sboxSetRows(sboxSet) == nullptr) {
        return nullptr;
    }
    return &expandedSets().sets[sboxSet];
}

// Copies the shared tables into the record. An unknown set leaves the record as it was, including
// a set loaded earlier.
int sboxInit(SboxRecord* record, int sboxSet) {
    const Gost28147Tables* tables = sboxSetTables(sboxSet);
    if (tables == nullptr) {
        return kUnknownSboxSet;
    }
    record->tables = *tables;
    record->ready = 1;
    return kOk;
}

// Takes rows supplied by the caller, eight of sixteen entries, and expands them on the spot
// instead of copying a prepared set.
int sboxInitRows(SboxRecord* record, const uint8_t (*rows)[16]) {
    if (rows == nullptr) {
        return kUnknownSboxSet;
    }
    expandTables(rows, record->tables);
    record->ready = 1;
    return kOk;
}

void sboxFree(SboxRecord* record) {
    freeRecord(record);
}

CtrRecord* ctrNew() {
    return newRecord<CtrRecord>();
}

// Reads 8 bytes of iv and 32 bytes of key without knowing their lengths, so the caller must check
// them. The tables are copied, so the S-box record may be freed afterwards. A record can be
// initialised again for a new stream.
int ctrInit(CtrRecord* record, const SboxRecord* sbox, const uint8_t* iv, const uint8_t* key) {
    if (!isReadySbox(sbox)) {
        return kNotReady;
    }
    loadEncryptionKeys(key, record->roundKeys);
    record->tables = sbox->tables;
    uint32_t n1[1] = {loadLe32(iv)};
    uint32_t n2[1] = {loadLe32(iv + 4)};
    // The counter starts from the encrypted iv, not from the iv itself.
    detail::encryptBlocks<1>(record->tables, record->roundKeys, n1, n2);
    record->n3 = n1[0];
    record->n4 = n2[0];
    wipeMemory(record->gamma, sizeof record->gamma);
    // A position at the end means no gamma is left, so the first byte to be processed triggers a
    // refill.
    record->position = kCtrBufferSize;
    record->meshing = 0;
    record->sinceMeshing = 0;
    record->ready = 1;
    return kOk;
}

// Has to come after ctrInit, which clears the flag. The byte count runs even while meshing is off,
// so switching it on in mid-stream can bring a key change at the very next refill.
int ctrSetMeshing(CtrRecord* record, bool on) {
    record->meshing = on ? 1 : 0;
    return kOk;
}

// Encrypts and decrypts alike, and the pieces a stream is cut into do not alter the result. From a
// fresh record, 30 bytes use one full buffer and 6 bytes of the next; a following call of 10 bytes
// starts at gamma byte 6 and leaves the position at 16.
int ctrCrypt(CtrRecord* record, const uint8_t* input, uint8_t* output, size_t length) {
    if (record->ready != 1) {
        return kNotReady;
    }
    // Output is written while later input is still unread, so a shifted overlap would destroy data
    // before it is processed.
    if (buffersPartlyOverlap(input, output, length)) {
        return kBuffersOverlap;
    }
    size_t done = 0;
    while (done < length && record->position < kCtrBufferSize) {
        output[done] = input[done] ^ record->gamma[record->position++];
        ++done;
    }
    // The loop above has drained the old gamma by now, or else there is no input left and this
    // loop is skipped.
    while (length - done >= kCtrBufferSize) {
        refillGamma(record);
        xorWords(input + done, record->gamma, output + done, kCtrBufferSize);
        record->position = kCtrBufferSize;
        done += kCtrBufferSize;
    }
    // Fewer than 24 bytes remain; the unused end of this gamma is kept for the next call.
    if (done < length) {
        refillGamma(record);
        while (done < length) {
            output[done] = input[done] ^ record->gamma[record->position++];
            ++done;
        }
    }
    return kOk;
}

void ctrFree(CtrRecord* record) {
    freeRecord(record);
}

MacRecord* macNew() {
    return newRecord<MacRecord>();
}

// Sets up the short 16-round schedule in place of the 32 round keys of the other modes, and starts
// from a zero value. Calling it again drops a message in progress.
int macInit(MacRecord* record, const SboxRecord* sbox, const uint8_t* key) {
    if (!isReadySbox(sbox)) {
        return kNotReady;
    }
    uint32_t words[8];
    detail::loadKey(key, words);
    for (int i = 0; i < 16; ++i) {
        record->roundKeys[i] = words[i % 8];
    }
    wipeMemory(words, sizeof words);
    record->tables = sbox->tables;
    std::memset(record->value, 0, sizeof record->value);
    record->position = 0;
    record->meshing = 0;
    record->sinceMeshing = 0;
    record->ready = 1;
    return kOk;
}

// To be called after macInit, which switches meshing off.
int macSetMeshing(MacRecord* record, bool on) {
    record->meshing = on ? 1 : 0;
    return kOk;
}

// The running value doubles as the input buffer: bytes are XORed straight into it at the current
// position. Of 11 bytes given at a block boundary, 8 go through the loop over whole blocks and 3
// land in value[0] to value[2], leaving the position at 3.
int macUpdate(MacRecord* record, const uint8_t* data, size_t length) {
    if (record->ready != 1) {
        return kNotReady;
    }
    size_t i = 0;
    while (i < length && record->position != 0) {
        record->value[record->position++] ^= data[i++];
        if (record->position == kGost28147BlockSize) {
            macFoldBlock(record);
        }
    }
    if (length - i >= kGost28147BlockSize) {
        // Whole blocks stay in registers from one to the next.
        uint32_t n1 = loadLe32(record->value);
        uint32_t n2 = loadLe32(record->value + 4);
        for (; length - i >= kGost28147BlockSize; i += kGost28147BlockSize) {
            // Changes the round keys and the count but not the value, which is why n1 and n2 can
            // stay in registers across it.
            macMeshIfDue(record);
            n1 ^= loadLe32(data + i);
            n2 ^= loadLe32(data + i + 4);
            detail::macCycle(record->tables, record->roundKeys, n1, n2);
        }
        storeLe32(record->value, n1);
        storeLe32(record->value + 4, n2);
    }
    // At most seven bytes are left, so the position stays below the block size and no fold is due
    // here.
    while (i < length) {
        record->value[record->position++] ^= data[i++];
    }
    return kOk;
}

// Gives out the leading bytes of the running value, then clears the value for another message. The
// round keys and the meshing count are left as they stand; only macInit resets them. With no data
// since the start, the result is all zeros.
int macFinal(MacRecord* record, uint8_t* mac) {
    if (record->ready != 1) {
        return kNotReady;
    }
    // The missing bytes of an incomplete block count as zeros, which the
    // running value already holds in those places.
    if (record->position != 0) {
        macFoldBlock(record);
    }
    std::memcpy(mac, record->value, kGost28147MacSize);
    std::memset(record->value, 0, sizeof record->value);
    record->position = 0;
    return kOk;
}

void macFree(MacRecord* record) {
    freeRecord(record);
}

CfbRecord* cfbNew() {
    return newRecord<CfbRecord>();
}

// The direction is fixed here because the feedback register must receive ciphertext, which is the
// output when encrypting and the input when decrypting.
int cfbInit(CfbRecord* record, const SboxRecord* sbox, const uint8_t* iv, const uint8_t* key,
            bool decrypt, bool meshing) {
    if (!isReadySbox(sbox)) {
        return kNotReady;
    }
    loadEncryptionKeys(key, record->roundKeys);
    record->tables = sbox->tables;
    std::memcpy(record->feedback, iv, kGost28147BlockSize);
    wipeMemory(record->gamma, sizeof record->gamma);
    // Marks the gamma as used up, so the first block is made from the iv now in the feedback
    // register.
    record->position = kGost28147BlockSize;
    record->decrypt = decrypt ? 1 : 0;
    record->meshing = meshing ? 1 : 0;
    record->sinceMeshing = 0;
    record->ready = 1;
    return kOk;
}

namespace {

// The next gamma block from the feedback register, meshing first when due.
void cfbNextGamma(CfbRecord* record) {
    uint32_t r1 = loadLe32(record->feedback);
    uint32_t r2 = loadLe32(record->feedback + 4);
    if (record->meshing == 1 && record->sinceMeshing >= kMeshingInterval) {
        meshSchedule(record->tables, record->roundKeys, r1, r2);
        storeLe32(record->feedback, r1);
        storeLe32(record->feedback + 4, r2);
        record->sinceMeshing = 0;
    }
    uint32_t n1[1] = {r1};
    uint32_t n2[1] = {r2};
    // The gamma is the encrypted feedback register; the register is then overwritten byte by byte
    // with ciphertext as this gamma is consumed.
    detail::encryptBlocks<1>(record->tables, record->roundKeys, n1, n2);
    storeLe32(record->gamma, n1[0]);
    storeLe32(record->gamma + 4, n2[0]);
    record->sinceMeshing += kGost28147BlockSize;
    record->position = 0;
}

// One block through the 32 rounds with the loop unrolled: feedback chains
// the blocks, so they cannot interleave and the rounds' latency is the
// cost. The result is in output order (the halves swapped back).
inline void encryptChained(const Gost28147Tables& tables, const uint32_t roundKeys[32],
                           uint32_t& n1, uint32_t& n2) {
    uint32_t a = n1;
    uint32_t b = n2;
#pragma GCC unroll 16
    // Two rounds per turn let a and b swap roles without being moved. After 32 rounds both are
    // back in their own places, and as the cipher's last round has no swap, they are stored
    // crossed.
    for (int round = 0; round < 32; round += 2) {
        b ^= detail::substitute(tables, a + roundKeys[round]);
        a ^= detail::substitute(tables, b + roundKeys[round + 1]);
    }
    n1 = b;
    n2 = a;
}

// Whole blocks with the feedback register and the schedule kept local from
// one block to the next; returns the bytes done. No gamma is left over.
size_t cfbWholeBlocks(CfbRecord* record, const uint8_t* input, uint8_t* output, size_t blocks,
                      bool decrypt) {
    const Gost28147Tables& tables = record->tables;
    uint32_t roundKeys[32];
    // A local copy does not follow changes to the record, so it has to be loaded again after each
    // meshing below.
    std::memcpy(roundKeys, record->roundKeys, sizeof roundKeys);
    uint32_t r1 = loadLe32(record->feedback);
    uint32_t r2 = loadLe32(record->feedback + 4);
    uint32_t sinceMeshing = record->sinceMeshing;
    const bool meshing = record->meshing == 1;
    for (size_t b = 0; b < blocks; ++b) {
        if (meshing && sinceMeshing >= kMeshingInterval) {
            meshSchedule(tables, record->roundKeys, r1, r2);
            std::memcpy(roundKeys, record->roundKeys, sizeof roundKeys);
            sinceMeshing = 0;
        }
        uint32_t g1 = r1;
        uint32_t g2 = r2;
        encryptChained(tables, roundKeys, g1, g2);
        // Both input words are read before any output is stored, because with in-place decryption
        // the output overwrites the ciphertext needed as feedback.
        const uint32_t d1 = loadLe32(input + 8 * b);
        const uint32_t d2 = loadLe32(input + 8 * b + 4);
        const uint32_t c1 = d1 ^ g1;
        const uint32_t c2 = d2 ^ g2;
        storeLe32(output + 8 * b, c1);
        storeLe32(output + 8 * b + 4, c2);
        // The next gamma depends on the ciphertext block: the input when decrypting, the output
        // when encrypting.
        r1 = decrypt ? d1 : c1;
        r2 = decrypt ? d2 : c2;
        sinceMeshing += kGost28147BlockSize;
    }
    wipeMemory(roundKeys, sizeof roundKeys);
    // Written back so that cfbNextGamma can go on from here. The position is untouched and still
    // says that no gamma is left.
    storeLe32(record->feedback, r1);
    storeLe32(record->feedback + 4, r2);
    record->sinceMeshing = sinceMeshing;
    return blocks * kGost28147BlockSize;
}

}  // namespace

// From a fresh record, 20 bytes take two whole blocks and then 4 single bytes. A following call of
// 12 bytes first uses up the other 4 gamma bytes, then takes its last 8 as one block in the loop
// below.
int cfbCrypt(CfbRecord* record, const uint8_t* input, uint8_t* output, size_t length) {
    if (record->ready != 1) {
        return kNotReady;
    }
    if (buffersPartlyOverlap(input, output, length)) {
        return kBuffersOverlap;
    }
    const bool decrypt = record->decrypt == 1;
    size_t done = 0;
    // Leftover gamma must be consumed first, so whole blocks are taken here only from a block
    // boundary.
    if (record->position == kGost28147BlockSize && length >= kGost28147BlockSize) {
        done = cfbWholeBlocks(record, input, output, length / kGost28147BlockSize, decrypt);
    }
    while (done < length) {
        if (record->position == kGost28147BlockSize) {
            cfbNextGamma(record);
        }
        if (record->position == 0 && length - done >= kGost28147BlockSize) {
            // A whole block at once.
            uint64_t data;
            uint64_t gamma;
            // memcpy avoids any demand on the buffers' alignment, and as XOR works bit by bit, the
            // byte order of the 64-bit words does not matter.
            std::memcpy(&data, input + done, 8);
            std::memcpy(&gamma, record->gamma, 8);
            const uint64_t result = data ^ gamma;
            std::memcpy(record->feedback, decrypt ? &data : &result, 8);
            std::memcpy(output + done, &result, 8);
            done += kGost28147BlockSize;
            record->position = kGost28147BlockSize;
            continue;
        }
        // Held in a local because, when working in place, storing the output would overwrite it.
        const uint8_t in = input[done];
        const uint8_t out = in ^ record->gamma[record->position];
        record->feedback[record->position++] = decrypt ? in : out;
        output[done++] = out;
    }
    return kOk;
}

void cfbFree(CfbRecord* record) {
    freeRecord(record);
}

// Handles blocks independently, with no chaining and no meshing. The order of the round keys
// decides between encryption and decryption. There is no overlap check, but using the same buffer
// for both works, as a group is loaded in full before it is stored.
void gost28147CryptBlocks(const Gost28147Tables& tables, const uint32_t roundKeys[32],
                          const uint8_t* input, uint8_t* output, size_t blocks) {
    uint32_t n1[3];
    uint32_t n2[3];
    size_t b = 0;
    for (; b + 3 <= blocks; b += 3) {
        const uint8_t* in = input + 8 * b;
        for (int i = 0; i < 3; ++i) {
            n1[i] = loadLe32(in + 8 * i);
            n2[i] = loadLe32(in + 8 * i + 4);
        }
        detail::encryptBlocks<3>(tables, roundKeys, n1, n2);
        uint8_t* out = output + 8 * b;
        for (int i = 0; i < 3; ++i) {
            storeLe32(out + 8 * i, n1[i]);
            storeLe32(out + 8 * i + 4, n2[i]);
        }
    }
    // Takes the one or two blocks left over by the groups of three: 8 blocks make two groups and
    // two singles.
    for (; b < blocks; ++b) {
        uint32_t m1[1] = {loadLe32(input + 8 * b)};
        uint32_t m2[1] = {loadLe32(input + 8 * b + 4)};
        detail::encryptBlocks<1>(tables, roundKeys, m1, m2);
        storeLe32(output + 8 * b, m1[0]);
        storeLe32(output + 8 * b + 4, m2[0]);
    }
}

// The set number is checked before anything is allocated, so the result of sboxInit needs no check
// afterwards.
Gost28147::Gost28147(int sboxSet) {
    if (sboxSetRows(sboxSet) == nullptr) {
        throw Gost3410ECParamsUnknown();
    }
    record_ = sboxNew();
    if (record_ == nullptr) {
        throw std::bad_alloc();
    }
    sboxInit(record_, sboxSet);
}

Gost28147::~Gost28147() {
    sboxFree(record_);
}

// Longer iv and key values are accepted and their extra bytes ignored. The record has its own copy
// of the tables, so the cipher object need not outlive this one.
Gost28147Cfb::Gost28147Cfb(const Gost28147& cipher, const Bytes& iv, const Bytes& key, bool decrypt,
                           bool meshing) {
    if (iv.size() < kGost28147BlockSize || key.size() < kGost28147KeySize) {
        throw Gost28147CTRError();
    }
    record_ = cfbNew();
    if (record_ == nullptr) {
        throw std::bad_alloc();
    }
    if (cfbInit(record_, cipher.record(), iv.data(), key.data(), decrypt, meshing) != kOk) {
        // The destructor does not run when a constructor throws, so the record has to be freed
        // here.
        cfbFree(record_);
        record_ = nullptr;
        throw Gost28147CTRError();
    }
}

Gost28147Cfb::~Gost28147Cfb() {
    cfbFree(record_);
}

// Works in place, which cfbCrypt permits because its check refuses only partly overlapping
// buffers.
void Gost28147Cfb::transform(uint8_t* data, size_t length) {
    transform(data, data, length);
}

// A failure leaves the record in place, and cfbCrypt makes its checks before touching any state,
// so the stream stands where it was.
void Gost28147Cfb::transform(const uint8_t* input, uint8_t* output, size_t length) {
    if (record_ == nullptr || cfbCrypt(record_, input, output, length) != kOk) {
        throw Gost28147CTRError();
    }
}

// Works on a copy and leaves the argument unchanged, while the stream position moves on by its
// length.
Bytes Gost28147Cfb::transform(const Bytes& data) {
    Bytes result = data;
    transform(result.data(), result.size());
    return result;
}

// Has the same length rules as the CFB constructor. Meshing is off after ctrInit.
Gost28147Ctr::Gost28147Ctr(const Gost28147& cipher, const Bytes& iv, const Bytes& key) {
    if (iv.size() < kGost28147BlockSize || key.size() < kGost28147KeySize) {
        throw Gost28147CTRError();
    }
    record_ = ctrNew();
    if (record_ == nullptr) {
        throw Gost28147CTRError();
    }
    if (ctrInit(record_, cipher.record(), iv.data(), key.data()) != kOk) {
        ctrFree(record_);
        record_ = nullptr;
        throw Gost28147CTRError();
    }
}

Gost28147Ctr::~Gost28147Ctr() {
    ctrFree(record_);
}

// Continues the stream from the previous call. After a failure the record is gone, and further
// calls throw at the null check.
Bytes Gost28147Ctr::transform(const Bytes& data) {
    if (record_ == nullptr) {
        throw Gost28147CTRError();
    }
    Bytes result(data.size());
    if (ctrCrypt(record_, data.data(), result.data(), data.size()) != kOk) {
        ctrFree(record_);
        record_ = nullptr;
        throw Gost28147CTRError();
    }
    return result;
}

Gost28147Mac::Gost28147Mac(const Gost28147& cipher, const Bytes& key) {
    if (key.size() < kGost28147KeySize) {
        throw Gost28147MACError();
    }
    record_ = macNew();
    if (record_ == nullptr) {
        throw std::bad_alloc();
    }
    if (macInit(record_, cipher.record(), key.data()) != kOk) {
        release();
        throw Gost28147MACError();
    }
}

Gost28147Mac::~Gost28147Mac() {
    release();
}

// Clearing the pointer makes every later update or final throw. The destructor and the error paths
// may come here again with a null pointer, so macFree has to accept one.
void Gost28147Mac::release() noexcept {
    macFree(record_);
    record_ = nullptr;
}

void Gost28147Mac::update(const Bytes& data) {
    update(data.data(), data.size());
}

// A failed update discards the whole computation, so that no MAC can be produced over part of the
// message.
void Gost28147Mac::update(const uint8_t* data, size_t length) {
    if (record_ == nullptr || macUpdate(record_, data, length) != kOk) {
        release();
        throw Gost28147MACError();
    }
}

// After success the object can take another message, under the key and meshing count as macFinal
// left them.
Bytes Gost28147Mac::final() {
    Bytes mac(kGost28147MacSize);
    if (record_ == nullptr || macFinal(record_, mac.data()) != kOk) {
        release();
        throw Gost28147MACError();
    }
    return mac;
}

// Applying it twice with the same iv and key gives back the data, since the mode only XORs a
// gamma. An iv or key that is too short throws Gost28147CTRError.
Bytes gost28147CtrCrypt(const Bytes& data, const Bytes& iv, const Bytes& key) {
    const Gost28147 cipher(kSboxHashCryptoPro);
    Gost28147Ctr ctr(cipher, iv, key);
    return ctr.transform(data);
}

}  // namespace icrypto
