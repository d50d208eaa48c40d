/*
 * Turns signing requests in JSON into DataForSign jobs, and parsed CMS SignedData back into JSON.
 * On the way in, readJobOptions fills everything but the data, so the copying path
 * (dataForSignFromJson) and the lending path (LentDataForSign) share the same defaults. On the way
 * out, pkcs7ToJson calls signerInfoToJson for each signer, which calls signedAttributesToList and
 * signedAttributeToJson. Bad input is reported by exceptions, and the larger describing functions
 * finish their work before they assign the target. The one piece of shared state is the params
 * object behind a LentDataForSign, which is changed for as long as the loan lasts.
 */
#include "signer/commands/signing_request_json.h"

#include <string>

#include "common/basic_exception.h"
#include "common/command_params.h"
#include "common/json_keys.h"
#include "pki/der.h"
#include "signer/commands/json_helpers.h"

namespace {

using nlohmann::json;

// The list under "attributes" of a request object or of its "signedAttributes".
std::vector<SignedAttribute> attributesOf(const json& holder) {
    // Only a missing member becomes the empty list. A member that is present but null or an object
    // is passed on and refused there with a type error.
    return signedAttributesFromJson(holder.value(jsonkey::cms_sign::kAttributes, json::array()));
}

// Null stands for both a missing member and one that is not text. The pointer refers into the
// object, so it holds only while that object lives unchanged.
const std::string* textMember(const json& object, std::string_view key) {
    const auto member = object.find(key);
    return member != object.end() && member->is_string() ? member->get_ptr<const std::string*>()
                                                         : nullptr;
}

// The digest the host lent beside the document; only bytes count, which no
// request's text can hold.
std::optional<KnownDigest> lentDigestOf(const json& params) {
    namespace key = jsonkey::lent_digest;
    const auto lent = params.find(key::kMember);
    if (lent == params.end() || !lent->is_object()) {
        return std::nullopt;
    }
    const auto value = lent->find(key::kValue);
    const std::string* algorithm = textMember(*lent, key::kAlgorithm);
    const std::string* paramSet = textMember(*lent, key::kParamSet);
    // A digest of the wrong shape is ignored, not refused: the job then simply carries no known
    // digest. Only the types are checked here, not the length of the value or the OIDs.
    if (value == lent->end() || !value->is_binary() || algorithm == nullptr ||
        paramSet == nullptr) {
        return std::nullopt;
    }
    return KnownDigest{*algorithm, *paramSet, static_cast<const Bytes&>(value->get_binary())};
}

}  // namespace

namespace {

// Everything of a job but its data.
void readJobOptions(DataForSign& job, const json& params, std::string_view format, bool isUMarv) {
    namespace key = jsonkey::cms_sign;
    // A default covers only a missing flag. A flag that is present as null, a number or text
    // throws a type error.
    job.attached = params.value(key::kAttached, false);
    job.computeDigest = params.value(key::kComputeDigest, true);
    job.addUserCertificate = params.value(key::kAddUserCertificate, !isUMarv);
    job.cmsSign = getBytesParam(params, key::kCmsSign, format, true);
    job.rsaHashAlgorithm = rsaHashAlgorithmFromJson(params);

    const auto wanted = params.find(key::kSignedAttributes);
    // A null "signedAttributes" counts as present, so it gets past this test and the value() calls
    // below throw on it.
    if (wanted == params.end()) {
        // Without "signedAttributes" the page asks for no signing time, no
        // signing certificate and no references.
        job.signedAttributes.attributes = attributesOf(params);
        return;
    }
    SignedAttributeWishes& wishes = job.signedAttributes;
    // The inner list replaces the top-level "attributes", which is not even read in this case, so
    // the two are never merged.
    wishes.attributes = attributesOf(*wanted);
    wishes.addSigningTime = wanted->value(key::kAddSigningTime, !isUMarv);
    wishes.addSigningCertificateV2 = wanted->value(key::kAddSigningCertificateV2, !isUMarv);
    wishes.addContentIdentifier = wanted->value(key::kAddContentIdentifier, false);
    // The request's format even when the job names its own: the references are
    // other CMS objects of the same request.
    wishes.cmsReferences =
        getBytesListParam(wanted->value(key::kCmsReferences, json::array()), format);
}

}  // namespace

DataForSign dataForSignFromJson(const json& params, std::string_view format, bool isUMarv) {
    DataForSign job;
    job.data = getBytesParam(params, jsonkey::cms_sign::kDataForSign, format, false);
    readJobOptions(job, params, format, isUMarv);
    return job;
}

// Keeps a reference to params for the destructor, so params must outlive this object. Throughout
// the loan "dataForSign" is still a member of params, but an empty one.
LentDataForSign::LentDataForSign(json& params, std::string_view format, bool isUMarv)
    : params_(params) {
    const auto member =
        params.is_object() ? params.find(jsonkey::cms_sign::kDataForSign) : params.end();
    if (member == params.end() || !member->is_binary()) {
        jobs_.push_back(dataForSignFromJson(params, format, isUMarv));
        return;
    }
    // Bytes get the same answer as text that decodes to nothing. Throwing here leaves params as it
    // was.
    if (member->get_binary().empty()) {
        throw EmptyData();
    }
    DataForSign job;
    // The options are read before the document is moved. They can throw, and the destructor does
    // not run for an object whose constructor threw, so a document moved earlier would be lost to
    // the next run.
    readJobOptions(job, params, format, isUMarv);
    job.knownDigest = lentDigestOf(params);
    job.data = std::move(static_cast<Bytes&>(member->get_binary()));
    jobs_.push_back(std::move(job));
    lent_ = true;
}

LentDataForSign::~LentDataForSign() {
    // A job read from text owns its decoded bytes, and params still holds the text, so there is
    // nothing to give back.
    if (!lent_) {
        return;
    }
    // The member is looked up again, because params may have been changed during the loan. If it
    // is gone or no longer binary, the document is dropped with the job.
    const auto member = params_.find(jsonkey::cms_sign::kDataForSign);
    if (member != params_.end() && member->is_binary()) {
        static_cast<Bytes&>(member->get_binary()) = std::move(jobs_.front().data);
    }
}

std::vector<DataForSign> groupDataForSignFromJson(const json& params, std::string_view format,
                                                  bool isUMarv) {
    const json* group = findMember(params, jsonkey::provider::kGroupDataForSign);
    if (group == nullptr || !group->is_array()) {
        throw InvalidParam();
    }
    std::vector<DataForSign> jobs;
    jobs.reserve(group->size());
    for (const json& element : *group) {
        // An element that fails ends the whole read with its exception, so the caller never gets
        // part of a group.
        jobs.push_back(dataForSignFromJson(element, format, isUMarv));
    }
    return jobs;
}

SignedAttribute signedAttributeFromJson(const json& attribute) {
    namespace key = jsonkey::attribute;
    // Without this check a non-object would find no members below and give InvalidParam instead of
    // the type error.
    if (!attribute.is_object()) {
        throw json::type_error::create(305,
                                       "cannot use operator[] with a string argument with " +
                                           std::string(attribute.type_name()),
                                       &attribute);
    }
    const std::string* oid = textMember(attribute, key::kOid);
    const std::string* value = textMember(attribute, key::kValue);
    const auto tag = attribute.find(key::kTag);
    // is_number is false for booleans, which the page must not send as a tag.
    if (oid == nullptr || value == nullptr || tag == attribute.end() || !tag->is_number()) {
        throw InvalidParam();
    }
    // A tag of 268 (256 + 12) becomes 12, and -1 becomes 255.
    return SignedAttribute{*oid, lowByteOf(*tag), *value};
}

std::vector<SignedAttribute> signedAttributesFromJson(const json& attributes) {
    std::vector<SignedAttribute> list;
    // get() is what refuses a value that is no array. Looping over the JSON value itself would
    // accept an object by its member values and null as an empty list.
    for (const json& attribute : attributes.get<json::array_t>()) {
        list.push_back(signedAttributeFromJson(attribute));
    }
    return list;
}

Algorithm rsaHashAlgorithmFromJson(const json& params) {
    const auto oid = params.value(jsonkey::signature::kRsaHashAlgorithm, std::string());
    return oid.empty() ? Algorithm() : findDigestAlgorithmByOid(oid);
}

void pkcs7ToJson(json& target, const Bytes& cms, std::string_view format, bool isUMarv) {
    namespace key = jsonkey::cms_sign;
    // Parsing comes first, so bytes that are no SignedData throw while the target still has its
    // old value.
    const SignedData signedData(cms, isUMarv ? cmsformat::kEmptyIssuer : cmsformat::kSignerIssuer);
    json signers = json::array();
    for (const SignerInfo& signer : signedData.signerInfos()) {
        json described;
        signerInfoToJson(described, signer, format);
        signers.push_back(std::move(described));
    }
    const std::string content = encodeBytes(signedData.content(), format);
    target = json::object();
    target[key::kContent] = content;
    target[key::kSignerInfos] = std::move(signers);
}

// The description is built in a local object and moved into the target last, so an exception on
// the way leaves the target as it was.
void signerInfoToJson(json& target, const SignerInfo& signer, std::string_view format) {
    json attributes = json::array();
    for (const SignedAttribute& attribute :
         signedAttributesToList(signer.signedAttributes(), format)) {
        json described;
        signedAttributeToJson(described, attribute);
        attributes.push_back(std::move(described));
    }
    const Algorithm signatureAlgorithm = signer.signatureAlgorithm();
    const Algorithm digestAlgorithm = signer.digestAlgorithm();
    const X509 certificate = signer.certificate();

    json described = json::object();
    described[jsonkey::signature::kSerialNumber] = encodeBytes(signer.serial(), format);
    // Without it a signer named by key identifier, whose certificate the CMS
    // need not carry, would be named by nothing at all.
    if (signer.isNamedByKeyIdentifier()) {
        described[jsonkey::signature::kSubjectKeyIdentifier] =
            encodeBytes(signer.subjectKeyIdentifier(), format);
    }
    described[jsonkey::signature::kSignAlgorithmName] = signatureAlgorithm.name();
    described[jsonkey::key::kSignAlgorithmOid] = signatureAlgorithm.oid();
    described[jsonkey::signature::kDigestAlgorithmName] = digestAlgorithm.name();
    described[jsonkey::signature::kDigestAlgorithmOid] = digestAlgorithm.oid();
    described[jsonkey::signature::kSignature] = encodeBytes(signer.signature(false), format);
    described[jsonkey::provider::kDigest] = encodeBytes(signer.messageDigest(), format);
    // A CMS need not carry the signer's certificate. The member is then left out, not written as
    // empty text.
    if (!certificate.empty()) {
        described[jsonkey::certificate_list::kX509] = encodeBytes(certificate.der(), format);
    }
    described[jsonkey::cms_sign::kAttributes] = std::move(attributes);
    target = std::move(described);
}

std::vector<SignedAttribute> signedAttributesToList(const pkcs9::Attributes& attributes,
                                                    std::string_view format) {
    std::vector<SignedAttribute> list;
    for (const auto& [oid, values] : attributes.items()) {
        if (values.empty()) {
            continue;
        }
        // Last means last in the container's own order, not last added: "b" followed by "a" still
        // gives "b". The value 0C 01 62 is listed as tag 12 with the content 62.
        const Tlv value(*values.rbegin());
        list.push_back(SignedAttribute{oid, value.tag(), encodeBytes(value.value(), format)});
    }
    return list;
}

void signedAttributeToJson(json& target, const SignedAttribute& attribute) {
    namespace key = jsonkey::attribute;
    target = json::object();
    target[key::kOid] = attribute.oid;
    // The cast makes the tag an unsigned JSON number from 0 to 255.
    target[key::kTag] = static_cast<uint8_t>(attribute.tag);
    target[key::kValue] = attribute.value;
}
