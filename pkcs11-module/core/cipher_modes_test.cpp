/*
 * Checks the cipher modes and block MACs that makeCipherMode and makeBlockMac build, comparing
 * them with published vectors, OpenSSL, the OpenSSL GOST engine and values worked out step by
 * step. A test usually describes a cipher with params() or gost28147(), then run() or macOf()
 * makes a fresh object from that description and feeds it the data in pieces. The object carries
 * its chaining state from call to call, so pieces must arrive in order and a new message needs a
 * new object. Random data comes from generators with fixed seeds, so a failure repeats on the next
 * run. The engine comparisons sit in a fixture that fails before the test body when the engine
 * does not load.
 */
#include "pkcs11-module/core/cipher_modes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <string>

#include "pkcs11-module/core/cipher_factory.h"
#include "pkcs11-module/core/cipher_service.h"
#include "pki/crypto/gost28147_rounds.h"
#include "pki/crypto/gost_engine_peer.h"
#include "pki/testing/gost28147_test_support.h"
#include "pki/testing/openssl_cipher.h"
#include "pki/testing/test_hex.h"

namespace cipher_modes_test {

namespace {

using namespace kamvo;
using testhex::fromHex;
using testhex::toHex;

// Index given to gost28147SboxSet for the S-box that params() uses by default. It has to name the
// same table as the parameter set selected in the engine for the GOST 28147-89 comparison, or the
// outputs there differ.
constexpr uint32_t kCryptoProA = 3;
constexpr CipherDirection kEncrypt = CipherDirection::kEncrypt;
constexpr CipherDirection kDecrypt = CipherDirection::kDecrypt;

// Takes the low byte of each draw. The generator is passed by reference and moves on, so adding or
// reordering calls changes the data of the later ones in the same test.
Bytes randomBytes(std::mt19937& random, size_t size) {
    Bytes data(size);
    for (auto& b : data) {
        b = static_cast<uint8_t>(random());
    }
    return data;
}

// The mode the factory makes of params, which must succeed.
std::unique_ptr<CipherMode> made(const ModeParams& params) {
    // The expectation is not fatal, so a failure is recorded and a null pointer comes back.
    // Callers have to test for null before they use the mode.
    Result<std::unique_ptr<CipherMode>> mode = makeCipherMode(params);
    EXPECT_EQ(mode.status(), kStatusOk) << params.cipherId << " mode " << params.mode;
    return mode.ok() ? std::move(mode.value()) : nullptr;
}

// data through a fresh mode, in pieces cut at the given points.
Bytes run(const ModeParams& params, const Bytes& data, std::vector<size_t> cuts = {}) {
    // One mode object serves the whole call, so the pieces share its state. The cuts are end
    // offsets into data, not lengths, and must ascend: a smaller one would move from backwards and
    // process bytes twice.
    const std::unique_ptr<CipherMode> mode = made(params);
    if (mode == nullptr) {
        return {};
    }
    Bytes out(data.size());
    size_t from = 0;
    // The end of the data becomes the last cut, so the tail after the callers' cuts is processed
    // too. With 45 bytes and the cuts 5, 13 and 16 the pieces are 5, 8, 3 and 29 bytes long.
    cuts.push_back(data.size());
    for (size_t cut : cuts) {
        // Clamping lets one list of cuts serve vectors of different lengths. Cuts past the end
        // collapse into empty pieces, which the next test skips, so empty data never reaches
        // process() through this helper.
        const size_t to = std::min(cut, data.size());
        if (to > from) {
            const Result<size_t> done = mode->process(std::span(data).subspan(from, to - from),
                                                      std::span(out).subspan(from, to - from));
            EXPECT_EQ(done.status(), kStatusOk);
            EXPECT_EQ(done.value(), to - from);
        }
        from = to;
    }
    return out;
}

// Block size in bytes. The range test relies on the three AES identifiers being consecutive;
// whatever it does not match, including an unknown identifier, is taken to have 8-byte blocks.
size_t blockOf(uint32_t cipherId) {
    return cipherId == kCipherKuznyechik || (cipherId >= kCipherAes128 && cipherId <= kCipherAes256)
               ? 16
               : 8;
}

// Fills in the defaults the tests share: the CryptoPro-A S-box, no key meshing, and a segment of
// 0, which leaves the CFB segment size to the mode. Keep key and iv alive while the result is in
// use, because the same fields accept spans elsewhere in these tests and may only view the
// caller's bytes.
ModeParams params(uint32_t cipherId, uint32_t mode, CipherDirection direction, const Bytes& key,
                  const Bytes& iv = {}) {
    return {.cipherId = cipherId,
            .mode = mode,
            .direction = direction,
            .key = key,
            .iv = iv,
            .sbox = gost28147SboxSet(kCryptoProA),
            .meshing = false,
            .cfbSegment = 0};
}

// Counterpart of run() for MACs, with cuts again given as ascending end offsets. Here they are not
// clamped, so none may exceed data.size(). Empty pieces are passed to update(), so an empty
// message still makes one update() call before final().
Bytes macOf(const ModeParams& params, const Bytes& data, std::vector<size_t> cuts = {}) {
    Result<std::unique_ptr<MacContext>> mac = makeBlockMac(params);
    EXPECT_EQ(mac.status(), kStatusOk);
    if (!mac.ok()) {
        return {};
    }
    size_t from = 0;
    cuts.push_back(data.size());
    for (size_t to : cuts) {
        EXPECT_EQ(mac.value()->update(std::span(data).subspan(from, to - from)), kStatusOk);
        from = to;
    }
    // The context itself says how long its MAC is: 8 bytes for Kuznyechik, 4 for Magma and for
    // GOST 28147-89 in the checks below.
    Bytes out(mac.value()->length());
    EXPECT_EQ(mac.value()->final(out), kStatusOk);
    return out;
}

const Bytes kKuznyechikKey =
    fromHex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
const Bytes kMagmaKey = fromHex("ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
// Four whole 16-byte blocks, so its MAC exercises the K1 case without padding. The Magma text
// below is likewise four whole blocks, of 8 bytes each.
const Bytes kKuznyechikText = fromHex(
    "1122334455667700ffeeddccbbaa9988 00112233445566778899aabbcceeff0a"
    "112233445566778899aabbcceeff0a00 2233445566778899aabbcceeff0a0011");
const Bytes kMagmaText =
    fromHex("92def06b3c130a59 db54c704f8189d20 4a98fb2e67a8024c 8912409b17b57e41");

// One record of cipher_modes_vectors.vec: its name and its fields.
struct Vector {
    std::string name;
    // A field repeated within a record replaces the earlier value.
    std::map<std::string, std::string> fields;
};

// Parses a simple text format: a bracketed line opens a record and the following "name = value"
// lines fill it. For "cipher = aes128" the separator is found at 6, so the name is the first six
// characters and the value starts at 9. If the file does not open, the loop reads nothing and the
// result is empty.
std::vector<Vector> readVectors(const char* path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<Vector> vectors;
    for (std::string line; std::getline(in, line);) {
        // Skipping empty lines first is also what makes the front() and back() calls below valid.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t equals = line.find(" = ");
        if (line.front() == '[' && line.back() == ']') {
            vectors.push_back({line.substr(1, line.size() - 2), {}});
        } else if (!vectors.empty() && equals != std::string::npos) {
            vectors.back().fields[line.substr(0, equals)] = line.substr(equals + 3);
        } else {
            // The bad line fails the test, but parsing goes on, so one run reports each of them.
            ADD_FAILURE() << "unreadable line: " << line;
        }
    }
    return vectors;
}

// Every cipher in every mode it has, on the published examples the vector
// file names; both ways, in one call and in pieces.
TEST(CipherModesTest, PublishedVectorsForEveryCipherAndMode) {
    const std::map<std::string, uint32_t> ciphers = {{"aes128", kCipherAes128},
                                                     {"aes256", kCipherAes256},
                                                     {"des3", kCipherDes3},
                                                     {"gost28147", kCipherGost28147},
                                                     {"kuznyechik", kCipherKuznyechik},
                                                     {"magma", kCipherMagma}};
    const std::map<std::string, uint32_t> modes = {{"ecb", kModeEcb},
                                                   {"cbc", kModeCbc},
                                                   {"cfb", kModeCfb},
                                                   {"ofb", kModeOfb},
                                                   {"ctr", kModeCtr}};
    const std::vector<Vector> vectors = readVectors(KAMVO_CIPHER_MODES_VECTORS);
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        // An absent field reads as an empty string, which lets a record leave out the optional
        // ones, such as segment and sbox, and get the defaults.
        const auto field = [&](const char* name) {
            const auto found = v.fields.find(name);
            return found == v.fields.end() ? std::string() : found->second;
        };
        // at() throws on a missing or misspelt cipher or mode name, so such a record ends the test
        // instead of being passed over.
        const uint32_t cipherId = ciphers.at(field("cipher"));
        const uint32_t mode = modes.at(field("mode"));
        const Bytes key = fromHex(field("key"));
        const Bytes iv = fromHex(field("iv"));
        ModeParams encrypt = params(cipherId, mode, kEncrypt, key, iv);
        const std::string segment = field("segment");
        const std::string sbox = field("sbox");
        encrypt.cfbSegment = segment.empty() ? 0 : std::stoul(segment);
        encrypt.sbox =
            gost28147SboxSet(sbox.empty() ? kCryptoProA : static_cast<uint32_t>(std::stoul(sbox)));
        // Copied after the segment and S-box are set, so both directions use the same ones.
        ModeParams decrypt = encrypt;
        decrypt.direction = kDecrypt;
        const Bytes plain = fromHex(field("plain"));
        const Bytes cipher = fromHex(field("encrypted"));
        const size_t n = blockOf(cipherId);
        const bool stream = mode != kModeEcb && mode != kModeCbc;
        // Stream modes are cut inside blocks, the others only at block boundaries, since each of
        // their calls needs whole blocks. With n = 16 the stream cuts are 3, 21 and 32: the first
        // piece ends inside a block, the second crosses into the next and the third finishes it.
        const std::vector<size_t> cuts =
            stream ? std::vector<size_t>{3, n + 5, 2 * n} : std::vector<size_t>{n, 2 * n};
        EXPECT_EQ(toHex(run(encrypt, plain)), toHex(cipher));
        EXPECT_EQ(toHex(run(encrypt, plain, cuts)), toHex(cipher));
        EXPECT_EQ(run(decrypt, cipher), plain);
        EXPECT_EQ(run(decrypt, cipher, cuts), plain);
    }
    // All seventeen records: a file cut short fails here.
    EXPECT_EQ(vectors.size(), 17u);
    // The MAC examples of GOST R 34.13-2015.
    EXPECT_EQ(toHex(macOf(params(kCipherKuznyechik, 0, kEncrypt, kKuznyechikKey), kKuznyechikText)),
              "336f4d296059fbe3");
    EXPECT_EQ(toHex(macOf(params(kCipherMagma, 0, kEncrypt, kMagmaKey), kMagmaText)), "154e7210");
}

// Uses OpenSSL as the reference for random keys, IVs and data. Both directions run in pieces,
// while the expected ciphertext comes from a single OpenSSL call.
TEST(CipherModesTest, AesAndTripleDesMatchOpenSslInPieces) {
    std::mt19937 random(197);
    struct Case {
        uint32_t cipherId;
        size_t keySize;
        uint32_t mode;
        const char* name;
        // Stays 0 except for AES-256-CFB. OpenSSL's cipher of that name feeds back the full
        // 16-byte block, whereas a segment of 0 gives AES 8-byte segments, as AesCfbIsCfb64 shows.
        size_t cfbSegment = 0;
    } cases[] = {
        {kCipherAes128, 16, kModeEcb, "AES-128-ECB"},
        {kCipherAes192, 24, kModeCbc, "AES-192-CBC"},
        {kCipherAes256, 32, kModeCfb, "AES-256-CFB", 16},
        {kCipherAes128, 16, kModeOfb, "AES-128-OFB"},
        {kCipherAes256, 32, kModeCtr, "AES-256-CTR"},
        {kCipherDes3, 24, kModeEcb, "DES-EDE3-ECB"},
        {kCipherDes3, 24, kModeCbc, "DES-EDE3-CBC"},
        {kCipherDes3, 24, kModeCfb, "DES-EDE3-CFB"},
        {kCipherDes3, 24, kModeOfb, "DES-EDE3-OFB"},
    };
    for (const auto& c : cases) {
        const size_t n = blockOf(c.cipherId);
        const bool whole = c.mode == kModeEcb || c.mode == kModeCbc;
        const Bytes key = randomBytes(random, c.keySize);
        const Bytes iv = c.mode == kModeEcb ? Bytes{} : randomBytes(random, n);
        // Stream modes get a length that ends inside a block: 109 bytes for 16-byte blocks, 53 for
        // 8-byte ones. ECB and CBC get exactly seven blocks.
        const Bytes data = randomBytes(random, whole ? 7 * n : 7 * n - 3);
        const std::vector<size_t> cuts =
            whole ? std::vector<size_t>{n, 4 * n} : std::vector<size_t>{3, n + 5, 4 * n};
        // This must come back without padding, because run() returns exactly as many bytes as it
        // was given.
        const Bytes expected = testopenssl::cipher(c.name, true, key, iv, data);
        ModeParams encrypt = params(c.cipherId, c.mode, kEncrypt, key, iv);
        encrypt.cfbSegment = c.cfbSegment;
        ModeParams decrypt = encrypt;
        decrypt.direction = kDecrypt;
        EXPECT_EQ(run(encrypt, data, cuts), expected) << c.name;
        // Decrypts OpenSSL's ciphertext and not the output of the line above, so an error that
        // both directions share cannot cancel itself out.
        EXPECT_EQ(run(decrypt, expected, cuts), data) << c.name;
    }
}

// CFB-64 over AES, the mechanism's own: each 8-byte segment is XORed with the
// first half of AES(register), and the register moves on by the 8
// ciphertext bytes.
TEST(CipherModesTest, AesCfbIsCfb64) {
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
    Bytes reg = fromHex("f0e0d0c0b0a090807060504030201000");
    // Five full 8-byte segments and a tail of 5 bytes, so the shortened last segment is covered as
    // well.
    Bytes data(45);
    for (size_t i = 0; i < data.size(); ++i) {
        // The cast keeps the value modulo 256; the last one, 7 * 44 = 308, becomes 52.
        data[i] = static_cast<uint8_t>(7 * i);
    }
    Bytes expected;
    for (size_t done = 0; done < data.size(); done += 8) {
        const Bytes gamma = testopenssl::cipher("AES-128-ECB", true, key, {}, reg);
        const size_t take = std::min<size_t>(8, data.size() - done);
        // In the tail only the first take bytes are set and the rest stay zero. They do reach the
        // register, but the loop ends there, so they do not affect the result.
        Bytes segment(8);
        for (size_t i = 0; i < take; ++i) {
            segment[i] = data[done + i] ^ gamma[i];
            expected.push_back(segment[i]);
        }
        // Drops the oldest 8 bytes and appends the new ciphertext segment, which keeps the
        // register at 16 bytes for the next AES call.
        reg.erase(reg.begin(), reg.begin() + 8);
        reg.insert(reg.end(), segment.begin(), segment.end());
    }
    // The register has been shifted by now, so the starting value is spelled out again. It must
    // stay equal to the initial value of reg.
    const Bytes iv = fromHex("f0e0d0c0b0a090807060504030201000");
    EXPECT_EQ(run(params(kCipherAes128, kModeCfb, kEncrypt, key, iv), data, {5, 13, 16}), expected);
    EXPECT_EQ(run(params(kCipherAes128, kModeCfb, kDecrypt, key, iv), expected, {7}), data);
}

// Pieces give what one call gives, and decryption in place what separate
// buffers give, for every cipher's chained and stream modes.
TEST(CipherModesTest, PiecesEqualOneCallAndBuffersMayCoincide) {
    std::mt19937 random(3413);
    const Bytes data = randomBytes(random, 100);
    const Bytes key = randomBytes(random, 32);
    for (uint32_t cipherId : {kCipherAes256, kCipherDes3, kCipherMagma, kCipherKuznyechik}) {
        const size_t n = blockOf(cipherId);
        const Bytes cipherKey(key.begin(), key.begin() + (cipherId == kCipherDes3 ? 24 : 32));
        // Kuznyechik gets a two-block IV, so in the chained modes the feedback reaches back two
        // blocks and more state has to survive between calls.
        const Bytes iv(cipherId == kCipherKuznyechik ? 32 : n, 0x5C);
        for (uint32_t mode : {kModeCfb, kModeOfb, kModeCtr, kModeCbc}) {
            SCOPED_TRACE(::testing::Message() << cipherId << " mode " << mode);
            const bool whole = mode == kModeCbc;
            const Bytes text(data.begin(), data.begin() + (whole ? 4 * n : data.size()));
            // The stream cuts split 100 bytes into pieces of 5, 19, 1, 52 and 23. Offset 24 is a
            // block boundary for 8-byte blocks but lies inside a 16-byte one.
            const std::vector<size_t> cuts =
                whole ? std::vector<size_t>{n, 3 * n} : std::vector<size_t>{5, 24, 25, 77};
            const ModeParams encrypt = params(cipherId, mode, kEncrypt, cipherKey, iv);
            const Bytes cipher = run(encrypt, text);
            EXPECT_EQ(run(encrypt, text, cuts), cipher);
            // In place, the first piece ending inside a block where the mode
            // allows it.
            ModeParams decrypt = encrypt;
            decrypt.direction = kDecrypt;
            const std::unique_ptr<CipherMode> mode_ = made(decrypt);
            ASSERT_NE(mode_, nullptr);
            Bytes buffer = cipher;
            const std::span<uint8_t> all(buffer);
            // 20 leaves 4 bytes of a started block for 8-byte and 16-byte blocks alike, so the
            // second call has to resume in the middle of the gamma.
            const size_t first = whole ? 2 * n : 20;
            // Input and output are the same span. When CBC and CFB decrypt, the ciphertext is
            // needed for later blocks, so the mode has to keep it before writing the plaintext
            // over it.
            ASSERT_TRUE(mode_->process(all.first(first), all.first(first)).ok());
            ASSERT_TRUE(mode_->process(all.subspan(first), all.subspan(first)).ok());
            EXPECT_EQ(buffer, text);
        }
    }
}

// Encrypting zeros in a gamma mode gives the gamma itself. ECB over the expected counter or
// register values must then give the same bytes, which shows the starting state without reading it
// from the object.
TEST(CipherModesTest, CountersAndRegistersStartAsTheStandardsSay) {
    // AES CTR with the IV FF..FF: the second block uses the counter 00..00.
    const Bytes key(16, 0x42);
    const Bytes ones(16, 0xFF);
    // Builds the two expected counter blocks: sixteen FF bytes, then sixteen zeros. The carry runs
    // through all 16 bytes and is dropped at the top.
    Bytes counters = ones;
    counters.resize(32, 0);
    EXPECT_EQ(run(params(kCipherAes128, kModeCtr, kEncrypt, key, ones), Bytes(32, 0)),
              run(params(kCipherAes128, kModeEcb, kEncrypt, key), counters));
    // Magma CTR: the first counter is the IV and four zero bytes.
    EXPECT_EQ(
        run(params(kCipherMagma, kModeCtr, kEncrypt, kMagmaKey, fromHex("12345678")), Bytes(8, 0)),
        run(params(kCipherMagma, kModeEcb, kEncrypt, kMagmaKey), fromHex("1234567800000000")));
    // Kuznyechik CFB with a 32-byte IV: the first two gamma blocks are E of
    // its two halves.
    const Bytes iv(32, 0xA7);
    // The second gamma block still comes from the IV, because the first ciphertext block is queued
    // behind the IV's second half in the 32-byte register.
    EXPECT_EQ(run(params(kCipherKuznyechik, kModeCfb, kEncrypt, kKuznyechikKey, iv), Bytes(32, 0)),
              run(params(kCipherKuznyechik, kModeEcb, kEncrypt, kKuznyechikKey), iv));
    // 21 bytes of Triple DES key (a generated key's 168 bits) are the key
    // with three zero bytes.
    Bytes padded(21, 0x5B);
    const Bytes block(8, 0x11);
    const Bytes shortKeyed = run(params(kCipherDes3, kModeEcb, kEncrypt, padded), block);
    padded.resize(24, 0);
    EXPECT_EQ(shortKeyed, run(params(kCipherDes3, kModeEcb, kEncrypt, padded), block));
}

// What each cipher's modes refuse when they are made: SP 800-38A's take
// one-block IVs, GOST R 34.13's registers as long as the IV.
TEST(CipherModesTest, RefusedKeysAndIvs) {
    const Bytes key(32, 0x24);
    const Bytes iv(64, 0x81);
    const std::span<const uint8_t> ivs(iv);
    // Each refusal has its own status: a 20-byte AES key is a wrong key type, an empty one a bad
    // handle. The IV rules differ by mode. Kuznyechik CTR needs at least 8 bytes and CFB at least
    // one block, so 17 will do, while OFB and CBC want whole blocks: 24 is refused for Kuznyechik
    // and 12 for Magma, but 16 is fine for Magma.
    struct Case {
        uint32_t cipherId;
        uint32_t mode;
        std::span<const uint8_t> key;
        std::span<const uint8_t> iv;
        Status expected;
        size_t cfbSegment = 0;
    } cases[] = {
        {kCipherAes128, kModeCbc, std::span(key).first(20), ivs.first(16), kCoreWrongKeyType},
        {kCipherAes128, kModeCbc, {}, ivs.first(16), kCoreBadHandle},
        {kCipherAes128, kModeCbc, std::span(key).first(16), ivs.first(15), kCoreBadHandle},
        {kCipherAes128, kModeCtr, std::span(key).first(16), {}, kCoreBadHandle},
        {kCipherAes128, kModeCfb, std::span(key).first(16), ivs.first(16), kCoreBadArgument, 4},
        {kCipherDes3, kModeEcb, {}, {}, kCoreBadHandle},
        {kCipherDes3, kModeEcb, std::span(key).first(25), {}, kCoreBadHandle},
        {kCipherKuznyechik, kModeEcb, {}, {}, kCoreBadHandle},
        {kCipherKuznyechik, kModeCtr, key, ivs.first(7), kCoreBadHandle},
        {kCipherKuznyechik, kModeCtr, key, ivs.first(8), kStatusOk},
        {kCipherKuznyechik, kModeCfb, key, ivs.first(15), kCoreBadHandle},
        {kCipherKuznyechik, kModeCfb, key, ivs.first(17), kStatusOk},
        {kCipherKuznyechik, kModeOfb, key, ivs.first(24), kCoreBadHandle},
        {kCipherMagma, kModeCbc, key, {}, kCoreBadHandle},
        {kCipherMagma, kModeCbc, key, ivs.first(12), kCoreBadHandle},
        {kCipherMagma, kModeCbc, key, ivs.first(16), kStatusOk},
        {kCipherGost28147, kModeEcb, std::span(key).first(16), {}, kCoreBadHandle},
        {kCipherGost28147, kModeCfb, key, {}, kCoreBadHandle},
        {kCipherGost28147, kModeCtr, key, {}, kCoreBadHandle},
        {kCipherGost28147, kModeCbc, key, ivs.first(8), kCoreBadMode},
        {kCipherMagma, 6, key, ivs.first(8), kCoreBadMode},
        {4, kModeEcb, key, {}, kCoreUnsupported},
    };
    for (const Case& c : cases) {
        // Filled in directly because the cases hold spans, which params() does not take, and goes
        // straight to makeCipherMode because made() expects success. The variable hides that
        // helper inside the loop.
        ModeParams made{.cipherId = c.cipherId,
                        .mode = c.mode,
                        .direction = CipherDirection::kEncrypt,
                        .key = c.key,
                        .iv = c.iv,
                        .sbox = gost28147SboxSet(1),
                        .meshing = false,
                        .cfbSegment = c.cfbSegment};
        EXPECT_EQ(makeCipherMode(made).status(), c.expected)
            << c.cipherId << " mode " << c.mode << " key " << c.key.size() << " IV " << c.iv.size();
    }
    // GOST 28147-89 has no S-box of its own to fall back on, so a null one must be refused when
    // the mode is made and not during processing.
    ModeParams noSbox = params(kCipherGost28147, kModeEcb, kEncrypt, key);
    noSbox.sbox = nullptr;
    EXPECT_EQ(makeCipherMode(noSbox).status(), kCoreBadHandle);
    EXPECT_EQ(makeBlockMac(params(kCipherKuznyechik, 0, kEncrypt, {})).status(), kCoreBadHandle);
    EXPECT_EQ(makeBlockMac(params(kCipherAes128, 0, kEncrypt, key)).status(), kCoreUnsupported);
}

// What each cipher's modes refuse of the data: AES and Triple DES take any
// buffers and an empty message, GOST R 34.13's modes refuse missing and
// overlapping buffers and (but Magma's ECB) an empty message, GOST
// 28147-89's overlapping ones.
TEST(CipherModesTest, RefusedLengthsAndBuffers) {
    const Bytes key(32, 0x24);
    const Bytes iv(16, 0x81);
    uint8_t buffer[64] = {};
    const std::span<uint8_t> all(buffer);
    // Two kinds of emptiness are told apart: all.first(0) has a valid pointer and no length, {}
    // has no pointer either. Overlap means partial overlap: 32 bytes written one byte further on
    // are refused, while the in-place test above needs identical spans to work.
    struct Case {
        uint32_t cipherId;
        uint32_t mode;
        std::span<const uint8_t> input;
        std::span<uint8_t> output;
        Status expected;
    } cases[] = {
        {kCipherAes256, kModeCbc, all.first(15), all.first(15), kCoreBadDataLength},
        {kCipherAes256, kModeCbc, all.first(16), all.first(8), kCoreBufferTooSmall},
        {kCipherAes256, kModeEcb, all.first(0), all.first(0), kStatusOk},
        {kCipherAes256, kModeCtr, {}, {}, kStatusOk},
        {kCipherDes3, kModeCbc, {}, {}, kStatusOk},
        {kCipherKuznyechik, kModeEcb, all.first(0), all.first(0), kCoreBadDataLength},
        {kCipherKuznyechik, kModeEcb, all.first(24), all.first(24), kCoreBadDataLength},
        {kCipherKuznyechik, kModeEcb, all.first(16), {}, kCoreBufferTooSmall},
        {kCipherKuznyechik, kModeCtr, all.first(0), all.first(0), kCoreBadHandle},
        {kCipherKuznyechik, kModeCbc, all.first(32), all.subspan(1, 32), kCoreBuffersOverlap},
        {kCipherKuznyechik, kModeOfb, {}, {}, kCoreBadHandle},
        {kCipherMagma, kModeEcb, all.first(0), all.first(0), kStatusOk},
        {kCipherMagma, kModeCbc, all.first(0), all.first(0), kCoreBadDataLength},
        {kCipherMagma, kModeCbc, all.first(15), all.first(15), kCoreBadDataLength},
        {kCipherGost28147, kModeEcb, all.first(12), all.first(12), kCoreBadDataLength},
        {kCipherGost28147, kModeEcb, {}, {}, kStatusOk},
        {kCipherGost28147, kModeEcb, all.first(16), all.subspan(8, 16), kCoreBuffersOverlap},
        {kCipherGost28147, kModeCtr, all.first(20), all.subspan(1, 20), kCoreBuffersOverlap},
        {kCipherGost28147, kModeCfb, all.first(20), all.subspan(1, 20), kCoreBuffersOverlap},
    };
    for (const Case& c : cases) {
        const Bytes cipherKey(key.begin(), key.begin() + (c.cipherId == kCipherDes3 ? 24 : 32));
        // A fresh mode for each case keeps one refusal from affecting the next. The same 16-byte
        // IV goes to each of them, so ECB and the ciphers with 8-byte blocks must accept it as
        // well.
        const std::unique_ptr<CipherMode> mode =
            made(params(c.cipherId, c.mode, kEncrypt, cipherKey, iv));
        ASSERT_NE(mode, nullptr);
        EXPECT_EQ(mode->process(c.input, c.output).status(), c.expected)
            << c.cipherId << " mode " << c.mode << " input " << c.input.size();
    }
    Result<std::unique_ptr<MacContext>> mac = makeBlockMac(params(kCipherMagma, 0, kEncrypt, key));
    ASSERT_TRUE(mac.ok());
    // Magma's MAC is 4 bytes long, so an output of 3 must be refused and not filled with a
    // shortened MAC.
    EXPECT_EQ(mac.value()->final(all.first(3)), kCoreBadHandle);
}

TEST(CipherModesTest, MacUsesK1ForWholeBlocksAndK2OtherwiseOverEveryByte) {
    const ModeParams kuznyechik = params(kCipherKuznyechik, 0, kEncrypt, kKuznyechikKey);
    Bytes message(33, 0x3C);
    // 16 is one whole block and takes K1; 17 and 33 leave one byte over and take K2.
    for (size_t length : {16u, 17u, 33u}) {
        const Bytes data(message.begin(), message.begin() + length);
        const Bytes mac = macOf(kuznyechik, data);
        // For 17 bytes the pieces are 1, 15 and 1. After the second, a full block is buffered but
        // is not the last one, so the key choice has to wait until more data or final() arrives.
        EXPECT_EQ(macOf(kuznyechik, data, {1, length - 1}), mac);
        for (size_t i = 0; i < length; ++i) {
            Bytes changed = data;
            // Changing a single bit at each position in turn shows that no byte is skipped,
            // neither at a block edge nor in the padded tail.
            changed[i] ^= 0x01;
            EXPECT_NE(macOf(kuznyechik, changed), mac) << length << " byte " << i;
        }
    }
    // 16 bytes (K1) and the same 15 bytes padded with 0x80 (K2) differ.
    EXPECT_NE(macOf(kuznyechik, Bytes(message.begin(), message.begin() + 16)),
              macOf(kuznyechik, Bytes(message.begin(), message.begin() + 15)));
}

// --- GOST 28147-89's own members ----------------------------------------------

ModeParams gost28147(uint32_t mode, CipherDirection direction, const Bytes& key, const Bytes& iv,
                     bool meshing) {
    ModeParams made = params(kCipherGost28147, mode, direction, key, iv);
    made.meshing = meshing;
    return made;
}

TEST(CipherModesTest, Gost28147EcbEncryptsBlockByBlockAndDecryptsBack) {
    std::mt19937 random(89);
    const Bytes key = randomBytes(random, 32);
    const Bytes data = randomBytes(random, 40);  // five blocks: one triple and two left
    ModeParams encrypt = params(kCipherGost28147, kModeEcb, kEncrypt, key);
    // Set 2 must be the same table as icrypto::kSboxCipherTest, which the reference calls below
    // use.
    encrypt.sbox = gost28147SboxSet(2);
    const Bytes out = run(encrypt, data);
    for (size_t b = 0; b < 5; ++b) {
        const Bytes block(data.begin() + 8 * b, data.begin() + 8 * b + 8);
        // Each block is compared with a separate single-block encryption, so a mix-up between
        // blocks that are processed together shows as a failure with the block's index.
        EXPECT_EQ(Bytes(out.begin() + 8 * b, out.begin() + 8 * b + 8),
                  testgost::encryptBlock(icrypto::kSboxCipherTest, key, block))
            << b;
    }
    ModeParams decrypt = encrypt;
    decrypt.direction = kDecrypt;
    EXPECT_EQ(run(decrypt, out), data);
}

TEST(CipherModesTest, Gost28147StreamsCarryTheirStateAcrossCallsAndMeshOnlyWhenOn) {
    std::mt19937 random(5830);
    const Bytes key = randomBytes(random, 32);
    const Bytes iv = randomBytes(random, 8);
    const Bytes data = randomBytes(random, 20);
    const ModeParams counter = gost28147(kModeCtr, kEncrypt, key, iv, false);
    // The cuts make pieces of 3, 9 and 8 bytes: the second finishes the first block and stops
    // inside the second, and the third goes on from there into the short last block.
    EXPECT_EQ(run(counter, data, {3, 12}), run(counter, data));
    const ModeParams cfb = gost28147(kModeCfb, kEncrypt, key, iv, false);
    const Bytes cipher = run(cfb, data);
    EXPECT_EQ(run(cfb, data, {3, 12}), cipher);
    const std::unique_ptr<CipherMode> decrypt = made(gost28147(kModeCfb, kDecrypt, key, iv, false));
    Bytes buffer = cipher;
    ASSERT_EQ(decrypt->process(buffer, buffer).status(), kStatusOk);
    EXPECT_EQ(buffer, data);

    // With meshing, 1024 bytes under the first key and the rest under the
    // meshed one.
    const Bytes long_ = randomBytes(random, 1040);
    const Bytes plain = run(counter, long_);
    const Bytes meshed = run(gost28147(kModeCtr, kEncrypt, key, iv, true), long_);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 1024, meshed.begin()));
    // Only asks that the last 16 bytes are not all the same, as the meshed key takes effect after
    // byte 1024.
    EXPECT_FALSE(std::equal(plain.begin() + 1024, plain.end(), meshed.begin() + 1024));
}

TEST(CipherModesTest, Gost28147MacFoldsWholeBlocksAndPadsTheLastWithZeros) {
    std::mt19937 random(28147);
    const Bytes key = randomBytes(random, 32);
    const Bytes block = randomBytes(random, 8);
    const ModeParams mac = params(kCipherGost28147, 0, kEncrypt, key);
    // With no data there is no cycle to run, so the MAC is the untouched zero state.
    EXPECT_EQ(macOf(mac, {}), Bytes(4, 0));

    // Works out the MAC of one block from the round primitives. The state starts at zero, so
    // XORing in the first block leaves the block itself as two little-endian words; after one
    // cycle the low word is the 4-byte MAC.
    icrypto::Gost28147Tables tables;
    icrypto::gost28147ExpandSbox(gost28147SboxSet(kCryptoProA), tables);
    uint32_t schedule[16];
    uint32_t words[8];
    icrypto::detail::loadKey(key.data(), words);
    for (int i = 0; i < 16; ++i) {
        // The MAC cycle has 16 rounds, which go through the eight key words twice in the same
        // order.
        schedule[i] = words[i % 8];
    }
    uint32_t n1 = icrypto::detail::loadLe32(block.data());
    uint32_t n2 = icrypto::detail::loadLe32(block.data() + 4);
    icrypto::detail::macCycle(tables, schedule, n1, n2);
    Bytes expected(4);
    icrypto::detail::storeLe32(expected.data(), n1);
    EXPECT_EQ(macOf(mac, block), expected);

    // A ninth byte is a second block padded with zeros.
    Bytes nine = block;
    nine.push_back(0x5A);
    Bytes padded = nine;
    padded.resize(16, 0);
    EXPECT_EQ(macOf(mac, nine), macOf(mac, padded));
}

// --- The GOST engine -----------------------------------------------------------

class CipherModesIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the engine is not
        // called when it is missing.
        ASSERT_NE(gostpeer::engine(), nullptr) << "the OpenSSL GOST engine does not load";
    }
    // Two random cut points in ascending order, as run() and macOf() require. Both are multiples
    // of unit: for 48 bytes and a unit of 16 they are among 0, 16, 32 and 48. They may be equal or
    // lie at either end, which gives empty pieces; run() skips those and macOf() passes them to
    // update().
    std::vector<size_t> cuts(size_t size, size_t unit) {
        if (size == 0) {
            return {};
        }
        size_t a = (rng_() % (size / unit + 1)) * unit;
        size_t b = (rng_() % (size / unit + 1)) * unit;
        return {std::min(a, b), std::max(a, b)};
    }
    // GoogleTest builds a new fixture object for each test, so each starts from this seed whatever
    // ran before it.
    std::mt19937 rng_{7801};
};

TEST_F(CipherModesIntegration, GostR3413ModesAndMacsMatchTheEngine) {
    struct Peer {
        uint32_t cipherId;
        uint32_t mode;
        int nid;
        // CTR takes an IV of half a block, 8 bytes for Kuznyechik and 4 for Magma; the rest of the
        // counter starts at zero.
        size_t ivSize;
    } peers[] = {
        {kCipherKuznyechik, kModeEcb, NID_grasshopper_ecb, 0},
        {kCipherKuznyechik, kModeCbc, NID_grasshopper_cbc, 16},
        {kCipherKuznyechik, kModeCfb, NID_grasshopper_cfb, 16},
        {kCipherKuznyechik, kModeOfb, NID_grasshopper_ofb, 16},
        {kCipherKuznyechik, kModeCtr, NID_grasshopper_ctr, 8},
        {kCipherMagma, kModeCbc, NID_magma_cbc, 8},
        {kCipherMagma, kModeCtr, NID_magma_ctr, 4},
    };
    for (const auto& peer : peers) {
        const size_t n = blockOf(peer.cipherId);
        const bool whole = peer.mode == kModeEcb || peer.mode == kModeCbc;
        for (size_t blocks : {1u, 3u, 70u}) {
            const Bytes key = randomBytes(rng_, 32);
            const Bytes iv = randomBytes(rng_, peer.ivSize);
            // Stream modes lose up to n - 1 bytes, so one block of 16 becomes 1 to 16 bytes and
            // the size never reaches zero.
            const size_t size = blocks * n - (whole ? 0 : rng_() % n);
            const Bytes data = randomBytes(rng_, size);
            const Bytes expected = gostpeer::cipher(peer.nid, key, iv, data);
            EXPECT_EQ(run(params(peer.cipherId, peer.mode, kEncrypt, key, iv), data,
                          cuts(size, whole ? n : 1)),
                      expected)
                << peer.nid << " size " << size;
        }
    }
    // The sizes lie on both sides of the 16-byte block and include one whole Magma block, so both
    // subkeys are used with both ciphers.
    for (size_t size : {1u, 8u, 15u, 16u, 17u, 100u, 1000u}) {
        const Bytes key = randomBytes(rng_, 32);
        const Bytes data = randomBytes(rng_, size);
        EXPECT_EQ(macOf(params(kCipherKuznyechik, 0, kEncrypt, key), data, cuts(size, 1)),
                  gostpeer::macWith(NID_kuznyechik_mac, key, data, 8))
            << size;
        EXPECT_EQ(macOf(params(kCipherMagma, 0, kEncrypt, key), data, cuts(size, 1)),
                  gostpeer::macWith(NID_magma_mac, key, data, 4))
            << size;
    }
}

// The engine meshes the key of CryptoPro-A for its CFB and counter ciphers
// and its MAC, so meshing is on here, below and above 1 KiB.
TEST_F(CipherModesIntegration, Gost28147CfbCounterAndMacMatchTheEngineWithMeshing) {
    // Must come before the cipher calls in the loop, and has to select the same S-box that
    // params() puts into ModeParams.
    gostpeer::setCipherParams("1.2.643.2.2.31.1");
    // 1023, 1024 and 1025 surround the first key change. 3000 bytes pass two of them and 5001 pass
    // four, so repeated meshing is checked too.
    for (size_t size : {1u, 8u, 100u, 1023u, 1024u, 1025u, 3000u, 5001u}) {
        const Bytes key = randomBytes(rng_, 32);
        const Bytes iv = randomBytes(rng_, 8);
        const Bytes data = randomBytes(rng_, size);
        const Bytes cfb = gostpeer::cipher(NID_id_Gost28147_89, key, iv, data);
        EXPECT_EQ(run(gost28147(kModeCfb, kEncrypt, key, iv, true), data, cuts(size, 1)), cfb)
            << size;
        EXPECT_EQ(run(gost28147(kModeCfb, kDecrypt, key, iv, true), cfb, cuts(size, 1)), data)
            << size;
        EXPECT_EQ(run(gost28147(kModeCtr, kEncrypt, key, iv, true), data, cuts(size, 1)),
                  gostpeer::cipher(NID_gost89_cnt, key, iv, data))
            << size;
        // The engine comparison starts above one block. For exactly one block the expected MAC is
        // instead worked out by hand in Gost28147MacFoldsWholeBlocksAndPadsTheLastWithZeros.
        if (size > 8) {
            EXPECT_EQ(macOf(gost28147(0, kEncrypt, key, {}, true), data, cuts(size, 1)),
                      gostpeer::mac(key, data))
                << size;
        }
    }
}

}  // namespace

}  // namespace cipher_modes_test
