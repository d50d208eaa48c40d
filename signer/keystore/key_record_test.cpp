/*
 * Pins down the rules a key record keeps and the lookup from a parameter set OID to a signature
 * algorithm. The tests build their own records, so they do not depend on the order in which they
 * run. Defaults and setters come first, then check(), which reports only the first condition that
 * fails. The table-driven tests put their input in a SCOPED_TRACE, so a failure tells which row
 * caused it.
 */
#include "signer/keystore/key_record.h"

#include <gtest/gtest.h>

#include "common/algorithm_entries.h"
#include "pki/x509_errors.h"
#include "signer/records/provider_errors.h"

namespace key_record_test {

namespace {

namespace a = algorithms;

TEST(KeyRecord, NewRecordHasItsDefaults) {
    const KeyRecord record;
    EXPECT_EQ(record.keyNumber(), 255);
    EXPECT_TRUE(record.hasPassword());
    EXPECT_TRUE(record.isEditable());
    EXPECT_EQ(record.alias(), "");
    EXPECT_EQ(record.systemId(), 0);
    EXPECT_EQ(record.externalKeyId(), 0u);
    EXPECT_TRUE(record.signAlgorithm().empty());
    EXPECT_TRUE(record.digestAlgorithm().empty());
    const X509 certificate = record.certificate();
    EXPECT_TRUE(certificate.empty());
    // An empty certificate still has an identifier, one zero byte, so ask empty() and not the
    // length of id() whether there is a certificate.
    EXPECT_EQ(certificate.id(), Bytes{0x00});
}

TEST(KeyRecord, AliasIsStoredTrimmed) {
    KeyRecord record;
    record.setAlias("  Ключ 1\t");
    EXPECT_EQ(record.alias(), "Ключ 1");
    // The setter accepts blank text and trims it to nothing; the missing alias is reported only by
    // check().
    record.setAlias("   ");
    EXPECT_EQ(record.alias(), "");
    EXPECT_THROW(record.check(), EmptyKeyAlias);
}

TEST(KeyRecord, SignAlgorithmBringsItsDigest) {
    // The GOST signature entries imply their digest, while plain RSA encryption names none and is
    // paired with SHA-1.
    const struct {
        AlgorithmEntry signature;
        AlgorithmEntry digest;
    } cases[] = {
        {a::kGost3410_2001, a::kGost3411_94},
        {a::kGost3410_2012_256WithGost3411_2012_256, a::kGost3411_2012_256},
        {a::kGost3410_2012_512WithGost3411_2012_512, a::kGost3411_2012_512},
        {a::kRsaEncryption, a::kSha1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.signature.name));
        KeyRecord record;
        record.setSignAlgorithm(Algorithm(c.signature));
        EXPECT_EQ(record.signAlgorithm(), Algorithm(c.signature));
        EXPECT_EQ(record.digestAlgorithm(), Algorithm(c.digest));
    }
}

TEST(KeyRecord, EmptyOrUnpairedSignAlgorithmKeepsTheDigest) {
    KeyRecord record;
    record.setSignAlgorithm(Algorithm(a::kGost3410_2001));
    // An empty algorithm clears the signature algorithm without an error, but the digest set by
    // the previous one stays.
    record.setSignAlgorithm(Algorithm());
    EXPECT_TRUE(record.signAlgorithm().empty());
    EXPECT_EQ(record.digestAlgorithm(), Algorithm(a::kGost3411_94));

    record.setSignAlgorithm(Algorithm(a::kGost3410_2001));
    // The setter stores the algorithm before it throws. A caller that catches the exception holds
    // a record with the new signature algorithm and the old digest.
    EXPECT_THROW(record.setSignAlgorithm(Algorithm(a::kGost28147_89)), UnsupportedAlgorithm);
    EXPECT_EQ(record.signAlgorithm(), Algorithm(a::kGost28147_89));
    EXPECT_EQ(record.digestAlgorithm(), Algorithm(a::kGost3411_94));
}

TEST(KeyRecord, CheckRaisesTheFirstFailingCondition) {
    // The rows show the order of the conditions: alias, algorithm, parameter set. The first row
    // breaks both alias and algorithm, and the alias is reported. The third has a parameter set
    // but no algorithm OID, so the algorithm is reported. RSA passes without a parameter set.
    const struct {
        const char* alias;
        Algorithm algorithm;
        const char* paramsOid;
        const char* error;  // null: passes
    } cases[] = {
        {" ", Algorithm(), "", "EmptyKeyAlias"},
        {"k", Algorithm(), "", "UnknownAlgorithm"},
        {"k", Algorithm("GOST R 34.10-2001", ""), "1.2.643.2.2.35.1", "UnknownAlgorithm"},
        {"k", Algorithm(a::kGost3410_2001), "", "Gost3410ECParamsEmpty"},
        {"k", Algorithm(a::kGost3410_2001), "1.2.643.2.2.35.1", nullptr},
        {"k", Algorithm(a::kRsaEncryption), "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.alias) + "/" + c.algorithm.name());
        KeyRecord record;
        record.setAlias(c.alias);
        if (!c.algorithm.empty() && !c.algorithm.oid().empty()) {
            record.setSignAlgorithm(c.algorithm);
        } else if (!c.algorithm.empty()) {
            // The setter refuses an algorithm without an OID. The exception has to be taken here
            // so that the row can go on to check().
            EXPECT_THROW(record.setSignAlgorithm(c.algorithm), UnsupportedAlgorithm);
        }
        record.setParamsOid(c.paramsOid);
        // Stays empty when check() passes, which matches a null error in the table once that is
        // turned into empty text.
        std::string raised;
        try {
            record.check();
        } catch (const EmptyKeyAlias&) {
            raised = "EmptyKeyAlias";
        } catch (const UnknownAlgorithm&) {
            raised = "UnknownAlgorithm";
        } catch (const Gost3410ECParamsEmpty&) {
            raised = "Gost3410ECParamsEmpty";
        }
        EXPECT_EQ(raised, c.error != nullptr ? c.error : "");
    }
}

TEST(KeyRecord, CertificateIsCopiedWhole) {
    KeyRecord record;
    const X509 certificate(Bytes{0x01, 0x02}, Bytes{0x30, 0x00});
    record.setCertificate(certificate);
    EXPECT_EQ(record.certificate().id(), (Bytes{0x01, 0x02}));
    EXPECT_EQ(record.certificate().der(), (Bytes{0x30, 0x00}));
}

TEST(KeyRecord, SignAlgorithmByParameterSet) {
    // The lookup answers a 2012 algorithm even for the older parameter sets. 1.2.643.2.2.35.1 also
    // passes check() with a 34.10-2001 key, so the parameter set alone does not tell which
    // standard a key belongs to.
    const struct {
        const char* paramsOid;
        AlgorithmEntry expected;
    } known[] = {
        {"1.2.643.2.2.35.1", a::kGost3410_2012_256WithGost3411_2012_256},
        {"1.2.643.2.2.35.2", a::kGost3410_2012_256WithGost3411_2012_256},
        {"1.2.643.2.2.35.3", a::kGost3410_2012_256WithGost3411_2012_256},
        {"1.2.643.2.2.36.0", a::kGost3410_2012_256WithGost3411_2012_256},
        {"1.2.643.2.2.36.1", a::kGost3410_2012_256WithGost3411_2012_256},
        {"1.2.643.7.1.2.1.1.1", a::kGost3410_2012_256WithGost3411_2012_256},
        {"1.2.643.7.1.2.1.2.1", a::kGost3410_2012_512WithGost3411_2012_512},
        {"1.2.643.7.1.2.1.2.2", a::kGost3410_2012_512WithGost3411_2012_512},
        {"1.2.643.7.1.2.1.2.3", a::kGost3410_2012_512WithGost3411_2012_512},
        {"1.2.840.113549.1.1.1", a::kRsaEncryption},
    };
    for (const auto& c : known) {
        SCOPED_TRACE(c.paramsOid);
        EXPECT_EQ(findSignAlgorithmIdByParamsId(c.paramsOid), Algorithm(c.expected));
    }
    // Only an exact match counts: neighbouring OIDs, empty text and a known OID with a trailing
    // space are all refused, and the exception carries the text exactly as given.
    for (const char* unknown : {"1.2.643.2.2.35.0", "1.2.643.7.1.2.1.1.2", "1.2.643.7.1.2.1.1.4",
                                "", "1.2.643.2.2.35.1 "}) {
        SCOPED_TRACE(unknown);
        try {
            findSignAlgorithmIdByParamsId(unknown);
            ADD_FAILURE() << "no error";
        } catch (const UnsupportedAlgorithm& e) {
            EXPECT_EQ(e.algorithm(), unknown);
        }
    }
}

}  // namespace

}  // namespace key_record_test
