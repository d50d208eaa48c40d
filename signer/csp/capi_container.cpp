/*
 * Creates, opens, lists and deletes CryptoAPI containers and signs with the one key each holds. A
 * new container gets its key from createKey, which then adopts the CSP's unique name as id; an
 * existing one has no key record until updateKeysInfo reads it. Both paths fill the record in
 * updateInfo, and key() and the signing methods work on that record. Signing computes the digest
 * first, hands the finished value to a CSP hash on the record's context, and reorders the
 * signature bytes for the caller. The free functions choose the CSP family, enumerate containers
 * and check that a CSP is present.
 */
#include "signer/csp/capi_container.h"

#include <algorithm>
#include <stdexcept>

#include "common/algorithm_entries.h"
#include "common/byte_halves.h"
#include "common/code_pages.h"
#include "common/message_catalog.h"
#include "common/shared_constants.h"
#include "common/trace.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "pki/x509_errors.h"
#include "signer/csp/capi_stores.h"
#include "signer/csp/cryptopro_csp_container.h"
#include "signer/csp/signalcom_container.h"
#include "signer/csp/vipnet_container.h"
#include "signer/records/provider_errors.h"

namespace {

// The cast also yields null for a null key, so an empty Key and a record of another store both end
// in logic_error. The reference does not own the record: the caller's Key or the key map must keep
// it alive.
CspKeyRecord& cspRecord(const KeyStore::Key& key) {
    auto* record = dynamic_cast<CspKeyRecord*>(key.get());
    if (record == nullptr) {
        throw std::logic_error("not csp key");
    }
    return *record;
}

// Cuts at the first zero byte, since the CSP returns strings with their terminator; without a zero
// the whole buffer is taken.
std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), 0));
}

// A signature as certificates and CMS carry it: the CSP gives each GOST
// half, and an RSA number as a whole, least significant byte first.
Bytes inCarriedOrder(Bytes signature, const Algorithm& signAlgorithm) {
    if (signAlgorithm.isGost()) {
        // The two halves keep their places and only the bytes inside each turn round: 1 2 3 4
        // becomes 2 1 4 3, where the RSA branch gives 4 3 2 1.
        signature = utils::reverseHalves(std::move(signature));
    } else if (signAlgorithm.isRsa()) {
        std::reverse(signature.begin(), signature.end());
    }
    return signature;
}

// NTE_BAD_TYPE: the CSP keeps no such parameter for the key.
constexpr uint32_t kBadType = 0x8009000Au;

}  // namespace

Algorithm CspKeyRecord::algorithm() const {
    try {
        return capi::Key::algorithm();
    } catch (const capi::Error&) {
        // This fallback reads the record's own parameter set, so setParamsOid must have run before
        // algorithm() is called; updateInfo keeps that order.
        return findSignAlgorithmIdByParamsId(paramsOid());
    }
}

namespace capi {

Container::Container(uint8_t providerType) : newContainer_(true), providerType_(providerType) {}

// Only notes the id; no key is opened here, so the key map stays empty until updateKeysInfo.
Container::Container(const std::string& containerId, uint8_t providerType)
    : newContainer_(false), providerType_(providerType) {
    setId(containerId);
}

std::string Container::containerId() const {
    // Until createKey has run, id() is a placeholder that no CSP container answers to, so it must
    // not reach a Provider.
    if (newContainer_) {
        throw KeyNotFound();
    }
    return id();
}

KeyStore::Key Container::key() const {
    const KeyMap current = keys();
    if (current.empty()) {
        throw KeyNotFound();
    }
    return current.begin()->second;
}

// A fixed answer that asks the CSP nothing; setPin and changePin refuse, so no PIN passes through
// this class.
bool Container::isPinSet() {
    return true;
}

void Container::setPin(const std::u16string&) {
    throw FunctionNotImplemented();
}

void Container::changePin(const std::u16string&) {
    throw FunctionNotImplemented();
}

void Container::setKeyPassword(const Key&, const std::u16string&) {
    throw FunctionNotImplemented();
}

// The system id, crypto type and password are ignored. Flags of 0 leave the key length to the
// CSP's default for the provider type.
KeyStore::Key Container::createNewKey(const std::string& alias, uint16_t,
                                      const Algorithm& signAlgorithm, const std::string& paramsOid,
                                      const std::string&, const std::u16string&) {
    return createKey(alias, signAlgorithm, paramsOid, 0);
}

KeyStore::Key Container::createNewRsaKey(const std::string& alias, uint16_t, const std::u16string&,
                                         uint32_t keyBits) {
    const Algorithm rsa(algorithms::kRsaEncryption);
    // CryptoAPI takes the key length in the upper 16 bits of the generation flags: 2048 is 0x800,
    // so the flags become 0x08000000. The RSA OID stands in for a parameter set, as it does in
    // updateInfo.
    return createKey(alias, rsa, rsa.oid(), keyBits << 16);
}

void Container::setKeyExternalId(const Key&, uint64_t) {
    throw FunctionNotImplemented();
}

void Container::changeKeyAlias(const Key&, const std::string&) {
    throw FunctionNotImplemented();
}

void Container::changeKeyPass(const Key&, const std::u16string&) {
    throw FunctionNotImplemented();
}

void Container::deleteKey(const Key& keyRecord) {
    TraceScope trace("capi::Container::deleteKey");
    { const Provider deleting(containerId(), providerType_, kDeleteKeySet); }
    removeKey(keyRecord);
}

bool Container::isKeyPasswordSet(const Key&) {
    return true;
}

bool Container::needInitRND() {
    return false;
}

std::vector<SignedData> Container::cmsSign(const Key& keyRecord,
                                           const std::vector<pkcs9::Attributes>& attributeSets,
                                           bool isUMarv) {
    TraceScope trace("capi::Container::cmsSign");
    CspKeyRecord& record = cspRecord(keyRecord);
    std::vector<SignedData> result;
    result.reserve(attributeSets.size());
    for (const auto& attributes : attributeSets) {
        Algorithm digestAlgorithm = record.digestAlgorithm();
        // For SHA the attributes must be hashed with the algorithm that hashed the content, which
        // the key does not know. The length of the message-digest attribute tells it: 32 bytes
        // select SHA-256.
        if (digestAlgorithm.isSha()) {
            digestAlgorithm = findShaAlgorithmByDigestSize(
                der::decodeOctetString(attributes.value(oid::kMessageDigest)));
        }
        Hash hash(record.provider(), digestAlgorithm);
        const Bytes digestValue =
            digest(attributes.encode(), digestAlgorithm, false, gost3411ParamsOid(isUMarv));
        // The CSP signs this value as it is, without hashing any data. The signature therefore
        // covers the encoded attributes, not the content, whose digest is one of those attributes.
        hash.setParam(kHashValue, digestValue, 0);
        result.emplace_back(record.externalKeyId(), record.signAlgorithm(), record.certificate(),
                            inCarriedOrder(hash.sign(), record.signAlgorithm()), attributes,
                            isUMarv, digestAlgorithm);
    }
    return result;
}

Bytes Container::importUserCertificate(const Key& keyRecord, const Bytes& certificate) {
    // Writes to the key inside the CSP; the certificate held in the record is set by updateInfo,
    // so run updateKeysInfo to see the new one there.
    cspRecord(keyRecord).setParam(kCertificateParameter, certificate, 0);
    return Bytes(1, 0);
}

void Container::deleteUserCertificate(const Key&) {
    throw FunctionNotImplemented();
}

Bytes Container::importCertificate(const Bytes&, int32_t) {
    throw FunctionNotImplemented();
}

void Container::deleteCertificate(const Bytes&, int32_t) {
    throw FunctionNotImplemented();
}

std::vector<SignedData> Container::signByCert(const X509& certificate,
                                              const std::vector<pkcs9::Attributes>& attributeSets,
                                              bool isUMarv) {
    TraceScope trace("capi::Container::signByCert");
    const Key keyRecord = key();
    CspKeyRecord& record = cspRecord(keyRecord);
    // Asks the CSP rather than the record, and compares the whole encoding: another certificate
    // for the same key is refused too.
    if (X509(record.getParam(kCertificateParameter, 0)).der() != certificate.der()) {
        throw CertificateNotFound();
    }
    // Unlike cmsSign, the hash follows the certificate's signature algorithm, and one choice
    // serves every attribute set.
    const Algorithm digestAlgorithm =
        findDigestAlgorithmBySignAlgorithm(certificate.signAlgorithm());
    std::vector<SignedData> result;
    result.reserve(attributeSets.size());
    for (const auto& attributes : attributeSets) {
        result.emplace_back(certificate,
                            inCarriedOrder(rawSign(attributes.encode(), digestAlgorithm, isUMarv),
                                           record.signAlgorithm()),
                            attributes, isUMarv ? 0 : 1);
    }
    return result;
}

// Both arguments are ignored: with at most one key, the first record is the only candidate.
// KeyNotFound when nothing has been read yet.
KeyStore::Key Container::findKeyByCertificate(const Bytes&, bool) {
    return key();
}

// The key is not looked at, so even a null one will do. No record means CertificateNotFound, but a
// record without a certificate gives an empty X509.
X509 Container::findCertificateByKey(const Key&) {
    const KeyMap current = keys();
    if (current.empty()) {
        throw CertificateNotFound();
    }
    return current.begin()->second->certificate();
}

bool Container::verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                           const Algorithm& signAlgorithm, const std::string& paramsOid, bool) {
    // Uses nothing of this container, so signatures of foreign keys can be checked too. The free
    // function takes the signature last, unlike this method.
    return capi::verifySign(data, publicKey, signAlgorithm, paramsOid, signature);
}

RsaPublicKey Container::getRsaPublicKey(const Key& keyRecord) {
    return cspRecord(keyRecord).rsaPublicKey();
}

PublicKey Container::getPublicKey(const Key& keyRecord) {
    return PublicKey(cspRecord(keyRecord).publicKey());
}

std::vector<X509> Container::certificateList(int32_t listKind) {
    if (listKind != kUserCertificateList) {
        throw FunctionNotImplemented();
    }
    // A missing key or certificate gives an empty list, not an error. The record is not refreshed
    // here, so an opened container lists nothing before updateKeysInfo.
    try {
        const X509 certificate = key()->certificate();
        if (!certificate.empty()) {
            return {certificate};
        }
    } catch (const KeyNotFound&) {
    }
    return {};
}

void Container::updateKeysInfo() {
    try {
        const KeyMap current = keys();
        if (!current.empty()) {
            // Refreshes the existing record in place, so Keys already handed out see the new
            // values.
            updateInfo(cspRecord(current.begin()->second));
            return;
        }
        auto record = std::make_shared<CspKeyRecord>(containerId(), providerType_);
        // Filled before it is added: if the CSP fails halfway, the unfinished record never enters
        // the map.
        updateInfo(*record);
        addKey(record);
    } catch (const std::exception&) {
        // A container without a key, a new one or a CSP failure: the key map
        // stays as it was.
    }
}

// For GOST keys: the halves are reversed whatever the algorithm, while RSA signatures need the
// full reversal of rsaSign. The passed key supplies the digest algorithm, but rawSign signs with
// the container's first record.
std::vector<Bytes> Container::sign(const Key& keyRecord, const std::vector<Bytes>& items,
                                   bool isUMarv) {
    TraceScope trace("capi::Container::sign");
    const Algorithm digestAlgorithm = keyRecord->digestAlgorithm();
    std::vector<Bytes> signatures;
    signatures.reserve(items.size());
    for (const Bytes& item : items) {
        signatures.push_back(utils::reverseHalves(rawSign(item, digestAlgorithm, isUMarv)));
    }
    return signatures;
}

std::vector<Bytes> Container::rsaSign(const Key&, const std::vector<Bytes>& items,
                                      const std::vector<Algorithm>& digestAlgorithms) {
    std::vector<Bytes> signatures;
    signatures.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        // Items and algorithms pair by index; at() throws out_of_range when there are fewer
        // algorithms than items, and surplus algorithms are ignored. The flag only selects the
        // GOST R 34.11 parameter set given to digest.
        Bytes signature = rawSign(items[i], digestAlgorithms.at(i), true);
        std::reverse(signature.begin(), signature.end());
        signatures.push_back(std::move(signature));
    }
    return signatures;
}

// RSA belongs to none of these families and ends in the exception, so a CSP family that makes RSA
// keys has to override this.
uint8_t Container::providerTypeFor(const Algorithm& algorithm) {
    if (isGost2001Family(algorithm)) {
        return kGost2001Type;
    }
    if (isGost2012_256Family(algorithm)) {
        return kGost2012_256Type;
    }
    if (isGost2012_512Family(algorithm)) {
        return kGost2012_512Type;
    }
    throw UnsupportedAlgorithm(algorithm.name());
}

KeyStore::Key Container::createKey(const std::string& alias, const Algorithm& algorithm,
                                   const std::string& paramSetOid, uint32_t flags) {
    TraceScope trace("capi::Container::createKey");
    if (!newContainer_) {
        throw std::runtime_error(providerMessages.text("CP-012002"));
    }
    if (!isParamSetSupported(algorithm, paramSetOid)) {
        throw Gost3410ECParamsUnsupported(paramSetOid);
    }
    // The type must be settled before the record is built, because the CSP context is opened with
    // it; it replaces the type given to the constructor.
    providerType_ = providerTypeFor(algorithm);
    auto record =
        std::make_shared<CspKeyRecord>(providerType_, alias, algorithm, paramSetOid, flags);
    updateInfo(*record);
    addKey(record);
    // From here containerId() answers and a second createKey is refused. The id becomes the CSP's
    // unique name, not the alias, so that reopening finds this very container.
    newContainer_ = false;
    setId(utils::cp1251ToUtf8(record->provider().getParamString(kUniqueContainer, 0)));
    return record;
}

// Returns the signature in the CSP's own byte order; each caller turns it round as its format
// needs.
Bytes Container::rawSign(const Bytes& data, const Algorithm& digestAlgorithm, bool isUMarv) {
    const Bytes digestValue = digest(data, digestAlgorithm, false, gost3411ParamsOid(isUMarv));
    // The temporary Key ends with this statement; the reference stays valid because the key map
    // shares the record.
    CspKeyRecord& record = cspRecord(key());
    Hash hash(record.provider(), digestAlgorithm);
    hash.setParam(kHashValue, digestValue, 0);
    return hash.sign();
}

void Container::updateInfo(CspKeyRecord& record) {
    record.setAlias(utils::cp1251ToUtf8(record.provider().getParamString(aliasParameter(), 0)));
    record.setCryptoType(cryptoType());
    // Zero means the key has no parameter set, as with RSA, and the RSA OID is recorded instead.
    // This must precede record.algorithm(), which may fall back on it.
    const uint32_t paramSet = paramSetParameter();
    record.setParamsOid(paramSet != 0 ? textOf(record.getParam(paramSet, 0))
                                      : std::string(algorithms::kRsaEncryption.oid));
    record.setSignAlgorithm(record.algorithm());
    X509 certificate;
    try {
        certificate = X509(record.getParam(kCertificateParameter, 0));
    } catch (const Error& error) {
        // Only this error on an RSA key leads to the "MY" store. Other CSP errors mean no
        // certificate, and the record is still usable for signing.
        if (error.code() == kBadType &&
            record.signAlgorithm().name().find("RSA") != std::string::npos) {
            certificate = findRsaCertificateInStore(record);
        }
    } catch (const std::exception&) {
        // No certificate yet.
    }
    // Runs after a failed lookup as well, so a refresh clears a certificate that is no longer
    // found.
    record.setCertificate(certificate);
}

X509 Container::findCertificateInStore(const RsaPublicKey& publicKey) {
    try {
        const Bytes keyBits = der::decodeBitString(PublicKey(publicKey).encode());
        const CertStore store(u"MY");
        // Matches on the algorithm OID together with the raw key bits, so the modulus must have
        // the same byte order as in the certificate.
        const auto found =
            store.findByPublicKey(std::string(algorithms::kRsaEncryption.oid), keyBits);
        return found ? X509(found->encoded()) : X509();
    } catch (const std::exception&) {
        return X509();
    }
}

X509 Container::findRsaCertificateInStore(const CspKeyRecord& record) {
    RsaPublicKey publicKey;
    try {
        publicKey = record.rsaPublicKey();
    } catch (const std::exception&) {
        return X509();
    }
    const X509 found = findCertificateInStore(publicKey);
    if (!found.empty()) {
        return found;
    }
    // Reverses a local copy, leaving the record alone: modulus bytes 01 02 03 are now sought as 03
    // 02 01. The exponent is unchanged.
    std::reverse(publicKey.modulus.begin(), publicKey.modulus.end());
    return findCertificateInStore(publicKey);
}

// ---- free functions ----

std::shared_ptr<KeyStore> getKeyStore(int32_t storeKind, const std::string& containerId,
                                      bool createNew) {
    // With createNew the containerId is ignored, since the CSP names the container once its key
    // exists. The constructors may throw if their CSP is absent.
    switch (storeKind) {
        case keystore_kind::kCryptoPro:
            return createNew ? std::make_shared<CryptoProContainer>()
                             : std::make_shared<CryptoProContainer>(containerId);
        case keystore_kind::kSignalCom:
            return createNew ? std::make_shared<SignalComContainer>()
                             : std::make_shared<SignalComContainer>(containerId);
        case keystore_kind::kVipNet:
            return createNew ? std::make_shared<ViPNetContainer>()
                             : std::make_shared<ViPNetContainer>(containerId);
        default:
            throw KeyStoreNotSelected();
    }
}

std::vector<std::string> enumContainers(const std::vector<uint8_t>& providerTypes, uint32_t flags) {
    std::vector<std::string> ids;
    for (const uint8_t type : providerTypes) {
        try {
            // One context serves the whole listing of a type, because the CSP keeps the
            // enumeration position in it. The verify context opens no container.
            const Provider provider({}, type, kVerifyContext);
            uint32_t step = kFirst;
            // Leaves only by exception: the first call asks for the first name, later ones for the
            // next, until the CSP reports the end. Names collected before that are kept.
            for (;;) {
                ids.push_back(
                    utils::cp1251ToUtf8(provider.getParamString(kEnumContainers, step | flags)));
                step = kNext;
            }
        } catch (const std::exception&) {
            // The CSP ends its list with an error; a missing CSP lists nothing.
        }
    }
    // unique drops only neighbouring duplicates, so the sort must come first. Repeats are normal:
    // types 75 and 80 of one CSP can list the same containers.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

void checkCspInstalled(const std::string& cryptoType) {
    if (cryptoType == "cryptopro") {
        CryptoProContainer::checkCsp();
    } else if (cryptoType == "signalcom") {
        SignalComContainer::checkCsp();
    } else if (cryptoType == "vipnet") {
        ViPNetContainer::checkCsp();
    } else {
        throw FunctionNotImplemented();
    }
}

// The CSP's number for which key pair of the container this is; installCertificateToSystemStore
// takes it to tie a certificate to the key.
uint32_t keySpec(const KeyStore::Key& keyRecord) {
    return cspRecord(keyRecord).getProvParamDword(kKeySpecParameter, 0);
}

}  // namespace capi
