/*
 * Implements what key stores have in common: the secret, key, public key and certificate caches,
 * the lookups over them, and signing built on the virtual operations of the medium. Lookups can
 * search the cache first and re-read the medium once before giving up. A certificate request goes
 * from createPkcs10 through pkcs10Sign and rawSign to sign or rsaSign, while cmsSign calls sign
 * directly. Passwords and certificate marks are filed under the trimmed alias, keys and public
 * keys under the record's alias, and the PIN under the store id, which must therefore be set
 * before a PIN is cached.
 */
#include "signer/keystore/key_store.h"

#include <algorithm>
#include <utility>

#include "common/base64.h"
#include "common/byte_halves.h"
#include "common/code_pages.h"
#include "common/host_settings.h"
#include "common/registry_values.h"
#include "common/runtime_errors.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "pki/gost_params.h"
#include "pki/x509_errors.h"
#include "signer/records/crypto_types.h"
#include "signer/records/provider_errors.h"

namespace {

// The base default PIN when the registry does not set another.
constexpr const char* kBuiltInDefaultPin = "12345678";

// The PEM text of a request: Base64 in lines of 64 characters, each ended
// by "\n", between the two markers; no line break after the end marker.
Bytes requestPem(const Bytes& der) {
    const std::string body = utils::base64Encode(der);
    std::string text(pem::kRequestBegin);
    text += '\n';
    // For 100 characters of Base64 this writes lines of 64 and 36, since substr stops at the end
    // of the text. A length that is a multiple of 64 leaves no blank line before the end marker.
    // The body must come without line breaks of its own.
    for (size_t offset = 0; offset < body.size(); offset += 64) {
        text += body.substr(offset, 64);
        text += '\n';
    }
    text += pem::kRequestEnd;
    return Bytes(text.begin(), text.end());
}

}  // namespace

// Delegates so that the mask is drawn once and has a name, which lets both caches receive the same
// one.
KeyStore::KeyStore() : KeyStore(makeCacheMask()) {}

// The mask is passed on twice and must not be moved into the first cache, or the second would get
// an empty one. The parameter is wiped last because a string's destructor does not clear its
// memory.
KeyStore::KeyStore(std::u16string cacheMask) : pinCache_(cacheMask), keyPasswordCache_(cacheMask) {
    wipeWideString(cacheMask);
}

KeyStore::~KeyStore() = default;  // the caches wipe themselves

// ---- defaults of the optional operations ----

Bytes KeyStore::createPkcs10(const Key& key, const SubjectDN& subject,
                             RequestExtensions& extensions, bool der,
                             const Algorithm& digestAlgorithm) {
    TraceScope trace("KeyStore::createPkcs10");
    // Changes the caller's object: after the call the extensions hold the filled-in tool name. It
    // comes from the crypto type of the key, not of the store, and a name already given is kept.
    if (extensions.includeSubjSignTool && extensions.subjSignTool.empty()) {
        extensions.subjSignTool = crypto::getCryptoName(key->cryptoType());
    }
    Pkcs10RequestInfo info;
    // PKCS #10 numbers its first version 0.
    info.version = 0;
    info.subject = subject;
    info.publicKeyInfo = subjectPublicKeyInfo(key);
    info.extensions = extensions;
    return pkcs10Sign(key, info.encode(), der, digestAlgorithm);
}

Bytes KeyStore::pkcs10Sign(const Key& key, const Bytes& requestInfo, bool der,
                           const Algorithm& digestAlgorithm) {
    TraceScope trace("KeyStore::pkcs10Sign");
    // One item goes in, so one signature is expected; at(0) throws if the store returns none. With
    // isUMarv false, a GOST signature arrives here with its halves already exchanged.
    const Bytes signature = rawSign(key, {requestInfo}, false, {digestAlgorithm}).at(0);
    // An RSA key's own algorithm does not settle the digest, so the signature algorithm is derived
    // from the digest asked for. For a GOST key the digest argument has no effect: rawSign does
    // not hand it to sign, and the key's algorithm is written as it is.
    const Algorithm signAlgorithm = key->signAlgorithm().isRsa()
                                        ? findSignAlgorithmByDigestAlgorithm(digestAlgorithm)
                                        : key->signAlgorithm();
    const Pkcs10 request(signAlgorithm, requestInfo, signature);
    // The body may have been built by another caller, so its public key is compared with that of
    // the signing key. The comparison uses certificate byte order, the order subjectPublicKeyInfo
    // writes. It runs after signing, so a mismatch still costs a signature, but no request is
    // returned.
    if (request.publicKeyInfo().key != publicKey(key, false)) {
        throw InvalidKeyForPkcs10();
    }
    const Bytes encoded = request.encode();
    return der ? encoded : requestPem(encoded);
}

KeyStore::Key KeyStore::createNewRsaKey(const std::string&, uint16_t, const std::u16string&,
                                        uint32_t) {
    throw FunctionNotImplemented();
}

bool KeyStore::isKeyPasswordSet(const Key& key) {
    return keyPasswordCache_.contains(utils::trim(key->alias()));
}

std::string KeyStore::cryptoTypeIfAny() {
    try {
        // Only the missing crypto type becomes empty text; other exceptions pass through. A store
        // that can answer without throwing should override this method to avoid the cost.
        return cryptoType();
    } catch (const FunctionNotImplemented&) {
        return {};
    }
}

// Goes together with initRND, which throws by default: a store that answers true here has to
// override both.
bool KeyStore::needInitRND() {
    return false;
}

void KeyStore::initRND(const std::shared_ptr<RandomInputSource>&) {
    throw FunctionNotImplemented();
}

std::vector<SignedData> KeyStore::cmsSign(const Key& key,
                                          const std::vector<pkcs9::Attributes>& attributeSets,
                                          bool isUMarv) {
    TraceScope trace("KeyStore::cmsSign");
    std::vector<Bytes> encodings;
    encodings.reserve(attributeSets.size());
    for (const auto& attributes : attributeSets) {
        encodings.push_back(attributes.encode());
    }
    // Calls sign and not rawSign, so GOST signatures keep the half order the store produced. The
    // encodings are in the order of the attribute sets, and the results are matched to them by
    // index.
    const std::vector<Bytes> signatures = sign(key, encodings, isUMarv);
    std::vector<SignedData> result;
    result.reserve(attributeSets.size());
    for (size_t i = 0; i < attributeSets.size(); ++i) {
        // Fewer signatures than attribute sets abort the whole call, so no partial result is
        // returned.
        if (i >= signatures.size()) {
            rt::throwInvalidVectorSubscript();
        }
        result.emplace_back(key->externalKeyId(), key->signAlgorithm(), key->certificate(),
                            signatures[i], attributeSets[i], isUMarv, Algorithm());
    }
    return result;
}

void KeyStore::importCertificateCrl(const Bytes&) {
    throw FunctionNotImplemented();
}

std::vector<Bytes> KeyStore::cmsEncrypt(const std::vector<Bytes>&, const std::vector<X509>&,
                                        const Algorithm&) {
    throw FunctionNotImplemented();
}

void KeyStore::cmsDecrypt(std::vector<std::optional<Bytes>>&, const std::vector<Bytes>&) {
    throw FunctionNotImplemented();
}

// The certificate marks must go whenever the passwords go. The store id and the flag for a PIN
// still to be changed are kept, so getPin can still answer the default PIN afterwards. Records
// already handed out live on through their shared pointers.
void KeyStore::clearCache() {
    pinCache_.clear();
    keyPasswordCache_.clear();
    publicKeyCache_.clear();
    certifiedKeys_.clear();
    keys_.clear();
    certificateCache_.clear();
}

void KeyStore::forgetPin() {
    pinCache_.erase(id_);
}

void KeyStore::forgetKeyPassword(const std::string& alias) {
    keyPasswordCache_.erase(utils::trim(alias));
    certifiedKeys_.forget(utils::trim(alias));
}

// Both caches are found through the record's current alias. When a key is renamed, call this
// before the alias changes, or the entries under the old name stay behind.
void KeyStore::forgetKey(const Key& key) {
    forgetKeyPassword(key->alias());
    publicKeyCache_.erase(key->alias());
}

std::u16string KeyStore::getKeyPassword(const std::string& alias) {
    std::u16string password;
    if (!keyPasswordCache_.get(utils::trim(alias), password)) {
        throw PasswordRequired(alias);
    }
    return password;
}

RsaPublicKey KeyStore::getRsaPublicKey(const Key&) {
    throw FunctionNotImplemented();
}

std::u16string KeyStore::defaultPin() {
    const auto configured =
        readRegistryString(RegistryRoot::CurrentUser, kHostSettingsKey, kDefaultPinValue);
    // A value that is present but empty counts as unset.
    return utils::utf8ToUtf16(configured && !configured->empty() ? *configured
                                                                 : std::string(kBuiltInDefaultPin));
}

void KeyStore::cachePin(const std::u16string& pin) {
    // While the flag is set, getPin answers the default PIN and ignores the cache, so it has to be
    // cleared for the new PIN to take effect.
    isPinToBeChanged_ = false;
    pinCache_.put(id_, pin);
}

void KeyStore::cacheKeyPassword(const std::string& alias, const std::u16string& password) {
    keyPasswordCache_.put(utils::trim(alias), password);
}

bool KeyStore::pinAtHand() {
    try {
        // Goes through the virtual getPin, so a store with its own way of finding the PIN is
        // answered for as well. Failures other than PinRequired reach the caller.
        getPin();
        return true;
    } catch (const PinRequired&) {
        return false;
    }
}

std::u16string KeyStore::getPin() {
    if (isPinToBeChanged_) {
        return defaultPin();
    }
    std::u16string pin;
    if (!pinCache_.get(id_, pin)) {
        throw PinRequired();
    }
    return pin;
}

std::vector<Bytes> KeyStore::rsaSign(const Key&, const std::vector<Bytes>&,
                                     const std::vector<Algorithm>&) {
    throw FunctionNotImplemented();
}

// ---- key map ----

void KeyStore::addKey(const Key& key) {
    const std::string alias = key->alias();
    if (alias.empty()) {
        throw EmptyKeyAlias();
    }
    // The map keeps the alias the record had at this moment. Renaming the record later does not
    // move its entry, and removeKey looks under the current alias, so remove a key before renaming
    // it and add it again afterwards.
    keys_[alias] = key;
}

void KeyStore::removeKey(const Key& key) {
    keys_.erase(key->alias());
}

KeyStore::KeyMap KeyStore::updatedKeys() {
    updateKeysInfo();
    return keys();
}

// Both steps together drop slashes and backslashes and turn control characters into the letter of
// their escape: a tab between a and b gives "atb", and "a/b" equals "ab". Quotes survive, as only
// their backslash is removed. Bytes of multi-byte UTF-8 characters match none of the cases and
// pass unchanged.
std::string KeyStore::normalizeAlias(std::string_view alias, int32_t storeKind) {
    std::string escaped;
    escaped.reserve(alias.size());
    for (char c : alias) {
        switch (c) {
            case '\b':
                escaped += "\\b";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\f':
                escaped += "\\f";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case '"':
                escaped += "\\\"";
                break;
            case '/':
                escaped += "\\/";
                break;
            case '\\':
                escaped += "\\\\";
                break;
            default:
                escaped += c;
        }
    }
    std::string normalized;
    normalized.reserve(escaped.size());
    for (char c : escaped) {
        if (c != '\\' && c != '/') {
            normalized += c;
        }
    }
    if (storeKind == keystore_kind::kCryptoCom) {
        // Cuts at the first ".key" wherever it stands, in lower case only: "dir\k.key" becomes
        // "dirk", and "a.key.old" becomes "a".
        const auto extension = normalized.find(".key");
        if (extension != std::string::npos) {
            normalized.resize(extension);
        }
    }
    return normalized;
}

KeyStore::Key KeyStore::findKeyByAlias(const std::string& alias, bool cachedFirst) {
    TraceScope trace("KeyStore::findKeyByAlias");
    if (alias.empty()) {
        throw EmptyKeyAlias();
    }
    // Runs at most twice: a miss in the cached keys clears cachedFirst, and the second pass
    // re-reads the medium and then either finds the key or throws.
    for (;;) {
        const int32_t kind = keyStoreType();
        const std::string wanted = normalizeAlias(utils::trim(alias), kind);
        if (!cachedFirst) {
            updateKeysInfo();
        }
        // The map is ordered by the aliases as stored, so normalised ones need a walk through all
        // entries. If several normalise alike, the first in map order wins: "a/b" comes before
        // "ab".
        for (const auto& [keyAlias, key] : keys()) {
            if (normalizeAlias(keyAlias, kind) == wanted) {
                return key;
            }
        }
        if (!cachedFirst) {
            throw KeyNotFound();
        }
        cachedFirst = false;
    }
}

KeyStore::Key KeyStore::findKeyByExternalId(uint64_t id, bool cachedFirst) {
    TraceScope trace("KeyStore::findKeyByExternalId");
    for (;;) {
        if (!cachedFirst) {
            updateKeysInfo();
        }
        // A new record has the external id 0, so searching for 0 can return a key that was never
        // given one.
        for (const auto& [keyAlias, key] : keys()) {
            if (key->externalKeyId() == id) {
                return key;
            }
        }
        if (!cachedFirst) {
            throw KeyNotFound();
        }
        cachedFirst = false;
    }
}

// ---- certificate lists ----

X509 KeyStore::findCertificate(const Bytes& certificateId, const std::vector<int32_t>& listKinds,
                               bool useCache) {
    TraceScope trace("KeyStore::findCertificate");
    for (;;) {
        for (int32_t kind : listKinds) {
            // On the cached pass only lists not yet held are read from the medium. If that pass
            // finds nothing, the second reads all the requested lists again, so a certificate
            // added outside this store is still found.
            if (!useCache || certificateCache_.count(kind) == 0) {
                try {
                    certificateCache_[kind] = certificateList(kind);
                } catch (const FunctionNotImplemented&) {
                    // A store may lack authority or revocation lists, and those are skipped. A
                    // missing user list is an error. The assignment evaluates its right side
                    // first, so a failed read leaves no empty entry that would pass for a loaded
                    // list.
                    if (kind == kUserCertificateList) {
                        throw;
                    }
                    continue;
                }
            }
            for (const X509& certificate : certificateCache_[kind]) {
                if (certificate.id() == certificateId) {
                    return certificate;
                }
            }
        }
        if (!useCache) {
            throw CertificateNotFound();
        }
        useCache = false;
    }
}

std::vector<X509> KeyStore::updateCertificateList(int32_t listKind) {
    // Read before the cache is touched, so a failed read keeps the previous list.
    std::vector<X509> list = certificateList(listKind);
    certificateCache_[listKind] = list;
    return list;
}

void KeyStore::addCachedCertificate(const X509& certificate, int32_t listKind) {
    // Creates the list if there was none, and findCertificate then treats it as loaded though it
    // holds only this certificate. Its second pass makes up for that by reading the full list.
    auto& list = certificateCache_[listKind];
    if (std::find(list.begin(), list.end(), certificate) == list.end()) {
        list.push_back(certificate);
    }
}

void KeyStore::removeCachedCertificate(const Bytes& certificateId, int32_t listKind) {
    // Uses find because operator[] would create an empty list that later counts as loaded.
    const auto found = certificateCache_.find(listKind);
    if (found == certificateCache_.end()) {
        return;
    }
    auto& list = found->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const X509& c) { return c.id() == certificateId; }),
               list.end());
}

// ---- public keys and signing ----

PublicKey KeyStore::publicKey(const Key& key, bool storeOrder) {
    const std::string alias = key->alias();
    auto cached = publicKeyCache_.find(alias);
    if (cached == publicKeyCache_.end()) {
        const Algorithm algorithm = key->signAlgorithm();
        PublicKey value;
        // A key without an algorithm is read as a GOST key. The value is read before anything is
        // stored, so a failure leaves no entry and the next call tries again.
        if (algorithm.isGost() || algorithm.empty()) {
            value = getPublicKey(key);
        } else if (algorithm.isRsa()) {
            value = PublicKey(getRsaPublicKey(key));
        } else {
            throw UnknownPublicKeyType();
        }
        cached = publicKeyCache_.emplace(alias, std::move(value)).first;
    }
    const PublicKey& value = cached->second;
    // The cache holds the store's own byte order and the reversal is made on each return, so both
    // orders are served from one entry.
    if (value.isGost() && !storeOrder) {
        return value.reverseGostKey();
    }
    return value;
}

PublicKeyInfo KeyStore::subjectPublicKeyInfo(const Key& key) {
    const Algorithm signAlgorithm = key->signAlgorithm();
    return PublicKeyInfo(findKeyAlgorithmBySignAlgorithm(signAlgorithm), key->paramsOid(),
                         digestParamsOid(signAlgorithm), publicKey(key, false));
}

std::vector<Bytes> KeyStore::rawSign(const Key& key, const std::vector<Bytes>& items, bool isUMarv,
                                     const std::vector<Algorithm>& digestAlgorithms) {
    TraceScope trace("KeyStore::rawSign");
    const Algorithm algorithm = key->signAlgorithm();
    if (algorithm.isGost()) {
        std::vector<Bytes> signatures = sign(key, items, isUMarv);
        if (!isUMarv) {
            for (Bytes& signature : signatures) {
                // A 64-byte signature comes out with bytes 32 to 63 ahead of bytes 0 to 31.
                // Exchanging the halves again would undo this, so callers must not repeat it.
                signature = utils::swapHalves(std::move(signature));
            }
        }
        return signatures;
    }
    if (algorithm.isRsa()) {
        return rsaSign(key, items, digestAlgorithms);
    }
    throw UnknownAlgorithm();
}

Bytes KeyStore::digest(const Bytes& data, const Algorithm& digestAlgorithm, bool reverse,
                       std::string_view paramsOid) {
    return digestEngine()->digest(data, digestAlgorithm, reverse, paramsOid);
}

std::string makeCryptoKeyId(const std::string& storeId, const std::string& alias) {
    // The alias goes in neither trimmed nor normalised, so callers must spell it the same way each
    // time: "k" and " k" make two different names.
    return storeId + "_" + alias;
}
