#include "pki/gost_params.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "common/shared_constants.h"
#include "pki/algorithm_tables.h"
#include "pki/x509_errors.h"

namespace {

struct NamedParamSet {
    std::string_view name;
    std::string_view oid;
};

constexpr std::array<NamedParamSet, 7> kGost2001Names{{
    {"secp256r1", oid::kSecp256r1},
    {"id-GostR3410-2001-TestParamSet", oid::kGost3410_2001TestParamSet},
    {"id-GostR3410-2001-CryptoPro-A-ParamSet", oid::kGost3410_2001CryptoProAParamSet},
    {"id-GostR3410-2001-CryptoPro-XchA-ParamSet", oid::kGost3410_2001CryptoProXchAParamSet},
    {"id-GostR3410-2001-CryptoPro-B-ParamSet", oid::kGost3410_2001CryptoProBParamSet},
    {"id-GostR3410-2001-CryptoPro-XchB-ParamSet", oid::kGost3410_2001CryptoProXchBParamSet},
    {"id-GostR3410-2001-CryptoPro-C-ParamSet", oid::kGost3410_2001CryptoProCParamSet},
}};

constexpr std::array<NamedParamSet, 9> kGost2012_256Names{{
    {"id-GostR3410-2012-256-CryptoPro-A-ParamSet", oid::kGost3410_2001CryptoProAParamSet},
    {"id-GostR3410-2012-256-CryptoPro-XchA-ParamSet", oid::kGost3410_2001CryptoProXchAParamSet},
    {"id-GostR3410-2012-256-CryptoPro-B-ParamSet", oid::kGost3410_2001CryptoProBParamSet},
    {"id-GostR3410-2012-256-CryptoPro-XchB-ParamSet", oid::kGost3410_2001CryptoProXchBParamSet},
    {"id-GostR3410-2012-256-CryptoPro-C-ParamSet", oid::kGost3410_2001CryptoProCParamSet},
    {"id-tc26-gost-3410-12-256-paramSetA", oid::kGost3410_12_256ParamSetA},
    {"id-tc26-gost-3410-12-256-paramSetB", oid::kGost3410_12_256ParamSetB},
    {"id-tc26-gost-3410-12-256-paramSetC", oid::kGost3410_12_256ParamSetC},
    {"id-tc26-gost-3410-12-256-paramSetD", oid::kGost3410_12_256ParamSetD},
}};

constexpr std::array<NamedParamSet, 3> kGost2012_512Names{{
    {"id-tc26-gost-3410-12-512-paramSetA", oid::kGost3410_12_512ParamSetA},
    {"id-tc26-gost-3410-12-512-paramSetB", oid::kGost3410_12_512ParamSetB},
    {"id-tc26-gost-3410-12-512-paramSetC", oid::kGost3410_12_512ParamSetC},
}};

constexpr std::array<std::string_view, 3> k512BitParamSets{
    oid::kGost3410_12_512ParamSetA, oid::kGost3410_12_512ParamSetB, oid::kGost3410_12_512ParamSetC};

bool equalsAnyOf(const Algorithm& algorithm, std::initializer_list<AlgorithmEntry> entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const AlgorithmEntry& entry) { return algorithm == Algorithm(entry); });
}

bool knowsParamSet(std::span<const NamedParamSet> names, std::string_view paramsOid) {
    return std::any_of(names.begin(), names.end(),
                       [&](const NamedParamSet& set) { return set.oid == paramsOid; });
}

bool allowedIn(std::span<const algorithms::GostParamsRecord> records, const Algorithm& algorithm,
               std::string_view paramsOid) {
    return std::any_of(records.begin(), records.end(), [&](const auto& record) {
        return record.paramsOid == paramsOid && Algorithm(record.algorithm) == algorithm;
    });
}

std::optional<uint8_t> codeOf(std::string_view paramsOid,
                              const std::map<uint8_t, std::string>& codes) {
    for (const auto& [code, oid] : codes) {
        if (oid == paramsOid) {
            return code;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string digestParamsOid(const Algorithm& algorithm) {
    if (isGost2001Algorithm(algorithm)) {
        return std::string(oid::kGost3411_94CryptoProParamSet);
    }
    return findDigestAlgorithmBySignAlgorithm(algorithm).oid();
}

std::string gost3411ParamsOid(bool testParamSet) {
    return std::string(testParamSet ? oid::kGost3411_94TestParamSet
                                    : oid::kGost3411_94CryptoProParamSet);
}

bool isGost2001Algorithm(const Algorithm& algorithm) {
    return equalsAnyOf(algorithm, {algorithms::kGost3410_2001WithGost3411_94,
                                   algorithms::kGost3410_2001, algorithms::kGostEcr3410});
}

bool isGost2001Family(const Algorithm& algorithm) {
    return isGost2001Algorithm(algorithm) || equalsAnyOf(algorithm, {algorithms::kGost3411_94});
}

bool isGost2012_256Algorithm(const Algorithm& algorithm) {
    return equalsAnyOf(algorithm, {algorithms::kGost3410_2012_256,
                                   algorithms::kGost3410_2012_256WithGost3411_2012_256});
}

bool isGost2012_256Family(const Algorithm& algorithm) {
    return isGost2012_256Algorithm(algorithm) ||
           equalsAnyOf(algorithm, {algorithms::kGost3411_2012_256});
}

bool isGost2012_512Algorithm(const Algorithm& algorithm) {
    return equalsAnyOf(algorithm, {algorithms::kGost3410_2012_512,
                                   algorithms::kGost3410_2012_512WithGost3411_2012_512});
}

bool isGost2012_512Family(const Algorithm& algorithm) {
    return isGost2012_512Algorithm(algorithm) ||
           equalsAnyOf(algorithm, {algorithms::kGost3411_2012_512});
}

std::string gost3410ParamsNameByOid(const Algorithm& algorithm, std::string_view paramsOid) {
    std::span<const NamedParamSet> names;
    if (isGost2001Family(algorithm)) {
        names = kGost2001Names;
    } else if (isGost2012_256Family(algorithm)) {
        names = kGost2012_256Names;
    } else if (isGost2012_512Family(algorithm)) {
        names = kGost2012_512Names;
    }
    for (const NamedParamSet& set : names) {
        if (set.oid == paramsOid) {
            return std::string(set.name);
        }
    }
    return std::string(paramsOid);
}

unsigned gost3410KeySize(std::string_view paramsOid) {
    if (std::find(k512BitParamSets.begin(), k512BitParamSets.end(), paramsOid) !=
        k512BitParamSets.end()) {
        return 512;
    }
    if (!paramsOid.empty() && (knowsParamSet(kGost2001Names, paramsOid) ||
                               knowsParamSet(kGost2012_256Names, paramsOid))) {
        return 256;
    }
    throw Gost3410ECParamsUnsupported(std::string(paramsOid));
}

void checkGost3410ParamsCompatible(const Algorithm& algorithm, std::string_view paramsOid) {
    if (!algorithm.isGost()) {
        return;
    }
    if (allowedIn(algorithms::gost3410_2001Params, algorithm, paramsOid) ||
        allowedIn(algorithms::gost3410_2012_256Params, algorithm, paramsOid) ||
        allowedIn(algorithms::gost3410_2012_512Params, algorithm, paramsOid)) {
        return;
    }
    throw Gost3410ECParamsIncompatible();
}

uint8_t findGost3410ParamsCode(std::string_view paramsOid,
                               const std::map<uint8_t, std::string>& codes) {
    if (const auto code = codeOf(paramsOid, codes)) {
        return *code;
    }
    std::string_view retried;
    if (paramsOid == oid::kGost3410_2001CryptoProXchAParamSet) {
        retried = oid::kGost3410_2001CryptoProAParamSet;
    } else if (paramsOid == oid::kGost3410_2001CryptoProXchBParamSet) {
        retried = oid::kGost3410_2001CryptoProCParamSet;
    } else {
        throw Gost3410ECParamsUnsupported(std::string(paramsOid));
    }
    if (const auto code = codeOf(retried, codes)) {
        return *code;
    }
    throw Gost3410ECParamsUnsupported(std::string(retried));
}
