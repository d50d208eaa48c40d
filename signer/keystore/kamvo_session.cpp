#include "signer/keystore/kamvo_session.h"

#include <algorithm>

#include "pkcs11-module/kamvo_pkcs11.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "signer/pkcs11/pkcs11_module.h"
#include "signer/pkcs11/pkcs11_result.h"
#include "signer/pkcs11/token_modules.h"

namespace {

constexpr CK_SLOT_ID kKamvoSlot = 0;
constexpr CK_FLAGS kReadWriteSession = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr CK_KEY_TYPE kGost512KeyType = CKK_GOSTR3410_512;
constexpr CK_MECHANISM_TYPE kGost512Mechanism = CKM_GOSTR3410_512;

using VerifyCertificateFunction = decltype(&KamvoPKCS11_VerifyCertificate);

template <typename T>
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, T& value) {
    return {type, &value, sizeof(value)};
}

CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, Bytes& value) {
    return {type, value.data(), static_cast<CK_ULONG>(value.size())};
}

// X and Y each byte-reversed: the little-endian form PKCS#11 keeps GOST keys in.
Bytes reverseCoordinates(Bytes key) {
    const auto half = static_cast<std::ptrdiff_t>(key.size() / 2);
    std::reverse(key.begin(), key.begin() + half);
    std::reverse(key.begin() + half, key.end());
    return key;
}

}  // namespace

KamvoSession::KamvoSession() : module_(Pkcs11::instance(pkcs11::kamvoModulePath(), true)) {
    module_->slotList(false);
    module_->selectSlot(kKamvoSlot);
    session_ = module_->openSession(kReadWriteSession);
}

KamvoSession::~KamvoSession() {
    if (session_ != CK_INVALID_HANDLE) {
        module_->functions().C_CloseSession(session_);
    }
}

bool KamvoSession::verifyWithObject(const Bytes& data, const Bytes& signature,
                                    std::vector<CK_ATTRIBUTE>& objectTemplate,
                                    CK_MECHANISM_TYPE mechanismType) {
    CK_FUNCTION_LIST& f = module_->functions();
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    pkcs11::checkResult(f.C_CreateObject(session_, objectTemplate.data(),
                                         static_cast<CK_ULONG>(objectTemplate.size()), &object));
    Bytes input = data;
    Bytes signed_ = signature;
    CK_MECHANISM mechanism{mechanismType, nullptr, 0};
    CK_RV rv = f.C_VerifyInit(session_, &mechanism, object);
    if (rv == CKR_OK) {
        rv = f.C_Verify(session_, input.data(), static_cast<CK_ULONG>(input.size()), signed_.data(),
                        static_cast<CK_ULONG>(signed_.size()));
    }
    f.C_DestroyObject(session_, object);
    if (rv == CKR_SIGNATURE_INVALID) {
        return false;
    }
    pkcs11::checkResult(rv);
    return true;
}

bool KamvoSession::verifyGost(const Bytes& hash, const Bytes& signature, const Bytes& publicKey,
                              const std::string& paramsOid) {
    const bool is512 = gost3410KeySize(paramsOid) == 512;
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE keyType = is512 ? kGost512KeyType : CKK_GOSTR3410;
    CK_BBOOL isTrue = CK_TRUE;
    CK_BBOOL isFalse = CK_FALSE;
    Bytes params = der::encodeOid(paramsOid);
    Bytes value = reverseCoordinates(publicKey);
    std::vector<CK_ATTRIBUTE> objectTemplate{
        attribute(CKA_CLASS, keyClass),          attribute(CKA_KEY_TYPE, keyType),
        attribute(CKA_TOKEN, isFalse),           attribute(CKA_VERIFY, isTrue),
        attribute(CKA_GOSTR3410_PARAMS, params), attribute(CKA_VALUE, value)};
    return verifyWithObject(hash, signature, objectTemplate,
                            is512 ? kGost512Mechanism : CKM_GOSTR3410);
}

std::vector<CK_OBJECT_HANDLE> KamvoSession::importCertificateChain(
    const std::vector<Bytes>& certificates, CK_ULONG category) {
    std::vector<CK_OBJECT_HANDLE> handles;
    for (Bytes der : certificates) {
        CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
        CK_BBOOL isFalse = CK_FALSE;
        CK_ULONG categoryValue = category;
        std::vector<CK_ATTRIBUTE> objectTemplate{
            attribute(CKA_CLASS, objectClass), attribute(CKA_CERTIFICATE_TYPE, certificateType),
            attribute(CKA_TOKEN, isFalse), attribute(CKA_VALUE, der),
            attribute(CKA_CERTIFICATE_CATEGORY, categoryValue)};
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        pkcs11::checkResult(module_->functions().C_CreateObject(
            session_, objectTemplate.data(), static_cast<CK_ULONG>(objectTemplate.size()),
            &handle));
        handles.push_back(handle);
    }
    return handles;
}

CK_RV KamvoSession::verifyCertificate(std::vector<CK_OBJECT_HANDLE> chain,
                                      std::vector<CK_OBJECT_HANDLE> trusted,
                                      const std::vector<Bytes>& crls, CK_ULONG& failedIndex) {
    const auto verify = reinterpret_cast<VerifyCertificateFunction>(
        module_->vendorFunction("KamvoPKCS11_VerifyCertificate"));
    std::vector<Bytes> crlCopies = crls;
    std::vector<CK_BYTE_PTR> crlPointers;
    std::vector<CK_ULONG> crlLengths;
    for (Bytes& crl : crlCopies) {
        crlPointers.push_back(crl.data());
        crlLengths.push_back(static_cast<CK_ULONG>(crl.size()));
    }
    failedIndex = 0;
    return verify(session_, chain.empty() ? nullptr : chain.data(),
                  static_cast<CK_ULONG>(chain.size()), trusted.empty() ? nullptr : trusted.data(),
                  static_cast<CK_ULONG>(trusted.size()),
                  crlPointers.empty() ? nullptr : crlPointers.data(),
                  crlLengths.empty() ? nullptr : crlLengths.data(),
                  static_cast<CK_ULONG>(crlCopies.size()), &failedIndex);
}
