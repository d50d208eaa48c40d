#include "signer/keystore/file_key_record.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "common/algorithm_entries.h"
#include "common/hex.h"
#include "common/message_catalog.h"
#include "pki/x509_errors.h"
#include "signer/records/provider_errors.h"

namespace file_key_record_test {

namespace {

const Algorithm kGost2001(algorithms::kGost3410_2001);
const std::string kCryptoProA = "1.2.643.2.2.35.1";

// RFC 4357, id-GostR3410-2001-CryptoPro-A-ParamSet.
const GostCurveParams kCryptoProACurve{
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94",
    "00000000000000000000000000000000000000000000000000000000000000A6",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893",
    "0000000000000000000000000000000000000000000000000000000000000001",
    "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14"};

std::string text(const Bytes& zeroTerminated) {
    return std::string(zeroTerminated.begin(), zeroTerminated.end() - 1);
}

// Parses one Entry from text and reads it.
FileKeyRecord readEntry(const std::string& xml) {
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS) {
        throw std::runtime_error("test XML does not parse");
    }
    return FileKeyRecord(*document.FirstChildElement(), "/keys/store.dat");
}

std::string curveParams(const GostCurveParams& curve) {
    return "<param VALUE=\"" + curve.p + "\" NAME=\"P\"/><param VALUE=\"" + curve.a +
           "\" NAME=\"A\"/><param VALUE=\"" + curve.b + "\" NAME=\"B\"/><param VALUE=\"" + curve.q +
           "\" NAME=\"Q\"/><param VALUE=\"" + curve.x + "\" NAME=\"Px\"/><param VALUE=\"" +
           curve.y + "\" NAME=\"Py\"/>";
}

std::string entryXml(const std::string& version, const std::string& algorithmBody,
                     const std::string& keyId = "0") {
    return "<Entry ALIAS=\" k1 \" CREATED=\"01.02.2013 10:00\"" + version +
           "><System ID=\"7\" NAME=\"sys\"/><Crypto TYPE=\"std\"/><Key ID=\"" + keyId +
           "\" ENCODED=\"0a0B\">" + algorithmBody + "</Key></Entry>";
}

std::string gost2001Algorithm(const GostCurveParams& curve) {
    return "<algorithm NAME=\"GOST R 34.10-2001\">" + curveParams(curve) + "</algorithm>";
}

FileKeyRecord newRecord(const Bytes& encodedKey = Bytes(32, 0x42)) {
    return FileKeyRecord("/keys/store.dat", "k1", 12, kGost2001, kCryptoProA, "std", {},
                         encodedKey);
}

TEST(GostCurveParams, BuiltInRecordsAreTheRfc4357Sets) {
    EXPECT_EQ(GostCurveParams::fromOid(kCryptoProA), kCryptoProACurve);
    EXPECT_EQ(kCryptoProACurve.oid(), kCryptoProA);
    for (const char* oid :
         {"1.2.643.2.2.35.0", "1.2.643.2.2.35.1", "1.2.643.2.2.35.2", "1.2.643.2.2.35.3"}) {
        EXPECT_EQ(GostCurveParams::fromOid(oid).oid(), oid);
    }
    try {
        GostCurveParams::fromOid("1.2.643.2.2.36.0");
        FAIL();
    } catch (const Gost3410ECParamsUnsupported& error) {
        EXPECT_EQ(error.paramsOid(), "1.2.643.2.2.36.0");
    }
}

TEST(GostCurveParams, ExplicitValuesMatchExactlyAfterZeroPadding) {
    GostCurveParams shortValues = kCryptoProACurve;
    shortValues.b = "A6";
    shortValues.x = "1";
    EXPECT_EQ(readEntry(entryXml(" VERSION=\"2013\"", gost2001Algorithm(shortValues))).paramsOid(),
              kCryptoProA);

    GostCurveParams lowerCase = kCryptoProACurve;
    lowerCase.y = "8d91e471e0989cda27df505a453f2b7635294f2ddf23e3b122acc99c9e9f1e14";
    EXPECT_THROW(readEntry(entryXml(" VERSION=\"2013\"", gost2001Algorithm(lowerCase))),
                 Gost3410ECParamsUnknown);
    GostCurveParams oneDiffers = kCryptoProACurve;
    oneDiffers.q.back() = '4';
    EXPECT_THROW(readEntry(entryXml(" VERSION=\"2013\"", gost2001Algorithm(oneDiffers))),
                 Gost3410ECParamsUnknown);
}

TEST(FileKeyRecord, NewRecordIsOfThisVersionWithoutExternalId) {
    const FileKeyRecord record = newRecord();
    EXPECT_EQ(record.version(), 2013);
    EXPECT_EQ(record.systemName(), "12");
    EXPECT_EQ(record.systemId(), 12);
    EXPECT_EQ(record.externalKeyId(), 0u);
    EXPECT_EQ(record.alias(), "k1");
    EXPECT_EQ(record.digestAlgorithm(), Algorithm(algorithms::kGost3411_94));
    EXPECT_EQ(record.storeId(), "/keys/store.dat");
}

TEST(FileKeyRecord, EntryIsWrittenInTheFileLayout) {
    FileKeyRecord record = newRecord(Bytes{0xAB, 0x01, 0x02, 0x03});
    record.setExternalKeyId(18446744073709551615u);
    const std::string xml = text(record.toXmlText());
    const std::regex layout(
        R"(<Entry ALIAS="k1" CREATED="\d\d\.\d\d\.\d{4} \d\d:\d\d" VERSION="2013">)"
        R"(<System ID="12" NAME="12"/><Crypto TYPE="std"/>)"
        R"(<Key ID="18446744073709551615" ENCODED="AB010203">)"
        R"(<algorithm NAME="GOST R 34.10-2001"><param VALUE="F{61}D97" NAME="P"/>.*)"
        R"(<param VALUE="8D91E471[0-9A-F]{56}" NAME="Py"/></algorithm></Key></Entry>)");
    EXPECT_TRUE(std::regex_match(xml, layout)) << xml;

    const FileKeyRecord read = readEntry(xml);
    EXPECT_EQ(read.alias(), "k1");
    EXPECT_EQ(read.externalKeyId(), 18446744073709551615u);
    EXPECT_EQ(read.encodedKey(), record.encodedKey());
    EXPECT_EQ(read.paramsOid(), kCryptoProA);
    EXPECT_EQ(read.signAlgorithm(), kGost2001);
    EXPECT_EQ(read.cryptoType(), "std");
    EXPECT_EQ(read.systemName(), "12");
}

TEST(FileKeyRecord, OtherAlgorithmsKeepTheirParameterSetAsOid) {
    const Algorithm gost2012(algorithms::kGost3410_2012_256WithGost3411_2012_256);
    FileKeyRecord record("/s.dat", "k2", 1, gost2012, "1.2.643.7.1.2.1.1.1", "std", {},
                         {1, 2, 3, 4});
    const std::string xml = text(record.toXmlText());
    EXPECT_NE(xml.find("<algorithm NAME=\"" + gost2012.name() + "\" OID=\"1.2.643.7.1.2.1.1.1\"/>"),
              std::string::npos)
        << xml;
    EXPECT_EQ(readEntry(xml).paramsOid(), "1.2.643.7.1.2.1.1.1");

    // A 2001 key whose parameter set has no explicit record cannot be written.
    FileKeyRecord exchange("/s.dat", "k3", 1, kGost2001, "1.2.643.2.2.36.0", "std", {}, {1});
    EXPECT_THROW(exchange.toXmlText(), Gost3410ECParamsUnsupported);
}

TEST(FileKeyRecord, AnOidAttributeWinsOverExplicitParameters) {
    const std::string algorithm =
        "<algorithm NAME=\"GOST R 34.10-2001\" OID=\"1.2.643.2.2.35.2\">" +
        curveParams(kCryptoProACurve) + "</algorithm>";
    EXPECT_EQ(readEntry(entryXml(" VERSION=\"2013\"", algorithm)).paramsOid(), "1.2.643.2.2.35.2");
}

TEST(FileKeyRecord, VersionDecidesWhetherTheKeyCanBeUsed) {
    const std::string algorithm = gost2001Algorithm(kCryptoProACurve);
    try {
        readEntry(entryXml("", algorithm));
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "invalid stoi argument");
    }
    EXPECT_THROW(readEntry(entryXml(" VERSION=\"99999999999\"", algorithm)), std::out_of_range);
    const FileKeyRecord old = readEntry(entryXml(" VERSION=\"205\"", algorithm));
    EXPECT_EQ(old.alias(), "k1");
    EXPECT_THROW(old.check(), OldVersionKeyError);
    EXPECT_NO_THROW(readEntry(entryXml(" VERSION=\"206\"", algorithm)).check());
}

TEST(FileKeyRecord, MalformedNumbersHexAndNamesFailTheEntry) {
    const std::string algorithm = gost2001Algorithm(kCryptoProACurve);
    try {
        readEntry(entryXml(" VERSION=\"2013\"", algorithm, "abc"));
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "invalid stoull argument");
    }
    try {
        readEntry(entryXml(" VERSION=\"2013\"", algorithm, "99999999999999999999"));
        FAIL();
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "stoull argument out of range");
    }
    EXPECT_THROW(readEntry("<Entry VERSION=\"2013\"><Key ID=\"0\" ENCODED=\"ABC\"/></Entry>"),
                 std::invalid_argument);
    EXPECT_THROW(readEntry("<Entry VERSION=\"2013\"><Key ID=\"0\" ENCODED=\"\"><algorithm "
                           "NAME=\"GOST 2001\"/></Key></Entry>"),
                 UnsupportedAlgorithm);
}

TEST(FileKeyRecord, ContainerPartsAreWrittenOnlyForCryptoComKeys) {
    const std::string xml =
        "<Entry ALIAS=\"k\" VERSION=\"2013\"><Crypto TYPE=\"std\"><param VALUE=\"0102\" "
        "NAME=\"MK\"/><param VALUE=\"aa\" NAME=\"RAND\"/><param VALUE=\"zz\" "
        "NAME=\"OTHER\"/></Crypto></Entry>";
    const FileKeyRecord record = readEntry(xml);
    EXPECT_EQ(record.keyContainer().mk, (Bytes{1, 2}));
    EXPECT_EQ(record.keyContainer().rand, (Bytes{0xAA}));
    EXPECT_TRUE(record.keyContainer().isEmpty());
    const std::string written = text(newRecord().toXmlText());
    EXPECT_NE(written.find("<Crypto TYPE=\"std\"/>"), std::string::npos) << written;

    ccom::KeyContainer container;
    container.mk = {1};
    container.masks = {2};
    container.kek = {3};
    container.rand = {4};
    FileKeyRecord ccomKey("/s.dat", "k", 1, kGost2001, kCryptoProA, "ccom34", container, {1, 2});
    EXPECT_NE(text(ccomKey.toXmlText())
                  .find("<Crypto TYPE=\"ccom34\"><param VALUE=\"01\" NAME=\"MK\"/><param "
                        "VALUE=\"02\" NAME=\"MASKS\"/><param VALUE=\"03\" NAME=\"KEK\"/><param "
                        "VALUE=\"04\" NAME=\"RAND\"/></Crypto>"),
              std::string::npos);
    // Without the Crypto-COM library such a key cannot be used.
    EXPECT_THROW(ccomKey.check(), CryptoComLoadError);
}

TEST(FileKeyRecord, EncodedKeyFormIsTellByLengthAndFirstByte) {
    Bytes hundred(100, 0x01);
    hundred[0] = 0x30;
    EXPECT_FALSE(newRecord(hundred).hasLibraryFormKey());
    Bytes longer(101, 0x01);
    longer[0] = 0x30;
    EXPECT_TRUE(newRecord(longer).hasLibraryFormKey());
    longer[0] = 0x31;
    EXPECT_FALSE(newRecord(longer).hasLibraryFormKey());
}

TEST(FileKeyRecord, PrivateKeyIsProtectedUnderTheKeyIdText) {
    const Bytes raw(32, 0x17);
    auto record = std::make_shared<FileKeyRecord>(newRecord(protectPrivateKey(raw, "k1", u"pw")));
    EXPECT_EQ(fileKeyIdText(*record), "k1");
    const PrivateKeyInfo info = getPrivateKey(record, u"pw");
    EXPECT_EQ(info.keyBytes, raw);
    EXPECT_TRUE(info.raw);
    EXPECT_EQ(info.paramsOid, kCryptoProA);
    EXPECT_EQ(info.signAlgorithm, kGost2001);
    // A wrong password or id text gives other bytes, not an error.
    EXPECT_NE(getPrivateKey(record, u"pW").keyBytes, raw);
    record->setExternalKeyId(42);
    EXPECT_EQ(fileKeyIdText(*record), "42");
    EXPECT_NE(getPrivateKey(record, u"pw").keyBytes, raw);
    record->setEncodedKey(protectPrivateKey(raw, "42", u"pw"));
    EXPECT_EQ(getPrivateKey(record, u"pw").keyBytes, raw);
    EXPECT_NE(protectPrivateKey(raw, "42", u"pw"), protectPrivateKey(raw, "k1", u"pw"));

    Bytes libraryForm(120, 0x05);
    libraryForm[0] = 0x30;
    record->setEncodedKey(libraryForm);
    const PrivateKeyInfo library = getPrivateKey(record, u"anything");
    EXPECT_EQ(library.keyBytes, libraryForm);
    EXPECT_FALSE(library.raw);
}

TEST(FileKeyRecord, OnlyFileKeyRecordsAreFileKeys) {
    const auto plain = std::make_shared<KeyRecord>();
    try {
        toFileKeyRecord(plain);
        FAIL();
    } catch (const std::logic_error& error) {
        EXPECT_EQ(std::string(error.what()), providerMessages.textString("CP-009001"));
    }
    EXPECT_THROW(getPrivateKey(plain, u"pw"), std::logic_error);
}

}  // namespace

}  // namespace file_key_record_test
