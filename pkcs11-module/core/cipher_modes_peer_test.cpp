// Every mode and MAC of every cipher of the core, made through the factory
// as the cipher and MAC services make them: on NIST's published records
// (the CAVP files that python3-cryptography-vectors ships, SP 800-38A's and
// RFC 3686's counter examples; GOST R 34.13-2015's examples are in
// gost3413_contexts_test.cpp), and against OpenSSL and its GOST engine on
// random lengths up to 10,000 bytes, in one part and in random pieces, on
// every road the processor offers.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "pkcs11-module/core/cipher_factory.h"
#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/mac_service.h"
#include "pki/crypto/aes_blocks.h"
#include "pki/crypto/cpu_road.h"
#include "pki/crypto/gost_engine_peer.h"
#include "pki/crypto/kuznyechik_road.h"
#include "pki/testing/openssl_cipher.h"
#include "pki/testing/test_hex.h"

namespace cipher_modes_peer_test {

namespace {

using namespace kamvo;
using icrypto::CpuRoad;
using testhex::fromHex;
using testhex::toHex;

constexpr const char* kVectors = "/usr/lib/python3/dist-packages/cryptography_vectors/ciphers/";
constexpr uint32_t kCryptoProA = 3;  // the engine's default GOST 28147-89 set
constexpr size_t kLongest = 10000;

// The roads a cipher has here, narrowest first: AES and Kuznyechik have
// three, the others one.
std::vector<CpuRoad> roadsOf(uint32_t cipherId) {
    std::vector<CpuRoad> roads = {CpuRoad::Portable};
    const bool aes = cipherId >= kCipherAes128 && cipherId <= kCipherAes256;
    if ((aes && icrypto::detail::cpuHasAesNi()) ||
        (cipherId == kCipherKuznyechik && icrypto::detail::cpuHasAvx2())) {
        roads.push_back(CpuRoad::Vector);
    }
    if ((aes && icrypto::detail::cpuHasVectorAes()) ||
        (cipherId == kCipherKuznyechik && icrypto::detail::cpuHasAvx512Gfni())) {
        roads.push_back(CpuRoad::Wide);
    }
    return roads;
}

size_t blockOf(uint32_t cipherId) {
    return cipherId == kCipherKuznyechik || (cipherId >= kCipherAes128 && cipherId <= kCipherAes256)
               ? 16
               : 8;
}

class Pieces {
public:
    explicit Pieces(uint32_t seed) : rng_(seed) {}

    Bytes bytes(size_t size) {
        Bytes data(size);
        for (auto& b : data) {
            b = static_cast<uint8_t>(rng_());
        }
        return data;
    }
    size_t below(size_t bound) { return bound == 0 ? 0 : rng_() % bound; }

    // Random lengths from 0 to kLongest, in units of unit bytes.
    std::vector<size_t> lengths(size_t unit, size_t from = 0) {
        std::vector<size_t> sizes = {from, std::max(from, unit), kLongest / unit * unit};
        for (int i = 0; i < 5; ++i) {
            sizes.push_back(std::max(from, below(kLongest / unit + 1) * unit));
        }
        return sizes;
    }

    // The data cut into random pieces of whole units.
    std::vector<std::span<const uint8_t>> cut(const Bytes& data, size_t unit) {
        std::vector<std::span<const uint8_t>> parts;
        for (size_t from = 0; from < data.size();) {
            const size_t take = std::min(data.size() - from, unit * (1 + below(700 / unit + 1)));
            parts.push_back(std::span(data).subspan(from, take));
            from += take;
        }
        return parts;
    }

private:
    std::mt19937 rng_;
};

// data through a mode, in one call or in the given pieces.
Bytes process(CipherMode& mode, const Bytes& data,
              const std::vector<std::span<const uint8_t>>& parts) {
    Bytes out(data.size());
    if (parts.empty()) {
        const Result<size_t> done = mode.process(data, out);
        EXPECT_EQ(done.status(), kStatusOk);
        return out;
    }
    size_t at = 0;
    for (const auto part : parts) {
        const Result<size_t> done = mode.process(part, std::span(out).subspan(at, part.size()));
        EXPECT_EQ(done.status(), kStatusOk);
        at += part.size();
    }
    return out;
}

// A mode and MAC of the factory, as a session binds them.
struct Choice {
    uint32_t cipherId;
    uint32_t mode;
    CipherDirection direction;
    Bytes key;
    Bytes iv;
    bool meshing = false;
    size_t cfbSegment = 0;
};

std::unique_ptr<CipherMode> make(const Choice& choice) {
    Result<std::unique_ptr<CipherMode>> made =
        makeCipherMode({.cipherId = choice.cipherId,
                        .mode = choice.mode,
                        .direction = choice.direction,
                        .key = choice.key,
                        .iv = choice.iv,
                        .sbox = gost28147SboxSet(kCryptoProA),
                        .meshing = choice.meshing,
                        .cfbSegment = choice.cfbSegment});
    EXPECT_EQ(made.status(), kStatusOk);
    return made.ok() ? std::move(made.value()) : nullptr;
}

// Runs data through a fresh mode, in one part and in random pieces; both
// must give expected.
void expectBothWays(const Choice& choice, const Bytes& data, const Bytes& expected, Pieces& pieces,
                    const std::string& what) {
    const bool stream = choice.mode != kModeEcb && choice.mode != kModeCbc;
    const size_t unit = stream ? 1 : blockOf(choice.cipherId);
    SCOPED_TRACE(what);
    EXPECT_EQ(toHex(process(*make(choice), data, {})), toHex(expected)) << what << " one part";
    EXPECT_EQ(toHex(process(*make(choice), data, pieces.cut(data, unit))), toHex(expected))
        << what << " in pieces";
}

// --- NIST's records ---------------------------------------------------------

std::string valueOf(const std::string& line, const std::string& key) {
    const std::string prefix = key + " = ";
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

// Every record of a CAVP file (KEY, or KEY1 to KEY3 for Triple DES) through
// the mode, both ways; the number of records run.
int runCavpFile(const std::string& file, uint32_t cipherId, uint32_t mode, Pieces& pieces,
                size_t cfbSegment = 0) {
    std::ifstream in(std::string(kVectors) + file);
    EXPECT_TRUE(in) << file << " (package python3-cryptography-vectors)";
    bool decrypt = false;
    std::string key, iv, plain, cipher;
    int records = 0;
    auto flush = [&] {
        if (plain.empty() || cipher.empty()) {
            return;
        }
        const Bytes input = fromHex(decrypt ? cipher : plain);
        const Bytes output = fromHex(decrypt ? plain : cipher);
        const Choice choice{cipherId,
                            mode,
                            decrypt ? CipherDirection::kDecrypt : CipherDirection::kEncrypt,
                            fromHex(key),
                            fromHex(iv),
                            false,
                            cfbSegment};
        const size_t unit = mode == kModeEcb || mode == kModeCbc ? blockOf(cipherId) : 1;
        EXPECT_EQ(toHex(process(*make(choice), input, {})), toHex(output)) << file << " " << key;
        EXPECT_EQ(toHex(process(*make(choice), input, pieces.cut(input, unit))), toHex(output))
            << file << " " << key << " in pieces";
        plain.clear();
        cipher.clear();
        key.clear();
        ++records;
    };
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line == "[ENCRYPT]" || line == "[DECRYPT]") {
            flush();
            decrypt = line == "[DECRYPT]";
        } else if (line.rfind("COUNT", 0) == 0) {
            flush();
        } else if (auto v = valueOf(line, "KEY"); !v.empty()) {
            key = v;
        } else if (auto k = valueOf(line, "KEY1"); !k.empty()) {
            key = k;
        } else if (auto k2 = valueOf(line, "KEY2"); !k2.empty()) {
            key += k2;
        } else if (auto k3 = valueOf(line, "KEY3"); !k3.empty()) {
            key += k3;
        } else if (auto i = valueOf(line, "IV"); !i.empty()) {
            iv = i;
        } else if (auto p = valueOf(line, "PLAINTEXT"); !p.empty()) {
            plain = p;
        } else if (auto c = valueOf(line, "CIPHERTEXT"); !c.empty()) {
            cipher = c;
        }
    }
    flush();
    return records;
}

uint32_t aesOfKeyBits(const std::string& bits) {
    return bits == "128" ? kCipherAes128 : bits == "192" ? kCipherAes192 : kCipherAes256;
}

TEST(CipherModesPeer, AesModesGiveNistsCavpRecordsOnEveryRoad) {
    Pieces pieces(38);
    for (const CpuRoad road : roadsOf(kCipherAes128)) {
        const icrypto::ScopedCpuRoadLimit limit(road);
        for (const std::string bits : {"128", "192", "256"}) {
            const uint32_t aes = aesOfKeyBits(bits);
            int records = 0;
            records += runCavpFile("AES/ECB/ECBMMT" + bits + ".rsp", aes, kModeEcb, pieces);
            records += runCavpFile("AES/CBC/CBCMMT" + bits + ".rsp", aes, kModeCbc, pieces);
            records += runCavpFile("AES/OFB/OFBMMT" + bits + ".rsp", aes, kModeOfb, pieces);
            records += runCavpFile("AES/CTR/aes-" + bits + "-ctr.txt", aes, kModeCtr, pieces);
            // The class's full-block CFB (the mechanism binds CFB-64, checked
            // against OpenSSL below).
            records += runCavpFile("AES/CFB/CFB128MMT" + bits + ".rsp", aes, kModeCfb, pieces, 16);
            EXPECT_EQ(records, 4 * 20 + 3) << bits << " on " << icrypto::cpuRoadName(road);
        }
        // SP 800-38A F.5.1: CTR-AES128, all four blocks, both ways.
        const Bytes plain = fromHex(
            "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
        const Bytes cipher = fromHex(
            "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
            "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee");
        const Choice ctr{kCipherAes128, kModeCtr, CipherDirection::kEncrypt,
                         fromHex("2b7e151628aed2a6abf7158809cf4f3c"),
                         fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")};
        expectBothWays(ctr, plain, cipher, pieces, "SP 800-38A F.5.1");
        expectBothWays(ctr, cipher, plain, pieces, "SP 800-38A F.5.2");
    }
}

TEST(CipherModesPeer, TripleDesModesGiveNistsCavpRecords) {
    Pieces pieces(67);
    int records = 0;
    records += runCavpFile("3DES/ECB/TECBMMT3.rsp", kCipherDes3, kModeEcb, pieces);
    records += runCavpFile("3DES/CBC/TCBCMMT3.rsp", kCipherDes3, kModeCbc, pieces);
    records += runCavpFile("3DES/CFB/TCFB64MMT3.rsp", kCipherDes3, kModeCfb, pieces);
    records += runCavpFile("3DES/OFB/TOFBMMT3.rsp", kCipherDes3, kModeOfb, pieces);
    EXPECT_EQ(records, 4 * 20);
}

// --- OpenSSL on random lengths ---------------------------------------------

// One forward block of the peer.
using PeerBlock = std::function<Bytes(const Bytes&)>;

// The stream modes that the peer has no cipher for, built on its block:
// CFB with a segment, OFB and CTR with a whole-block counter.
Bytes cfbOnBlock(const PeerBlock& block, size_t segment, Bytes reg, const Bytes& data,
                 bool decrypt) {
    Bytes out;
    for (size_t done = 0; done < data.size(); done += segment) {
        const Bytes gamma = block(reg);
        const size_t take = std::min(segment, data.size() - done);
        Bytes fed(segment);
        for (size_t i = 0; i < take; ++i) {
            out.push_back(data[done + i] ^ gamma[i]);
            fed[i] = decrypt ? data[done + i] : out.back();
        }
        reg.erase(reg.begin(), reg.begin() + static_cast<long>(segment));
        reg.insert(reg.end(), fed.begin(), fed.end());
    }
    return out;
}

Bytes ofbOnBlock(const PeerBlock& block, Bytes reg, const Bytes& data) {
    Bytes out;
    for (size_t done = 0; done < data.size(); done += reg.size()) {
        reg = block(reg);
        for (size_t i = 0; i < reg.size() && done + i < data.size(); ++i) {
            out.push_back(data[done + i] ^ reg[i]);
        }
    }
    return out;
}

Bytes ctrOnBlock(const PeerBlock& block, Bytes counter, const Bytes& data) {
    Bytes out;
    for (size_t done = 0; done < data.size(); done += counter.size()) {
        const Bytes gamma = block(counter);
        for (size_t i = 0; i < counter.size() && done + i < data.size(); ++i) {
            out.push_back(data[done + i] ^ gamma[i]);
        }
        for (size_t i = counter.size(); i-- > 0 && ++counter[i] == 0;) {
        }
    }
    return out;
}

Bytes ecbOnBlock(const PeerBlock& block, size_t n, const Bytes& data) {
    Bytes out;
    for (size_t done = 0; done < data.size(); done += n) {
        const Bytes one = block(Bytes(data.begin() + static_cast<long>(done),
                                      data.begin() + static_cast<long>(done + n)));
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// What the peer gives for a whole message in one direction.
struct PeerCase {
    const char* name;
    uint32_t cipherId;
    uint32_t mode;
    size_t keySize;
    size_t ivSize;
    std::function<Bytes(const Bytes& key, const Bytes& iv, const Bytes& data)> encrypt;
    bool meshing = false;
};

// Each case on its roads and random lengths: the peer's ciphertext from the
// encrypting mode, and the plaintext back from the decrypting one.
void runAgainstPeer(const PeerCase& peer, Pieces& pieces) {
    const bool whole = peer.mode == kModeEcb || peer.mode == kModeCbc;
    for (const CpuRoad road : roadsOf(peer.cipherId)) {
        const icrypto::ScopedCpuRoadLimit limit(road);
        // The GOST R 34.13 modes and GOST 28147-89's stream modes refuse a
        // missing buffer, which an empty vector's is (the empty message
        // with a buffer is in their own tests); the others take it.
        const bool gost3413 = peer.cipherId == kCipherMagma || peer.cipherId == kCipherKuznyechik;
        const bool takesEmpty = !gost3413 && (whole || peer.cipherId != kCipherGost28147);
        const size_t unit = whole ? blockOf(peer.cipherId) : 1;
        for (const size_t size : pieces.lengths(unit, takesEmpty ? 0 : unit)) {
            Choice choice{peer.cipherId,
                          peer.mode,
                          CipherDirection::kEncrypt,
                          pieces.bytes(peer.keySize),
                          pieces.bytes(peer.ivSize),
                          peer.meshing};
            const Bytes data = pieces.bytes(size);
            const Bytes expected = peer.encrypt(choice.key, choice.iv, data);
            const std::string what = std::string(peer.name) + " on " + icrypto::cpuRoadName(road) +
                                     ", " + std::to_string(size) + " bytes";
            expectBothWays(choice, data, expected, pieces, what);
            choice.direction = CipherDirection::kDecrypt;
            expectBothWays(choice, expected, data, pieces, what + " back");
        }
    }
}

PeerBlock evpBlock(const char* ecb, const Bytes& key) {
    return [ecb, key](const Bytes& in) { return testopenssl::cipher(ecb, true, key, {}, in); };
}

// A GOST block through the engine's CBC under a zero IV.
PeerBlock engineBlock(int cbcNid, const Bytes& key, size_t n) {
    return [cbcNid, key, n](const Bytes& in) {
        return gostpeer::cipher(cbcNid, key, Bytes(n, 0), Bytes(in.begin(), in.begin() + n));
    };
}

const char* aesEcbName(size_t keySize) {
    return keySize == 16 ? "AES-128-ECB" : keySize == 24 ? "AES-192-ECB" : "AES-256-ECB";
}

std::vector<PeerCase> classicCases() {
    std::vector<PeerCase> cases;
    const struct {
        uint32_t id;
        size_t keySize;
        const char* names[4];  // ECB, CBC, OFB, CTR
    } aes[] = {
        {kCipherAes128, 16, {"AES-128-ECB", "AES-128-CBC", "AES-128-OFB", "AES-128-CTR"}},
        {kCipherAes192, 24, {"AES-192-ECB", "AES-192-CBC", "AES-192-OFB", "AES-192-CTR"}},
        {kCipherAes256, 32, {"AES-256-ECB", "AES-256-CBC", "AES-256-OFB", "AES-256-CTR"}},
    };
    for (const auto& a : aes) {
        const uint32_t modes[] = {kModeEcb, kModeCbc, kModeOfb, kModeCtr};
        for (size_t i = 0; i < 4; ++i) {
            const char* name = a.names[i];
            cases.push_back({name, a.id, modes[i], a.keySize, modes[i] == kModeEcb ? 0u : 16u,
                             [name](const Bytes& key, const Bytes& iv, const Bytes& data) {
                                 return testopenssl::cipher(name, true, key, iv, data);
                             }});
        }
        const size_t keySize = a.keySize;
        cases.push_back({"AES CFB-64 on OpenSSL's block", a.id, kModeCfb, keySize, 16,
                         [keySize](const Bytes& key, const Bytes& iv, const Bytes& data) {
                             return cfbOnBlock(evpBlock(aesEcbName(keySize), key), 8, iv, data,
                                               false);
                         }});
    }
    const struct {
        uint32_t mode;
        const char* name;
    } des3[] = {{kModeEcb, "DES-EDE3-ECB"},
                {kModeCbc, "DES-EDE3-CBC"},
                {kModeCfb, "DES-EDE3-CFB"},
                {kModeOfb, "DES-EDE3-OFB"}};
    for (const auto& d : des3) {
        const char* name = d.name;
        cases.push_back({name, kCipherDes3, d.mode, 24, d.mode == kModeEcb ? 0u : 8u,
                         [name](const Bytes& key, const Bytes& iv, const Bytes& data) {
                             return testopenssl::cipher(name, true, key, iv, data);
                         }});
    }
    cases.push_back({"3DES CTR on OpenSSL's block", kCipherDes3, kModeCtr, 24, 8,
                     [](const Bytes& key, const Bytes& iv, const Bytes& data) {
                         return ctrOnBlock(evpBlock("DES-EDE3-ECB", key), iv, data);
                     }});
    return cases;
}

TEST(CipherModesPeer, AesAndTripleDesMatchOpenSslOnEveryRoad) {
    Pieces pieces(800);
    for (const PeerCase& peer : classicCases()) {
        runAgainstPeer(peer, pieces);
    }
}

class CipherModesEnginePeer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(gostpeer::engine(), nullptr) << "the OpenSSL GOST engine does not load";
        gostpeer::setCipherParams("1.2.643.2.2.31.1");
    }
};

Bytes engine(int nid, const Bytes& key, const Bytes& iv, const Bytes& data) {
    return gostpeer::cipher(nid, key, iv, data);
}

std::vector<PeerCase> gostCases() {
    using namespace std::placeholders;
    std::vector<PeerCase> cases = {
        {"kuznyechik-ecb", kCipherKuznyechik, kModeEcb, 32, 0,
         std::bind(engine, NID_grasshopper_ecb, _1, _2, _3)},
        {"kuznyechik-cbc", kCipherKuznyechik, kModeCbc, 32, 16,
         std::bind(engine, NID_grasshopper_cbc, _1, _2, _3)},
        {"kuznyechik-cfb", kCipherKuznyechik, kModeCfb, 32, 16,
         std::bind(engine, NID_grasshopper_cfb, _1, _2, _3)},
        {"kuznyechik-ofb", kCipherKuznyechik, kModeOfb, 32, 16,
         std::bind(engine, NID_grasshopper_ofb, _1, _2, _3)},
        {"kuznyechik-ctr", kCipherKuznyechik, kModeCtr, 32, 8,
         std::bind(engine, NID_grasshopper_ctr, _1, _2, _3)},
        {"magma-cbc", kCipherMagma, kModeCbc, 32, 8, std::bind(engine, NID_magma_cbc, _1, _2, _3)},
        {"magma-ctr", kCipherMagma, kModeCtr, 32, 4, std::bind(engine, NID_magma_ctr, _1, _2, _3)},
        // The engine has no Magma ECB, CFB or OFB: they are built on its
        // Magma block.
        {"Magma ECB on the engine's block", kCipherMagma, kModeEcb, 32, 0,
         [](const Bytes& key, const Bytes&, const Bytes& data) {
             return ecbOnBlock(engineBlock(NID_magma_cbc, key, 8), 8, data);
         }},
        {"Magma CFB on the engine's block", kCipherMagma, kModeCfb, 32, 8,
         [](const Bytes& key, const Bytes& iv, const Bytes& data) {
             return cfbOnBlock(engineBlock(NID_magma_cbc, key, 8), 8, iv, data, false);
         }},
        {"Magma OFB on the engine's block", kCipherMagma, kModeOfb, 32, 8,
         [](const Bytes& key, const Bytes& iv, const Bytes& data) {
             return ofbOnBlock(engineBlock(NID_magma_cbc, key, 8), iv, data);
         }},
        // GOST 28147-89 under the CryptoPro-A set, which the engine meshes.
        {"gost89 (CFB)", kCipherGost28147, kModeCfb, 32, 8,
         std::bind(engine, NID_id_Gost28147_89, _1, _2, _3), true},
        {"gost89-cnt", kCipherGost28147, kModeCtr, 32, 8,
         std::bind(engine, NID_gost89_cnt, _1, _2, _3), true},
        {"GOST 28147-89 ECB on the engine's block", kCipherGost28147, kModeEcb, 32, 0,
         [](const Bytes& key, const Bytes&, const Bytes& data) {
             return ecbOnBlock(engineBlock(NID_gost89_cbc, key, 8), 8, data);
         }},
    };
    return cases;
}

TEST_F(CipherModesEnginePeer, GostCiphersMatchTheEngineOnEveryRoad) {
    Pieces pieces(3413);
    for (const PeerCase& peer : gostCases()) {
        runAgainstPeer(peer, pieces);
    }
}

Bytes macOf(const ModeParams& choice, const Bytes& data,
            const std::vector<std::span<const uint8_t>>& parts) {
    Result<std::unique_ptr<MacContext>> made = makeBlockMac(choice);
    EXPECT_EQ(made.status(), kStatusOk);
    if (parts.empty()) {
        EXPECT_EQ(made.value()->update(data), kStatusOk);
    }
    for (const auto part : parts) {
        EXPECT_EQ(made.value()->update(part), kStatusOk);
    }
    Bytes mac(made.value()->length());
    EXPECT_EQ(made.value()->final(mac), kStatusOk);
    return mac;
}

// The engine's GOST R 34.13 MACs of an empty message are not a value to
// compare with (bytes that change from run to run), so the empty message is
// checked against CMAC over the GOST provider's ciphers beside macFinal and
// through C_Sign. GOST 28147-89's MAC of one block or less is one pass of the
// block, where the engine folds in a zero block more, so its lengths start
// after a block.
TEST_F(CipherModesEnginePeer, MacsMatchTheEngineOnEveryRoad) {
    Pieces pieces(28147);
    const struct {
        uint32_t cipherId;
        int nid;
        size_t length;
        size_t shortest;
    } macs[] = {
        {kCipherKuznyechik, NID_kuznyechik_mac, 8, 1},
        {kCipherMagma, NID_magma_mac, 4, 1},
        {kCipherGost28147, NID_id_Gost28147_89_MAC, 4, 9},
    };
    for (const auto& mac : macs) {
        for (const CpuRoad road : roadsOf(mac.cipherId)) {
            const icrypto::ScopedCpuRoadLimit limit(road);
            for (const size_t size : pieces.lengths(1, mac.shortest)) {
                const Bytes key = pieces.bytes(32);
                const Bytes data = pieces.bytes(size);
                const ModeParams choice{.cipherId = mac.cipherId,
                                        .mode = 0,
                                        .direction = CipherDirection::kEncrypt,
                                        .key = key,
                                        .iv = {},
                                        .sbox = gost28147SboxSet(kCryptoProA),
                                        .meshing = mac.cipherId == kCipherGost28147,
                                        .cfbSegment = 0};
                const Bytes expected = gostpeer::macWith(mac.nid, key, data, mac.length);
                const auto what = ::testing::Message()
                                  << mac.nid << " on " << icrypto::cpuRoadName(road) << ", " << size
                                  << " bytes";
                EXPECT_EQ(toHex(macOf(choice, data, {})), toHex(expected)) << what;
                EXPECT_EQ(toHex(macOf(choice, data, pieces.cut(data, 1))), toHex(expected))
                    << what << " in pieces";
            }
        }
    }
}

}  // namespace

}  // namespace cipher_modes_peer_test
