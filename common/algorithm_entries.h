#pragma once

// The algorithm registry: the display name and dotted OID of every signature,
// digest, key and cipher algorithm the system names. The entries are
// compile-time constants, so the load-time tables that copy them never see
// one half-built, whatever order the source files' initialisers run in.
//
// The names are compared character for character by the name lookups and the
// name tests ("GOST", "RSA", "SHA"), so their small irregularities matter:
// the digest is "GOST R 34.11-1994" while the combined signature entry ends
// in "GOST R 34.11-94", and the two GOST R 34.12-2015 ciphers differ only in
// their last letter.

#include <array>
#include <string_view>

#include "common/shared_constants.h"

struct AlgorithmEntry {
    std::string_view name;
    std::string_view oid;

    friend constexpr bool operator==(const AlgorithmEntry&, const AlgorithmEntry&) = default;
};

namespace algorithms {

inline constexpr AlgorithmEntry kGostEcr3410{"GOST ECR 3410", "1.3.6.1.4.1.5849.1.6.2"};
inline constexpr AlgorithmEntry kGost28147_89{"GOST 28147-89", oid::kGost28147_89};
// Kuznyechik and Magma.
inline constexpr AlgorithmEntry kGost3412_2015K{"GOST R 34.12-2015 K", oid::kGost3412_2015K};
inline constexpr AlgorithmEntry kGost3412_2015M{"GOST R 34.12-2015 M", oid::kGost3412_2015M};
inline constexpr AlgorithmEntry kGost3410_2001{"GOST R 34.10-2001", oid::kGost3410_2001};
inline constexpr AlgorithmEntry kGost3410_2001WithGost3411_94{"GOST R 34.10-2001/GOST R 34.11-94",
                                                              oid::kGost3410_2001WithGost3411_94};
inline constexpr AlgorithmEntry kGost3410_2012_256{"GOST R 34.10-2012-256",
                                                   oid::kGost3410_2012_256};
inline constexpr AlgorithmEntry kGost3410_2012_256WithGost3411_2012_256{
    "GOST R 34.10-2012-256/GOST R 34.11-2012-256", oid::kGost3410_2012_256WithGost3411_2012_256};
inline constexpr AlgorithmEntry kGost3410_2012_512{"GOST R 34.10-2012-512",
                                                   oid::kGost3410_2012_512};
inline constexpr AlgorithmEntry kGost3410_2012_512WithGost3411_2012_512{
    "GOST R 34.10-2012-512/GOST R 34.11-2012-512", oid::kGost3410_2012_512WithGost3411_2012_512};
inline constexpr AlgorithmEntry kGost3411_94{"GOST R 34.11-1994", oid::kGost3411_94};
inline constexpr AlgorithmEntry kGost3411_2012_256{"GOST R 34.11-2012-256",
                                                   oid::kGost3411_2012_256};
inline constexpr AlgorithmEntry kGost3411_2012_512{"GOST R 34.11-2012-512",
                                                   oid::kGost3411_2012_512};
inline constexpr AlgorithmEntry kRsaEncryption{"RSA encryption", "1.2.840.113549.1.1.1"};
inline constexpr AlgorithmEntry kSha1WithRsa{"SHA-1 with RSA Encryption", "1.2.840.113549.1.1.5"};
inline constexpr AlgorithmEntry kSha224WithRsa{"SHA-224 with RSA Encryption",
                                               "1.2.840.113549.1.1.14"};
inline constexpr AlgorithmEntry kSha256WithRsa{"SHA-256 with RSA Encryption",
                                               "1.2.840.113549.1.1.11"};
inline constexpr AlgorithmEntry kSha384WithRsa{"SHA-384 with RSA Encryption",
                                               "1.2.840.113549.1.1.12"};
inline constexpr AlgorithmEntry kSha512WithRsa{"SHA-512 with RSA Encryption",
                                               "1.2.840.113549.1.1.13"};
inline constexpr AlgorithmEntry kSha1{"SHA1", oid::kSha1};
inline constexpr AlgorithmEntry kSha224{"SHA224", oid::kSha224};
inline constexpr AlgorithmEntry kSha256{"SHA256", oid::kSha256};
inline constexpr AlgorithmEntry kSha384{"SHA384", oid::kSha384};
inline constexpr AlgorithmEntry kSha512{"SHA512", oid::kSha512};

}  // namespace algorithms

// All 24 entries, in the order in which the registry has always been built.
inline constexpr std::array<AlgorithmEntry, 24> algorithmRegistry{
    algorithms::kGostEcr3410,
    algorithms::kGost28147_89,
    algorithms::kGost3412_2015K,
    algorithms::kGost3412_2015M,
    algorithms::kGost3410_2001,
    algorithms::kGost3410_2001WithGost3411_94,
    algorithms::kGost3410_2012_256,
    algorithms::kGost3410_2012_256WithGost3411_2012_256,
    algorithms::kGost3410_2012_512,
    algorithms::kGost3410_2012_512WithGost3411_2012_512,
    algorithms::kGost3411_94,
    algorithms::kGost3411_2012_256,
    algorithms::kGost3411_2012_512,
    algorithms::kRsaEncryption,
    algorithms::kSha1WithRsa,
    algorithms::kSha224WithRsa,
    algorithms::kSha256WithRsa,
    algorithms::kSha384WithRsa,
    algorithms::kSha512WithRsa,
    algorithms::kSha1,
    algorithms::kSha224,
    algorithms::kSha256,
    algorithms::kSha384,
    algorithms::kSha512,
};
