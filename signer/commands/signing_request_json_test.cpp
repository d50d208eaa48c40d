/*
 * Checks both directions of the signing JSON: requests read into jobs, and CMS described for the
 * page. The reading tests are mostly tables whose rows state only what differs from a default job,
 * compared through describe and expectedJob. Tests of the loan look at the params object during
 * the life of a LentDataForSign and after it. The CMS tests run the openssl command with its GOST
 * engine to make a key, a certificate and signatures, then compare the description with what
 * OpenSSL itself reports or stores. They therefore need an OpenSSL with that engine.
 */
#include "signer/commands/signing_request_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "common/base64.h"
#include "common/basic_exception.h"
#include "common/hex.h"
#include "pki/der.h"
#include "pki/x509_errors.h"
#include "signer/testing/openssl_peer.h"

namespace signing_request_json_test {

namespace {

using nlohmann::json;
using testing::HasSubstr;

// The same word as kHelloBytes, in upper case because it is compared with the output of
// utils::toHex.
const char* const kHello = "48656C6C6F";
const Bytes kHelloBytes = {'H', 'e', 'l', 'l', 'o'};

// Both sides of a comparison go through this function, which narrows the tag to one byte, so
// expected tags are written as 0 to 255.
json asJson(const SignedAttribute& attribute) {
    json target;
    signedAttributeToJson(target, attribute);
    return target;
}

// What a job holds, for comparing whole jobs at once.
json describe(const DataForSign& job) {
    json attributes = json::array();
    for (const auto& attribute : job.signedAttributes.attributes) {
        // Three plain values in braces make a JSON array, so an attribute is described as [oid,
        // tag, value], the form the tables use.
        attributes.push_back({attribute.oid, attribute.tag, attribute.value});
    }
    json references = json::array();
    for (const Bytes& reference : job.signedAttributes.cmsReferences) {
        references.push_back(utils::toHex(reference));
    }
    // knownDigest is not part of the description. The test that lends a digest reads it from the
    // job directly.
    return {{"data", utils::toHex(job.data)},
            {"attached", job.attached},
            {"computeDigest", job.computeDigest},
            {"addUserCertificate", job.addUserCertificate},
            {"cmsSign", utils::toHex(job.cmsSign)},
            {"attributes", attributes},
            {"addSigningTime", job.signedAttributes.addSigningTime},
            {"addSigningCertificateV2", job.signedAttributes.addSigningCertificateV2},
            {"addContentIdentifier", job.signedAttributes.addContentIdentifier},
            {"cmsReferences", references},
            {"rsaHashAlgorithm", {job.rsaHashAlgorithm.name(), job.rsaHashAlgorithm.oid()}}};
}

// The job of a request holding only the word Hello, with changes.
json expectedJob(const json& changes) {
    // These are the values outside uMarv mode without "signedAttributes", so the user's
    // certificate is on while signing time and signing certificate are off.
    json job = {{"data", kHello},
                {"attached", false},
                {"computeDigest", true},
                {"addUserCertificate", true},
                {"cmsSign", ""},
                {"attributes", json::array()},
                {"addSigningTime", false},
                {"addSigningCertificateV2", false},
                {"addContentIdentifier", false},
                {"cmsReferences", json::array()},
                {"rsaHashAlgorithm", {"", ""}}};
    // update() replaces whole members, so a list given in changes must be complete. A misspelled
    // key would be added as a new member and make the comparison fail.
    job.update(changes);
    return job;
}

TEST(DataForSignFromJson, DefaultsFlagsAndFormats) {
    // Each row gives the request, the command's format and mode, and only the members that differ
    // from expectedJob. "SGVsbG8=" is Hello in base64 and "MAA=" is the two bytes 30 00. An empty
    // reference text stays in the list as an empty reference.
    const struct {
        const char* name;
        json params;
        std::string format;
        bool isUMarv;
        json changes;
    } cases[] = {
        {"only the data", {{"dataForSign", kHello}}, "hex", false, json::object()},
        {"only the data, uMarv",
         {{"dataForSign", kHello}},
         "hex",
         true,
         {{"addUserCertificate", false}}},
        {"signed attributes asked for",
         {{"dataForSign", kHello}, {"signedAttributes", json::object()}},
         "hex",
         false,
         {{"addSigningTime", true}, {"addSigningCertificateV2", true}}},
        {"signed attributes asked for, uMarv",
         {{"dataForSign", kHello}, {"signedAttributes", json::object()}},
         "hex",
         true,
         {{"addUserCertificate", false}}},
        {"every flag against its default",
         json::parse(R"({"dataForSign": "SGVsbG8=", "attached": true, "computeDigest": false,
             "addUserCertificate": false, "cmsSign": "MAA=",
             "signedAttributes": {"addSigningTime": false, "addSigningCertificateV2": false,
                                  "addContentIdentifier": true, "cmsReferences": ["MAA=", ""]}})"),
         "base64",
         false,
         {{"attached", true},
          {"computeDigest", false},
          {"addUserCertificate", false},
          {"cmsSign", "3000"},
          {"addContentIdentifier", true},
          {"cmsReferences", {"3000", ""}}}},
        {"uMarv flags given outright",
         json::parse(R"({"dataForSign": "48656c6c6f", "addUserCertificate": true,
             "signedAttributes": {"addSigningTime": true, "addSigningCertificateV2": true}})"),
         "hex",
         true,
         {{"addSigningTime", true}, {"addSigningCertificateV2", true}}},
        {"the object's own format governs the data, not the references",
         json::parse(R"({"dataForSign": "SGVsbG8=", "format": "base64UrlSafe",
             "cmsSign": "MAA=", "signedAttributes": {"cmsReferences": ["3000"]}})"),
         "hex",
         false,
         {{"cmsSign", "3000"},
          {"addSigningTime", true},
          {"addSigningCertificateV2", true},
          {"cmsReferences", {"3000"}}}},
        {"references that are no array are none",
         {{"dataForSign", kHello}, {"signedAttributes", {{"cmsReferences", "3000"}}}},
         "hex",
         true,
         {{"addUserCertificate", false}}},
        {"top-level attributes without signedAttributes",
         json::parse(R"({"dataForSign": "48656C6C6F",
             "attributes": [{"oid": "1.2.3", "tag": 12, "value": "x"}]})"),
         "hex",
         false,
         {{"attributes", {{"1.2.3", 12, "x"}}}}},
        {"inner attributes win over top-level ones",
         json::parse(R"({"dataForSign": "48656C6C6F",
             "attributes": [{"oid": "1.2.3", "tag": 12, "value": "outer"}],
             "signedAttributes": {"attributes": [{"oid": "1.2.4", "tag": 19, "value": "inner"}]}})"),
         "hex",
         false,
         {{"attributes", {{"1.2.4", 19, "inner"}}},
          {"addSigningTime", true},
          {"addSigningCertificateV2", true}}},
        {"RSA digest",
         {{"dataForSign", kHello}, {"rsaHashAlgorithm", "2.16.840.1.101.3.4.2.1"}},
         "hex",
         false,
         {{"rsaHashAlgorithm", {"SHA256", "2.16.840.1.101.3.4.2.1"}}}},
    };
    // The row's name is printed on failure, and EXPECT_EQ lets the remaining rows run.
    for (const auto& c : cases) {
        EXPECT_EQ(describe(dataForSignFromJson(c.params, c.format, c.isUMarv)),
                  expectedJob(c.changes))
            << c.name;
    }
}

// The text of the error that reading params gives, or "no error".
std::string errorOf(const std::function<void()>& read) {
    // Handlers are tried in order, so a BasicException is reported by its code and the general
    // handler gets the rest, such as the JSON library's errors, by their text.
    try {
        read();
    } catch (const BasicException& error) {
        return "status " + std::to_string(error.code());
    } catch (const std::exception& error) {
        return error.what();
    }
    // None of the expected texts occurs in this one, so a request that is wrongly accepted fails
    // its row.
    return "no error";
}

// Status 203 is InvalidParam and 205 is EmptyData; 204 is what an unknown format name gives. Other
// rows expect the JSON library's own message, which names the type it found.
TEST(DataForSignFromJson, RefusedRequests) {
    const struct {
        const char* params;
        const char* error;
    } cases[] = {
        {R"({})", "status 203"},
        {R"([])", "status 203"},
        {R"({"dataForSign": ""})", "status 205"},
        {R"({"dataForSign": 5})", "type must be string, but is number"},
        {R"({"dataForSign": "48", "cmsSign": []})", "type must be string, but is array"},
        {R"({"dataForSign": "48", "format": "b64"})", "status 204"},
        {R"({"dataForSign": "48", "attached": "true"})", "type must be boolean, but is string"},
        {R"({"dataForSign": "48", "computeDigest": 0})", "type must be boolean, but is number"},
        {R"({"dataForSign": "48", "addUserCertificate": null})",
         "type must be boolean, but is null"},
        {R"({"dataForSign": "48", "signedAttributes": {"addSigningTime": 1}})",
         "type must be boolean, but is number"},
        {R"({"dataForSign": "48", "signedAttributes": []})", "cannot use value() with array"},
        {R"({"dataForSign": "48", "signedAttributes": null})", "cannot use value() with null"},
        {R"({"dataForSign": "48", "attributes": {}})", "type must be array, but is object"},
        {R"({"dataForSign": "48", "signedAttributes": {"attributes": "x"}})",
         "type must be array, but is string"},
        {R"({"dataForSign": "48", "attributes": ["x"]})",
         "cannot use operator[] with a string argument with string"},
        {R"({"dataForSign": "48", "attributes": [{"oid": "1.2", "tag": 4}]})", "status 203"},
        {R"({"dataForSign": "48", "signedAttributes": {"cmsReferences": [1]}})",
         "type must be string, but is number"},
        {R"({"dataForSign": "48", "rsaHashAlgorithm": "1.2.3"})", "1.2.3"},
        {R"({"dataForSign": "48", "rsaHashAlgorithm": 1})", "type must be string, but is number"},
    };
    for (const auto& c : cases) {
        // Only a part of the text is matched, because the JSON library puts its exception name and
        // number in front of the message.
        EXPECT_THAT(errorOf([&] { dataForSignFromJson(json::parse(c.params), "hex", false); }),
                    HasSubstr(c.error))
            << c.params;
    }
    // The table row for this request sees only the OID in the message, so the class of the
    // exception is checked here.
    EXPECT_THROW(dataForSignFromJson(json::parse(R"({"dataForSign": "48",
                                         "rsaHashAlgorithm": "1.2.3"})"),
                                     "hex", false),
                 UnsupportedAlgorithm);
}

TEST(DataForSignFromJson, ADocumentHandedOverDecodedIsLentToTheJob) {
    // A zero byte and FF show that the document is treated as bytes, not text.
    const Bytes document{0x48, 0x00, 0xFF};
    json params = {
        {"dataForSign", json::binary(Bytes(document))}, {"format", "base64"}, {"attached", true}};
    {
        // The braces around this block set the length of the loan: the destructor gives the
        // document back at the closing one, before params is compared again.
        const LentDataForSign lent(params, "hex", false);
        // Fatal on failure, since front() on an empty list would be undefined.
        ASSERT_EQ(lent.jobs().size(), 1u);
        EXPECT_EQ(lent.jobs().front().data, document);  // already bytes: no format applied
        EXPECT_TRUE(lent.jobs().front().attached);
        // The emptied member proves that the document was moved into the job and not copied.
        EXPECT_TRUE(params["dataForSign"].get_binary().empty());
    }
    // Back for the next try of the command.
    EXPECT_EQ(params["dataForSign"], json::binary(Bytes(document)));

    json text = json::parse(R"({"dataForSign": "4800FF"})");
    // A document sent as text takes the ordinary decoding path, in the format passed in. The
    // temporary lives until the comparison is done, so the reference from front() holds that long.
    EXPECT_EQ(LentDataForSign(text, "hex", false).jobs().front().data, document);
    json empty = {{"dataForSign", json::binary(Bytes())}};
    // Empty bytes are refused in the same way as empty text.
    EXPECT_THROW(LentDataForSign(empty, "hex", false), EmptyData);
}

// The host lends the digest of a document it decoded beside it, as bytes;
// a page's text in that place is no digest.
TEST(DataForSignFromJson, OnlyALentDigestInBytesGoesWithTheDocument) {
    // The content is arbitrary, as reading the digest checks only that it is a binary value.
    const Bytes digest(32, 0x5A);
    // Builds the lent member around a value that may be bytes or text, so the cases differ in
    // nothing but that type.
    const auto lent = [](const json& value) {
        return json{
            {"algorithm", "1.2.643.2.2.9"}, {"paramSet", "1.2.643.2.2.30.1"}, {"value", value}};
    };
    json params = {{"dataForSign", json::binary(Bytes{1, 2})},
                   {"dataForSignDigest", lent(json::binary(Bytes(digest)))}};
    {
        const LentDataForSign job(params, "hex", false);
        // Must be fatal, because the lines below dereference the optional.
        ASSERT_TRUE(job.jobs().front().knownDigest);
        EXPECT_EQ(job.jobs().front().knownDigest->value, digest);
        EXPECT_EQ(job.jobs().front().knownDigest->algorithmOid, "1.2.643.2.2.9");
        EXPECT_EQ(job.jobs().front().knownDigest->paramsOid, "1.2.643.2.2.30.1");
    }
    // Two requests that must give no digest. In the first the document is bytes but the digest is
    // hex text, so lentDigestOf turns it down. In the second the digest is bytes but the document
    // is text, so the job is read by dataForSignFromJson, which does not look for a digest.
    for (const json& page : {json{{"dataForSign", json::binary(Bytes{1, 2})},
                                  {"dataForSignDigest", lent(utils::toHex(digest))}},
                             json{{"dataForSign", "0102"},
                                  {"dataForSignDigest", lent(json::binary(Bytes(digest)))}}}) {
        // The constructor needs a params object it may change, and the elements of the list are
        // const.
        json copy = page;
        EXPECT_FALSE(LentDataForSign(copy, "hex", false).jobs().front().knownDigest) << page.dump();
    }
}

TEST(SignedAttributeFromJson, TagIsTheLowByteOfANumber) {
    // 268 is 0x10C, whose low byte is 0x0C, or 12. 23.9 loses its fraction and gives 23. 1e300 is
    // a number as well, yet it is refused, while true and "12" fail for not being numbers at all.
    const struct {
        const char* attribute;
        int32_t tag;  // -1: refused with InvalidParam
    } cases[] = {
        {R"({"oid": "1.2.3", "tag": 12, "value": "x"})", 12},
        {R"({"oid": "1.2.3", "tag": 268, "value": "x"})", 12},
        {R"({"oid": "1.2.3", "tag": -1, "value": "x"})", 255},
        {R"({"oid": "1.2.3", "tag": 23.9, "value": "x"})", 23},
        {R"({"oid": "1.2.3", "tag": 1e300, "value": "x"})", -1},
        {R"({"oid": "1.2.3", "tag": true, "value": "x"})", -1},
        {R"({"oid": "1.2.3", "tag": "12", "value": "x"})", -1},
        {R"({"oid": "1.2.3", "tag": 12})", -1},
        {R"({"oid": "1.2.3", "tag": 12, "value": 5})", -1},
        {R"({"oid": 1, "tag": 12, "value": "x"})", -1},
        {R"({"tag": 12, "value": "x"})", -1},
    };
    for (const auto& c : cases) {
        const json attribute = json::parse(c.attribute);
        // A tag that was read lies between 0 and 255, so a negative entry is free to mark a
        // refusal.
        if (c.tag < 0) {
            EXPECT_THROW(signedAttributeFromJson(attribute), InvalidParam) << c.attribute;
        } else {
            EXPECT_EQ(asJson(signedAttributeFromJson(attribute)),
                      asJson(SignedAttribute{"1.2.3", c.tag, "x"}))
                << c.attribute;
        }
    }
    // A value that is no object gives the library's type error, unlike an object with a bad
    // member, which gives InvalidParam.
    EXPECT_THROW(signedAttributeFromJson(json(nullptr)), json::type_error);
    EXPECT_EQ(signedAttributesFromJson(json::array()).size(), 0u);
}

TEST(GroupDataForSignFromJson, EveryElementInOrder) {
    // An empty array is a valid group without jobs, whereas a missing member is refused below.
    EXPECT_TRUE(
        groupDataForSignFromJson({{"groupDataForSign", json::array()}}, "hex", false).empty());
    // The member as an object, the member missing, the member as text, and params that is itself
    // an array.
    for (const json& refused : {json::parse(R"({"groupDataForSign": {}})"), json::object(),
                                json::parse(R"({"groupDataForSign": "48"})"), json::array()}) {
        EXPECT_THROW(groupDataForSignFromJson(refused, "hex", false), InvalidParam) << refused;
    }

    // The second element names base64 for its data, but its reference "3000" must still be read as
    // hex, the format passed in.
    const json params = json::parse(R"({"format": "hex", "groupDataForSign": [
        {"dataForSign": "48656C6C6F"},
        {"dataForSign": "SGVsbG8=", "format": "base64", "attached": true,
         "signedAttributes": {"cmsReferences": ["3000"]}}]})");
    const auto jobs = groupDataForSignFromJson(params, "hex", true);
    ASSERT_EQ(jobs.size(), 2u);
    // In uMarv mode the certificate default turns to false. For the second job below,
    // "signedAttributes" is present, yet signing time and signing certificate stay off for the
    // same reason.
    EXPECT_EQ(describe(jobs[0]), expectedJob({{"addUserCertificate", false}}));
    EXPECT_EQ(describe(jobs[1]), expectedJob({{"attached", true},
                                              {"addUserCertificate", false},
                                              {"cmsReferences", {"3000"}}}));

    // The second element is empty and the third has the wrong type. EmptyData, not a type error,
    // shows that elements are read in order and that the first failure ends the read.
    const json broken = json::parse(R"({"groupDataForSign": [
        {"dataForSign": "48"}, {"dataForSign": ""}, {"dataForSign": 1}]})");
    EXPECT_THROW(groupDataForSignFromJson(broken, "hex", false), EmptyData);
}

TEST(SignedAttributesToList, LastValueOfEachTypeInOidOrder) {
    // The types are added in the reverse of their OID order, so the sorted result cannot come from
    // the order of the calls.
    pkcs9::Attributes attributes;
    attributes.addValue("1.2.840.113549.1.9.5",
                        der::encodeTagged(0x17, testsupport::bytesOf("250101000000Z")));
    attributes.addValue("1.2.840.113549.1.9.3", der::encodeOid("1.2.840.113549.1.7.1"));
    // "b" goes in before "a", yet the expected entry is "Yg==", which is "b": the last value is
    // picked by the order of the values, not by the order of adding.
    attributes.addValue("1.2.643.100.2", der::encodeUtf8String("b"));
    attributes.addValue("1.2.643.100.2", der::encodeUtf8String("a"));
    const auto list = signedAttributesToList(attributes, "base64");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(asJson(list[0]), asJson(SignedAttribute{"1.2.643.100.2", 12, "Yg=="}));
    EXPECT_EQ(asJson(list[1]), asJson(SignedAttribute{"1.2.840.113549.1.9.3", 6, "KoZIhvcNAQcB"}));
    EXPECT_EQ(asJson(list[2]),
              asJson(SignedAttribute{"1.2.840.113549.1.9.5", 23, "MjUwMTAxMDAwMDAwWg=="}));

    // Starts as an array to show that the function replaces the target instead of adding to it.
    json target = json::array();
    signedAttributeToJson(target, list[1]);
    EXPECT_EQ(target, json::parse(R"({"oid": "1.2.840.113549.1.9.3", "tag": 6,
                                      "value": "KoZIhvcNAQcB"})"));
    // JSON numbers compare equal whether signed or unsigned, so the comparison above cannot tell
    // them apart.
    EXPECT_TRUE(target["tag"].is_number_unsigned());
}

// The signature OCTET STRING of the first signer of a ContentInfo.
Bytes signatureInFile(const Bytes& cms) {
    // A ContentInfo is a SEQUENCE of a content type and a tagged wrapper. Element 1 is that
    // wrapper, and its value is the SignedData.
    const Bytes signedData = Tlv(der::decodeSequence(cms).at(1)).value();
    // The signerInfos come last in SignedData, so this works with or without the optional
    // certificates before them.
    const Bytes signerInfos = der::decodeSequence(signedData).back();
    // The signature is the last element of a SignerInfo only while there are no unsigned
    // attributes, which would follow it.
    return der::decodeOctetString(der::decodeSequence(*der::decodeSet(signerInfos).begin()).back());
}

// CMS made by OpenSSL with its GOST engine, described by us.
class Pkcs7JsonOpenSslIntegration : public OpenSslPeer {
protected:
    // Makes a fresh key and a self-signed certificate for each test. The serial number 0x0b0c is
    // fixed so that tests can expect it, and the subjectKeyIdentifier extension is what signing
    // with -keyid later refers to.
    void SetUp() override {
        const auto made = openssl(
            "req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -md_gost12_256"
            " -nodes -keyout " +
            path("key.pem") +
            " -subj '/CN=Signer' -days 30 -set_serial 0x0b0c -addext subjectKeyIdentifier=hash"
            " -outform DER -out " +
            path("cert.der"));
        // A fatal failure in SetUp keeps the test body from running without a certificate.
        ASSERT_EQ(made.exitCode, 0) << made.output;
        write("data.txt", kHelloBytes);
        certificate_ = X509(read("cert.der"));
    }

    // Signs data.txt and returns the DER, with options appended to the command. -nosmimecap leaves
    // out the S/MIME capabilities attribute, which would otherwise add to the attributes the tests
    // count. Each call writes the same cms.der.
    Bytes sign(const std::string& options) const {
        const auto signed_ =
            openssl("cms -sign -engine gost -md md_gost12_256 -binary -nosmimecap -signer " +
                    path("cert.der") + " -inkey " + path("key.pem") + " -in " + path("data.txt") +
                    " -outform DER -out " + path("cms.der") + " " + options);
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
        EXPECT_EQ(signed_.exitCode, 0) << signed_.output;
        return read("cms.der");
    }

    X509 certificate_;
};

TEST_F(Pkcs7JsonOpenSslIntegration, AttachedSignatureWithCertificate) {
    const Bytes cms = sign("-nodetach");
    // An array at first, so that the test also shows the old value being replaced by an object.
    json described = json::array();
    pkcs7ToJson(described, cms, "hex", false);
    EXPECT_EQ(described["content"], kHello);
    ASSERT_EQ(described["signerInfos"].size(), 1u);
    const json& signer = described["signerInfos"][0];
    EXPECT_EQ(signer["serialNumber"], "0B0C");
    EXPECT_EQ(signer["digestAlgorithmOid"], "1.2.643.7.1.1.2.2");
    EXPECT_EQ(signer["digestAlgorithmName"], "GOST R 34.11-2012-256");
    EXPECT_FALSE(signer["signAlgorithmName"].get<std::string>().empty());
    EXPECT_FALSE(signer["signAlgorithmOid"].get<std::string>().empty());
    EXPECT_EQ(signer["x509"], utils::toHex(certificate_.der()));
    // The certificate has a key identifier, but this signer is named by issuer and serial number,
    // so the member must be missing.
    EXPECT_FALSE(signer.contains("subjectKeyIdentifier"));

    // "digest *file", after the engine's own line.
    const std::string digest =
        openssl("dgst -engine gost -md_gost12_256 -r " + path("data.txt")).output;
    const size_t end = digest.find(" *");
    // If no line comes before the digest, rfind gives npos, and npos + 1 wraps to 0, the start of
    // the text.
    const size_t begin = digest.rfind('\n', end) + 1;
    // Decoding and encoding again brings OpenSSL's hex into the letter case that toHex writes.
    EXPECT_EQ(signer["digest"], utils::toHex(utils::fromHex(digest.substr(begin, end - begin))));

    // The signature as the key made it: OpenSSL's file holds its halves the
    // other way round.
    Bytes signature = utils::fromHex(signer["signature"].get<std::string>());
    // The rotation below steps 32 bytes into the signature, so the size has to be certain first.
    ASSERT_EQ(signature.size(), 64u);
    // Rotating 64 bytes by 32 swaps the two halves, which gives the order stored in the file.
    std::rotate(signature.begin(), signature.begin() + 32, signature.end());
    EXPECT_EQ(signature, signatureInFile(cms));

    ASSERT_EQ(signer["attributes"].size(), 3u);
    // The attributes come in OID order: content type (.3), message digest (.4), signing time (.5).
    // The value here is the content of the OID 1.2.840.113549.1.7.1 without its tag and length
    // bytes.
    EXPECT_EQ(signer["attributes"][0], json::parse(R"({"oid": "1.2.840.113549.1.9.3", "tag": 6,
                              "value": "2A864886F70D010701"})"));
    EXPECT_EQ(signer["attributes"][1]["oid"], "1.2.840.113549.1.9.4");
    EXPECT_EQ(signer["attributes"][1]["tag"], 4);
    EXPECT_EQ(signer["attributes"][1]["value"], signer["digest"]);
    EXPECT_EQ(signer["attributes"][2]["oid"], "1.2.840.113549.1.9.5");
    EXPECT_EQ(signer["attributes"][2]["tag"], 23);
    // The time changes with each run, so only its length is checked: a UTCTime such as
    // 250101000000Z has 13 characters, which is 26 hex digits.
    EXPECT_EQ(signer["attributes"][2]["value"].get<std::string>().size(), 26u);
}

TEST_F(Pkcs7JsonOpenSslIntegration, DetachedWithoutCertificatesOrAttributes) {
    json described;
    // Passes true for isUMarv, so the other issuer format is used here as well. Without signed
    // attributes there is no message digest to read, hence the empty "digest" below.
    pkcs7ToJson(described, sign("-nocerts -noattr"), "base64", true);
    EXPECT_EQ(described["content"], "");
    ASSERT_EQ(described["signerInfos"].size(), 1u);
    const json& signer = described["signerInfos"][0];
    EXPECT_FALSE(signer.contains("x509"));
    EXPECT_EQ(signer["digest"], "");
    EXPECT_EQ(signer["attributes"], json::array());
    // Base64 of the bytes 0B 0C, the serial number set in SetUp.
    EXPECT_EQ(signer["serialNumber"], "Cww=");
}

// "-keyid -nocerts": the signer is named by its key identifier alone, which
// the description gives beside the (empty) serial number.
TEST_F(Pkcs7JsonOpenSslIntegration, SignerNamedByKeyIdentifierAloneIsNamedByIt) {
    const std::string printed =
        openssl("x509 -inform DER -in " + path("cert.der") + " -noout -ext subjectKeyIdentifier")
            .output;
    // OpenSSL prints the extension's name on the first line and the identifier on the next, as hex
    // pairs with colons between them.
    std::string identifier = printed.substr(printed.find('\n') + 1);
    std::erase_if(identifier, [](char c) { return c == ':' || std::isspace(c) != 0; });
    // Guards against a vacuous match, since an identifier that could not be parsed would be empty
    // text.
    ASSERT_FALSE(identifier.empty()) << printed;
    json described;
    pkcs7ToJson(described, sign("-keyid -nocerts"), "hex", false);
    ASSERT_EQ(described["signerInfos"].size(), 1u);
    const json& signer = described["signerInfos"][0];
    EXPECT_EQ(signer["subjectKeyIdentifier"], identifier) << printed;
    // The serial number is still a member, but empty, so the key identifier is all that names this
    // signer.
    EXPECT_EQ(signer["serialNumber"], "");
    EXPECT_FALSE(signer.contains("x509"));
}

TEST(Pkcs7ToJson, BytesThatAreNoSignedDataLeaveTheTargetAlone) {
    json target = "untouched";
    // This is well-formed DER, a SEQUENCE holding the INTEGER 1, but not a SignedData. The next
    // input is a lone tag byte without a length, so it is not even DER.
    EXPECT_ANY_THROW(pkcs7ToJson(target, {0x30, 0x03, 0x02, 0x01, 0x01}, "hex", false));
    EXPECT_ANY_THROW(pkcs7ToJson(target, {0x04}, "hex", false));
    // Checked after both failures, so neither of them may have written to the target.
    EXPECT_EQ(target, "untouched");
}

}  // namespace

}  // namespace signing_request_json_test
