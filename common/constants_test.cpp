// The shared tables against one another: lookups walk them by name or OID, so
// every key must be unambiguous, and a table that names parameter sets or
// algorithms may name only those the rest of the system knows.

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <utility>

#include "common/algorithm_entries.h"
#include "common/keystore_tables.h"
#include "common/shared_constants.h"

namespace constants_test {

namespace {

TEST(AlgorithmRegistryTest, NamesAndOidsAreUnambiguous) {
    std::set<std::string_view> names;
    std::set<std::string_view> oids;
    for (const auto& entry : algorithmRegistry) {
        EXPECT_TRUE(names.insert(entry.name).second) << "repeated name " << entry.name;
        EXPECT_TRUE(oids.insert(entry.oid).second) << "repeated OID " << entry.oid;
    }
    // The digests the CMS code finds by OID are the registry's.
    for (const std::string_view sha :
         {oid::kSha1, oid::kSha224, oid::kSha256, oid::kSha384, oid::kSha512}) {
        EXPECT_EQ(oids.count(sha), 1u) << sha;
    }
}

// The GOST R 34.10 parameter sets the rest of the system knows.
const std::set<std::string_view> kKnownParamSets = {
    oid::kGost3410_2001TestParamSet,          oid::kGost3410_2001CryptoProAParamSet,
    oid::kGost3410_2001CryptoProBParamSet,    oid::kGost3410_2001CryptoProCParamSet,
    oid::kGost3410_2001CryptoProXchAParamSet, oid::kGost3410_2001CryptoProXchBParamSet,
    oid::kGost3410_12_256ParamSetA,           oid::kGost3410_12_256ParamSetB,
    oid::kGost3410_12_256ParamSetC,           oid::kGost3410_12_256ParamSetD,
    oid::kGost3410_12_512ParamSetA,           oid::kGost3410_12_512ParamSetB,
    oid::kGost3410_12_512ParamSetC,
};

TEST(KeyStoreTablesTest, MessageProNamesMapBothWays) {
    ASSERT_EQ(messageProParamSets.size(), 13u);
    // Pairs are unique, so the reverse lookup is well defined; every pair is
    // one of the three signature algorithms with a known parameter set.
    std::set<std::pair<std::string_view, std::string_view>> pairs;
    const std::set<std::string_view> signAlgorithms = {
        algorithms::kGost3410_2001.oid, algorithms::kGost3410_2012_256WithGost3411_2012_256.oid,
        algorithms::kGost3410_2012_512WithGost3411_2012_512.oid};
    for (const auto& [name, value] : messageProParamSets) {
        EXPECT_TRUE(pairs.insert({value.signAlgorithm.oid, value.paramsOid}).second) << name;
        EXPECT_EQ(signAlgorithms.count(value.signAlgorithm.oid), 1u) << name;
        EXPECT_EQ(kKnownParamSets.count(value.paramsOid), 1u) << name;
    }
}

TEST(KeyStoreTablesTest, FileKeyParameterSetsAreTheCryptoProSets) {
    EXPECT_EQ(fileKeyParamSetOids, (std::map<uint8_t, std::string>{
                                       {0, std::string(oid::kGost3410_2001TestParamSet)},
                                       {1, std::string(oid::kGost3410_2001CryptoProAParamSet)},
                                       {2, std::string(oid::kGost3410_2001CryptoProBParamSet)},
                                       {3, std::string(oid::kGost3410_2001CryptoProCParamSet)}}));
}

}  // namespace

}  // namespace constants_test
