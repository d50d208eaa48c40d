#include "signer/commands/request_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/basic_exception.h"
#include "common/code_pages.h"
#include "common/hex.h"
#include "pki/der.h"
#include "signer/testing/openssl_peer.h"

namespace request_json_test {

namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;

TEST(SubjectFromJson, NamedMembersOnly) {
    const SubjectName subject = subjectFromJson(json::parse(
        R"({"subjectDN": {"commonName": "Иванов Иван", "inn": "007701234567", "CommonName": 1}})"));
    SubjectName expected;
    expected.commonName = "Иванов Иван";
    expected.inn = "007701234567";
    EXPECT_EQ(subject, expected);

    json written = json::array();
    subjectToJson(written, subject);
    EXPECT_EQ(written.size(), 21u);
    EXPECT_EQ(written["commonName"], "Иванов Иван");
    EXPECT_EQ(written["unstructedName"], "");
    EXPECT_EQ(subjectFromJson({{"subjectDN", written}}), subject);
}

TEST(SubjectFromJson, EveryMemberComesBackUnderItsKey) {
    const char* const keys[] = {
        "country",       "stateOrProvince", "locality",     "organization", "organizationalUnit",
        "title",         "commonName",      "emailAddress", "serialNumber", "pseudonym",
        "postalAddress", "unstructedName",  "surname",      "givenName",    "streetAddress",
        "inn",           "rnsFss",          "kpFss",        "ogrn",         "snils",
        "ogrnIp"};
    json names = json::object();
    for (const char* key : keys) {
        names[key] = std::string("value of ") + key;
    }
    json written;
    subjectToJson(written, subjectFromJson({{"subjectDN", names}}));
    EXPECT_EQ(written, names);
}

TEST(SubjectFromJson, RefusedShapes) {
    EXPECT_EQ(subjectFromJson(json::parse(R"({"subjectDN": {}})")), SubjectName{});
    for (const char* params :
         {R"({})", R"({"subjectDN": []})", R"({"subjectDN": "CN=x"})", R"([{"subjectDN": {}}])"}) {
        EXPECT_THROW(subjectFromJson(json::parse(params)), InvalidParam) << params;
    }
    try {
        subjectFromJson(json::parse(R"({"subjectDN": {"inn": 7701234567}})"));
        ADD_FAILURE() << "a number was taken as a name";
    } catch (const json::type_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("type must be string, but is number"));
    }
}

// The slots of a policy, with what each checker was made with.
std::vector<std::string> slotsOf(const PasswordPolicy& policy) {
    std::vector<std::string> slots;
    for (const auto& [slot, checker] : policy.checkers) {
        std::string described = std::to_string(slot);
        if (const auto* limited = dynamic_cast<const UintChecker*>(checker.get())) {
            described += " limit " + std::to_string(limited->limit());
        } else if (const auto* sequences =
                       dynamic_cast<const PredefinedSequencesChecker*>(checker.get())) {
            described += " length " + std::to_string(sequences->substringLength()) + " of " +
                         std::to_string(sequences->sequences().size());
        } else if (const auto* regex = dynamic_cast<const RegexChecker*>(checker.get())) {
            described += " " + utils::utf16ToUtf8(regex->pattern());
        }
        slots.push_back(described);
    }
    return slots;
}

TEST(PasswordPolicyFromJson, Policies) {
    const struct {
        const char* params;
        int minLength;
        int maxLength;
        std::vector<std::string> slots;
    } cases[] = {
        {R"({})", 6, 32, {}},
        {R"([])", 6, 32, {}},
        {R"({"passwordPolicy": {}})", 6, 32, {}},
        {R"({"passwordPolicy": {"minLength": 8, "maxLength": 16, "upperCase": true, "digit": true}})",
         8,
         16,
         {"2", "4"}},
        {R"({"passwordPolicy": {"minLength": 32, "maxLength": 32}})", 32, 32, {}},
        // Lengths are taken by their low 8 bits, fractions cut off.
        {R"({"passwordPolicy": {"minLength": 263, "maxLength": 20.7}})", 7, 20, {}},
        {R"({"passwordPolicy": {"special": true, "lowerCase": true, "upperCase": false,
                                "regex": "^[А-Яа-я0-9]+$"}})",
         6,
         32,
         {"1 ^[А-Яа-я0-9]+$", "3", "5"}},
        {R"({"passwordPolicy": {"regex": ""}})", 6, 32, {}},
        {R"({"passwordPolicy": {"duplicatedSymbols": 0}})", 6, 32, {}},
        {R"({"passwordPolicy": {"duplicatedSymbols": 3}})", 6, 32, {"6 limit 3"}},
        {R"({"passwordPolicy": {"duplicatedSymbols": true}})", 6, 32, {"6 limit 1"}},
        {R"({"passwordPolicy": {"predefinedSequences": {"substrLength": 3}}})",
         6,
         32,
         {"7 length 3 of 7"}},
        {R"({"passwordPolicy": {"predefinedSequences": {"sequences": ["0123456789"],
                                                        "substrLength": 4}}})",
         6,
         32,
         {"7 length 4 of 1"}},
        {R"({"passwordPolicy": {"predefinedSequences": {"sequences": ["abc"], "substrLength": 1}}})",
         6,
         32,
         {}},
        {R"({"passwordPolicy": {"predefinedSequences": {"sequences": "abc", "substrLength": 2}}})",
         6,
         32,
         {"7 length 2 of 7"}},
        {R"({"passwordPolicy": {"predefinedSequences": [3]}})", 6, 32, {}},
        {R"({"passwordPolicy": {"duplicatedCombinations": 2,
                                "predefinedSequences": {"substrLength": 3}}})",
         6,
         32,
         {"7 length 3 of 7", "8 limit 2"}},
    };
    for (const auto& c : cases) {
        const PasswordPolicy policy = passwordPolicyFromJson(json::parse(c.params));
        EXPECT_EQ(policy.minLength, c.minLength) << c.params;
        EXPECT_EQ(policy.maxLength, c.maxLength) << c.params;
        EXPECT_EQ(slotsOf(policy), c.slots) << c.params;
    }
}

TEST(PasswordPolicyFromJson, ChosenSequencesAndDefaultsAreThoseChecked) {
    const PasswordPolicy chosen = passwordPolicyFromJson(json::parse(
        R"({"passwordPolicy": {"predefinedSequences": {"sequences": ["йцукен", "1029"],
                                                       "substrLength": 3}}})"));
    const auto& checker = dynamic_cast<const PredefinedSequencesChecker&>(
        *chosen.checkers.at(check_id::kPredefinedSequences));
    EXPECT_THAT(checker.sequences(), ElementsAre(u"йцукен", u"1029"));
    EXPECT_FALSE(checker.check(u"пароль-цук-1"));
    EXPECT_TRUE(checker.check(u"qwerty-1234"));

    const PasswordPolicy defaults = passwordPolicyFromJson(
        json::parse(R"({"passwordPolicy": {"predefinedSequences": {"substrLength": 4}}})"));
    const auto& defaultChecker = dynamic_cast<const PredefinedSequencesChecker&>(
        *defaults.checkers.at(check_id::kPredefinedSequences));
    EXPECT_EQ(defaultChecker.sequences(), defaultPasswordSequences());
    EXPECT_FALSE(defaultChecker.check(u"xqwerx"));
}

TEST(PasswordPolicyFromJson, RefusedPolicies) {
    const struct {
        const char* params;
        const char* error;
    } cases[] = {
        {R"({"passwordPolicy": {"minLength": 5}})", "Некорректные значения политики паролей"},
        {R"({"passwordPolicy": {"maxLength": 33}})", "Некорректные значения политики паролей"},
        {R"({"passwordPolicy": {"minLength": 10, "maxLength": 9}})",
         "Некорректные значения политики паролей"},
        {R"({"passwordPolicy": {"minLength": 256}})", "Некорректные значения политики паролей"},
        {R"({"passwordPolicy": []})", "cannot use value() with array"},
        {R"({"passwordPolicy": null})", "cannot use value() with null"},
        {R"({"passwordPolicy": {"minLength": "8"}})", "type must be number, but is string"},
        {R"({"passwordPolicy": {"duplicatedCombinations": null}})",
         "type must be number, but is null"},
        {R"({"passwordPolicy": {"predefinedSequences": {"substrLength": [3]}}})",
         "type must be number, but is array"},
        {R"({"passwordPolicy": {"digit": 1}})", "type must be boolean, but is number"},
        {R"({"passwordPolicy": {"regex": 5}})", "type must be string, but is number"},
        {R"({"passwordPolicy": {"predefinedSequences": {"sequences": [1], "substrLength": 0}}})",
         "type must be string, but is number"},
    };
    for (const auto& c : cases) {
        try {
            passwordPolicyFromJson(json::parse(c.params));
            ADD_FAILURE() << "accepted " << c.params;
        } catch (const std::exception& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.error)) << c.params;
        }
    }
    EXPECT_THROW(passwordPolicyFromJson(json::parse(R"({"passwordPolicy": {"minLength": 5}})")),
                 std::invalid_argument);
}

TEST(Pkcs10ToJson, AnUnreadableKeyLeavesOnlyTheKeyGroupOut) {
    Pkcs10RequestInfo info;
    info.subject.commonName = "Ключ";
    info.extensions.keyUsage = 1;
    info.publicKeyInfo =
        PublicKeyInfo(Algorithm("Unknown", "1.2.3.4"), "1.2.3.5", "", PublicKey(Bytes(64, 1)));
    const Pkcs10 request(
        Algorithm("GOST R 34.10-2012-256/GOST R 34.11-2012-256", "1.2.643.7.1.1.3.2"),
        info.encode(), Bytes{0xAB, 0xCD});
    json described = "replaced";
    pkcs10ToJson(described, request);
    EXPECT_EQ(described.size(), 3u) << described;
    EXPECT_EQ(described["subjectDN"]["commonName"], "Ключ");
    EXPECT_EQ(described["extensions"]["keyUsage"],
              json::parse(R"({"digitalSignature": true, "critical": false})"));
    EXPECT_EQ(described["thumbprint"], "ABCD");
}

// Requests made by OpenSSL with its GOST engine, described by us.
using RequestJsonOpenSslIntegration = OpenSslPeer;

TEST_F(RequestJsonOpenSslIntegration, GostRequestDescription) {
    write("openssl.cnf", testsupport::bytesOf(R"([req]
distinguished_name = dn
string_mask = utf8only
[dn]
[request]
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = 1.3.6.1.5.5.7.3.2, 1.3.6.1.5.5.7.3.4
certificatePolicies = 1.2.643.100.113.1
basicConstraints = CA:FALSE
)"));
    const auto made = openssl(
        "req -new -engine gost -newkey gost2012_256 -pkeyopt paramset:TCB -md_gost12_256 -nodes"
        " -keyout " +
        path("key.pem") +
        " -utf8 -subj '/C=RU/O=ООО Ромашка/CN=Иванов Иван/INN=007701234567/SNILS=11223344595'"
        " -config " +
        path("openssl.cnf") + " -reqexts request -outform DER -out " + path("request.der"));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    json described;
    pkcs10ToJson(described, Pkcs10(read("request.der")));

    const json& subject = described["subjectDN"];
    EXPECT_EQ(subject.size(), 21u);
    EXPECT_EQ(subject["country"], "RU");
    EXPECT_EQ(subject["organization"], "ООО Ромашка");
    EXPECT_EQ(subject["commonName"], "Иванов Иван");
    EXPECT_EQ(subject["inn"], "007701234567");
    EXPECT_EQ(subject["snils"], "11223344595");
    EXPECT_EQ(subject["ogrn"], "");

    EXPECT_EQ(described["extensions"], json::parse(R"({
        "keyUsage": {"digitalSignature": true, "nonRepudiation": true, "critical": true},
        "extendedKeyUsage": {"oids": ["1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"],
                             "critical": false},
        "certificatePolicy": {"oids": ["1.2.643.100.113.1"], "critical": false},
        "basicConstraints": {"isCa": false, "critical": false},
        "includeSubjSignTool": false, "customExtensions": []})"));

    EXPECT_EQ(described["algName"], "GOST R 34.10-2012-256");
    EXPECT_EQ(described["algOid"], "1.2.643.7.1.1.1.1");
    EXPECT_EQ(described["paramsOid"], "1.2.643.7.1.2.1.1.2");
    EXPECT_EQ(described["paramsName"], "id-tc26-gost-3410-12-256-paramSetB");

    const auto exported =
        openssl("req -engine gost -inform DER -in " + path("request.der") +
                " -noout -pubkey 2>/dev/null | OPENSSL_CONF=/dev/null openssl pkey"
                " -engine gost -pubin -outform DER -out " +
                path("spki.der"));
    ASSERT_EQ(exported.exitCode, 0) << exported.output;
    EXPECT_EQ(described["publicKey"], utils::toHex(gostKeyOf(read("spki.der"))));

    const auto text =
        openssl("req -engine gost -inform DER -in " + path("request.der") + " -noout -text");
    EXPECT_EQ(described["thumbprint"], printedSignature(text.output));
}

}  // namespace

}  // namespace request_json_test
