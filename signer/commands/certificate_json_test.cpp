/*
 * Checks the JSON converters in both directions against literal JSON, altered certificates and
 * OpenSSL's own account of certificates it made. Reading goes through two helpers: extensionsOf
 * supplies the empty record the reader needs, and jsonErrorOf turns a type error into text that
 * can be matched. Several writing tests start from a target of another type to show that its old
 * content is replaced. testcertificate::make supplies certificates with known parts, such as a
 * signature of 64 equal bytes, so expected values can be written down. The fixture at the end runs
 * the openssl command and compares the properties one by one.
 */
#include "signer/commands/certificate_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "common/basic_exception.h"
#include "common/hex.h"
#include "pki/der.h"
#include "pki/testing/test_certificate.h"
#include "signer/testing/openssl_peer.h"

namespace certificate_json_test {

namespace {

using nlohmann::json;
using testing::HasSubstr;

// Each call starts from a new record, because the reader appends custom extensions and expects
// nothing to be there before.
CertificateExtensions extensionsOf(const json& params) {
    CertificateExtensions extensions;
    extensionsFromJson(params, extensions);
    return extensions;
}

// Catches only the JSON library's type error; another exception would escape and fail the test.
// "no error" contains none of the expected fragments, so input that is wrongly accepted shows up
// as a mismatch.
std::string jsonErrorOf(const json& params) {
    try {
        extensionsOf(params);
    } catch (const json::type_error& error) {
        return error.what();
    }
    return "no error";
}

// Compares whole records, so a field set by accident fails as well. The two flags add up to 1 + 2
// = 3.
TEST(ExtensionsFromJson, KeyUsageAloneLeavesEverythingElseEmpty) {
    const auto extensions = extensionsOf(json::parse(
        R"({"extensions": {"keyUsage": {"digitalSignature": true, "nonRepudiation": true,
                                        "critical": true}}})"));
    CertificateExtensions expected;
    expected.keyUsage = 3;
    expected.keyUsageCritical = true;
    EXPECT_EQ(extensions, expected);
}

// Flags and lists that omit "critical" must read as not critical. The three custom elements cover
// hex by default, base64 by the element's own "format", and an element with neither OID nor value,
// which is kept as an empty one.
TEST(ExtensionsFromJson, EveryPartOfTheObject) {
    const auto extensions = extensionsOf(json::parse(R"({"extensions": {
        "keyUsage": {"keyCertSign": true, "cRLSign": true, "decipherOnly": true},
        "extendedKeyUsage": {"oids": ["1.3.6.1.5.5.7.3.2", "1.2.643.2.2.34.6"], "critical": true},
        "certificatePolicy": {"oids": ["1.2.643.100.113.1"]},
        "basicConstraints": {"isCa": true, "critical": true},
        "includeSubjSignTool": true,
        "customExtensions": [
            {"oid": "1.2.3.4", "value": "0500"},
            {"oid": "1.2.3.5", "value": "BQA=", "format": "base64", "critical": true},
            {"critical": false}]}})"));
    EXPECT_EQ(extensions.keyUsage, 32u + 64u + 256u);
    EXPECT_FALSE(extensions.keyUsageCritical);
    EXPECT_EQ(extensions.extendedKeyUsage,
              (std::vector<std::string>{"1.3.6.1.5.5.7.3.2", "1.2.643.2.2.34.6"}));
    EXPECT_TRUE(extensions.extendedKeyUsageCritical);
    EXPECT_EQ(extensions.certificatePolicies, std::vector<std::string>{"1.2.643.100.113.1"});
    EXPECT_FALSE(extensions.certificatePoliciesCritical);
    EXPECT_TRUE(extensions.basicConstraints);
    EXPECT_TRUE(extensions.basicConstraintsCA);
    EXPECT_TRUE(extensions.basicConstraintsCritical);
    EXPECT_TRUE(extensions.includeSubjSignTool);
    EXPECT_EQ(
        extensions.customExtensions,
        (std::vector<CustomExtension>{
            {"1.2.3.4", {0x05, 0x00}, false}, {"1.2.3.5", {0x05, 0x00}, true}, {"", {}, false}}));
}

// Names match exactly: "DigitalSignature" with a capital D is not the table's name and counts as
// unknown, like "everything".
TEST(ExtensionsFromJson, KeyUsageNamesOutsideTheTableAndFalseFlagsAddNothing) {
    EXPECT_EQ(extensionsOf(json::parse(R"({"extensions": {"keyUsage":
                  {"digitalSignature": false, "DigitalSignature": true, "everything": true}}})"))
                  .keyUsage,
              0u);
}

TEST(ExtensionsFromJson, BasicConstraintsArePresentOnlyAsAnObject) {
    // The empty "keyUsage" is needed here: without it reading would throw before it reached the
    // constraints.
    const json base = json::parse(R"({"extensions": {"keyUsage": {}}})");
    json withObject = base;
    withObject["extensions"]["basicConstraints"] = json::object();
    EXPECT_TRUE(extensionsOf(withObject).basicConstraints);
    EXPECT_FALSE(extensionsOf(withObject).basicConstraintsCA);
    json withFlag = base;
    withFlag["extensions"]["basicConstraints"] = true;
    EXPECT_FALSE(extensionsOf(withFlag).basicConstraints);
}

// Each row fails in a different value() or get() call, and the fragment names the type found
// there. An empty "extensions" object fails on the null key usage, while an array fails one step
// earlier, on "extensions" itself. The texts are the JSON library's own, so new wording there
// would show up here.
TEST(ExtensionsFromJson, TypeMismatchesAreTheJsonLibrarysErrors) {
    const struct {
        const char* params;
        const char* error;
    } cases[] = {
        {R"({"extensions": {"keyUsage": {"digitalSignature": 1}}})",
         "type must be boolean, but is number"},
        {R"({"extensions": {}})", "cannot use value() with null"},
        // A request states its key usage even when it wants no other extension.
        {R"({})", "cannot use value() with null"},
        {R"({"extensions": []})", "cannot use value() with array"},
        {R"({"extensions": {"keyUsage": "digitalSignature"}})", "cannot use value() with string"},
        {R"({"extensions": {"keyUsage": {}, "extendedKeyUsage": {"oids": [1]}}})",
         "type must be string, but is number"},
        {R"({"extensions": {"keyUsage": {}, "basicConstraints": {"isCa": "yes"}}})",
         "type must be boolean, but is string"},
        {R"({"extensions": {"keyUsage": {}, "customExtensions": ["1.2.3"]}})",
         "cannot use value() with string"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(jsonErrorOf(json::parse(c.params)), HasSubstr(c.error)) << c.params;
    }
}

// An unknown encoding is not a type mismatch, so it arrives as InvalidFormat and is checked
// without jsonErrorOf.
TEST(ExtensionsFromJson, CustomValueInAnUnknownEncodingIsRefused) {
    EXPECT_THROW(extensionsOf(json::parse(R"({"extensions": {"keyUsage": {},
                     "customExtensions": [{"oid": "1.2.3", "value": "05", "format": "hex2"}]}})")),
                 InvalidFormat);
}

// Starts from an array to show that target is replaced. In a default record the OID lists keep
// their "critical" flag but lose "oids", and absent constraints come out as {}.
TEST(ExtensionsToJson, WritesEveryGroupWithItsDefaults) {
    json target = json::array();
    extensionsToJson(target, CertificateExtensions{});
    EXPECT_EQ(target, json::parse(R"({"keyUsage": {"critical": false},
        "extendedKeyUsage": {"critical": false}, "certificatePolicy": {"critical": false},
        "basicConstraints": {}, "includeSubjSignTool": false, "customExtensions": []})"));
}

// 512 lies one bit above the highest named flag. Alone it leaves only "critical"; in 512 | 1 | 256
// it disappears and the two named bits remain.
TEST(ExtensionsToJson, UnnamedKeyUsageBitsAreDropped) {
    json target;
    keyUsageToJson(target, {512, false});
    EXPECT_EQ(target, json::parse(R"({"critical": false})"));
    keyUsageToJson(target, {512 | 1 | 256, true});
    EXPECT_EQ(target,
              json::parse(R"({"digitalSignature": true, "decipherOnly": true, "critical": true})"));
}

// The comparison is exact, so the text has to spell out each member the writer always emits, such
// as a false "critical". Three key usage names are absent because a flag given as false would not
// be written back.
TEST(ExtensionsToJson, WhatIsReadIsWrittenBackTheSameWay) {
    const json written = json::parse(R"({
        "keyUsage": {"cRLSign": true, "dataEncipherment": true, "encipherOnly": true,
                     "keyAgreement": true, "keyEncipherment": true, "nonRepudiation": true,
                     "critical": true},
        "extendedKeyUsage": {"oids": ["1.3.6.1.5.5.7.3.4"], "critical": false},
        "certificatePolicy": {"oids": ["1.2.643.100.113.1", "1.2.643.100.113.2"],
                              "critical": true},
        "basicConstraints": {"isCa": false, "critical": true},
        "includeSubjSignTool": true,
        "customExtensions": [{"oid": "1.2.3.4", "value": "0500", "critical": true}]})");
    json target;
    extensionsToJson(target, extensionsOf({{"extensions", written}}));
    EXPECT_EQ(target, written);
}

// Fixes each name to its bit and the order in which the table is walked, so a changed row cannot
// go unnoticed.
TEST(FlagsJson, KeyUsageNamesHoldTheNineBitsInByteOrder) {
    std::vector<std::pair<std::string, uint32_t>> rows(keyUsageNames.begin(), keyUsageNames.end());
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, uint32_t>>{{"cRLSign", 64},
                                                                   {"dataEncipherment", 8},
                                                                   {"decipherOnly", 256},
                                                                   {"digitalSignature", 1},
                                                                   {"encipherOnly", 128},
                                                                   {"keyAgreement", 16},
                                                                   {"keyCertSign", 32},
                                                                   {"keyEncipherment", 4},
                                                                   {"nonRepudiation", 2}}));
    json target;
    // 511 is the sum of the nine bits 1 to 256, so each name must appear once. Reading the object
    // back to 511 shows that no two names share a bit.
    flagsToJson(target, 511, keyUsageNames);
    EXPECT_EQ(target.size(), 9u);
    EXPECT_EQ(flagsFromJson(target, keyUsageNames), 511u);
    EXPECT_EQ(flagsFromJson(json(), keyUsageNames), 0u);
    EXPECT_THROW(flagsFromJson(json::array(), keyUsageNames), json::type_error);
}

// One target goes through all the conversions, so each must replace what the one before it left: a
// string, then an object, then an empty object.
TEST(PublicKeyToJson, GostKeyIsOneStringRsaKeyAnObject) {
    json target = json::array();
    publicKeyToJson(target, PublicKey(Bytes{0x01, 0xAB}), "hex");
    EXPECT_EQ(target, "01AB");
    publicKeyToJson(target, PublicKey(Bytes{0x01, 0xAB}), "base64");
    EXPECT_EQ(target, "Aas=");
    // C3 01 comes out as "wwE=", so the URL-safe form keeps its padding.
    publicKeyToJson(target, PublicKey(RsaPublicKey{{0xC3, 0x01}, 65537}), "base64UrlSafe");
    EXPECT_EQ(target, json::parse(R"({"modulus": "wwE=", "exponent": 65537})"));
    EXPECT_TRUE(target["exponent"].is_number_unsigned());
    publicKeyToJson(target, PublicKey(), "hex");
    EXPECT_EQ(target, json::object());
    // Format names are case-sensitive: "HEX" is unknown although "hex" is accepted.
    EXPECT_THROW(publicKeyToJson(target, PublicKey(Bytes{1}), "HEX"), InvalidFormat);
}

TEST(CertificateToJson, EntryOfAStoredCertificate) {
    X509 certificate = testcertificate::make({0x01, 0x02}, "Issuer CA");
    json entry;
    certificateToJson(entry, certificate, "base64");
    EXPECT_EQ(entry.size(), 3u);
    // The identifier before setId is called: a single zero byte, not an empty text.
    EXPECT_EQ(entry["certId"], "00");
    // The expected side borrows the actual text from its fourth character on, so only the "MII"
    // prefix is tested. It is what base64 makes of 30 82, the start of a DER sequence with a
    // two-byte length.
    EXPECT_EQ(entry["x509"], "MII" + entry["x509"].get<std::string>().substr(3));
    EXPECT_EQ(entry["certificateProperties"]["issuer"], "Issuer CA");

    // The leading zero byte must survive as "00", and 0a must come out in upper case.
    certificate.setId({0x00, 0x0a});
    certificateToJson(entry, certificate, "hex");
    EXPECT_EQ(entry["certId"], "000A");
    EXPECT_EQ(entry["x509"], utils::toHex(certificate.der()));
    EXPECT_THROW(certificateToJson(entry, certificate, "pem"), InvalidFormat);
}

// Compares the whole object for the GOST certificate, so an extra member fails too, and then only
// the members that differ for RSA.
TEST(CertificatePropertiesToJson, GostAndRsaCertificates) {
    json properties;
    // The serial starts with a zero byte, which DER needs to keep 9F from reading as negative; the
    // page gets it as "009F".
    certificatePropertiesToJson(properties, testcertificate::make({0x00, 0x9F}, "Root"));
    json expected = json::parse(R"({
        "version": "02", "subject": "Signer", "issuer": "Root",
        "notBefore": "250101000000Z", "notAfter": "350101000000Z", "serialNumber": "009F",
        "algName": "GOST R 34.10-2001", "algOid": "1.2.643.2.2.19",
        "paramsName": "id-GostR3410-2001-CryptoPro-A-ParamSet",
        "paramsOid": "1.2.643.2.2.35.1"})");
    // The thumbprint is the signature value: 64 bytes of 5A in a test certificate, and no digest
    // of the DER.
    expected["thumbprint"] = utils::toHex(Bytes(64, 0x5A));
    expected["publicKey"] = utils::toHex(testcertificate::counting(64));
    EXPECT_EQ(properties, expected);

    // The third argument asks for an RSA key. Its parameter set has no name or OID, and both show
    // as empty texts instead of being left out.
    certificatePropertiesToJson(properties, testcertificate::make({0x07}, "Root", true));
    EXPECT_EQ(properties["algName"], "RSA encryption");
    EXPECT_EQ(properties["paramsOid"], "");
    EXPECT_EQ(properties["paramsName"], "");
    EXPECT_EQ(properties["publicKey"]["modulus"], utils::toHex(testcertificate::counting(65)));
    EXPECT_EQ(properties["publicKey"]["exponent"], 65537);
}

// Tells two outcomes apart: an accessor that answers with nothing leaves an empty text, one that
// fails leaves no member.
TEST(CertificatePropertiesToJson, UnreadablePartsAreLeftOutWithoutFailing) {
    json properties = "replaced";
    // On an empty certificate the version, names and serial still answer, so only those four
    // members appear.
    certificatePropertiesToJson(properties, X509());
    EXPECT_EQ(properties, json::parse(R"({"version": "02", "subject": "", "issuer": "",
                                          "serialNumber": ""})"));

    // A validity of a shape no time has, and a key algorithm nobody knows.
    const X509 good = testcertificate::make({0x01}, "Root");
    // The signed part as a list of its DER elements, counted from the version at 0: the validity
    // is element 4 and the public key entry element 6.
    std::vector<Bytes> tbs = good.certInfo();
    // 0x17 is the DER tag of a UTCTime. The structure stays sound and only the one-digit contents
    // are no time, so the failure comes from reading the time and not from decoding.
    tbs[4] = der::encodeSequence({der::encodeTagged(0x17, {'1'}), der::encodeTagged(0x17, {'2'})});
    // Also well formed, but its algorithm OID is unknown, so neither a name nor a key can be
    // derived from it.
    tbs[6] = der::encodeSequence(
        {der::encodeSequence({der::encodeOid("1.2.3.4")}), der::encodeBitString({0x01}, 0)});
    // The outer sequence holds the signed part, the signature algorithm and the signature. Only
    // the first is exchanged below. The old signature no longer fits it, which does not matter
    // here because describing a certificate checks no signature.
    const std::vector<Bytes> outer = der::decodeSequence(good.der());
    certificatePropertiesToJson(
        properties, X509(der::encodeSequence({der::encodeSequence(tbs), outer[1], outer[2]})));
    for (const char* left :
         {"notBefore", "notAfter", "algName", "algOid", "paramsName", "publicKey"}) {
        EXPECT_FALSE(properties.contains(left)) << left;
    }
    // The serial and the thumbprint stand outside the damaged elements and must still be there.
    EXPECT_EQ(properties["serialNumber"], "01");
    EXPECT_EQ(properties["thumbprint"], utils::toHex(Bytes(64, 0x5A)));
}

// A store without certificates must still give an array, so the page can loop over it without a
// test. The second part also shows that the order of the store's list is kept.
TEST(KeyStoreCertificatesToJson, StoreWithAndWithoutCertificates) {
    KeyStoreCertificates entry;
    entry.store.type = keystore_kind::kCryptoPro;
    entry.store.id = "container";
    json target;
    keyStoreCertificatesToJson(target, entry, "hex", audienceOf("https://www.bank.test"));
    EXPECT_EQ(target, json::parse(R"({"keystore": {"type": 2, "id": "container",
                                      "loginRequired": false}, "certificates": []})"));

    entry.certificates = {testcertificate::make({0x01}, "A"), testcertificate::make({0x02}, "B")};
    keyStoreCertificatesToJson(target, entry, "base64", audienceOf("https://www.bank.test"));
    ASSERT_EQ(target["certificates"].size(), 2u);
    EXPECT_EQ(target["certificates"][1]["certificateProperties"]["issuer"], "B");
    // This needs the entry to hold certificates: the format is looked at only while one is being
    // converted.
    EXPECT_THROW(
        keyStoreCertificatesToJson(target, entry, "raw", audienceOf("https://www.bank.test")),
        InvalidFormat);
}

// Certificates made by OpenSSL with its GOST engine, described by us and by
// `openssl x509` / `openssl asn1parse`.
class CertificateJsonOpenSslIntegration : public OpenSslPeer {
protected:
    // The text after prefix on the lines of output that hold it, in order.
    static std::vector<std::string> valuesAfter(const std::string& output,
                                                const std::string& prefix) {
        std::vector<std::string> values;
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line)) {
            // A line gives at most one value, everything after the first match to its end. With
            // the prefix "UTCTIME           :" such a line gives only the time, for example
            // "250101000000Z".
            if (const size_t at = line.find(prefix); at != std::string::npos) {
                values.push_back(line.substr(at + prefix.size()));
            }
        }
        return values;
    }
};

// For each key family OpenSSL makes a self-signed certificate, the converter describes its DER,
// and OpenSSL's printed output serves as the reference. That guards against a mistake shared by
// our encoder and decoder, which the test certificates could not reveal.
TEST_F(CertificateJsonOpenSslIntegration, PropertiesAgreeWithOpenSsl) {
    // Each row pairs the options OpenSSL is given with the names and OIDs expected from us. The
    // empty last column is the RSA key, which has no parameter set.
    const struct {
        const char* name;
        const char* newKey;
        const char* digest;
        const char* algName;
        const char* algOid;
        const char* paramsOid;
    } families[] = {
        {"gost2012_256", "-newkey gost2012_256 -pkeyopt paramset:A", "-md_gost12_256",
         "GOST R 34.10-2012-256", "1.2.643.7.1.1.1.1", "1.2.643.2.2.35.1"},
        {"gost2012_512", "-newkey gost2012_512 -pkeyopt paramset:B", "-md_gost12_512",
         "GOST R 34.10-2012-512", "1.2.643.7.1.1.1.2", "1.2.643.7.1.2.1.2.2"},
        {"rsa", "-newkey rsa:1024", "-sha256", "RSA encryption", "1.2.840.113549.1.1.1", ""},
    };
    for (const auto& family : families) {
        SCOPED_TRACE(family.name);
        const bool gost = std::string_view(family.name).starts_with("gost");
        // Only the GOST families need the engine, so the RSA row runs without it.
        const std::string engine = gost ? " -engine gost" : "";
        const std::string file = std::string(family.name) + ".der";
        const auto made =
            openssl("req -x509" + engine + " " + family.newKey + " " + family.digest +
                    " -nodes -keyout " + path("key.pem") +
                    " -utf8 -subj '/CN=Тестовый УЦ/O=Банк' -days 30 -set_serial 0x3c0ffee"
                    " -addext basicConstraints=CA:TRUE"
                    " -outform DER -out " +
                    path(file));
        // Ends the test at once with OpenSSL's own output, since everything below reads the file
        // it should have written.
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const X509 certificate(read(file));
        json properties;
        certificatePropertiesToJson(properties, certificate);

        EXPECT_EQ(properties["version"], "02");
        // The subject also holds an O part, yet only the CN text is expected.
        EXPECT_EQ(properties["subject"], "Тестовый УЦ");
        EXPECT_EQ(properties["issuer"], "Тестовый УЦ");
        // The serial was given with seven hex digits; as whole bytes it gains a leading zero and
        // becomes four bytes.
        EXPECT_EQ(properties["serialNumber"], "03C0FFEE");
        EXPECT_EQ(properties["algName"], family.algName);
        EXPECT_EQ(properties["algOid"], family.algOid);
        EXPECT_EQ(properties["paramsOid"], family.paramsOid);

        const auto parsed = openssl("asn1parse -inform DER -in " + path(file));
        const auto times = valuesAfter(parsed.output, "UTCTIME           :");
        // The validity is where the two times stand, notBefore first. Any other count would make
        // the indexing below meaningless, so the test stops here.
        ASSERT_EQ(times.size(), 2u) << parsed.output;
        EXPECT_EQ(properties["notBefore"], times[0]);
        EXPECT_EQ(properties["notAfter"], times[1]);
        const auto text =
            openssl("x509" + engine + " -inform DER -in " + path(file) + " -noout -text");
        // Ties the "02" above to OpenSSL's reading: the stored value 2 means version 3.
        EXPECT_NE(text.output.find("Version: 3 (0x2)"), std::string::npos) << text.output;
        // OpenSSL's printed signature is an independent source for the thumbprint.
        EXPECT_EQ(properties["thumbprint"], printedSignature(text.output));

        if (gost) {
            // OpenSSL exports the public key as PEM, and a second run turns it into DER. That run
            // gets an empty configuration, so its engine comes from the -engine option alone.
            const auto spki =
                openssl("x509" + engine + " -inform DER -in " + path(file) +
                        " -noout -pubkey 2>/dev/null | OPENSSL_CONF=/dev/null openssl pkey" +
                        engine + " -pubin -outform DER -out " + path("spki.der"));
            ASSERT_EQ(spki.exitCode, 0) << spki.output;
            const Bytes spkiDer = testsupport::readFile(folder_ / "spki.der");
            // The key entry ends with a BIT STRING, and for GOST keys that in turn holds an OCTET
            // STRING with the key itself. Both wrappers must come off before the bytes equal what
            // the page gets.
            const Bytes key =
                der::decodeOctetString(der::decodeBitString(der::decodeSequence(spkiDer).back()));
            EXPECT_EQ(properties["publicKey"], utils::toHex(key));
        } else {
            const auto modulus = openssl("x509 -inform DER -in " + path(file) + " -noout -modulus");
            // OpenSSL prints the modulus as upper-case hex without the zero byte DER puts before a
            // high first bit, so equality shows that ours drops that byte too.
            EXPECT_EQ("Modulus=" + properties["publicKey"]["modulus"].get<std::string>() + "\n",
                      modulus.output);
            EXPECT_EQ(properties["publicKey"]["exponent"], 65537);
        }
    }
}

}  // namespace

}  // namespace certificate_json_test
