/*
 * Runs object, certificate, key and signature operations over one PKCS#11 session, which a Helper
 * opens when constructed and closes when destroyed. Searches and new objects are described by
 * attribute templates, and the calls go through the shared Pkcs11 module. Keys are tied together
 * by CKA_ID: the lookups by certificate, public key or issuer and serial end in findKeyObject,
 * which remembers handles for the session. A key's own password, separate from the token PIN, is
 * kept with its try counters in a block inside the key's label.
 */
#include "signer/pkcs11/pkcs11_helper.h"

#include <algorithm>
#include <optional>

#include "common/algorithm_entries.h"
#include "common/byte_halves.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "pki/pem.h"
#include "pki/x509_errors.h"
#include "signer/keystore/key_meta_info.h"
#include "signer/pkcs11/pkcs11_result.h"
#include "signer/records/provider_errors.h"

namespace pkcs11 {

namespace {

// PKCS#11 demands CKF_SERIAL_SESSION for every session; the read-write flag is what lets token
// objects be created, changed and deleted.
constexpr CK_FLAGS kReadWriteSession = CKF_RW_SESSION | CKF_SERIAL_SESSION;

using VerifyCertificateFunction = decltype(&KamvoPKCS11_VerifyCertificate);

Template tokenObjects(CK_OBJECT_CLASS objectClass) {
    Template search;
    search.addBool(CKA_TOKEN, true).addNumber(CKA_CLASS, objectClass);
    return search;
}

// The start of every key object's template: a token object of the id.
Template tokenKeyObject(const Bytes& id, CK_OBJECT_CLASS objectClass) {
    Template object;
    object.addBool(CKA_TOKEN, true).addBytes(CKA_ID, id).addNumber(CKA_CLASS, objectClass);
    return object;
}

// The meta-information block a label holds, if it holds one.
std::optional<KeyMetaInfo> blockOfLabel(const std::string& label) {
    // The constructor throws on text that is not such a block. An ordinary label is an expected
    // case here, so the exception becomes an empty result.
    try {
        return KeyMetaInfo(std::string_view(label), false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Leaves the temporary verification key behind on no path.
class TemporaryObject {
public:
    // If createObject throws, the destructor does not run, and there is no object to destroy
    // either. handle_ is declared last, after the module and session it is made with.
    TemporaryObject(Pkcs11& module, CK_SESSION_HANDLE session, const Template& object)
        : module_(module), session_(session), handle_(module.createObject(session, object)) {}
    // Two copies would destroy the same handle twice.
    TemporaryObject(const TemporaryObject&) = delete;
    TemporaryObject& operator=(const TemporaryObject&) = delete;
    // The result is ignored: this may run while another exception unwinds, and throwing from here
    // would end the program.
    ~TemporaryObject() { module_.functions().C_DestroyObject(session_, handle_); }
    CK_OBJECT_HANDLE handle() const noexcept { return handle_; }

private:
    Pkcs11& module_;
    CK_SESSION_HANDLE session_;
    CK_OBJECT_HANDLE handle_;
};

// Puts the public key into the session as a temporary object, as C_VerifyInit takes a handle and
// not a key value. Just one result code means false, CKR_SIGNATURE_INVALID; any other, a wrong
// signature length (CKR_SIGNATURE_LEN_RANGE) among them, goes to checkResult.
bool verifyWith(Pkcs11& module, CK_SESSION_HANDLE session, const Template& key,
                CK_MECHANISM& mechanism, const Bytes& data, const Bytes& signature) {
    TemporaryObject object(module, session, key);
    CK_FUNCTION_LIST& f = module.functions();
    checkResult(f.C_VerifyInit(session, &mechanism, object.handle()));
    // C_Verify takes pointers to non-const bytes, so it works on copies of the caller's const
    // buffers.
    Bytes input = data;
    Bytes signed_ = signature;
    const CK_RV rv = f.C_Verify(session, input.data(), static_cast<CK_ULONG>(input.size()),
                                signed_.data(), static_cast<CK_ULONG>(signed_.size()));
    if (rv == CKR_SIGNATURE_INVALID) {
        return false;
    }
    checkResult(rv);
    return true;
}

}  // namespace

// Used both for objects being created and for searches. The two must carry the same marks, or
// metaObjectId would no longer find what createMetaInfo stored.
void addApplicationMarks(Template& object) {
    object.addText(CKA_APPLICATION, kApplicationMarker).addBool(CKA_VENDOR_DEFINED, false);
}

// ---- free functions ----

CK_MECHANISM_TYPE keyPairGenAlgorithm(const Algorithm& algorithm) {
    namespace a = algorithms;
    // Keys of GOST R 34.10-2001 and 256-bit keys of the 2012 standard share one mechanism; the
    // parameter set in the template tells them apart.
    if (isGost2001Algorithm(algorithm) || algorithm == Algorithm(a::kGost3410_2012_256) ||
        algorithm == Algorithm(a::kGost3410_2012_256WithGost3411_2012_256)) {
        return CKM_GOSTR3410_KEY_PAIR_GEN;
    }
    if (algorithm == Algorithm(a::kGost3410_2012_512) ||
        algorithm == Algorithm(a::kGost3410_2012_512WithGost3411_2012_512)) {
        return CKM_GOSTR3410_512_KEY_PAIR_GEN;
    }
    // RSA is recognised by the name's text, so a signature name with just a digest such as SHA in
    // it counts as RSA too. The GOST entries are compared before this.
    const std::string& name = algorithm.name();
    if (name.find("SHA") != std::string::npos || name.find("RSA") != std::string::npos) {
        return CKM_RSA_PKCS_KEY_PAIR_GEN;
    }
    throw UnsupportedAlgorithm(name);
}

// Gives the CKA_KEY_TYPE of the session key that createSessionKey derives; the type has to fit the
// cipher the key will run.
CK_KEY_TYPE keyTypeByEncryptionAlgorithm(const Algorithm& algorithm) {
    namespace a = algorithms;
    if (algorithm == Algorithm(a::kGost3412_2015M)) {
        return CKK_KAMVO_MAGMA;
    }
    if (algorithm == Algorithm(a::kGost3412_2015K)) {
        return CKK_KUZNYECHIK;
    }
    if (algorithm == Algorithm(a::kGost28147_89)) {
        return CKK_GOST28147;
    }
    throw UnsupportedAlgorithm(algorithm.name());
}

// Lower-case hex of the number's low byte, without a leading zero: 5 gives "5", 26 gives "1a", 0
// gives "0". Higher bits are dropped, so 0x105 gives "5" as well, and numbers 256 apart share a
// text.
std::string keyIdHex(unsigned keyNumber) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const unsigned low = keyNumber & 0xFFu;
    std::string text;
    if (low >= 16) {
        text += kDigits[low >> 4];
    }
    text += kDigits[low & 0xFu];
    return text;
}

// ---- session ----

Helper::Helper(std::shared_ptr<Pkcs11> module, CK_SLOT_ID slot, LoginType loginType, Bytes pin)
    : module_(std::move(module)), loginType_(loginType) {
    open(slot, std::move(pin));
}

Helper::Helper(std::shared_ptr<Pkcs11> module, const std::string& serial, LoginType loginType,
               Bytes pin)
    : module_(std::move(module)), loginType_(loginType) {
    try {
        open(module_->findtSlot(serial), std::move(pin));
    } catch (...) {
        utils::wipe(pin);
        throw;
    }
}

void Helper::open(CK_SLOT_ID slot, Bytes pin) {
    // Clears this function's copy of the PIN on every way out: the early return, a finished login
    // and an exception.
    struct Wipe {
        Bytes& pin;
        ~Wipe() { utils::wipe(pin); }
    } wipeOnExit{pin};
    // The returned list is not used; the call is made for its effect on the module before the
    // session is opened.
    if (loginType_ == LoginType::kNoneRefreshed) {
        module_->slotList(false);
    }
    session_ = module_->openSession(slot, kReadWriteSession);
    // Without a PIN, or with a login type other than admin or user, the session stays open without
    // a login of its own.
    if (pin.empty() || (loginType_ != LoginType::kAdmin && loginType_ != LoginType::kUser)) {
        return;
    }
    try {
        if (loginType_ == LoginType::kAdmin) {
            module_->loginAdmin(session_, slot, pin);
        } else {
            module_->loginUser(session_, slot, pin);
        }
    } catch (const Exception& e) {
        // The login belongs to the whole process: a session of ours that is
        // already logged in shares it, and the one that logged in logs out.
        if (e.rv() == CKR_USER_ALREADY_LOGGED_IN) {
            loggedIn_ = false;
            return;
        }
        // An exception leaving open also leaves the constructor, and then ~Helper does not run.
        // The session has to be closed here or it would stay open in the module.
        module_->functions().C_CloseSession(session_);
        session_ = CK_INVALID_HANDLE;
        throw;
    } catch (...) {
        module_->functions().C_CloseSession(session_);
        session_ = CK_INVALID_HANDLE;
        throw;
    }
}

// Logs out before closing, as the logout needs a live session. A logout ends the login for all
// sessions the process has on the token, which is why a helper that merely shared an existing
// login skips it.
Helper::~Helper() {
    if (session_ == CK_INVALID_HANDLE) {
        return;
    }
    if (loggedIn_ && (loginType_ == LoginType::kAdmin || loginType_ == LoginType::kUser)) {
        module_->logout(session_);
    }
    module_->functions().C_CloseSession(session_);
}

// ---- objects and attributes ----

CK_OBJECT_HANDLE Helper::createObject(const Template& object) {
    return module_->createObject(session_, object);
}

void Helper::deleteObject(CK_OBJECT_HANDLE object) {
    module_->deleteObject(session_, object);
}

std::vector<CK_OBJECT_HANDLE> Helper::findObjects(const Template& search) {
    return module_->findObjects(session_, search);
}

Bytes Helper::readAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    return module_->getAttributeValue(session_, object, type);
}

// A failed read and an empty attribute both give an empty string. The password functions below
// rely on this: a key whose label cannot be read is treated like one without a block.
std::string Helper::readTextAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) noexcept {
    try {
        const Bytes value = readAttribute(object, type);
        return std::string(value.begin(), value.end());
    } catch (...) {
        return {};
    }
}

void Helper::writeAttribute(CK_OBJECT_HANDLE object, const Bytes& value, CK_ATTRIBUTE_TYPE type) {
    module_->writeAttribute(session_, object, value, type);
}

// The cache key includes the class because a key pair and its certificate commonly share one id.
// Misses are not stored, so an object created later in the session is still found; handle stays
// untouched on a miss.
bool Helper::findKeyObjectOnce(const Bytes& id, const Bytes& classBytes, CK_OBJECT_HANDLE& handle) {
    const auto key = std::make_pair(id, classBytes);
    const auto cached = keyCache_.find(key);
    if (cached != keyCache_.end()) {
        handle = cached->second;
        return true;
    }
    Template search;
    search.addBool(CKA_TOKEN, true).addBytes(CKA_ID, id).addBytes(CKA_CLASS, classBytes);
    const CK_OBJECT_HANDLE found = module_->findFirstObject(session_, search);
    if (found == CK_INVALID_HANDLE) {
        return false;
    }
    keyCache_.emplace(key, found);
    handle = found;
    return true;
}

// Searches with the id as given, then once more without its leading zero bytes: 00 00 1A is tried
// first, then 1A. The exact id goes first so that it wins over a shortened one.
CK_OBJECT_HANDLE Helper::findKeyObject(const Bytes& id, CK_OBJECT_CLASS objectClass) {
    const Bytes classBytes = numberBytes(objectClass);
    Bytes wanted = id;
    for (;;) {
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        if (findKeyObjectOnce(wanted, classBytes, handle)) {
            return handle;
        }
        // Some software drops the leading zero bytes of an id it stores.
        const auto firstNonZero =
            std::find_if(wanted.begin(), wanted.end(), [](uint8_t byte) { return byte != 0; });
        // True when there is nothing left to strip, for an empty id too, since begin and end are
        // then equal. This ends the loop after two rounds at most.
        if (firstNonZero == wanted.begin()) {
            throw KeyNotFound();
        }
        wanted.erase(wanted.begin(), firstNonZero);
    }
}

// Tries the id that came with the certificate first and falls back on its public key, which also
// works when the key was stored under a different id. Errors other than KeyNotFound are passed on
// without the second try.
CK_OBJECT_HANDLE Helper::findPrivateKey(const X509& certificate) {
    try {
        return findKeyObject(certificate.id(), CKO_PRIVATE_KEY);
    } catch (const KeyNotFound&) {
        return findPrivateKey(certificate.publicKey(0));
    }
}

// A private key object does not give out its public value, so the way leads over the public key
// object: match its value, read its id, then take the private key of that id. Both halves must
// therefore be on the token under one id, give or take leading zeros.
CK_OBJECT_HANDLE Helper::findPrivateKey(const PublicKey& publicKey) {
    Template search = tokenObjects(CKO_PUBLIC_KEY);
    if (publicKey.isRsa()) {
        const RsaPublicKey rsa = publicKey.rsaKey();
        search.addBytes(CKA_MODULUS, rsa.modulus)
            .addBytes(CKA_PUBLIC_EXPONENT, rsa.exponentBytes());
    } else {
        search.addBytes(CKA_VALUE, publicKey.gostKey());
    }
    const auto found = findObjects(search);
    if (found.empty()) {
        throw KeyNotFound();
    }
    return findKeyObject(readAttribute(found.front(), CKA_ID), CKO_PRIVATE_KEY);
}

// Looks up a key the way a CMS recipient names it, by issuer and serial number. The token's user
// certificates are read and parsed one by one, since the comparison is made on the parsed values
// and not by the module's search.
CK_OBJECT_HANDLE Helper::findPrivateKey(const Bytes& issuer, const Bytes& serial) {
    Template search = tokenObjects(CKO_CERTIFICATE);
    search.addNumber(CKA_CERTIFICATE_CATEGORY, kUserCertificateCategory);
    for (const CK_OBJECT_HANDLE handle : findObjects(search)) {
        try {
            const X509 certificate(readAttribute(handle, CKA_VALUE));
            if (certificate.issuer() == issuer && certificate.serial() == serial) {
                return findPrivateKey(certificate.publicKey(0));
            }
        } catch (const KeyNotFound&) {
            // Comes from the key lookup, after issuer and serial have matched: the right
            // certificate is there but its key is not. Going on to other certificates would be
            // pointless, unlike after an unreadable one.
            throw;
        } catch (const std::exception&) {  // another certificate may still fit
        }
    }
    throw KeyNotFound();
}

// Returns the public key first and the private key second, for the first private key with this
// parameter set. With derive false the CKA_DERIVE attribute is not part of the search, so keys
// that allow derivation can be returned as well.
std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> Helper::findKeyByParams(const std::string& paramsOid,
                                                                      bool derive) {
    Template search = tokenObjects(CKO_PRIVATE_KEY);
    search.addBool(CKA_PRIVATE, true).addBytes(CKA_GOSTR3410_PARAMS, der::encodeOid(paramsOid));
    if (derive) {
        search.addBool(CKA_DERIVE, true);
    }
    const auto found = findObjects(search);
    if (found.empty()) {
        throw KeyNotFound();
    }
    // The search ran over private keys, so the public half is reached through the id they share.
    const Bytes id = readAttribute(found.front(), CKA_ID);
    return {findKeyObject(id, CKO_PUBLIC_KEY), found.front()};
}

// ---- certificates ----

std::vector<X509> Helper::certificateList(CK_ULONG category) {
    Template search = tokenObjects(CKO_CERTIFICATE);
    search.addNumber(CKA_CERTIFICATE_CATEGORY, category);
    std::vector<X509> certificates;
    for (const CK_OBJECT_HANDLE handle : findObjects(search)) {
        // The try block sits inside the loop so that one damaged object costs just its own entry
        // and not the whole list.
        try {
            X509 certificate(readAttribute(handle, CKA_ID), readAttribute(handle, CKA_VALUE));
            // A value that does not parse as a certificate is not listed.
            if (!certificate.subject().empty()) {
                certificates.push_back(std::move(certificate));
            }
        } catch (const std::exception&) {
            writeTrace("unreadable certificate object skipped");
        }
    }
    return certificates;
}

// The category is part of the match, so certificates of different categories may share an id. Of
// several that fit, the first one the module reports is taken.
CK_OBJECT_HANDLE Helper::findCertificate(const Bytes& id, CK_ULONG category) {
    Template search;
    search.addBool(CKA_TOKEN, true)
        .addBytes(CKA_ID, id)
        .addNumber(CKA_CLASS, CKO_CERTIFICATE)
        .addNumber(CKA_CERTIFICATE_CATEGORY, category);
    const auto found = findObjects(search);
    if (found.empty()) {
        throw CertificateNotFound();
    }
    return found.front();
}

void Helper::deleteCertificate(const Bytes& id, CK_ULONG category) {
    deleteObject(findCertificate(id, category));
}

CK_OBJECT_HANDLE Helper::importCertificate(const Bytes& id, const std::string& label,
                                           const Bytes& der, CK_ULONG category, bool tokenObject) {
    const X509 certificate(der);
    Template object;
    object.addBool(CKA_TOKEN, tokenObject)
        .addBytes(CKA_ID, id)
        .addNumber(CKA_CLASS, CKO_CERTIFICATE);
    // At this point the template holds the token flag, id and class, and these three are the
    // search. It must run before createObject, or the new certificate would be listed among the
    // earlier ones and deleted at the end. The category is not in the search, so earlier objects
    // of the id are replaced whatever theirs is.
    const auto earlier = findObjects(object);
    object.addBytes(CKA_SERIAL_NUMBER, certificate.serial())
        .addBytes(CKA_SUBJECT, certificate.subject());
    if (tokenObject) {
        object.addBool(CKA_PRIVATE, true);
    }
    // The category has to stay the last attribute added: the retry below takes off the last one
    // and expects it to be this.
    object.addText(CKA_LABEL, label)
        .addBytes(CKA_VALUE, der)
        .addNumber(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .addNumber(CKA_CERTIFICATE_CATEGORY, category);
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    try {
        // Any module error leads to the second attempt, not just a refused attribute. If that
        // fails too, the exception leaves before the deletions, and the earlier certificates
        // remain.
        handle = createObject(object);
    } catch (const Exception&) {
        // Modules older than the category attribute refuse it.
        object.dropLast();
        handle = createObject(object);
    }
    // Only now that the new one is stored may the earlier ones of the id go.
    for (const CK_OBJECT_HANDLE old : earlier) {
        deleteObject(old);
    }
    return handle;
}

// Stores the certificates as session objects, which vanish when the session closes, so nothing is
// written to the token. Elements may be PEM or DER; the serial number serves as id. The handles
// come back in the order of the input.
std::vector<CK_OBJECT_HANDLE> Helper::importCertificateChain(const std::vector<Bytes>& certificates,
                                                             CK_ULONG category) {
    std::vector<CK_OBJECT_HANDLE> handles;
    handles.reserve(certificates.size());
    for (const Bytes& element : certificates) {
        const Bytes der = isPemCertificate(element) ? pemToDerCertificate(element) : element;
        const X509 certificate(der);
        handles.push_back(importCertificate(certificate.serial(), certificate.subjectName(), der,
                                            category, false));
    }
    return handles;
}

// Returns the module's result code as it is instead of throwing, with the verdict on the
// certificate in status, so the caller has to look at both.
CK_RV Helper::verifyCertificate(const std::vector<CK_OBJECT_HANDLE>& chain,
                                const std::vector<CK_OBJECT_HANDLE>& trusted,
                                const std::vector<Bytes>& crls, CK_ULONG& status) {
    // The pointer type is taken from the declaration in the module's header, so a changed
    // signature there breaks the build here and not the call at run time.
    const auto verify = reinterpret_cast<VerifyCertificateFunction>(
        module_->vendorFunction("KamvoPKCS11_VerifyCertificate"));
    std::vector<CK_OBJECT_HANDLE> chainHandles = chain;
    std::vector<CK_OBJECT_HANDLE> trustedHandles = trusted;
    std::vector<Bytes> crlCopies = crls;
    std::vector<CK_BYTE_PTR> crlPointers;
    std::vector<CK_ULONG> crlLengths;
    // Iterates by reference because the pointers must lead into crlCopies, which lives until the
    // call returns. The vector must not grow after this loop, or they would dangle.
    for (Bytes& crl : crlCopies) {
        crlPointers.push_back(crl.data());
        crlLengths.push_back(static_cast<CK_ULONG>(crl.size()));
    }
    // Gives the caller a defined value even if the module fails before it writes one.
    status = 0;
    // An empty list is passed as a null pointer with a count of 0.
    return verify(session_, chainHandles.empty() ? nullptr : chainHandles.data(),
                  static_cast<CK_ULONG>(chainHandles.size()),
                  trustedHandles.empty() ? nullptr : trustedHandles.data(),
                  static_cast<CK_ULONG>(trustedHandles.size()),
                  crlPointers.empty() ? nullptr : crlPointers.data(),
                  crlLengths.empty() ? nullptr : crlLengths.data(),
                  static_cast<CK_ULONG>(crlCopies.size()), &status);
}

// ---- keys ----

std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> Helper::generateKeyPair(
    const Bytes& id, const Algorithm& signAlgorithm, const std::string& paramsOid, bool derive) {
    // Keeps RSA names out: keyPairGenAlgorithm would accept them and return the RSA mechanism,
    // which does not go with the GOST parameters set below.
    if (signAlgorithm.name().find("GOST") == std::string::npos) {
        throw UnsupportedAlgorithm(signAlgorithm.name());
    }
    const Bytes params = der::encodeOid(paramsOid);
    const Bytes digestParams = der::encodeOid(digestParamsOid(signAlgorithm));
    Template publicKey = tokenKeyObject(id, CKO_PUBLIC_KEY);
    publicKey.addBool(CKA_VERIFY, true)
        .addBytes(CKA_GOSTR3410_PARAMS, params)
        .addBytes(CKA_GOSTR3411_PARAMS, digestParams);
    Template privateKey = tokenKeyObject(id, CKO_PRIVATE_KEY);
    privateKey.addBool(CKA_PRIVATE, true)
        .addBool(CKA_SIGN, true)
        .addBytes(CKA_GOSTR3410_PARAMS, params);
    // Set on request, for keys that are to take part in key agreement; findKeyByParams searches
    // for the same attribute when its derive is true.
    if (derive) {
        privateKey.addBool(CKA_DERIVE, true);
    }
    // The private template goes first here, the reverse of the order in C_GenerateKeyPair itself.
    // Both have the same C++ type, so the compiler would not notice a swap.
    return module_->generateKeyPair(session_, keyPairGenAlgorithm(signAlgorithm), privateKey,
                                    publicKey);
}

// The algorithm does nothing but pick the mechanism, while the templates are RSA in any case; it
// must be one whose name contains SHA or RSA. The modulus length belongs in the public template,
// where PKCS#11 expects it.
std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> Helper::generateRSAKeyPair(const Bytes& id,
                                                                         const Algorithm& algorithm,
                                                                         CK_ULONG modulusBits) {
    Template publicKey = tokenKeyObject(id, CKO_PUBLIC_KEY);
    publicKey.addNumber(CKA_KEY_TYPE, CKK_RSA)
        .addBool(CKA_ENCRYPT, true)
        .addBool(CKA_PRIVATE, false)
        .addNumber(CKA_MODULUS_BITS, modulusBits);
    Template privateKey = tokenKeyObject(id, CKO_PRIVATE_KEY);
    privateKey.addNumber(CKA_KEY_TYPE, CKK_RSA)
        .addBool(CKA_DECRYPT, true)
        .addBool(CKA_PRIVATE, true);
    return module_->generateKeyPair(session_, keyPairGenAlgorithm(algorithm), privateKey,
                                    publicKey);
}

// Derives a content key that lives as long as the session. It is extractable because a later
// wrapKey has to export it for the recipient. The parameter set is attached for all three ciphers,
// and the caller's extra attributes come last.
CK_OBJECT_HANDLE Helper::createSessionKey(CK_OBJECT_HANDLE baseKey, CK_MECHANISM& mechanism,
                                          const std::string& paramsOid,
                                          const Algorithm& encryptionAlgorithm,
                                          const Template& extra) {
    Template key;
    key.addNumber(CKA_CLASS, CKO_SECRET_KEY)
        .addNumber(CKA_KEY_TYPE, keyTypeByEncryptionAlgorithm(encryptionAlgorithm))
        .addBool(CKA_TOKEN, false)
        .addBool(CKA_PRIVATE, true)
        .addBytes(CKA_GOST28147_PARAMS, der::encodeOid(paramsOid))
        .addBool(CKA_EXTRACTABLE, true)
        .append(extra);
    return module_->deriveKey(session_, mechanism, baseKey, key);
}

Bytes Helper::wrapKey(CK_OBJECT_HANDLE wrappingKey, CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key) {
    return module_->wrapKey(session_, mechanism, wrappingKey, key);
}

CK_OBJECT_HANDLE Helper::unwrapKey(CK_OBJECT_HANDLE unwrappingKey, CK_MECHANISM& mechanism,
                                   const Template& key, const Bytes& wrapped) {
    return module_->unwrapKey(session_, mechanism, unwrappingKey, wrapped, key);
}

void Helper::changePin(const Bytes& oldPin, const Bytes& newPin) {
    module_->setPin(session_, oldPin, newPin);
}

// ---- signatures ----

Bytes Helper::sign(CK_OBJECT_HANDLE key, const Bytes& data, CK_MECHANISM_TYPE mechanism) {
    Bytes signature = module_->sign(session_, mechanism, key, data);
    if (mechanism == CKM_RSA_PKCS) {
        return signature;
    }
    return utils::swapHalves(signature);
}

// Expects a finished digest, not the message. The parameter set alone decides between 256 and 512
// bits, for key type and mechanism together, so it must fit the length of the given key.
bool Helper::verifySign(const Bytes& digest, const Bytes& signature, const Bytes& publicKey,
                        const std::string& paramsOid, const Template& extra) {
    const bool is512 = gost3410KeySize(paramsOid) == 512;
    Template key;
    key.addNumber(CKA_CLASS, CKO_PUBLIC_KEY)
        .addBool(CKA_VERIFY, true)
        .addNumber(CKA_KEY_TYPE, is512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410)
        .addBytes(CKA_GOSTR3410_PARAMS, der::encodeOid(paramsOid))
        .addBytes(CKA_VALUE, utils::reverseHalves(publicKey))
        .append(extra);
    CK_MECHANISM mechanism{is512 ? CKM_GOSTR3410_512 : CKM_GOSTR3410, nullptr, 0};
    return verifyWith(*module_, session_, key, mechanism, digest, utils::swapHalves(signature));
}

// Unlike the GOST check, data and signature are passed on unchanged. The caller supplies key
// template and mechanism, and it depends on that mechanism whether data has to be a digest or the
// whole message.
bool Helper::verifyRsaSign(const Bytes& data, const Bytes& signature, const Template& key,
                           CK_MECHANISM& mechanism) {
    return verifyWith(*module_, session_, key, mechanism, data, signature);
}

// ---- key meta-information and key passwords ----

CK_OBJECT_HANDLE Helper::createMetaInfo(const std::string& name, bool applicationMarked) {
    // Stores a data object with a fresh block as its value. CKA_MODIFIABLE is set both so that the
    // value can be rewritten later and because metaObjectId searches for it. As a private object
    // it is visible only after login.
    Template object;
    object.addBool(CKA_TOKEN, true)
        .addBool(CKA_MODIFIABLE, true)
        .addBytes(CKA_VALUE, KeyMetaInfo().block())
        .addText(CKA_LABEL, name)
        .addNumber(CKA_CLASS, CKO_DATA)
        .addBool(CKA_PRIVATE, true);
    if (applicationMarked) {
        addApplicationMarks(object);
    }
    return createObject(object);
}

// Without applicationMarked the marks are simply left out of the search, so a marked object of the
// same name fits too. If several fit, the first is used, also by deleteMetaInfo.
CK_OBJECT_HANDLE Helper::metaObjectId(const std::string& name, bool applicationMarked) {
    Template search;
    search.addNumber(CKA_CLASS, CKO_DATA).addText(CKA_LABEL, name).addBool(CKA_MODIFIABLE, true);
    if (applicationMarked) {
        addApplicationMarks(search);
    }
    const auto found = findObjects(search);
    if (found.empty()) {
        throw KeyNotFound();
    }
    return found.front();
}

void Helper::deleteMetaInfo(const std::string& name, bool applicationMarked) {
    deleteObject(metaObjectId(name, applicationMarked));
}

// Does not ask for the old password; checking it is up to the caller. Setting the failures to 0
// also opens a blocked key again.
void Helper::changeKeyPassword(CK_OBJECT_HANDLE key, const Bytes& passwordHash, uint8_t attempts) {
    // An existing block is kept and changed, so its other contents survive. A plain label has no
    // block: a new one takes its place and the label's text is gone.
    KeyMetaInfo block = blockOfLabel(readTextAttribute(key, CKA_LABEL)).value_or(KeyMetaInfo());
    block.setPasswordHash(passwordHash);
    block.setMaxAttempts(attempts);
    block.setFailedAttempts(0);
    writeAttribute(key, block.toBytes(), CKA_LABEL);
}

// Compares the hash with the one in the key's label and keeps count of failures there, so the
// count outlasts the session. A key without a block or without a password passes at once.
void Helper::verifyKeyPassword(CK_OBJECT_HANDLE key, const Bytes& passwordHash,
                               bool countFailures) {
    auto block = blockOfLabel(readTextAttribute(key, CKA_LABEL));
    if (!block || !block->hasPassword()) {
        return;
    }
    // Stands before the comparison, so that a blocked key refuses even the right password. With a
    // maximum of 3, the third counted failure stores 3 and reports 0 tries left; the next call
    // ends here. A maximum of 0 blocks from the start.
    if (block->failedAttempts() >= block->maxAttempts()) {
        throw KeyBlocked();
    }
    if (block->passwordHash() != passwordHash) {
        // With countFailures false the label stays as it is and the reported tries do not go down.
        // This serves a caller that tries a second encoding of the same password and wants one
        // failure counted, not two.
        if (countFailures) {
            // Cannot overflow the byte: the check above has made sure that the count is still
            // below the maximum.
            block->setFailedAttempts(static_cast<uint8_t>(block->failedAttempts() + 1));
            // The new count is written before the exception is raised, so the try is on the token
            // whatever the caller does with the error.
            writeAttribute(key, block->toBytes(), CKA_LABEL);
        }
        // Has to throw: the lines after this block belong to a correct password and would reset
        // the counter.
        InvalidPassword::raise(block->maxAttempts() - block->failedAttempts());
    }
    // Writes just when there is something to clear, which spares the token a write for each
    // correct password.
    if (block->failedAttempts() != 0) {
        block->setFailedAttempts(0);
        writeAttribute(key, block->toBytes(), CKA_LABEL);
    }
}

}  // namespace pkcs11
