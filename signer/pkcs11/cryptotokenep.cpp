/*
 * Drives a JaCarta token through a PKCS#11 module for login, certificates, key pairs and
 * signatures, on top of the applet objects that the base class manages. Login creates the helper
 * that holds the module session, the other operations reach it through session(), and logout drops
 * it. Public operations open a login guard themselves, while signHash and the key-pair methods
 * expect a login to be in place already.
 */
#include "signer/pkcs11/cryptotokenep.h"

#include <algorithm>

#include "common/algorithm_entries.h"
#include "common/code_pages.h"
#include "common/shared_constants.h"
#include "common/trace.h"
#include "pki/cms_signed_data.h"
#include "pki/gost_params.h"
#include "pki/x509.h"
#include "signer/pkcs11/pkcs11_result.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/records/provider_errors.h"

namespace {

Bytes utf8Bytes(const std::u16string& text) {
    const std::string bytes = utils::utf16ToUtf8(text);
    return Bytes(bytes.begin(), bytes.end());
}

}  // namespace

CryptoTokenEP::CryptoTokenEP(const std::string& readerName) : JaCarta(readerName) {
    TraceScope trace("CryptoTokenEP::CryptoTokenEP");
    pkcs11Module()->findtSlot(id());
    setDeviceInfo(
        {std::string(cryptotype::kCryptoTokenEP), std::string(chiptype::kJaCartaGost), 302});
}

CryptoTokenEP::~CryptoTokenEP() {
    helper_.reset();
}

std::shared_ptr<Pkcs11> CryptoTokenEP::pkcs11Module() {
    const std::string names[] = {pkcs11::jacarta2ModulePath(), "jcPKCS11-2.dll", "jcPKCS11.dll"};
    // The loop has no end condition because it always leaves from inside: by returning the first
    // module that loads, or by rethrowing the load error of the third and last name.
    for (size_t i = 0;; ++i) {
        try {
            return Pkcs11::instance(names[i], true);
        } catch (const Pkcs11LoadError&) {
            if (i + 1 == std::size(names)) {
                throw;
            }
        }
    }
}

CK_MECHANISM_TYPE CryptoTokenEP::signAlgorithm(const Algorithm& algorithm) {
    if (isGost2001Algorithm(algorithm)) {
        return CKM_GOSTR3410;
    }
    throw UnsupportedAlgorithm(algorithm.name());
}

pkcs11::Helper& CryptoTokenEP::session() const {
    if (!helper_) {
        throw std::logic_error("no PKCS#11 session outside a login");
    }
    return *helper_;
}

void CryptoTokenEP::login(const std::u16string& pin) {
    connect();
    Bytes pinBytes;
    if (hasPin()) {
        pinBytes = utf8Bytes(pin);
    }
    try {
        // The helper is stored only once it has been built, so a failed login does not put a
        // half-made session in place.
        helper_ = std::make_shared<pkcs11::Helper>(pkcs11Module(), id(), pkcs11::LoginType::kUser,
                                                   std::move(pinBytes));
    } catch (const pkcs11::Exception& e) {
        // Only a wrong PIN is turned into the tries error; other module errors reach the caller
        // unchanged.
        if (e.rv() != CKR_PIN_INCORRECT) {
            throw;
        }
        checkState();
        throwPinTriesError();
    }
}

void CryptoTokenEP::logout() {
    disconnect();
    helper_.reset();
}

void CryptoTokenEP::changePin(const std::u16string& newPin) {
    TraceScope trace("CryptoTokenEP::changePin");
    TokenLoginGuard login(this);
    session().changePin(utf8Bytes(getPin()), utf8Bytes(newPin));
    // Reached only when the module's change has not thrown, so after a failure the cached PIN is
    // still the old one.
    cachePin(newPin);
}

std::vector<X509> CryptoTokenEP::certificateList(int32_t listKind) {
    TraceScope trace("CryptoTokenEP::certificateList");
    TokenLoginGuard login(this);
    return session().certificateList(static_cast<CK_ULONG>(listKind));
}

X509 CryptoTokenEP::findCertificateByKey(const Key& key) {
    TraceScope trace("CryptoTokenEP::findCertificateByKey");
    // The key is read from the token once, then compared with each user certificate; the first
    // match wins.
    const PublicKey keyOnCard = publicKey(key, false);
    for (const X509& certificate : certificateList(kUserCertificateList)) {
        if (certificate.publicKey(0) == keyOnCard) {
            return certificate;
        }
    }
    return X509();
}

void CryptoTokenEP::updateKeysInfoImpl() {
    JaCarta::updateKeysInfoImpl();
    for (const auto& [alias, key] : keys()) {
        const uint8_t n = key->keyNumber();
        // Both halves of a pair must carry the same id, that of the lower number: for key number
        // 4, objects 4 and 5 each get 00 04. The lookups by toBigEndian16 elsewhere depend on it.
        // An id that is already there is left alone.
        for (const auto number : {n, static_cast<uint8_t>(n + 1)}) {
            if (readObject(number, jacarta::kIdTag, true).empty()) {
                writeObject(number, jacarta::kIdTag, toBigEndian16(n));
            }
        }
    }
}

Bytes CryptoTokenEP::signHash(const Key& key, const Bytes& hash, const Algorithm& algorithm) {
    // The module gets the hash in the opposite byte order to the one passed in, while signByCert
    // hands over its digests as they were computed.
    const Bytes reversed(hash.rbegin(), hash.rend());
    const CK_OBJECT_HANDLE object =
        session().findKeyObject(toBigEndian16(key->keyNumber()), CKO_PRIVATE_KEY);
    return session().sign(object, reversed, signAlgorithm(algorithm));
}

std::vector<SignedData> CryptoTokenEP::signByCert(
    const X509& certificate, const std::vector<pkcs9::Attributes>& attributeSets, bool isUMarv) {
    TraceScope trace("CryptoTokenEP::signByCert");
    const Algorithm algorithm = certificate.signAlgorithm();
    const Algorithm digestAlgorithm = findDigestAlgorithmBySignAlgorithm(algorithm);
    std::vector<Bytes> digests;
    digests.reserve(attributeSets.size());
    for (const auto& attributes : attributeSets) {
        // All digests are made before the login, so the session is needed only for the key lookup
        // and the signatures.
        digests.push_back(
            digest(attributes.encode(), digestAlgorithm, false, gost3411ParamsOid(isUMarv)));
    }
    TokenLoginGuard login(this);
    const CK_OBJECT_HANDLE privateKey = session().findPrivateKey(certificate);
    const CK_MECHANISM_TYPE mechanism = signAlgorithm(algorithm);
    std::vector<SignedData> result;
    result.reserve(attributeSets.size());
    for (size_t i = 0; i < attributeSets.size(); ++i) {
        // Digest i was made from attribute set i, so the two must stay in step; a mismatch would
        // give a CMS whose signature does not fit its attributes.
        result.emplace_back(certificate, session().sign(privateKey, digests[i], mechanism),
                            attributeSets[i],
                            isUMarv ? cmsformat::kEmptyIssuer : cmsformat::kSignerIssuer);
    }
    return result;
}

void CryptoTokenEP::generateCardKeyPair(uint8_t number, const std::string& paramsOid) {
    const Algorithm gost2001(algorithms::kGost3410_2001);
    // An unsuitable parameter set is refused before the token is asked to generate anything.
    checkGost3410ParamsCompatible(gost2001, paramsOid);
    session().generateKeyPair(toBigEndian16(number), gost2001, paramsOid, false);
}

void CryptoTokenEP::deleteCardKeyPair(uint8_t number) {
    const Bytes id = toBigEndian16(number);
    for (const CK_OBJECT_CLASS objectClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        try {
            // The halves are found and deleted separately, since both share one id and differ only
            // in class.
            session().deleteObject(session().findKeyObject(id, objectClass));
        } catch (const KeyNotFound&) {
            // Already gone: the rest of the pair still goes.
        }
    }
    // Removing the key's meta information is optional: a failure here does not make the deletion
    // of the pair fail.
    try {
        session().deleteMetaInfo(pkcs11::keyIdHex(number), false);
    } catch (const std::exception&) {
    }
}
