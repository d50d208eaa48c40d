// RSA keys with their primes: the published PKCS#1 v1.5 signatures and
// OpenSSL's on keys of every size come out of the CRT byte for byte, as
// they do of the power with the private exponent; numbers that do not make
// one key are refused before they sign anything.

#include "pki/crypto/rsa_crt.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/hex.h"
#include "pki/crypto/rsa_keys.h"
#include "pki/crypto/sha.h"
#include "pki/testing/openssl_test_support.h"

namespace rsa_crt_test {

namespace {

using icrypto::CpuRoad;
using icrypto::Pkcs1Digest;
using icrypto::RsaCrtKey;

// The numbers of one key, as the files and OpenSSL give them.
struct KeyNumbers {
    Bytes n, e, d, p, q, dp, dq, qInv;

    icrypto::RsaCrtNumbers crt() const { return {n, e, p, q, dp, dq, qInv}; }
};

// Portable products, mulx rows, and the pair of powers on IFMA, as far as
// this processor has them.
std::vector<CpuRoad> presentRoads() {
    icrypto::ScopedCpuRoadLimit widest(CpuRoad::Wide);
    std::vector<CpuRoad> roads;
    for (const CpuRoad road : {CpuRoad::Portable, CpuRoad::Vector, CpuRoad::Wide}) {
        if (road <= icrypto::MontgomeryCrt::road()) {
            roads.push_back(road);
        }
    }
    return roads;
}

// RSA Laboratories' "pkcs1v15sign-vectors.txt" as python3-cryptography-vectors
// ships it: fifteen keys of 1024 to 2048 bits (seven of 1025 to 1031), each
// with twenty messages signed with SHA-1.
constexpr const char* kSignVectors =
    "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/RSA/"
    "pkcs1v15sign-vectors.txt";

struct SignedMessage {
    size_t key;
    Bytes message;
    Bytes signature;
};

struct SignVectors {
    std::vector<KeyNumbers> keys;
    std::vector<SignedMessage> messages;
};

// Each "# Label:" line is followed by lines of hex bytes up to a blank line.
SignVectors readSignVectors(std::istream& in) {
    SignVectors vectors;
    KeyNumbers key;
    SignedMessage pending{};
    std::string label;
    Bytes value;
    const auto finish = [&] {
        if (label == "Modulus") {
            key.n = value;
        } else if (label == "Exponent") {
            key.d = value;  // the public key's exponent first, d after it
        } else if (label == "Public exponent") {
            key.e = value;
        } else if (label == "Prime 1") {
            key.p = value;
        } else if (label == "Prime 2") {
            key.q = value;
        } else if (label == "Prime exponent 1") {
            key.dp = value;
        } else if (label == "Prime exponent 2") {
            key.dq = value;
        } else if (label == "Coefficient") {
            key.qInv = value;
            vectors.keys.push_back(key);
        } else if (label == "Message to be signed") {
            pending.message = value;
        } else if (label == "Signature") {
            pending.key = vectors.keys.size() - 1;
            pending.signature = value;
            vectors.messages.push_back(pending);
        }
        label.clear();
        value.clear();
    };
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        if (line.rfind("# ", 0) == 0 && line.back() == ':') {
            finish();
            label = line.substr(2, line.size() - 3);
        } else if (line.empty() || line[0] == '#') {
            if (!value.empty()) {
                finish();
            }
        } else if (!label.empty()) {
            std::string digits;
            for (const char c : line) {
                if (c != ' ') {
                    digits += c;
                }
            }
            const Bytes bytes = utils::fromHex(digits);
            value.insert(value.end(), bytes.begin(), bytes.end());
        }
    }
    finish();
    return vectors;
}

TEST(RsaCrt, PublishedSignaturesComeOutOfTheCrtAndOfThePrivateExponent) {
    std::ifstream in(kSignVectors);
    ASSERT_TRUE(in) << kSignVectors << " (package python3-cryptography-vectors)";
    const SignVectors vectors = readSignVectors(in);
    ASSERT_EQ(vectors.keys.size(), 15u);
    ASSERT_EQ(vectors.messages.size(), 300u);
    for (const CpuRoad road : presentRoads()) {
        const icrypto::ScopedCpuRoadLimit limit(road);
        std::vector<std::unique_ptr<RsaCrtKey>> keys;
        for (const KeyNumbers& numbers : vectors.keys) {
            keys.push_back(std::make_unique<RsaCrtKey>(numbers.crt()));
        }
        for (const SignedMessage& signed_ : vectors.messages) {
            const KeyNumbers& numbers = vectors.keys[signed_.key];
            icrypto::Sha1 sha;
            const Bytes digest = sha.digest(signed_.message);
            const auto what = ::testing::Message()
                              << "key " << signed_.key + 1 << ", " << numbers.n.size()
                              << " bytes, road " << icrypto::cpuRoadName(road);
            EXPECT_EQ(icrypto::pkcs1v15Sign(*keys[signed_.key], Pkcs1Digest::sha1, digest),
                      signed_.signature)
                << what;
            EXPECT_EQ(icrypto::pkcs1v15Sign(numbers.n, numbers.d, Pkcs1Digest::sha1, digest),
                      signed_.signature)
                << what;
        }
    }
}

// ---- OpenSSL's keys of the sizes the module's RSA serves and the larger ----

Bytes keyNumber(EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1) {
        throw std::runtime_error("OpenSSL keeps no such RSA number");
    }
    Bytes bytes(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    BN_clear_free(number);
    return bytes;
}

icrypto::testing::Pkey openSslKey(int bits) {
    icrypto::testing::PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &made) != 1) {
        throw std::runtime_error("OpenSSL made no RSA key");
    }
    return icrypto::testing::Pkey(made);
}

KeyNumbers numbersOf(EVP_PKEY* key) {
    return {keyNumber(key, OSSL_PKEY_PARAM_RSA_N),
            keyNumber(key, OSSL_PKEY_PARAM_RSA_E),
            keyNumber(key, OSSL_PKEY_PARAM_RSA_D),
            keyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
            keyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2),
            keyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
            keyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
            keyNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

Bytes openSslSignature(EVP_PKEY* key, const Bytes& digest) {
    icrypto::testing::PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t length = static_cast<size_t>(EVP_PKEY_get_size(key));
    Bytes signature(length);
    if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) != 1) {
        return {};
    }
    signature.resize(length);
    return signature;
}

bool openSslVerifies(EVP_PKEY* key, const Bytes& digest, const Bytes& signature) {
    icrypto::testing::PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    return EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                           digest.size()) == 1;
}

TEST(RsaCrt, SignaturesAndPowersOfEveryKeySizeAreThoseOfThePrivateExponent) {
    std::mt19937_64 random(117);
    for (const int bits : {1024, 1280, 1536, 1792, 2048, 3072, 4096}) {
        const icrypto::testing::Pkey key = openSslKey(bits);
        const KeyNumbers numbers = numbersOf(key.get());
        Bytes digest(32);
        for (uint8_t& byte : digest) {
            byte = static_cast<uint8_t>(random());
        }
        // A raw block below the modulus, as a decryption takes it.
        Bytes block(numbers.n.size());
        for (uint8_t& byte : block) {
            byte = static_cast<uint8_t>(random());
        }
        block[0] = static_cast<uint8_t>(numbers.n[0] - 1);
        Bytes power(block.size());
        icrypto::MontgomeryModulus(numbers.n).powerSecret(block, numbers.d, power);
        const Bytes reference = openSslSignature(key.get(), digest);
        for (const CpuRoad road : presentRoads()) {
            const icrypto::ScopedCpuRoadLimit limit(road);
            const auto what = ::testing::Message()
                              << bits << " bits, road " << icrypto::cpuRoadName(road);
            const RsaCrtKey crt(numbers.crt());
            const auto signature = icrypto::pkcs1v15Sign(crt, Pkcs1Digest::sha256, digest);
            ASSERT_TRUE(signature) << what;
            EXPECT_EQ(*signature, reference) << what;
            EXPECT_TRUE(openSslVerifies(key.get(), digest, *signature)) << what;
            EXPECT_EQ(icrypto::pkcs1v15Sign(numbers.n, numbers.d, Pkcs1Digest::sha256, digest),
                      reference)
                << what;
            Bytes out(block.size());
            ASSERT_TRUE(crt.privateOperation(block, out)) << what;
            EXPECT_EQ(out, power) << what;
        }
    }
}

// Each number changed alone: the key is refused, so that nothing is signed
// with it and a caller holding d keeps to the power with it.
TEST(RsaCrt, NumbersThatDoNotMakeOneKeyAreRefused) {
    const icrypto::testing::Pkey key = openSslKey(1024);
    const icrypto::testing::Pkey other = openSslKey(1024);
    const KeyNumbers good = numbersOf(key.get());
    ASSERT_NO_THROW(RsaCrtKey{good.crt()});
    struct Case {
        const char* name;
        void (*change)(KeyNumbers&, const KeyNumbers& other);
    };
    const Case cases[] = {
        {"another key's modulus", [](KeyNumbers& k, const KeyNumbers& o) { k.n = o.n; }},
        {"another key's first prime", [](KeyNumbers& k, const KeyNumbers& o) { k.p = o.p; }},
        {"first exponent changed", [](KeyNumbers& k, const KeyNumbers&) { k.dp.back() ^= 0x02; }},
        {"second exponent changed", [](KeyNumbers& k, const KeyNumbers&) { k.dq.back() ^= 0x02; }},
        {"coefficient changed", [](KeyNumbers& k, const KeyNumbers&) { k.qInv.back() ^= 0x01; }},
        {"primes swapped", [](KeyNumbers& k, const KeyNumbers&) { std::swap(k.p, k.q); }},
        {"exponents swapped", [](KeyNumbers& k, const KeyNumbers&) { std::swap(k.dp, k.dq); }},
        {"public exponent 3", [](KeyNumbers& k, const KeyNumbers&) { k.e = {0x03}; }},
        {"public exponent 1", [](KeyNumbers& k, const KeyNumbers&) { k.e = {0x01}; }},
        {"even prime", [](KeyNumbers& k, const KeyNumbers&) { k.p.back() &= 0xFE; }},
        {"exponent longer than its prime",
         [](KeyNumbers& k, const KeyNumbers&) { k.dp.insert(k.dp.begin(), 0x01); }},
        {"coefficient longer than its prime",
         [](KeyNumbers& k, const KeyNumbers&) { k.qInv.insert(k.qInv.begin(), 0x01); }},
        {"factors far apart in length", [](KeyNumbers& k, const KeyNumbers&) { k.p = {0x03}; }},
    };
    for (const Case& c : cases) {
        KeyNumbers changed = good;
        c.change(changed, numbersOf(other.get()));
        EXPECT_THROW(RsaCrtKey{changed.crt()}, std::invalid_argument) << c.name;
    }
}

TEST(RsaCrt, InputsAboveTheModulusAndDigestsThatDoNotFitAreRefused) {
    const icrypto::testing::Pkey key = openSslKey(1024);
    const KeyNumbers numbers = numbersOf(key.get());
    const RsaCrtKey crt(numbers.crt());
    Bytes out(numbers.n.size());
    EXPECT_THROW(crt.privateOperation(numbers.n, out), std::invalid_argument);
    EXPECT_THROW(crt.privateOperation(Bytes(numbers.n.size() - 1, 0x01), out),
                 std::invalid_argument);
    EXPECT_FALSE(icrypto::pkcs1v15Sign(crt, Pkcs1Digest::sha256, Bytes(20, 0x01)));
}

}  // namespace

}  // namespace rsa_crt_test
