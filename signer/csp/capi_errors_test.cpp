/*
 * Checks the mapping of CryptoAPI error values with one table per test: value to message text,
 * value to exception class, and value to SDK name. The functions are given bare numbers, so no
 * provider or container is needed. Many rows sit on the first or last value of a run or just past
 * it, where a shifted name or a wrong bound shows up. A mapping changed in the code under test
 * needs the same change in the matching table here.
 */
#include "signer/csp/capi_errors.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/message_catalog.h"
#include "pki/der.h"
#include "pki/x509_errors.h"

namespace capi_errors_test {

namespace {

struct ErrorRow {
    uint32_t value;
    const char* messageCode;
};

// Every row of the table, the shared rows with both values.
TEST(CapiThrowError, EveryValueCarriesItsCodeAndCatalogueText) {
    // The first seven values are raised as subclasses of Error and the others as plain Error.
    // 0x80092005 and 0 have no message code of their own and stand for the fallback, CAPI-000017.
    // The values for UnknownAlgorithm and Asn1DecodingError are left to the next test, since
    // throwError builds those without a value or message code.
    const ErrorRow rows[] = {
        {0x80090017u, "CAPI-000001"}, {0x80090006u, "CAPI-000002"}, {0x8009000Du, "CAPI-000003"},
        {0x80090019u, "CAPI-000004"}, {0x80090022u, "CAPI-000005"}, {0x8010002Cu, "CAPI-000006"},
        {0x80090011u, "CAPI-000007"}, {0x80090005u, "CAPI-000008"}, {0x8009000Au, "CAPI-000009"},
        {0x8009001Au, "CAPI-000010"}, {0x8009001Du, "CAPI-000011"}, {0x8009001Fu, "CAPI-000012"},
        {0x80092004u, "CAPI-000013"}, {0x8009200Cu, "CAPI-000014"}, {0x8009100Bu, "CAPI-000015"},
        {2, "CAPI-000016"},           {87, "CAPI-000018"},          {126, "CAPI-000019"},
        {0x80090016u, "CAPI-000021"}, {0x8009000Fu, "CAPI-000025"}, {0x80090023u, "CAPI-000026"},
        {0x8009200Bu, "CAPI-000027"}, {0x8010006Bu, "CAPI-000028"}, {0x8010006Cu, "CAPI-000029"},
        {1223, "CAPI-000030"},        {0x8010006Eu, "CAPI-000030"}, {5, "CAPI-000031"},
        {0x80090010u, "CAPI-000031"}, {0x80092005u, "CAPI-000017"}, {0, "CAPI-000017"},
    };
    for (const auto& row : rows) {
        try {
            capi::throwError(row.value);
            ADD_FAILURE() << std::hex << row.value << " raised nothing";
        } catch (const capi::Error& e) {
            // The handler takes the base class by reference, so the rows with a subclass go
            // through the same two checks as the plain ones.
            EXPECT_EQ(e.code(), row.value) << std::hex << row.value;
            // The expected text is read from the catalogue, not written out, so the check holds
            // when a message is reworded. It compares characters, not pointers.
            EXPECT_STREQ(e.what(), capiMessages.text(row.messageCode)) << std::hex << row.value;
        }
    }
}

TEST(CapiThrowError, FixedValuesRaiseTheirOwnClasses) {
    // Each predicate takes a std::exception, so classes from outside this namespace fit in the
    // same table. The pointer from dynamic_cast converts to bool: null, and so false, when the
    // exception is of another class.
    const std::pair<uint32_t, std::function<bool(const std::exception&)>> rows[] = {
        {0x80090017u, [](auto& e) { return dynamic_cast<const capi::ProvTypeNotDef*>(&e); }},
        {0x80090006u, [](auto& e) { return dynamic_cast<const capi::WrongSign*>(&e); }},
        {0x8009000Du, [](auto& e) { return dynamic_cast<const capi::NoKey*>(&e); }},
        {0x80090019u, [](auto& e) { return dynamic_cast<const capi::NoContainer*>(&e); }},
        {0x80090022u, [](auto& e) { return dynamic_cast<const capi::SilentContext*>(&e); }},
        {0x8010002Cu, [](auto& e) { return dynamic_cast<const capi::NoCertificate*>(&e); }},
        {0x80090011u, [](auto& e) { return dynamic_cast<const capi::NoObject*>(&e); }},
        {0x80091002u, [](auto& e) { return dynamic_cast<const UnknownAlgorithm*>(&e); }},
        {0x80093100u, [](auto& e) { return dynamic_cast<const Asn1DecodingError*>(&e); }},
        {0x80093105u, [](auto& e) { return dynamic_cast<const Asn1DecodingError*>(&e); }},
        {0x8009310Eu, [](auto& e) { return dynamic_cast<const Asn1DecodingError*>(&e); }},
        {0x80093133u, [](auto& e) { return dynamic_cast<const Asn1DecodingError*>(&e); }},
        {0x80093134u, [](auto& e) { return dynamic_cast<const Asn1DecodingError*>(&e); }},
        {0x80093201u, [](auto& e) { return dynamic_cast<const Asn1DecodingError*>(&e); }},
        {0x80093202u, [](auto& e) { return dynamic_cast<const Asn1DecodingError*>(&e); }},
        // Just outside the ASN.1 ranges: plain errors.
        {0x8009310Fu, [](auto& e) { return dynamic_cast<const capi::Error*>(&e); }},
        {0x80093135u, [](auto& e) { return dynamic_cast<const capi::Error*>(&e); }},
    };
    for (const auto& [value, isExpected] : rows) {
        try {
            capi::throwError(value);
        } catch (const std::exception& e) {
            // typeid on a reference to a polymorphic class names the class actually raised, so a
            // failed row shows what came instead.
            EXPECT_TRUE(isExpected(e)) << std::hex << value << " raised " << typeid(e).name();
        }
    }
}

TEST(CapiCodeName, NamesTheSdkRangesAndNothingBetween) {
    // UNKNOWN is reached in several ways: 0x80090026 is an empty name inside a run, 0x8009002A is
    // one past the end of a run, 0x80092015 falls between two runs that start in the same block,
    // and 5 lies below all the named values.
    const std::pair<uint32_t, const char*> rows[] = {
        {0x80090001u, "NTE_BAD_UID"},
        {0x80090006u, "NTE_BAD_SIGNATURE"},
        {0x80090018u, "NTE_PROV_TYPE_ENTRY_BAD"},
        {0x80090025u, "NTE_FIXEDPARAMETER"},
        {0x80090026u, "UNKNOWN"},
        {0x80090027u, "NTE_INVALID_PARAMETER"},
        {0x80090028u, "UNKNOWN"},
        {0x80090029u, "NTE_NOT_SUPPORTED"},
        {0x8009002Au, "UNKNOWN"},
        {0x80091001u, "CRYPT_E_MSG_ERROR"},
        {0x80091011u, "CRYPT_E_STREAM_INSUFFICIENT_DATA"},
        {0x80091012u, "UNKNOWN"},
        {0x80092005u, "CRYPT_E_EXISTS"},
        {0x80092014u, "CRYPT_E_NOT_IN_REVOCATION_DATABASE"},
        {0x80092015u, "UNKNOWN"},
        {0x80092020u, "CRYPT_E_INVALID_NUMERIC_STRING"},
        {0x8009202Cu, "CRYPT_E_MISSING_PUBKEY_PARA"},
        {0x8009202Du, "UNKNOWN"},
        {0x80093000u, "CRYPT_E_OSS_ERROR"},
        {0x80093001u, "UNKNOWN"},
        {0x8009310Eu, "CRYPT_E_ASN1_UTF8"},
        {0x8009310Fu, "UNKNOWN"},
        {0x80093133u, "CRYPT_E_ASN1_PDU_TYPE"},
        {0x80093134u, "CRYPT_E_ASN1_NYI"},
        {0x80093201u, "CRYPT_E_ASN1_EXTENDED"},
        {0x80093202u, "CRYPT_E_ASN1_NOEOD"},
        {0x80100000u, "UNKNOWN"},
        {0x80100001u, "SCARD_F_INTERNAL_ERROR"},
        {0x8010002Eu, "SCARD_E_NO_READERS_AVAILABLE"},
        {0x8010002Fu, "SCARD_E_COMM_DATA_LOST"},
        {0x80100030u, "UNKNOWN"},
        {0x80100064u, "UNKNOWN"},
        {0x80100065u, "SCARD_W_UNSUPPORTED_CARD"},
        {0x8010006Eu, "SCARD_W_CANCELLED_BY_USER"},
        {0x8010006Fu, "UNKNOWN"},
        {5, "UNKNOWN"},
    };
    for (const auto& [value, name] : rows) {
        // codeName returns a std::string, so this compares the text although name is a plain
        // pointer.
        EXPECT_EQ(capi::codeName(value), name) << std::hex << value;
    }
}

}  // namespace

}  // namespace capi_errors_test
