// The shared vocabulary checked against the texts the system has always used.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/algorithm_entries.h"
#include "common/json_keys.h"
#include "common/keystore_tables.h"
#include "common/shared_constants.h"

namespace {

using Row = std::pair<std::string_view, std::string_view>;  // constant, expected text

void expectRows(const std::vector<Row>& rows, size_t count) {
    EXPECT_EQ(rows.size(), count);
    std::set<std::string_view> distinct;
    for (const auto& [constant, expected] : rows) {
        EXPECT_EQ(constant, expected);
        EXPECT_TRUE(distinct.insert(constant).second) << "repeated: " << constant;
    }
}

TEST(SharedConstantsTest, NameAndExtensionOids) {
    expectRows({{oid::kSubjectKeyIdentifier, "2.5.29.14"},
                {oid::kAuthorityKeyIdentifier, "2.5.29.35"},
                {oid::kCommonName, "2.5.4.3"},
                {oid::kSurname, "2.5.4.4"},
                {oid::kSerialNumber, "2.5.4.5"},
                {oid::kCountryName, "2.5.4.6"},
                {oid::kLocalityName, "2.5.4.7"},
                {oid::kStateOrProvinceName, "2.5.4.8"},
                {oid::kStreetAddress, "2.5.4.9"},
                {oid::kOrganizationName, "2.5.4.10"},
                {oid::kOrganizationalUnitName, "2.5.4.11"},
                {oid::kTitle, "2.5.4.12"},
                {oid::kPostalAddress, "2.5.4.16"},
                {oid::kGivenName, "2.5.4.42"},
                {oid::kPseudonym, "2.5.4.65"},
                {oid::kEmailAddress, "1.2.840.113549.1.9.1"},
                {oid::kUnstructuredName, "1.2.840.113549.1.9.2"},
                {oid::kInn, "1.2.643.3.131.1.1"},
                {oid::kRnsFss, "1.2.643.3.141.1.1"},
                {oid::kKpFss, "1.2.643.3.141.1.2"},
                {oid::kOgrn, "1.2.643.100.1"},
                {oid::kSnils, "1.2.643.100.3"},
                {oid::kOgrnip, "1.2.643.100.5"}},
               23);
}

TEST(SharedConstantsTest, ParameterSetOids) {
    expectRows({{oid::kSecp256r1, "1.2.840.10045.3.1.7"},
                {oid::kGost3410_2001TestParamSet, "1.2.643.2.2.35.0"},
                {oid::kGost3410_2001CryptoProAParamSet, "1.2.643.2.2.35.1"},
                {oid::kGost3410_2001CryptoProBParamSet, "1.2.643.2.2.35.2"},
                {oid::kGost3410_2001CryptoProCParamSet, "1.2.643.2.2.35.3"},
                {oid::kGost3410_2001CryptoProXchAParamSet, "1.2.643.2.2.36.0"},
                {oid::kGost3410_2001CryptoProXchBParamSet, "1.2.643.2.2.36.1"},
                {oid::kGost3410_12_256ParamSetA, "1.2.643.7.1.2.1.1.1"},
                {oid::kGost3410_12_256ParamSetB, "1.2.643.7.1.2.1.1.2"},
                {oid::kGost3410_12_256ParamSetC, "1.2.643.7.1.2.1.1.3"},
                {oid::kGost3410_12_256ParamSetD, "1.2.643.7.1.2.1.1.4"},
                {oid::kGost3410_12_512ParamSetA, "1.2.643.7.1.2.1.2.1"},
                {oid::kGost3410_12_512ParamSetB, "1.2.643.7.1.2.1.2.2"},
                {oid::kGost3410_12_512ParamSetC, "1.2.643.7.1.2.1.2.3"}},
               14);
    expectRows({{oid::kGost3411_94TestParamSet, "1.2.643.2.2.30.0"},
                {oid::kGost3411_94CryptoProParamSet, "1.2.643.2.2.30.1"}},
               2);
}

TEST(SharedConstantsTest, CmsAndOtherOids) {
    expectRows({{oid::kCmsData, "1.2.840.113549.1.7.1"},
                {oid::kCmsSignedData, "1.2.840.113549.1.7.2"},
                {oid::kCmsEnvelopedData, "1.2.840.113549.1.7.3"},
                {oid::kMessageDigest, "1.2.840.113549.1.9.4"},
                {oid::kContentType, "1.2.840.113549.1.9.3"},
                {oid::kSigningTime, "1.2.840.113549.1.9.5"},
                {oid::kSigningCertificateV2, "1.2.840.113549.1.9.16.2.47"},
                {oid::kContentIdentifier, "1.2.840.113549.1.9.16.2.7"},
                {oid::kContentReference, "1.2.840.113549.1.9.16.2.10"}},
               9);
    EXPECT_EQ(oid::kSubjectSignTool, "1.2.643.100.111");
    EXPECT_EQ(oid::kGost28147CryptoProAParamSet, "1.2.643.2.2.31.1");
    EXPECT_EQ(oid::kGost28147ParamSetZ, "1.2.643.7.1.2.5.1.1");
    EXPECT_EQ(keyFolderId, (Bytes{0xD0, 0x01}));
}

TEST(SharedConstantsTest, PemLinesAndShaOids) {
    expectRows({{pem::kCertificateBegin, "-----BEGIN CERTIFICATE-----"},
                {pem::kCertificateEnd, "-----END CERTIFICATE-----"},
                {pem::kCrlBegin, "-----BEGIN X509 CRL-----"},
                {pem::kCrlEnd, "-----END X509 CRL-----"},
                {oid::kSha1, "1.3.14.3.2.26"},
                {oid::kSha256, "2.16.840.1.101.3.4.2.1"},
                {oid::kSha384, "2.16.840.1.101.3.4.2.2"},
                {oid::kSha512, "2.16.840.1.101.3.4.2.3"},
                {oid::kSha224, "2.16.840.1.101.3.4.2.4"}},
               9);
}

const std::vector<Row> kTypeIds = {
    {cryptotype::kUMarv2Key, "umarv2key"},
    {cryptotype::kRuToken, "rutoken"},
    {cryptotype::kRuToken2, "rutoken_2"},
    {cryptotype::kRuToken2100, "rutoken_2100"},
    {cryptotype::kRuToken3000, "rutoken_3000"},
    {cryptotype::kRuToken3, "rutoken_3"},
    {cryptotype::kRuToken3220, "rutoken_3220"},
    {cryptotype::kMSKeyK, "mskey5"},
    {cryptotype::kKamvo, "kamvo"},
    {cryptotype::kJaCarta, "jacarta"},
    {cryptotype::kDorvel, "dorvel"},
    {cryptotype::kLumvex1, "lumvex_1"},
    {cryptotype::kLumvex2, "lumvex_2"},
    {cryptotype::kRuTokenPinPad, "rutoken_pinpad"},
    {cryptotype::kAntifraudTerminal, "antifraud_terminal"},
    {cryptotype::kCryptoTokenEP, "cryptokenep"},
    {cryptotype::kJaCarta2, "jacarta_2"},
    {cryptotype::kCcom, "ccom"},
    {cryptotype::kCcom33, "ccom33"},
    {cryptotype::kCcom34, "ccom34"},
    {cryptotype::kCcom33_40_41, "ccom33_40_41"},
    {cryptotype::kCcom341, "ccom341"},
    {cryptotype::kCcom35, "ccom35"},
    {cryptotype::kCrc, "crc"},
    {cryptotype::kCrc2, "crc2"},
    {cryptotype::kAgava, "agava"},
    {cryptotype::kStd, "std"},
    {cryptotype::kCryptoPro, "cryptopro"},
    {cryptotype::kSignalCom, "signalcom"},
    {cryptotype::kViPNet, "vipnet"},
    {cryptotype::kMicrosoft, "microsoft"},
    {cryptotype::kMessagePro, "messagepro"},
    {cryptotype::kZembra, "qzm"},
};

bool isTypeId(std::string_view text) {
    return std::any_of(kTypeIds.begin(), kTypeIds.end(),
                       [text](const Row& row) { return row.first == text; });
}

TEST(SharedConstantsTest, KeyStoreTypeIdsAndChipTypeIds) {
    expectRows(kTypeIds, 33);
    expectRows({{chiptype::kJaCartaGost, "JACARTA_GOST"},
                {chiptype::kRuTokenEcp, "RUTOKEN_ECP"},
                {chiptype::kRuTokenEcp2, "RUTOKEN_ECP_2"},
                {chiptype::kRuTokenEcp3, "RUTOKEN_ECP_3"},
                {chiptype::kMSKeyK, "MSKEY_K"},
                {chiptype::kST19, "ST19"},
                {chiptype::kST23, "ST23"},
                {chiptype::kZembra, "ZEMBRA"}},
               8);
    // Matching is exact: no case folding, no trimming, no prefixes.
    EXPECT_FALSE(isTypeId("CryptoPro"));
    EXPECT_FALSE(isTypeId("cryptopro "));
    EXPECT_FALSE(isTypeId("RUTOKEN_ECP_2"));
    EXPECT_NE(cryptotype::kRuToken2, cryptotype::kRuToken2100);
}

TEST(AlgorithmRegistryTest, TwentyFourEntriesInBuildOrder) {
    ASSERT_EQ(algorithmRegistry.size(), 24u);
    const std::vector<std::pair<size_t, AlgorithmEntry>> sample = {
        {0, {"GOST ECR 3410", "1.3.6.1.4.1.5849.1.6.2"}},
        {1, {"GOST 28147-89", "1.2.643.2.2.21"}},
        {2, {"GOST R 34.12-2015 K", "1.2.643.7.1.1.5.2"}},
        {3, {"GOST R 34.12-2015 M", "1.2.643.7.1.1.5.1"}},
        {5, {"GOST R 34.10-2001/GOST R 34.11-94", "1.2.643.2.2.3"}},
        {7, {"GOST R 34.10-2012-256/GOST R 34.11-2012-256", "1.2.643.7.1.1.3.2"}},
        {10, {"GOST R 34.11-1994", "1.2.643.2.2.9"}},
        {12, {"GOST R 34.11-2012-512", "1.2.643.7.1.1.2.3"}},
        {13, {"RSA encryption", "1.2.840.113549.1.1.1"}},
        {15, {"SHA-224 with RSA Encryption", "1.2.840.113549.1.1.14"}},
        {16, {"SHA-256 with RSA Encryption", "1.2.840.113549.1.1.11"}},
        {19, {"SHA1", "1.3.14.3.2.26"}},
        {20, {"SHA224", "2.16.840.1.101.3.4.2.4"}},
        {23, {"SHA512", "2.16.840.1.101.3.4.2.3"}},
    };
    for (const auto& [index, entry] : sample) {
        EXPECT_EQ(algorithmRegistry[index], entry) << index;
    }
    std::set<std::string_view> names;
    std::set<std::string_view> oids;
    for (const auto& entry : algorithmRegistry) {
        names.insert(entry.name);
        oids.insert(entry.oid);
    }
    EXPECT_EQ(names.size(), 24u);
    EXPECT_EQ(oids.size(), 24u);
}

TEST(KeyStoreTablesTest, MessageProTables) {
    EXPECT_EQ(mesproLibraryName, "mespro");
    EXPECT_EQ(messageProTokenLibraries,
              (std::array<std::string_view, 4>{"rutoken", "etoken", "iKey", "pkcs11"}));
    EXPECT_TRUE(emptyText.empty());
    EXPECT_TRUE(emptyWideText.empty());

    ASSERT_EQ(messageProParamSets.size(), 13u);
    const std::vector<std::pair<const char*, MessageProParamSet>> sample = {
        {"ECR3410", {algorithms::kGost3410_2001, "1.2.643.2.2.35.0"}},
        {"ECR3410-CP", {algorithms::kGost3410_2001, "1.2.643.2.2.35.1"}},
        {"CryptoPro-GostR3410-2001-XchB-ParamSet",
         {algorithms::kGost3410_2001, "1.2.643.2.2.36.1"}},
        {"GOST3410-2012-256-A-ParamSet",
         {algorithms::kGost3410_2012_256WithGost3411_2012_256, "1.2.643.2.2.35.1"}},
        {"GOST3410-2012-256-XchA-ParamSet",
         {algorithms::kGost3410_2012_256WithGost3411_2012_256, "1.2.643.2.2.36.0"}},
        {"GOST3410-2012-512-B-ParamSet",
         {algorithms::kGost3410_2012_512WithGost3411_2012_512, "1.2.643.7.1.2.1.2.2"}},
    };
    for (const auto& [name, expected] : sample) {
        EXPECT_EQ(messageProParamSets.at(name), expected) << name;
    }

    // Pairs are unique (so the reverse lookup is well defined), the algorithms
    // are exactly the three signature entries, and 512-bit set C and the
    // TC 26 256-bit sets have no MESSAGE-PRO name.
    std::set<std::pair<std::string_view, std::string_view>> pairs;
    std::set<std::string_view> algorithmOids;
    for (const auto& [name, value] : messageProParamSets) {
        pairs.insert({value.signAlgorithm.oid, value.paramsOid});
        algorithmOids.insert(value.signAlgorithm.oid);
        EXPECT_NE(value.paramsOid, oid::kGost3410_12_512ParamSetC) << name;
        EXPECT_FALSE(value.paramsOid.starts_with("1.2.643.7.1.2.1.1.")) << name;
    }
    EXPECT_EQ(pairs.size(), 13u);
    EXPECT_EQ(algorithmOids, (std::set<std::string_view>{"1.2.643.2.2.19", "1.2.643.7.1.1.3.2",
                                                         "1.2.643.7.1.1.3.3"}));
}

TEST(KeyStoreTablesTest, KeyMetaAndFileKeyTables) {
    EXPECT_EQ(keyMetaMagic, (Bytes{'u', 'm', 'v', 'f'}));
    EXPECT_EQ(keyMetaCryptoTypes,
              (std::array<std::string_view, 4>{"ccom33", "ccom34", "ccom341", "ccom35"}));
    EXPECT_EQ(std::count(keyMetaCryptoTypes.begin(), keyMetaCryptoTypes.end(), "ccom33_40_41"), 0);

    EXPECT_EQ(fileKeyParamSetOids, (std::map<uint8_t, std::string>{{0, "1.2.643.2.2.35.0"},
                                                                   {1, "1.2.643.2.2.35.1"},
                                                                   {2, "1.2.643.2.2.35.2"},
                                                                   {3, "1.2.643.2.2.35.3"}}));
}

TEST(JsonKeysTest, SampleOfEveryGroup) {
    const std::vector<Row> sample = {
        {jsonkey::envelope::kSessionId, "sessionId"},
        {jsonkey::envelope::kAddedInfo, "addedInfo"},
        {jsonkey::library_info::kOsFamily, "osFamily"},
        {jsonkey::library_info::kMacosxArm, "macosx-arm"},
        {jsonkey::crash_info::kLastCrashDate, "lastCrashDate"},
        {jsonkey::session::kCfcSessionId, "cfcSessionId"},
        {jsonkey::password_policy::kDuplicatedCombinations, "duplicatedCombinations"},
        {jsonkey::provider::kGost3410ParamsOid, "gost3410ParamsOid"},
        {jsonkey::provider::kAddStoresWithErrors, "addStoresWithErrors"},
        {jsonkey::keystore::kIsLumvexSignSupported, "isLumvexSignSupported"},
        {jsonkey::key::kSpki, "spki"},
        {jsonkey::crypto_type::kKeystoreProtocol, "keystoreProtocol"},
        {jsonkey::rsa_public_key::kExponent, "exponent"},
        {jsonkey::char_request::kCurrentCharNum, "currentCharNum"},
        {jsonkey::attribute::kTag, "tag"},
        {jsonkey::font_size::kFontSize, "fontSize"},
        {jsonkey::cms_sign::kAddSigningCertificateV2, "addSigningCertificateV2"},
        {jsonkey::signature::kRsaHashAlgorithm, "rsaHashAlgorithm"},
        {jsonkey::certificate_list::kX509, "x509"},
        {jsonkey::subject_name::kUnstructedName, "unstructedName"},
        {jsonkey::subject_name::kOgrnIp, "ogrnIp"},
        {jsonkey::certificate_info::kThumbprint, "thumbprint"},
        {jsonkey::certificate_request::kCertificateRequestParams, "certificateRequestParams"},
        {jsonkey::extensions::kCRLSign, "cRLSign"},
        {jsonkey::extensions::kIncludeSubjSignTool, "includeSubjSignTool"},
        {jsonkey::file_entry::kArchive, "archive"},
        {jsonkey::byte_format::kBase64UrlSafe, "base64UrlSafe"},
        {jsonkey::dialog::kOverwritePrompt, "overwritePrompt"},
        {jsonkey::file_store::kWithFolders, "withFolders"},
        {jsonkey::properties::kKeys, "keys"},
        {jsonkey::detector::kAddedInfoCommandIds, "1"},
        {jsonkey::detector::kAddedInfo2Value, "1.1"},
        {jsonkey::detector::kError, "ERROR"},
        {jsonkey::environment::kLI, "lI"},
        {jsonkey::environment::kODFP, "oDFP"},
        {jsonkey::environment::kASS, "aSS"},
    };
    for (const auto& [constant, expected] : sample) {
        EXPECT_EQ(constant, expected);
    }
}

TEST(JsonKeysTest, MembersAreFoundOnlyByTheirExactName) {
    const auto request = nlohmann::json::parse(R"({"SessionId": "a", "keyalias": "b", "1": 2})");
    EXPECT_FALSE(request.contains(jsonkey::envelope::kSessionId));
    EXPECT_FALSE(request.contains(jsonkey::key::kKeyAlias));
    EXPECT_EQ(request.at(jsonkey::detector::kAddedInfoCommandIds), 2);
}

}  // namespace
