#pragma once

// The error of every CMS container reader. Its text is made once, when it is
// thrown: "Parsing CMS error: " followed by the text of the detail code, both
// in the language current at that moment.

#include <exception>
#include <string>

class ParseCmsContainerError : public std::exception {
public:
    // detailCode is a PKCS- code of the catalogue, e.g. "PKCS-001001".
    explicit ParseCmsContainerError(const char* detailCode);

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& detailCode() const noexcept { return detailCode_; }

private:
    std::string detailCode_;
    std::string message_;
};

namespace cmserror {

inline constexpr const char* kSignedDataStructure = "PKCS-001001";
inline constexpr const char* kEnvelopedDataStructure = "PKCS-001003";
inline constexpr const char* kSignerIssuerAndSerial = "PKCS-002001";
inline constexpr const char* kNoMessageDigest = "PKCS-002002";
inline constexpr const char* kEmptySignature = "PKCS-002003";
inline constexpr const char* kUnknownSignatureFormat = "PKCS-002004";
inline constexpr const char* kRecipientIssuerAndSerial = "PKCS-003001";
inline constexpr const char* kRecipientInfoStructure = "PKCS-003002";

}  // namespace cmserror
