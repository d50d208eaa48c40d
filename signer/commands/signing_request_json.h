#pragma once

// CMS signing jobs read from a request, and CMS SignedData described for the
// page. The format is the byte encoding the calling command passes ("hex",
// "base64", "base64UrlSafe").

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "pki/algorithm.h"
#include "pki/cms_signed_data.h"
#include "pki/pkcs9_attributes.h"
#include "signer/provider/data_for_sign.h"

using SignedAttribute = SignedAttributeEntry;

// One job from a request object. "dataForSign" is required (InvalidParam when
// missing, EmptyData when it decodes to nothing); it and "cmsSign" are decoded
// in the object's own "format" when it has one, else in format. Outside uMarv
// mode the user's certificate is added by default, and with "signedAttributes"
// present the signing time and signing certificate too; "cmsReferences" are
// always decoded in format. A flag that is not a boolean, or an attribute list
// that is not an array, throws the JSON library's type error.
DataForSign dataForSignFromJson(const nlohmann::json& params, std::string_view format,
                                bool isUMarv);
// The one job of a request object, read as above, except that a
// "dataForSign" the host already decoded out of a large body (a JSON binary
// value) is lent to the job instead of copied: a document is the request's
// largest value. The loan ends with this object, which moves the document
// back, since a command that asks the user for a secret runs again on the
// same params.
class LentDataForSign {
public:
    LentDataForSign(nlohmann::json& params, std::string_view format, bool isUMarv);
    LentDataForSign(const LentDataForSign&) = delete;
    LentDataForSign& operator=(const LentDataForSign&) = delete;
    ~LentDataForSign();

    const std::vector<DataForSign>& jobs() const noexcept { return jobs_; }

private:
    nlohmann::json& params_;
    std::vector<DataForSign> jobs_;
    bool lent_ = false;
};

// One job per element of "groupDataForSign", in order; InvalidParam when that
// member is missing or not an array.
std::vector<DataForSign> groupDataForSignFromJson(const nlohmann::json& params,
                                                  std::string_view format, bool isUMarv);

// {"oid": text, "tag": number, "value": text}; the tag is the low 8 bits of the
// number. InvalidParam when a member is missing or of another type (a boolean
// tag included); the JSON library's type error when the value is no object.
SignedAttribute signedAttributeFromJson(const nlohmann::json& attribute);
// Each element of an array in order; the JSON library's type error for a value
// that is not an array.
std::vector<SignedAttribute> signedAttributesFromJson(const nlohmann::json& attributes);

// The digest named by "rsaHashAlgorithm"; an empty Algorithm when the member is
// missing or empty, UnsupportedAlgorithm for an OID the registry does not know.
Algorithm rsaHashAlgorithmFromJson(const nlohmann::json& params);

// {"content": the encapsulated content ("" when detached), "signerInfos": [...]}.
// Bytes that are no CMS SignedData fail before the target is touched.
void pkcs7ToJson(nlohmann::json& target, const Bytes& cms, std::string_view format, bool isUMarv);

void signerInfoToJson(nlohmann::json& target, const SignerInfo& signer, std::string_view format);

// One entry per attribute type, in OID order, describing the type's last value:
// its tag and content octets in format. Types without a value are left out.
// Asn1DecodingError for a value that is not one DER element.
std::vector<SignedAttribute> signedAttributesToList(const pkcs9::Attributes& attributes,
                                                    std::string_view format);

void signedAttributeToJson(nlohmann::json& target, const SignedAttribute& attribute);
