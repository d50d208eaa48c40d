/*
 * Works with certificates through CryptoAPI: looks them up in system stores, encrypts and decrypts
 * messages with them, installs them, and lists the card readers. CertContext and CertStore own
 * their handles: a constructor throws on null and the destructor releases, so the functions below
 * hold them as locals and need no cleanup on failure. Results of variable length go through
 * readTwice, which calls the entry point once for the length and once for the data. When a call
 * fails, the error value is read with GetLastError before other API calls can replace it.
 */
#include "signer/csp/capi_stores.h"

#include <algorithm>

#include "common/code_pages.h"
#include "common/trace.h"
#include "common/vendor-api/cryptoapi.h"
#include "pki/gost_params.h"
#include "pki/x509.h"
#include "pki/x509_errors.h"
#include "signer/csp/capi_container.h"
#include "signer/csp/capi_entry_points.h"
#include "signer/csp/capi_errors.h"
#include "signer/csp/capi_wrapper.h"

namespace capi {

namespace {

// CryptoAPI keeps the certificate encoding in the low word and the message encoding in the high
// word, so one value serves both the store and the message calls.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Bounds the reader enumeration, so a provider that never reports an end cannot keep it running
// forever.
constexpr DWORD kNoMoreItemsLimit = 10000;

const EntryPoints& functions() {
    return Wrapper::instance()->functions();
}

}  // namespace

CertContext::CertContext(const Bytes& der)
    : context_(functions().CertCreateCertificateContext(kEncoding, der.data(),
                                                        static_cast<DWORD>(der.size()))) {
    // A constructor that throws gets no destructor call, so a null context is never freed.
    if (context_ == nullptr) {
        throwLastError();
    }
}

// Takes over a context that already exists, and frees it in the destructor. A null from a failed
// search becomes an exception here, which the find methods rely on.
CertContext::CertContext(const void* context) : context_(context) {
    if (context_ == nullptr) {
        throwLastError();
    }
}

CertContext::~CertContext() {
    functions().CertFreeCertificateContext(context_);
}

Bytes CertContext::encoded() const {
    const auto* head = static_cast<const CERT_CONTEXT*>(context_);
    // A context without encoded bytes gives an empty result; otherwise the bytes are copied and
    // may outlive the context.
    if (head->pbCertEncoded == nullptr) {
        return {};
    }
    return Bytes(head->pbCertEncoded, head->pbCertEncoded + head->cbCertEncoded);
}

CertStore::CertStore(const std::u16string& name)
    : store_(functions().CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0,
                                       CERT_SYSTEM_STORE_CURRENT_USER, name.c_str())) {
    if (store_ == nullptr) {
        throwLastError();
    }
}

CertStore::~CertStore() {
    // With flag 0, contexts found in the store stay usable after it closes, so the results of the
    // find methods may outlive the CertStore.
    functions().CertCloseStore(store_, 0);
}

std::shared_ptr<CertContext> CertStore::findExisting(const Bytes& der) const {
    // Built outside the try, so DER that cannot be parsed throws instead of looking like a
    // certificate that is absent.
    const CertContext wanted(der);
    try {
        // No match gives a null context, and the CertContext constructor throws for it.
        // CRYPT_E_NOT_FOUND, 0x80092004, arrives as a plain Error and becomes nullptr below.
        return std::make_shared<CertContext>(functions().CertFindCertificateInStore(
            store_, kEncoding, 0, CERT_FIND_EXISTING, wanted.handle(), nullptr));
    } catch (const Error&) {
        return nullptr;
    }
}

std::shared_ptr<CertContext> CertStore::findByPublicKey(const std::string& algorithmOid,
                                                        const Bytes& keyBits) const {
    // The API structure takes a non-const pointer, hence the copy. The structure only borrows it
    // and the OID text, so both must live until the search returns.
    Bytes bits = keyBits;
    CERT_PUBLIC_KEY_INFO info{};
    info.Algorithm.pszObjId = algorithmOid.c_str();
    info.PublicKey.cbData = static_cast<DWORD>(bits.size());
    info.PublicKey.pbData = bits.data();
    try {
        return std::make_shared<CertContext>(functions().CertFindCertificateInStore(
            store_, kEncoding, 0, CERT_FIND_PUBLIC_KEY, &info, nullptr));
    } catch (const Error&) {
        return nullptr;
    }
}

std::vector<std::shared_ptr<CertContext>> makeCertContexts(const std::vector<Bytes>& ders) {
    std::vector<std::shared_ptr<CertContext>> contexts;
    contexts.reserve(ders.size());
    for (const Bytes& der : ders) {
        // If one certificate fails, the exception releases the contexts made so far; otherwise the
        // result matches the input in number and order.
        contexts.push_back(std::make_shared<CertContext>(der));
    }
    return contexts;
}

std::vector<Bytes> decrypt(const std::vector<Bytes>& messages) {
    TraceScope trace("capi::decrypt");
    const CertStore store(u"MY");
    // The parameters only point to this array, so it must stay in scope for all the calls.
    // CryptoAPI searches the store for a recipient certificate that has a private key.
    HCERTSTORE stores[] = {store.handle()};
    const CRYPT_DECRYPT_MESSAGE_PARA parameters{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), kEncoding, 1,
                                                stores};
    std::vector<Bytes> plaintexts;
    for (const Bytes& message : messages) {
        // The length reported first can exceed the plaintext, and readTwice cuts the buffer to the
        // second report. One failing message throws, and the earlier plaintexts are dropped.
        plaintexts.push_back(readTwice([&](BYTE* data, DWORD* length) {
            return functions().CryptDecryptMessage(&parameters, message.data(),
                                                   static_cast<DWORD>(message.size()), data, length,
                                                   nullptr);
        }));
    }
    return plaintexts;
}

std::vector<Bytes> encrypt(const std::vector<Bytes>& recipientCertificates,
                           const std::vector<Bytes>& data,
                           const std::string& contentEncryptionOid) {
    TraceScope trace("capi::encrypt");
    // recipients holds bare handles into these contexts, so contexts has to outlive the encryption
    // loop.
    const auto contexts = makeCertContexts(recipientCertificates);
    std::vector<PCCERT_CONTEXT> recipients;
    for (const auto& context : contexts) {
        recipients.push_back(context->handle());
    }
    const Provider provider({}, kGost2001Type, kVerifyContext);
    // Zeroed first, so the optional members that are not set below are absent to the API.
    CRYPT_ENCRYPT_MESSAGE_PARA parameters{};
    parameters.cbSize = sizeof(CRYPT_ENCRYPT_MESSAGE_PARA);
    parameters.dwMsgEncodingType = kEncoding;
    parameters.hCryptProv = provider.handle();
    parameters.ContentEncryptionAlgorithm.pszObjId = contentEncryptionOid.c_str();
    std::vector<Bytes> envelopes;
    for (const Bytes& item : data) {
        // Each item gets an envelope of its own, addressed to all the recipients.
        envelopes.push_back(readTwice([&](BYTE* out, DWORD* length) {
            return functions().CryptEncryptMessage(
                &parameters, static_cast<DWORD>(recipients.size()), recipients.data(), item.data(),
                static_cast<DWORD>(item.size()), out, length);
        }));
    }
    return envelopes;
}

bool findRootCa(const Bytes& certificateDer) {
    TraceScope trace("capi::findRootCa");
    const CertStore store(u"ROOT");
    return store.findExisting(certificateDer) != nullptr;
}

void importRootCa(const Bytes& certificateDer) {
    TraceScope trace("capi::importRootCa");
    const CertStore store(u"ROOT");
    const CertContext context(certificateDer);
    // CERT_STORE_ADD_NEW refuses a certificate that is already in the store and reports
    // CRYPT_E_EXISTS.
    if (!functions().CertAddEncodedCertificateToStore(
            store.handle(), kEncoding, certificateDer.data(),
            static_cast<DWORD>(certificateDer.size()), CERT_STORE_ADD_NEW, nullptr)) {
        const DWORD code = functions().GetLastError();
        // Handled here because throwError would give this value the general text CAPI-000017. The
        // exception still carries CRYPT_E_EXISTS as its code.
        if (code == CRYPT_E_EXISTS) {
            throw Error(code, "CAPI-000024");
        }
        throwError(code);
    }
}

void Container::installCertificateToSystemStore(uint8_t providerType,
                                                const std::string& containerId, uint32_t keySpec,
                                                const Bytes& certificateDer) {
    TraceScope trace("capi::Container::installCertificateToSystemStore");
    const std::u16string containerName = utils::utf8ToUtf16(containerId);
    // Links the certificate to its key by container name, provider type and key spec. The null
    // provider name leaves the choice to the default provider of that type. containerName is only
    // pointed to and must outlive the call that sets the property.
    CRYPT_KEY_PROV_INFO information{containerName.c_str(),
                                    nullptr,
                                    providerType,
                                    CERT_SET_KEY_CONTEXT_PROP_ID,
                                    0,
                                    nullptr,
                                    keySpec};
    const CertStore store(u"MY");
    const CertContext context(certificateDer);
    // The link must be set before the certificate is added, because the store receives a copy of
    // the context with the properties it has at that moment.
    if (!functions().CertSetCertificateContextProperty(context.handle(), CERT_KEY_PROV_INFO_PROP_ID,
                                                       0, &information)) {
        throwLastError();
    }
    if (!functions().CertAddCertificateContextToStore(store.handle(), context.handle(),
                                                      CERT_STORE_ADD_NEW, nullptr)) {
        const DWORD code = functions().GetLastError();
        if (code != CRYPT_E_EXISTS) {
            throwError(code);
        }
        // Installed before: the stored copy stays as it was.
    }
}

std::vector<std::string> availableReaders() {
    TraceScope trace("capi::availableReaders");
    std::vector<std::string> readers;
    // Optional, so the provider can be opened inside the try and still be alive for the loop after
    // it.
    std::optional<Provider> provider;
    DWORD largest = 0;
    try {
        provider.emplace(std::string(), kGost2001Type, kVerifyContext);
        // With no buffer, the call reports the size needed for the longest entry, which then
        // serves every round.
        if (!functions().CryptGetProvParam(provider->handle(), PP_ENUMREADERS, nullptr, &largest,
                                           CRYPT_FIRST)) {
            return readers;
        }
    } catch (const std::exception&) {
        // A provider that cannot be opened means an empty list, not an error for the caller.
        return readers;
    }
    for (DWORD round = 0; round < kNoMoreItemsLimit; ++round) {
        Bytes entry(largest, 0);
        DWORD length = largest;
        // The first round starts the enumeration again after the length query; once a reader is
        // listed, 0 moves on to the next.
        const DWORD flags = readers.empty() ? CRYPT_FIRST : 0;
        if (!functions().CryptGetProvParam(provider->handle(), PP_ENUMREADERS, entry.data(),
                                           &length, flags)) {
            break;
        }
        // The texts of the entry one after another; the name is the second.
        const auto firstEnd = std::find(entry.begin(), entry.end(), 0);
        // An entry without a terminator has no second text, so the listing ends with what it has.
        if (firstEnd == entry.end()) {
            break;
        }
        // For the bytes "A", 0, "R1", 0 the first terminator is at 1 and the second at 4, so the
        // name is "R1". Without a second terminator the name runs to the end of the buffer.
        const auto nameEnd = std::find(firstEnd + 1, entry.end(), 0);
        readers.push_back(utils::cp1251ToUtf8(std::string(firstEnd + 1, nameEnd)));
    }
    return readers;
}

}  // namespace capi
