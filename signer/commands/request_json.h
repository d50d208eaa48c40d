#pragma once

// Subject names and parsed PKCS#10 requests as the page sees them, and the
// password policy a page attaches to a new PIN or key password.

#include <nlohmann/json.hpp>

#include "pki/pkcs10.h"
#include "pki/subject_dn.h"
#include "signer/ui/password_policy.h"

// The 21 texts of a request's subject; empty ones are not encoded.
using SubjectName = SubjectDN;

// The texts of params' "subjectDN" object (missing members are empty, other
// members ignored). InvalidParam when "subjectDN" is missing or not an object;
// a member that is not a text throws the JSON library's type error.
SubjectName subjectFromJson(const nlohmann::json& params);

// All 21 members, empty ones as empty strings.
void subjectToJson(nlohmann::json& target, const SubjectName& subject);

// "subjectDN", "extensions", "thumbprint" (the signature value), then the
// key's algorithm, parameter set and public key in hex. Never fails: a group
// whose reading fails is left out from that point on.
void pkcs10ToJson(nlohmann::json& target, const Pkcs10& request);

// The policy of params' "passwordPolicy"; lengths 6 and 32 and no checks when
// there is none. Lengths outside 6 ≤ min ≤ max ≤ 32 throw std::invalid_argument;
// a member of the wrong kind throws the JSON library's type error.
PasswordPolicy passwordPolicyFromJson(const nlohmann::json& params);
