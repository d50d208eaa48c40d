#include "signer/commands/request_json.h"

#include <array>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/basic_exception.h"
#include "common/code_pages.h"
#include "common/hex.h"
#include "common/json_keys.h"
#include "pki/gost_params.h"
#include "signer/commands/certificate_json.h"
#include "signer/commands/json_helpers.h"

namespace {

using nlohmann::json;

struct SubjectMember {
    std::string_view key;
    std::string SubjectName::*text;
};

constexpr std::array<SubjectMember, 21> kSubjectMembers = {{
    {jsonkey::subject_name::kCountry, &SubjectName::country},
    {jsonkey::subject_name::kStateOrProvince, &SubjectName::stateOrProvince},
    {jsonkey::subject_name::kLocality, &SubjectName::locality},
    {jsonkey::subject_name::kOrganization, &SubjectName::organization},
    {jsonkey::subject_name::kOrganizationalUnit, &SubjectName::organizationalUnit},
    {jsonkey::subject_name::kTitle, &SubjectName::title},
    {jsonkey::subject_name::kCommonName, &SubjectName::commonName},
    {jsonkey::subject_name::kEmailAddress, &SubjectName::emailAddress},
    {jsonkey::subject_name::kSerialNumber, &SubjectName::serialNumber},
    {jsonkey::subject_name::kPseudonym, &SubjectName::pseudonym},
    {jsonkey::subject_name::kPostalAddress, &SubjectName::postalAddress},
    {jsonkey::subject_name::kUnstructedName, &SubjectName::unstructedName},
    {jsonkey::subject_name::kSurname, &SubjectName::surname},
    {jsonkey::subject_name::kGivenName, &SubjectName::givenName},
    {jsonkey::subject_name::kStreetAddress, &SubjectName::streetAddress},
    {jsonkey::subject_name::kInn, &SubjectName::inn},
    {jsonkey::subject_name::kRnsFss, &SubjectName::rnsFss},
    {jsonkey::subject_name::kKpFss, &SubjectName::kpFss},
    {jsonkey::subject_name::kOgrn, &SubjectName::ogrn},
    {jsonkey::subject_name::kSnils, &SubjectName::snils},
    {jsonkey::subject_name::kOgrnIp, &SubjectName::ogrnIp},
}};

constexpr uint8_t kLowestMinLength = 6;
constexpr uint8_t kHighestMaxLength = 32;

// A one-byte number member of the policy, or the default when it is missing.
uint8_t byteMember(const json& holder, std::string_view key, uint8_t defaultValue) {
    return lowByteOf(holder.value(key, json(defaultValue)));
}

std::shared_ptr<const AbstractChecker> sequencesChecker(const json& wanted) {
    namespace key = jsonkey::password_policy;
    std::vector<std::u16string> sequences;
    const json* listed = findMember(wanted, key::kSequences);
    if (listed != nullptr && listed->is_array()) {
        for (const json& sequence : *listed) {
            sequences.push_back(utils::utf8ToUtf16(sequence.get<std::string>()));
        }
    }
    const uint8_t substringLength = byteMember(wanted, key::kSubstrLength, 0);
    // Windows of one character would forbid every character of the sequences.
    if (substringLength <= 1) {
        return nullptr;
    }
    if (sequences.empty()) {
        sequences = defaultPasswordSequences();
    }
    try {
        return std::make_shared<PredefinedSequencesChecker>(std::move(sequences), substringLength);
    } catch (const std::regex_error&) {
        throw InvalidParam();
    }
}

}  // namespace

SubjectName subjectFromJson(const json& params) {
    const json* names = findMember(params, jsonkey::subject_name::kSubjectDN);
    if (names == nullptr || !names->is_object()) {
        throw InvalidParam();
    }
    SubjectName subject;
    for (const SubjectMember& member : kSubjectMembers) {
        subject.*member.text = names->value(member.key, std::string());
    }
    return subject;
}

void subjectToJson(json& target, const SubjectName& subject) {
    target = json::object();
    for (const SubjectMember& member : kSubjectMembers) {
        target[member.key] = subject.*member.text;
    }
}

void pkcs10ToJson(json& target, const Pkcs10& request) {
    namespace key = jsonkey::certificate_info;
    target = json::object();
    skipOnFailure([&] {
        json subject;
        subjectToJson(subject, request.subject());
        target[jsonkey::subject_name::kSubjectDN] = std::move(subject);
    });
    skipOnFailure([&] {
        json extensions;
        extensionsToJson(extensions, request.extensions());
        target[jsonkey::extensions::kExtensions] = std::move(extensions);
    });
    // The signature value itself, as certificates show theirs.
    skipOnFailure([&] { target[key::kThumbprint] = utils::toHex(request.signature()); });
    skipOnFailure([&] {
        const PublicKeyInfo info = request.publicKeyInfo();
        target[key::kAlgName] = info.algorithm.name();
        target[key::kAlgOid] = info.algorithm.oid();
        target[key::kParamsName] = gost3410ParamsNameByOid(info.algorithm, info.paramsOid);
        target[key::kParamsOid] = info.paramsOid;
        json publicKey;
        publicKeyToJson(publicKey, info.key, jsonkey::byte_format::kHex);
        target[jsonkey::provider::kPublicKey] = std::move(publicKey);
    });
}

PasswordPolicy passwordPolicyFromJson(const json& params) {
    namespace key = jsonkey::password_policy;
    PasswordPolicy policy;
    const json* found = findMember(params, jsonkey::session::kPasswordPolicy);
    if (found == nullptr) {
        return policy;
    }
    const json& wanted = *found;

    policy.minLength = byteMember(wanted, key::kMinLength, kLowestMinLength);
    policy.maxLength = byteMember(wanted, key::kMaxLength, kHighestMaxLength);
    if (policy.maxLength < policy.minLength || policy.minLength < kLowestMinLength ||
        policy.maxLength > kHighestMaxLength) {
        throw std::invalid_argument("Некорректные значения политики паролей");
    }

    auto& checkers = policy.checkers;
    const std::string regex = wanted.value(key::kRegex, std::string());
    if (!regex.empty()) {
        checkers[check_id::kRegex] = std::make_shared<RegexChecker>(utils::utf8ToUtf16(regex));
    }
    if (wanted.value(key::kUpperCase, false)) {
        checkers[check_id::kUpperCase] = std::make_shared<UpperCaseChecker>();
    }
    if (wanted.value(key::kLowerCase, false)) {
        checkers[check_id::kLowerCase] = std::make_shared<LowerCaseChecker>();
    }
    if (wanted.value(key::kDigit, false)) {
        checkers[check_id::kDigit] = std::make_shared<DigitChecker>();
    }
    if (wanted.value(key::kSpecial, false)) {
        checkers[check_id::kSpecial] = std::make_shared<SpecialChecker>();
    }
    if (const uint8_t limit = byteMember(wanted, key::kDuplicatedSymbols, 0); limit != 0) {
        checkers[check_id::kDuplicatedSymbols] = std::make_shared<DuplicatedSymbolsChecker>(limit);
    }
    if (const uint8_t limit = byteMember(wanted, key::kDuplicatedCombinations, 0); limit != 0) {
        checkers[check_id::kDuplicatedCombinations] =
            std::make_shared<DuplicatedCombinationsChecker>(limit);
    }
    const json sequences = wanted.value(key::kPredefinedSequences, json());
    if (sequences.is_object()) {
        if (auto checker = sequencesChecker(sequences)) {
            checkers[check_id::kPredefinedSequences] = std::move(checker);
        }
    }
    return policy;
}
