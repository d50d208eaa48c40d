#include "pki/request_extensions.h"

#include "common/shared_constants.h"
#include "pki/der.h"
#include "pki/key_usage.h"
#include "pki/x509_errors.h"

namespace {

Bytes encodeExtension(std::string_view oid, bool critical, const Bytes& value) {
    der::ElementList elements{der::encodeOid(oid)};
    if (critical) {
        elements.push_back(der::encodeBoolean(true));
    }
    elements.push_back(der::encodeOctetString(value));
    return der::encodeSequence(elements);
}

Bytes encodeOidSequence(const std::vector<std::string>& oids, bool asPolicies) {
    der::ElementList elements;
    for (const std::string& oid : oids) {
        // A PolicyInformation without qualifiers is a SEQUENCE of its OID.
        elements.push_back(asPolicies ? der::encodeSequence({der::encodeOid(oid)})
                                      : der::encodeOid(oid));
    }
    return der::encodeSequence(elements);
}

std::vector<std::string> decodeOidSequence(const Bytes& value) {
    std::vector<std::string> oids;
    for (const Bytes& element : der::decodeSequence(value, true)) {
        oids.push_back(der::decodeOid(element));
    }
    return oids;
}

std::vector<std::string> decodePolicies(const Bytes& value) {
    std::vector<std::string> oids;
    for (const Bytes& policy : der::decodeSequence(value, true)) {
        const der::ElementList parts = der::decodeSequence(policy, true);
        if (!parts.empty()) {
            oids.push_back(der::decodeOid(parts.front()));
        }
    }
    return oids;
}

void applyExtension(const Bytes& encoded, RequestExtensions& result) {
    const der::ElementList parts = der::decodeSequence(encoded);
    if (parts.size() < 2) {
        throw ParsePkcs10Error();
    }
    const std::string oid = der::decodeOid(parts.front());
    const Bytes value = der::decodeOctetString(parts.back());
    // Whatever sits between the type and the value is taken as the critical flag.
    const bool critical = parts.size() == 3;
    if (oid == oid::kKeyUsage) {
        result.keyUsage = der::getKeyUsage(value);
        result.keyUsageCritical = critical;
    } else if (oid == oid::kExtendedKeyUsage) {
        result.extendedKeyUsage = decodeOidSequence(value);
        result.extendedKeyUsageCritical = critical;
    } else if (oid == oid::kCertificatePolicies) {
        result.certificatePolicies = decodePolicies(value);
        result.certificatePoliciesCritical = critical;
    } else if (oid == oid::kBasicConstraints) {
        result.basicConstraints = true;
        result.basicConstraintsCA = !der::decodeSequence(value, true).empty();
        result.basicConstraintsCritical = critical;
    } else if (oid == oid::kSubjectSignTool) {
        result.includeSubjSignTool = true;
        result.subjSignTool = der::decodeString(value);
    } else {
        result.customExtensions.push_back(Extension{oid, value, critical});
    }
}

// The attribute that carries the extensions: the extension request, or else
// the first attribute (some requesters use an attribute type of their own).
der::ElementList extensionAttribute(const der::ElementList& attributes) {
    const Bytes extensionRequest = der::encodeOid(oid::kExtensionRequest);
    for (const Bytes& attribute : attributes) {
        der::ElementList parts = der::decodeSequence(attribute);
        if (parts.front() == extensionRequest) {
            return parts;
        }
    }
    return der::decodeSequence(attributes.front());
}

}  // namespace

namespace pkcs10 {

Bytes encodeAttributes(const RequestExtensions& extensions) {
    der::ElementList list;
    if (extensions.keyUsage != 0) {
        list.push_back(encodeExtension(oid::kKeyUsage, extensions.keyUsageCritical,
                                       der::encodeKeyUsage(extensions.keyUsage)));
    }
    if (!extensions.extendedKeyUsage.empty()) {
        list.push_back(encodeExtension(oid::kExtendedKeyUsage, extensions.extendedKeyUsageCritical,
                                       encodeOidSequence(extensions.extendedKeyUsage, false)));
    }
    if (!extensions.certificatePolicies.empty()) {
        list.push_back(encodeExtension(oid::kCertificatePolicies,
                                       extensions.certificatePoliciesCritical,
                                       encodeOidSequence(extensions.certificatePolicies, true)));
    }
    if (extensions.basicConstraints) {
        der::ElementList constraints;
        if (extensions.basicConstraintsCA) {
            constraints.push_back(der::encodeBoolean(true));
        }
        list.push_back(encodeExtension(oid::kBasicConstraints, extensions.basicConstraintsCritical,
                                       der::encodeSequence(constraints)));
    }
    if (extensions.includeSubjSignTool) {
        list.push_back(encodeExtension(oid::kSubjectSignTool, false,
                                       der::encodeUtf8String(extensions.subjSignTool)));
    }
    for (const Extension& extension : extensions.customExtensions) {
        list.push_back(encodeExtension(extension.oid, extension.critical, extension.value));
    }
    const Bytes attribute = der::encodeSequence(
        {der::encodeOid(oid::kExtensionRequest), der::encodeSet({der::encodeSequence(list)})});
    return der::encodeTagged(der::kContext0Constructed, attribute);
}

RequestExtensions decodeAttributes(const Bytes& attributes) {
    RequestExtensions result;
    const Bytes body = Tlv(attributes).value();
    if (body.empty()) {
        return result;
    }
    const der::ElementList attribute = extensionAttribute(der::splitElements(body));
    if (attribute.size() < 2) {
        throw ParsePkcs10Error();
    }
    const Bytes extensions = *der::decodeSet(attribute[1]).begin();
    // An attribute of another kind (a challenge password, say) requests nothing.
    if (Tlv(extensions).tag() != der::kSequence) {
        return result;
    }
    for (const Bytes& extension : der::decodeSequence(extensions, true)) {
        applyExtension(extension, result);
    }
    return result;
}

}  // namespace pkcs10
