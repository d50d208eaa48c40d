// NIST CAVP "SigVer PKCS#1 Ver 1.5" (FIPS 186-3) records with SHA-256, as
// the python3-cryptography-vectors package ships them: every record's
// verdict must come out of the RSA check as NIST gives it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "pki/crypto/rsa_pkcs1.h"
#include "pki/crypto/sha.h"

namespace rsa_pkcs1_vectors_test {

namespace {

constexpr const char* kSigVerFile =
    "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/RSA/FIPS_186-2/"
    "SigVer15_186-3.rsp";

std::string valueOf(const std::string& line, const std::string& key) {
    const std::string prefix = key + " = ";
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

TEST(RsaPkcs1Vectors, CavpSha256SigVerRecordsGetNistsVerdict) {
    std::ifstream in(kSigVerFile);
    ASSERT_TRUE(in) << kSigVerFile << " (package python3-cryptography-vectors)";
    std::string modulus, algorithm, exponent, message, signature;
    int checked = 0;
    int accepted = 0;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (auto v = valueOf(line, "n"); !v.empty()) {
            modulus = v;
        } else if (auto a = valueOf(line, "SHAAlg"); !a.empty()) {
            algorithm = a;
        } else if (auto e = valueOf(line, "e"); !e.empty()) {
            exponent = e;
        } else if (auto m = valueOf(line, "Msg"); !m.empty()) {
            message = m;
        } else if (auto s = valueOf(line, "S"); !s.empty()) {
            signature = s;
        } else if (auto r = valueOf(line, "Result"); !r.empty() && algorithm == "SHA256") {
            const bool expected = r[0] == 'P';
            icrypto::Sha256 sha;
            const Bytes digest = sha.digest(utils::fromHex(message));
            const bool verdict = icrypto::pkcs1v15Verify(
                utils::fromHex(modulus), utils::fromHex(exponent), icrypto::Pkcs1Digest::sha256,
                digest, utils::fromHex(signature));
            EXPECT_EQ(verdict, expected) << "n bits " << modulus.size() * 4 << ", " << r;
            ++checked;
            accepted += verdict ? 1 : 0;
        }
    }
    // Eighteen records for each of the five modulus sizes, some of each verdict.
    EXPECT_EQ(checked, 90);
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, checked);
}

}  // namespace

}  // namespace rsa_pkcs1_vectors_test
