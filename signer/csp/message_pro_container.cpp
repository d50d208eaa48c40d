#include "signer/csp/message_pro_container.h"

#include <stdexcept>

#include "common/code_pages.h"
#include "common/dynamic_library.h"
#include "common/filesys.h"
#include "common/hex.h"
#include "common/keystore_tables.h"
#include "common/message_catalog.h"
#include "common/random.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "signer/csp/crypto_com_store.h"
#include "signer/csp/mespro_binding.h"
#include "signer/csp/mespro_password_cache.h"
#include "signer/csp/mespro_paths.h"
#include "signer/csp/private_temp_folder.h"
#include "signer/keystore/digest_engine.h"
#include "signer/records/provider_errors.h"
#include "signer/records/request_site.h"

namespace {

constexpr int32_t kMessageProKind = 6;
constexpr const char* kKeyFileName = "00000001.key";
constexpr uint16_t kLastTokenIndex = 0xEFFF;

using mespro::api;
using mespro::checkResponse;
using mespro::textOrNull;

std::string toCp1251(const std::u16string& text) {
    return utils::utf16ToCp1251(text);
}

PasswordManager& cache() {
    return *PasswordManager::instance();
}

// The subject's attributes as the library sets them, in their fixed order.
std::vector<std::pair<const char*, std::string>> subjectAttributes(const SubjectDN& subject) {
    return {{oid::kCountryName.data(), subject.country},
            {oid::kStateOrProvinceName.data(), subject.stateOrProvince},
            {oid::kLocalityName.data(), subject.locality},
            {oid::kOrganizationName.data(), subject.organization},
            {oid::kOrganizationalUnitName.data(), subject.organizationalUnit},
            {oid::kTitle.data(), subject.title},
            {oid::kCommonName.data(), subject.commonName},
            {oid::kEmailAddress.data(), subject.emailAddress},
            {oid::kSerialNumber.data(), subject.serialNumber},
            {oid::kPseudonym.data(), subject.pseudonym},
            {oid::kPostalAddress.data(), subject.postalAddress},
            {oid::kUnstructuredName.data(), subject.unstructedName},
            {oid::kSurname.data(), subject.surname},
            {oid::kGivenName.data(), subject.givenName},
            {oid::kStreetAddress.data(), subject.streetAddress},
            {oid::kInn.data(), subject.inn},
            {oid::kRnsFss.data(), subject.rnsFss},
            {oid::kKpFss.data(), subject.kpFss},
            {oid::kOgrn.data(), subject.ogrn},
            {oid::kSnils.data(), subject.snils},
            {oid::kOgrnip.data(), subject.ogrnIp}};
}

// The objects of the PSE folder itself, else those of its subfolder.
void addFromPseOrSubfolder(int (*add)(const char*), const std::string& psePath,
                           const char* subfolder) {
    try {
        checkResponse(add(mespro::textOrNull(psePath)));
    } catch (const mespro::Exception&) {
        checkResponse(add((psePath + subfolder).c_str()));
    }
}

}  // namespace

void MessageProKeyRecord::check() const {
    checkAlias();
    if (signAlgorithm().oid().empty()) {
        throw CertificateNotFound();
    }
    checkParams();
}

MessageProContainer::MessageProContainer(const std::string& path, bool empty) : isEmpty_(empty) {
    try {
        mespro::loadLibrary();
    } catch (const LoadLibraryError&) {
        throw mespro::LoadError();
    }
    if (path.empty()) {
        if (!empty) {
            throw KeyStoreNotSelected();
        }
        isNewTokenPath_ = true;
        checkResponse(api().PKCS7Init(nullptr, 0));
        setHasPin(true);
        for (std::string_view word : messageProTokenLibraries) {
            psePath_ = mespro::makePsePath(std::string(word), 1);
            try {
                tokenSerial_ = mespro::tokenSerial(psePath_);
                setId(tokenSerial_);
                break;
            } catch (...) {
                // Not this kind of token: the next word.
            }
        }
        if (id().empty()) {
            api().PKCS7Final();
            throw DeviceNotFound();
        }
        return;
    }
    psePath_ = utils::utf8ToCp1251(path);
    checkPsePath();
    std::string probe = psePath_;
    if (mespro::isRootTokenPath(probe)) {
        if (probe.back() != '\\') {
            probe += "\\";
        }
        probe += kKeyFileName;
    }
    if (!empty && api().FileExists(probe.c_str()) == 0) {
        throw KeyStoreNotSelected();
    }
    checkResponse(api().PKCS7Init(empty ? nullptr : psePath_.c_str(), 0));
    setHasPin(isToken());
    if (isToken()) {
        try {
            tokenSerial_ = mespro::tokenSerial(psePath_);
        } catch (...) {
            api().PKCS7Final();
            throw KeyStoreNotSelected();
        }
        setId(tokenSerial_);
    } else {
        setId(path);
    }
}

MessageProContainer::~MessageProContainer() {
    // The session is over: its unlocked key leaves the library with it.
    if (mespro::LoadedKey::instance().release(containerId_)) {
        api().ClearPrivateKeys();
    }
    api().PKCS7Final();
}

std::string MessageProContainer::cryptoType() {
    return std::string(cryptotype::kMessagePro);
}

int32_t MessageProContainer::keyStoreType() {
    return kMessageProKind;
}

bool MessageProContainer::isToken() const {
    return mespro::isTokenPath(psePath_);
}

const char* MessageProContainer::psePath() const {
    return textOrNull(psePath_);
}

std::string MessageProContainer::cacheName() const {
    return mespro::normalizePath(psePath_);
}

std::optional<mespro::LoadedKey::Holder> MessageProContainer::loadedKeyHolder() {
    if (isToken()) {
        return std::nullopt;
    }
    try {
        return mespro::LoadedKey::Holder{
            containerId_, currentRequestSite(),
            cache().xorMask(cache().get(PasswordType::PsePassword, cacheName())),
            cache().xorMask(cache().get(PasswordType::KeyPassword, cacheName()))};
    } catch (const PasswordRequired&) {
        return std::nullopt;
    }
}

std::string MessageProContainer::defaultUserCertPath() const {
    return psePath_ + "/" + (isToken() ? "00ce" : "cert.pem");
}

std::string MessageProContainer::defaultCaCertPath() const {
    return psePath_ + "/" + (isToken() ? "cace" : "cacert.pem");
}

std::string MessageProContainer::defaultCrlPath() const {
    return psePath_ + "/" + (isToken() ? "ffce" : "crl.pem");
}

void MessageProContainer::loadCertificates(int32_t kind) {
    mespro::LoadedKey::instance().forgetUnlessHeldBy(containerId_);
    const mespro::TokenLogout logout(psePath());
    switch (kind) {
        case kUserCertificateList:
            checkResponse(api().ClearCertificates());
            checkResponse(api().AddCertificates(psePath()));
            checkResponse(api().AddCertificates((psePath_ + "/cert").c_str()));
            return;
        case kCaCertificateList:
            checkResponse(api().ClearCAs());
            addFromPseOrSubfolder(api().AddCAs, psePath_, "/ca");
            return;
        case kCrlList:
            checkResponse(api().ClearCRLs());
            addFromPseOrSubfolder(api().AddCRLs, psePath_, "/crl");
            return;
        default:
            throw std::invalid_argument(providerMessages.textString("CP-012003"));
    }
}

Bytes MessageProContainer::certSerial() {
    if (!isToken() && certSerial_.empty()) {
        const auto found =
            findCertificatesInFolder(utils::cp1251ToUtf8(psePath_), kUserCertificateList);
        if (found.size() == 1) {
            certSerial_ = found[0].serial();
        }
    }
    return certSerial_;
}

void MessageProContainer::deleteUserCertificate(const Key& key) {
    const mespro::LoadedKeyChange change;
    if (api().FileExists(defaultUserCertPath().c_str()) == 0) {
        throw CertificateNotFound();
    }
    setKeyPassword(key, getKeyPassword(emptyText));
    const mespro::TokenLogout logout(psePath());
    api().EraseAndRemoveFile(defaultUserCertPath().c_str());
    certSerial_.clear();
}

void MessageProContainer::deleteCertificate(const Bytes&, int32_t listKind) {
    const mespro::LoadedKeyChange change;
    if (listKind != kCaCertificateList) {
        throw FunctionNotImplemented();
    }
    if (api().FileExists(defaultCaCertPath().c_str()) == 0) {
        throw CertificateNotFound();
    }
    const mespro::TokenLogout logout(psePath());
    api().EraseAndRemoveFile(defaultCaCertPath().c_str());
    if (api().FileExists(defaultCrlPath().c_str()) != 0) {
        api().EraseAndRemoveFile(defaultCrlPath().c_str());
    }
}

void MessageProContainer::checkPsePath() {
    if (!utils::endsWith(psePath_, ".key")) {
        return;
    }
    for (const char* keysFolder : {"/keys/", "\\keys\\"}) {
        const size_t found = psePath_.rfind(keysFolder);
        if (found != std::string::npos && !isToken()) {
            psePath_.resize(found);
        }
    }
    for (const char* keyFile : {"\\00000001.key", "/00000001.key"}) {
        const size_t found = psePath_.rfind(keyFile);
        if (found != std::string::npos && utils::startsWith(psePath_, "pkcs11")) {
            psePath_.resize(found);
        }
    }
}

void MessageProContainer::generateNewTokenPsePath() {
    const std::vector<std::string> parts = utils::split(psePath_, ':', false, false);
    if (parts.empty()) {
        throw KeyStoreNotSelected();
    }
    std::u16string psePassword;
    std::u16string keyPassword;
    try {
        psePassword = getPsePassword();
    } catch (const PasswordRequired&) {
    }
    try {
        keyPassword = getKeyPassword(emptyText);
    } catch (const PasswordRequired&) {
    }
    for (uint16_t index = 1; index < kLastTokenIndex; ++index) {
        psePath_ = mespro::makePsePath(parts[0], index);
        updateKeysInfo();
        if (keys().empty()) {
            if (!psePassword.empty()) {
                cachePsePassword(psePassword);
            }
            if (!keyPassword.empty()) {
                cacheKeyPassword(emptyText, keyPassword);
            }
            return;
        }
    }
    throw CardIsFull();
}

void MessageProContainer::loadKey() {
    mespro::LoadedKey::instance().forget();
    const mespro::TokenLogout logout(psePath());
    checkResponse(api().ClearPrivateKeys());
    checkResponse(api().AddPSEPrivateKey(psePath(), 0));
}

void MessageProContainer::updateKeysInfo() {
    clearKeys();
    if (isEmpty_) {
        return;
    }
    try {
        loadKey();
    } catch (const PasswordRequired&) {
        // Listed although its password is not known yet.
    } catch (const mespro::InitCspError&) {
        return;
    } catch (const mespro::Exception&) {
        return;
    }
    auto record = std::make_shared<MessageProKeyRecord>();
    record->setCryptoType(cryptotype::kMessagePro);
    record->setHasPassword(true);
    const Bytes serial = certSerial();
    if (serial.empty()) {
        record->setAlias(utils::cp1251ToUtf8(isToken() ? tokenSerial_ : psePath_));
        try {
            const auto row = messageProParamSets.find(signAlgorithmId());
            if (row != messageProParamSets.end()) {
                record->setSignAlgorithm(Algorithm(row->second.signAlgorithm));
            }
        } catch (...) {
            // A key whose algorithm cannot be read is listed without one.
        }
    } else {
        record->setAlias(utils::toHex(serial));
        const X509 certificate = findCertificate(serial, {kUserCertificateList}, true);
        record->setSignAlgorithm(certificate.signAlgorithm());
        record->setParamsOid(certificate.gost3410ParamsOid());
        record->setCertificate(certificate);
    }
    addKey(record);
}

std::string MessageProContainer::signAlgorithmId() {
    std::string password = toCp1251(getKeyPassword(emptyText));
    char* name = api().GetPrivateKeyAlgorithm(psePath(), isToken() ? nullptr : password.c_str(),
                                              nullptr, password.c_str());
    std::fill(password.begin(), password.end(), '\0');
    if (name == nullptr) {
        checkResponse(api().GetMessageProLastError());
        throw std::invalid_argument(providerMessages.textString("CP-012001"));
    }
    const std::string result(name);
    api().FreeBuffer(name);
    return result;
}

// ---- PINs and passwords

bool MessageProContainer::isPinSet() {
    if (!hasPin()) {
        cachePin(emptyWideText);
        return true;
    }
    return pinAtHand();
}

void MessageProContainer::setPin(const std::u16string& pin) {
    const mespro::LoadedKeyChange change;
    cachePin(pin);
    std::string pinText = toCp1251(pin);
    if (utils::startsWith(psePath_, "pkcs11")) {
        cache().set(PasswordType::Pin, mespro::tokenPathPrefix(psePath_), pinText);
        std::fill(pinText.begin(), pinText.end(), '\0');
        return;
    }
    try {
        const mespro::TokenLogout logout(psePath());
        checkResponse(api().PSE_Generation(psePath(), 0, textOrNull(pinText), 1));
        std::fill(pinText.begin(), pinText.end(), '\0');
        api().PSE_Erase(psePath());
    } catch (const mespro::KeyStoreGenError&) {
        forgetPin();
        InvalidPassword::raise(16);
    } catch (const mespro::KeyAlreadyExist&) {
        try {
            loadKey();
        } catch (const PasswordRequired&) {
            // The PIN opened the token; the key's password comes later.
        } catch (const mespro::InitCspError&) {
            forgetPin();
            InvalidPassword::raise(16);
        } catch (...) {
            forgetPin();
            throw;
        }
    }
}

void MessageProContainer::changePin(const std::u16string&) {
    throw FunctionNotImplemented();
}

std::u16string MessageProContainer::getPsePassword() {
    return utils::cp1251ToUtf16(cache().get(PasswordType::PsePassword, cacheName()));
}

void MessageProContainer::cachePsePassword(const std::u16string& password) {
    cache().set(PasswordType::PsePassword, cacheName(), toCp1251(password));
}

void MessageProContainer::forgetPsePassword() {
    cache().erase(PasswordType::PsePassword, cacheName());
}

bool MessageProContainer::isPsePasswordSet() {
    try {
        getPsePassword();
        return true;
    } catch (const PasswordRequired&) {
    }
    try {
        pseChangePassword(emptyWideText, emptyWideText);
        return true;
    } catch (const mespro::InitCspError&) {
        return false;
    }
}

void MessageProContainer::pseChangePassword(const std::u16string& oldPassword,
                                            const std::u16string& newPassword) {
    const mespro::LoadedKeyChange change;
    const mespro::TokenLogout logout(psePath());
    cachePsePassword(newPassword);
    const std::string oldText = toCp1251(oldPassword);
    const std::string newText = toCp1251(newPassword);
    try {
        checkResponse(
            api().PSE_ChangePassword(psePath(), textOrNull(oldText), textOrNull(newText)));
    } catch (const mespro::InitCspError&) {
        forgetPsePassword();
        throw;
    }
}

bool MessageProContainer::isKeyPasswordSet(const Key&) {
    if (isEmpty_) {
        throw KeyNotSelected();
    }
    if (!isPsePasswordSet()) {
        return false;
    }
    try {
        getKeyPassword(emptyText);
        return true;
    } catch (const PasswordRequired&) {
    }
    cacheKeyPassword(emptyText, emptyWideText);
    try {
        loadKey();
        checkResponse(api().ClearPrivateKeys());
        return true;
    } catch (const mespro::InitCspError&) {
    } catch (const mespro::Exception&) {
    }
    forgetKeyPassword(emptyText);
    return false;
}

void MessageProContainer::setKeyPassword(const Key&, const std::u16string& password) {
    if (isEmpty_) {
        throw KeyNotSelected();
    }
    if (!isPsePasswordSet()) {
        try {
            pseChangePassword(password, password);
        } catch (const mespro::InitCspError&) {
            InvalidPassword::raise(16);
        }
    }
    cacheKeyPassword(emptyText, password);
    try {
        loadKey();
    } catch (const mespro::Exception& error) {
        forgetKeyPassword(emptyText);
        if (error.number() == 107) {
            InvalidPassword::raise(16);
        }
        throw;
    } catch (const mespro::InitCspError&) {
        forgetKeyPassword(emptyText);
        throw;
    }
    loadCertificates(kUserCertificateList);
    if (const auto holder = loadedKeyHolder()) {
        mespro::LoadedKey::instance().hold(*holder);
    }
}

void MessageProContainer::changeKeyPass(const Key& key, const std::u16string& newPassword) {
    const mespro::LoadedKeyChange change;
    if (isEmpty_) {
        throw KeyNotSelected();
    }
    pseChangePassword(getPsePassword(), newPassword);
    {
        const mespro::TokenLogout logout(psePath());
        const std::string newText = toCp1251(newPassword);
        const std::string oldText = toCp1251(getKeyPassword(key->alias()));
        try {
            checkResponse(api().ChangePrivateKeyPasswordEx(
                psePath(), textOrNull(newText), 0, textOrNull(oldText), textOrNull(newText)));
        } catch (const mespro::InitCspError&) {
            forgetKeyPassword(key->alias());
            throw;
        }
    }
    cacheKeyPassword(key->alias(), newPassword);
}

void MessageProContainer::clearCache() {
    const mespro::LoadedKeyChange change;
    KeyStore::clearCache();
    cache().clear();
}

void MessageProContainer::forgetPin() {
    cache().erase(PasswordType::Pin, tokenSerial_);
}

void MessageProContainer::forgetKeyPassword(const std::string&) {
    const mespro::LoadedKeyChange change;
    cache().erase(PasswordType::KeyPassword, cacheName());
}

std::u16string MessageProContainer::getKeyPassword(const std::string&) {
    return utils::cp1251ToUtf16(cache().get(PasswordType::KeyPassword, cacheName()));
}

void MessageProContainer::cachePin(const std::u16string& pin) {
    cache().set(PasswordType::Pin, tokenSerial_, toCp1251(pin));
}

void MessageProContainer::cacheKeyPassword(const std::string&, const std::u16string& password) {
    cache().set(PasswordType::KeyPassword, cacheName(), toCp1251(password));
}

std::u16string MessageProContainer::getPin() {
    return utils::cp1251ToUtf16(cache().get(PasswordType::Pin, tokenSerial_));
}

// ---- keys

KeyStore::Key MessageProContainer::createNewKey(const std::string&, uint16_t,
                                                const Algorithm& signAlgorithm,
                                                const std::string& paramsOid, const std::string&,
                                                const std::u16string& password) {
    const mespro::LoadedKeyChange change;
    if (!isEmpty_) {
        throw std::runtime_error(providerMessages.textString("CP-012002"));
    }
    const std::string name = mespro::algorithmName(signAlgorithm, paramsOid);
    isEmpty_ = false;
    if (isNewTokenPath_) {
        generateNewTokenPsePath();
        isNewTokenPath_ = false;
    }
    const std::string passwordText = toCp1251(password);
    {
        const mespro::TokenLogout logout(psePath());
        if (!utils::startsWith(psePath_, "pkcs11")) {
            checkResponse(api().PSE_Generation(psePath(), 0, textOrNull(passwordText), 0));
        }
        cachePsePassword(password);
        checkResponse(api().SetNewKeysAlgorithm(name.c_str()));
        checkResponse(api().NewKeysGenerationEx(psePath(), textOrNull(passwordText), 0,
                                                textOrNull(passwordText), 0));
    }
    cacheKeyPassword(emptyText, password);
    updateKeysInfo();
    setId(utils::cp1251ToUtf8(isToken() ? tokenSerial_ : psePath_));
    const auto listed = keys();
    return listed.empty() ? Key() : listed.begin()->second;
}

void MessageProContainer::deleteKey(const Key& key) {
    const mespro::LoadedKeyChange change;
    if (isEmpty_) {
        throw KeyNotSelected();
    }
    try {
        deleteUserCertificate(key);
    } catch (const CertificateNotFound&) {
    }
    try {
        deleteCertificate(Bytes{0x00}, kCaCertificateList);
    } catch (const CertificateNotFound&) {
    }
    {
        const mespro::TokenLogout logout(psePath());
        checkResponse(api().PSE_Erase(psePath()));
    }
    clearCache();
    certSerial_.clear();
    isEmpty_ = true;
}

Bytes MessageProContainer::createPkcs10(const Key&, const SubjectDN& subject,
                                        RequestExtensions& extensions, bool der, const Algorithm&) {
    api().SetInputCodePage(1);
    if (isEmpty_) {
        throw KeyNotFound();
    }
    const PrivateTempFolder folder;
    const std::string file = folder.file(utils::toHex(qs::getRandom(16)));
    {
        const mespro::TokenLogout logout(psePath());
        // What an earlier request that failed half-way had set goes first.
        api().ResetDistinguishedName();
        api().ResetExtensions();
        checkResponse(api().SetCertificateRequestFlags(14 + (der ? 1 : 0)));
        for (const auto& [oid, value] : subjectAttributes(subject)) {
            if (!value.empty()) {
                checkResponse(
                    api().SetDistinguishedNameAttribute(oid, utils::utf8ToCp1251(value).c_str()));
            }
        }
        if (extensions.keyUsage != 0) {
            checkResponse(api().SetKeyUsage(static_cast<int>(extensions.keyUsage),
                                            extensions.keyUsageCritical ? 1 : 0));
        }
        for (const auto& policy : extensions.certificatePolicies) {
            if (!policy.empty()) {
                checkResponse(api().AddCertificatePolicy(
                    policy.c_str(), extensions.certificatePoliciesCritical ? 1 : 0));
            }
        }
        if (extensions.basicConstraints) {
            checkResponse(api().SetBasicConstraints(extensions.basicConstraintsCA ? 1 : 0,
                                                    extensions.basicConstraintsCritical ? 1 : 0));
        }
        for (const auto& usage : extensions.extendedKeyUsage) {
            checkResponse(api().AddExtendedKeyUsage(usage.c_str(),
                                                    extensions.extendedKeyUsageCritical ? 1 : 0));
        }
        if (extensions.includeSubjSignTool) {
            checkResponse(api().SetSubjectSignTool());
        }
        const int status =
            api().MakePSECertificateRequest(utils::utf8ToCp1251(file).c_str(), psePath(), 0, 0, 0);
        api().ResetDistinguishedName();
        api().ResetExtensions();
        checkResponse(status);
    }
    return filesys::readFile(file);
}

void MessageProContainer::setKeyExternalId(const Key&, uint64_t) {
    throw FunctionNotImplemented();
}

void MessageProContainer::changeKeyAlias(const Key&, const std::string&) {
    throw FunctionNotImplemented();
}

bool MessageProContainer::needInitRND() {
    return false;
}

void MessageProContainer::initRND(const std::shared_ptr<RandomInputSource>&) {
    throw FunctionNotImplemented();
}

std::shared_ptr<DigestEngine> MessageProContainer::digestEngine() {
    // MESSAGE-PRO hashes nothing itself: the Kamvo module does.
    return getDigestEngine(cryptotype::kKamvo);
}

bool MessageProContainer::verifySign(const Bytes&, const Bytes&, const Bytes&, const Algorithm&,
                                     const std::string&, bool) {
    throw FunctionNotImplemented();
}

std::vector<Bytes> MessageProContainer::sign(const Key&, const std::vector<Bytes>&, bool) {
    throw FunctionNotImplemented();
}
