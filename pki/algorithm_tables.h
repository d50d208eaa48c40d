#pragma once

// The pairing tables of the algorithm registry, made of the shared entries.
// They are compile-time constants, so no static initialiser can see them
// half-built. Every lookup walks its table from the first row and takes the
// first match: "RSA encryption" pairs with "SHA1", "SHA256" with
// "SHA-256 with RSA Encryption".

#include <array>
#include <string_view>
#include <utility>

#include "common/algorithm_entries.h"
#include "common/shared_constants.h"

namespace algorithms {

using AlgorithmPair = std::pair<AlgorithmEntry, AlgorithmEntry>;

// (digest, signature)
inline constexpr std::array<AlgorithmPair, 17> digestSignatureTable{{
    {kGost3411_94, kGost3410_2001},
    {kGost3411_94, kGost3410_2001WithGost3411_94},
    {kGost3411_94, kGostEcr3410},
    {kGost3411_2012_256, kGost3410_2012_256WithGost3411_2012_256},
    {kGost3411_2012_256, kGost3410_2012_256},
    {kGost3411_2012_512, kGost3410_2012_512WithGost3411_2012_512},
    {kGost3411_2012_512, kGost3410_2012_512},
    {kSha1, kSha1WithRsa},
    {kSha1, kRsaEncryption},
    {kSha224, kSha224WithRsa},
    {kSha224, kRsaEncryption},
    {kSha256, kSha256WithRsa},
    {kSha256, kRsaEncryption},
    {kSha384, kSha384WithRsa},
    {kSha384, kRsaEncryption},
    {kSha512, kSha512WithRsa},
    {kSha512, kRsaEncryption},
}};

// (public key, signature)
inline constexpr std::array<AlgorithmPair, 13> keySignatureTable{{
    {kGost3410_2001, kGost3410_2001},
    {kGost3410_2001, kGost3410_2001WithGost3411_94},
    {kGost3410_2001, kGostEcr3410},
    {kGost3410_2012_256, kGost3410_2012_256WithGost3411_2012_256},
    {kGost3410_2012_256, kGost3410_2012_256},
    {kGost3410_2012_512, kGost3410_2012_512WithGost3411_2012_512},
    {kGost3410_2012_512, kGost3410_2012_512},
    {kRsaEncryption, kSha1WithRsa},
    {kRsaEncryption, kSha224WithRsa},
    {kRsaEncryption, kSha256WithRsa},
    {kRsaEncryption, kSha384WithRsa},
    {kRsaEncryption, kSha512WithRsa},
    {kRsaEncryption, kRsaEncryption},
}};

inline constexpr std::array<AlgorithmEntry, 4> encryptionAlgorithms{
    kGost28147_89,
    kGost3412_2015M,
    kGost3412_2015K,
    kRsaEncryption,
};

// A GOST signature or key entry with a parameter set it may be used with.
struct GostParamsRecord {
    AlgorithmEntry algorithm;
    std::string_view paramsOid;
};

namespace detail {

template <size_t A, size_t P>
constexpr std::array<GostParamsRecord, A * P> crossProduct(
    const std::array<AlgorithmEntry, A>& entries, const std::array<std::string_view, P>& sets) {
    std::array<GostParamsRecord, A * P> records{};
    size_t i = 0;
    for (const auto& entry : entries) {
        for (const auto& set : sets) {
            records[i++] = GostParamsRecord{entry, set};
        }
    }
    return records;
}

}  // namespace detail

// The three lists of gost3410ParamsTable, searched in this order. The 2012
// keys may not use the 2001 test set nor the NIST curve.
inline constexpr std::array<GostParamsRecord, 21> gost3410_2001Params = detail::crossProduct(
    std::array<AlgorithmEntry, 3>{kGostEcr3410, kGost3410_2001, kGost3410_2001WithGost3411_94},
    std::array<std::string_view, 7>{
        oid::kGost3410_2001TestParamSet, oid::kGost3410_2001CryptoProAParamSet,
        oid::kGost3410_2001CryptoProBParamSet, oid::kGost3410_2001CryptoProCParamSet,
        oid::kSecp256r1, oid::kGost3410_2001CryptoProXchAParamSet,
        oid::kGost3410_2001CryptoProXchBParamSet});

inline constexpr std::array<GostParamsRecord, 18> gost3410_2012_256Params = detail::crossProduct(
    std::array<AlgorithmEntry, 2>{kGost3410_2012_256, kGost3410_2012_256WithGost3411_2012_256},
    std::array<std::string_view, 9>{
        oid::kGost3410_2001CryptoProAParamSet, oid::kGost3410_2001CryptoProBParamSet,
        oid::kGost3410_2001CryptoProCParamSet, oid::kGost3410_2001CryptoProXchAParamSet,
        oid::kGost3410_2001CryptoProXchBParamSet, oid::kGost3410_12_256ParamSetA,
        oid::kGost3410_12_256ParamSetB, oid::kGost3410_12_256ParamSetC,
        oid::kGost3410_12_256ParamSetD});

inline constexpr std::array<GostParamsRecord, 6> gost3410_2012_512Params = detail::crossProduct(
    std::array<AlgorithmEntry, 2>{kGost3410_2012_512, kGost3410_2012_512WithGost3411_2012_512},
    std::array<std::string_view, 3>{oid::kGost3410_12_512ParamSetA, oid::kGost3410_12_512ParamSetB,
                                    oid::kGost3410_12_512ParamSetC});

}  // namespace algorithms
