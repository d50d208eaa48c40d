// What a MESSAGE-PRO PSE's key store does with its certificates: lists,
// look-ups and imports, the CMS signatures made with its key and the
// library's check of a signer. The certificate files themselves (where they
// lie, loading them into the library, the user's serial, deleting them)
// belong to the container, in message_pro_container.cpp.

#include <algorithm>
#include <stdexcept>

#include "common/code_pages.h"
#include "common/filesys.h"
#include "common/hex.h"
#include "common/keystore_tables.h"
#include "common/message_catalog.h"
#include "common/text_utils.h"
#include "pki/gost_params.h"
#include "signer/csp/crypto_com_store.h"
#include "signer/csp/mespro_binding.h"
#include "signer/csp/message_pro_container.h"
#include "signer/csp/private_temp_folder.h"
#include "signer/records/provider_errors.h"

namespace {

using mespro::api;
using mespro::checkResponse;

constexpr size_t kKeyFileBuffer = 522;

// The PEM of a certificate or CRL, converted by the library.
Bytes toPem(int kind, const Bytes& der) {
    mespro::BufferGuard pem;
    int length = 0;
    checkResponse(api().ConvertEncodedObject(kind, reinterpret_cast<const char*>(der.data()),
                                             static_cast<int>(der.size()), MESPRO_FORM_PEM,
                                             pem.out(), &length, 0));
    return Bytes(pem.get(), pem.get() + length);
}

std::string slashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace

std::vector<X509> MessageProContainer::certificateList(int32_t listKind) {
    if (isToken()) {
        if (listKind != kUserCertificateList) {
            throw FunctionNotImplemented();
        }
        if (certSerial_.empty()) {
            return {};
        }
        return {findCertificateBySerial(certSerial_)};
    }
    return findCertificatesInFolder(utils::cp1251ToUtf8(psePath_), listKind);
}

X509 MessageProContainer::findCertificateBySerial(const Bytes& serial) {
    const mespro::TokenLogout logout(psePath());
    loadCertificates(kUserCertificateList);
    mespro::BufferGuard buffer;
    int length = 0;
    if (api().GetCertificateBySerial(utils::toHex(serial).c_str(), buffer.out(), &length) != 0) {
        throw CertificateNotFound();
    }
    mespro::BufferGuard der;
    int derLength = 0;
    checkResponse(api().ConvertEncodedObject(MESPRO_OBJECT_CERTIFICATE, buffer.get(), length,
                                             MESPRO_FORM_DER, der.out(), &derLength, 0));
    return X509(serial, Bytes(der.get(), der.get() + derLength));
}

X509 MessageProContainer::findCertificateByKey(const Key&) {
    if (isEmpty_ || certSerial().empty()) {
        throw CertificateNotFound();
    }
    return findCertificate(certSerial_, {kUserCertificateList}, true);
}

KeyStore::Key MessageProContainer::findKeyByCertificate(const Bytes& certificateId, bool) {
    if (isEmpty_) {
        throw KeyNotFound();
    }
    const X509 certificate = findCertificateBySerial(certificateId);
    certSerial_ = certificate.id();
    updateKeysInfo();
    return findKeyByAlias(utils::toHex(certSerial_), true);
}

Bytes MessageProContainer::importUserCertificate(const Key& key, const Bytes& der) {
    const mespro::LoadedKeyChange change;
    if (isEmpty_) {
        throw KeyNotSelected();
    }
    setKeyPassword(key, getKeyPassword(emptyText));
    const mespro::TokenLogout logout(psePath());
    const Bytes pem = toPem(MESPRO_OBJECT_CERTIFICATE, der);
    const Bytes serial = X509(der).serial();
    if (serial.empty()) {
        throw CertificateNotFound();
    }
    const PrivateTempFolder folder;
    const std::string file = folder.file(utils::toHex(serial) + ".pem");
    filesys::writeFile(file, pem);
    const std::string fileText = utils::utf8ToCp1251(file);
    std::string keyFile(kKeyFileBuffer - 1, ' ');
    if (api().CertAndPSEPrivateKeysMatch(fileText.c_str(), psePath(), keyFile.data()) == 0) {
        mespro::rethrowCallbackError();
        throw InvalidKeyForCertificate();
    }
    keyFile.resize(std::char_traits<char>::length(keyFile.c_str()));
    if (slashes(keyFile).find(slashes(psePath_)) == std::string::npos) {
        checkResponse(api().GetMessageProLastError());
        throw CertificateNotFound();
    }
    certSerial_ = serial;
    checkResponse(api().CopyCertificate(fileText.c_str(), defaultUserCertPath().c_str(),
                                        MESPRO_COPY_USER_CERTIFICATE));
    return serial;
}

Bytes MessageProContainer::importCertificate(const Bytes& der, int32_t listKind) {
    const mespro::LoadedKeyChange change;
    const mespro::TokenLogout logout(psePath());
    if (listKind != kCaCertificateList) {
        throw FunctionNotImplemented();
    }
    const Bytes pem = toPem(MESPRO_OBJECT_CERTIFICATE, der);
    const Bytes id{0x00};
    const PrivateTempFolder folder;
    const std::string file = folder.file(utils::toHex(id) + ".pem");
    filesys::writeFile(file, pem);
    checkResponse(api().CopyCertificate(utils::utf8ToCp1251(file).c_str(),
                                        defaultCaCertPath().c_str(), MESPRO_COPY_CA_CERTIFICATE));
    return id;
}

void MessageProContainer::importCertificateCrl(const Bytes& crl) {
    const mespro::LoadedKeyChange change;
    if (utils::startsWith(psePath_, "pkcs11")) {
        throw FunctionNotImplemented();
    }
    const mespro::TokenLogout logout(psePath());
    const Bytes pem = toPem(MESPRO_OBJECT_CRL, crl);
    const PrivateTempFolder folder;
    const std::string file = folder.file("crl.pem");
    filesys::writeFile(file, pem);
    checkResponse(
        api().MP_CopyFile(utils::utf8ToCp1251(file).c_str(), defaultCrlPath().c_str(), 0));
}

PublicKey MessageProContainer::getPublicKey(const Key& key) {
    setKeyPassword(key, getKeyPassword(emptyText));
    if (certSerial().empty()) {
        throw CertificateNotFound();
    }
    const X509 certificate = findCertificate(certSerial_, {kUserCertificateList}, true);
    return certificate.publicKey(1);
}

std::vector<SignedData> MessageProContainer::cmsSign(
    const Key& key, const std::vector<pkcs9::Attributes>& attributeSets, bool isUMarv) {
    if (isUMarv && isGost2001Algorithm(key->signAlgorithm())) {
        throw FunctionNotImplemented();
    }
    if (certSerial().empty()) {
        throw CertificateNotFound();
    }
    // The key this container unlocked for this site stays loaded: the
    // password stretch runs once per password entered, not per signature.
    mespro::LoadedKey& loaded = mespro::LoadedKey::instance();
    const auto holder = loadedKeyHolder();
    if (!holder || !loaded.holds(*holder, true)) {
        if (!holder || !loaded.holds(*holder, false)) {
            setKeyPassword(key, getKeyPassword(emptyText));
        }
        loadCertificates(kCaCertificateList);
        loadCertificates(kCrlList);
        loaded.holdAuthorities(containerId_);
    }
    const mespro::TokenLogout logout(psePath());
    const mespro::SignContextGuard context(api().GetSignCTX());
    if (context.get() == nullptr) {
        checkResponse(api().GetMessageProLastError());
    }
    checkResponse(
        api().AddSigner(context.get(), MESPRO_SIGNER_PSE_KEY, key->alias().c_str(), nullptr));
    std::vector<SignedData> result;
    for (const auto& attributes : attributeSets) {
        const Bytes data = attributes.encode();
        mespro::BufferGuard buffer;
        int length = 0;
        checkResponse(api().SignBufferEx(context.get(), reinterpret_cast<const char*>(data.data()),
                                         static_cast<int>(data.size()), buffer.out(), &length, 1));
        const SignedData signedBuffer(Bytes(buffer.get(), buffer.get() + length),
                                      cmsformat::kCertificateIssuerAndSerial);
        const auto signers = signedBuffer.signerInfos();
        if (signers.empty()) {
            throw std::invalid_argument(providerMessages.textString("CP-011001"));
        }
        const Bytes signature = signers.front().signature(false);
        const X509 certificate = findCertificate(certSerial_, {kUserCertificateList}, true);
        result.emplace_back(certificate, signature, attributes,
                            isUMarv ? cmsformat::kEmptyIssuer : cmsformat::kSignerIssuer);
    }
    return result;
}

std::vector<SignedData> MessageProContainer::signByCert(
    const X509& certificate, const std::vector<pkcs9::Attributes>& attributeSets, bool isUMarv) {
    return cmsSign(findKeyByCertificate(certificate.id(), true), attributeSets, isUMarv);
}

bool MessageProContainer::verifyCadesSign(const SignerInfo& signer) {
    return verifySignerOver(signer.signedAttributes().encode(), signer);
}

bool MessageProContainer::verifySignerOver(const Bytes& signedData, const SignerInfo& signer) {
    const mespro::SignContextGuard context(api().GetSignCTX());
    if (context.get() == nullptr) {
        checkResponse(api().GetMessageProLastError());
    }
    const X509 certificate = signer.certificate();
    const Bytes certificateDer = certificate.der();
    const int certificateLength = static_cast<int>(certificateDer.size());
    checkResponse(api().AddSigner(context.get(), MESPRO_SIGNER_CERTIFICATE, certificateDer.data(),
                                  &certificateLength));
    const Bytes cms = SignedData(certificate, signer.signature(false), pkcs9::Attributes(),
                                 cmsformat::kCertificateIssuerAndSerial)
                          .encode(false);
    const int status = api().CheckBufferSignEx(
        context.get(), reinterpret_cast<const char*>(cms.data()), static_cast<int>(cms.size()),
        nullptr, nullptr, 0, reinterpret_cast<const char*>(signedData.data()),
        static_cast<int>(signedData.size()));
    return status == 0;
}
