#pragma once

// The errors of the certificate, request and algorithm-registry code. Classes
// without a value look their text up when what() is called, so the text
// follows the language current at that moment; classes that carry a value
// format their text once, when they are made.

#include <exception>
#include <string>

// Base of the errors whose text is a fixed entry of the X.509 catalogue.
class X509CatalogError : public std::exception {
public:
    explicit X509CatalogError(const char* code) noexcept : code_(code) {}
    const char* what() const noexcept override;
    const char* code() const noexcept { return code_; }

private:
    const char* code_;
};

// "X509-000001": an algorithm identifier or digest size the registry does not know.
class UnknownAlgorithm : public X509CatalogError {
public:
    UnknownAlgorithm() noexcept : X509CatalogError("X509-000001") {}
};

// "X509-000002" with the name or OID that was looked up ("X509-000001" when
// that text is empty).
class UnsupportedAlgorithm : public std::exception {
public:
    explicit UnsupportedAlgorithm(std::string algorithm);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& algorithm() const noexcept { return algorithm_; }

private:
    std::string algorithm_;
    std::string message_;
};

// "X509-000003": a GOST algorithm paired with a parameter set it may not use.
class Gost3410ECParamsIncompatible : public X509CatalogError {
public:
    Gost3410ECParamsIncompatible() noexcept : X509CatalogError("X509-000003") {}
};

// "X509-003001": a GOST key without a parameter set.
class Gost3410ECParamsEmpty : public X509CatalogError {
public:
    Gost3410ECParamsEmpty() noexcept : X509CatalogError("X509-003001") {}
};

// "X509-003002": a GOST key with a parameter set nobody knows.
class Gost3410ECParamsUnknown : public X509CatalogError {
public:
    Gost3410ECParamsUnknown() noexcept : X509CatalogError("X509-003002") {}
};

// "X509-003003" with the parameter-set OID. Made from an empty text it throws
// Gost3410ECParamsEmpty instead: an empty set is a missing one.
class Gost3410ECParamsUnsupported : public std::exception {
public:
    explicit Gost3410ECParamsUnsupported(std::string paramsOid);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& paramsOid() const noexcept { return paramsOid_; }

private:
    std::string paramsOid_;
    std::string message_;
};

// "X509-001001": a malformed name or certification request.
class ParsePkcs10Error : public X509CatalogError {
public:
    ParsePkcs10Error() noexcept : X509CatalogError("X509-001001") {}
};

// "X509-002001": a certificate whose structure is not that of a certificate.
class X509ParseError : public X509CatalogError {
public:
    X509ParseError() noexcept : X509CatalogError("X509-002001") {}
};

// "x509-004001" (lower-case x): a public key that is neither GOST nor RSA.
class UnknownPublicKeyType : public X509CatalogError {
public:
    UnknownPublicKeyType() noexcept : X509CatalogError("x509-004001") {}
};
