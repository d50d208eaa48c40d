// The certificate-store and message functions of our software CSP: the
// stores "MY" and "ROOT" of the current user (cert_store_folder.h) and CMS
// EnvelopedData with GOST key transport. Contexts and stores are opaque
// handles looked up in tables, as the provider handles are.

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/code_pages.h"
#include "common/text_utils.h"
#include "common/vendor-api/cryptoapi.h"
#include "pki/cms_enveloped_data.h"
#include "pki/cms_gost_envelope.h"
#include "pki/x509.h"
#include "pki/x509_errors.h"
#include "standins/cryptoapi-csp/cert_store_folder.h"
#include "standins/cryptoapi-csp/container_folder.h"
#include "standins/cryptoapi-csp/csp_config.h"
#include "standins/cryptoapi-csp/csp_handle_table.h"
#include "standins/cryptoapi-csp/csp_rsa.h"
#include "standins/cryptoapi-csp/csp_status.h"

#define CSP_EXPORT extern "C" __attribute__((visibility("default")))

using capi_csp::answer;
using capi_csp::CertStoreFolder;
using capi_csp::fail;
using capi_csp::guarded;
using capi_csp::KeyProviderInfo;
using capi_csp::StoredCertificate;
using capi_csp::succeed;

namespace {

constexpr DWORD kMessageEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The handle is the object's address, which is that of its CERT_CONTEXT
// head (its only base): callers read the encoding through it.
struct CertContext : CERT_CONTEXT {
    CertContext(Bytes certificate, std::optional<KeyProviderInfo> provider)
        : CERT_CONTEXT{}, der(std::move(certificate)), keyProvider(std::move(provider)) {
        dwCertEncodingType = X509_ASN_ENCODING;
        pbCertEncoded = der.data();
        cbCertEncoded = static_cast<DWORD>(der.size());
    }
    CertContext(const CertContext& other) : CertContext(other.der, other.keyProvider) {}
    CertContext& operator=(const CertContext&) = delete;

    Bytes der;
    std::optional<KeyProviderInfo> keyProvider;
};

struct CertStore {
    CertStoreFolder folder;
    // What an enumeration hands out stays valid until the store is closed.
    std::vector<std::shared_ptr<CertContext>> enumerated;
};

// Kept for the life of the process, as the provider tables are.
capi_csp::HandleTable<CertContext, const void*>& contexts() {
    static auto& table = *new capi_csp::HandleTable<CertContext, const void*>;
    return table;
}
capi_csp::HandleTable<CertStore, const void*>& stores() {
    static auto& table = *new capi_csp::HandleTable<CertStore, const void*>;
    return table;
}

// A certificate the CSP can read: issuer, serial and key.
bool isCertificate(const Bytes& der) {
    try {
        const X509 certificate(der);
        return !certificate.serial().empty() && !certificate.issuer().empty() &&
               !certificate.keyInfo().empty();
    } catch (const std::exception&) {
        return false;
    }
}

std::string wideToUtf8(const char16_t* text) {
    std::u16string wide;
    for (; text != nullptr && *text != 0; ++text) {
        wide.push_back(*text);
    }
    return utils::utf16ToUtf8(wide);
}

PCCERT_CONTEXT newContext(CertContext context) {
    return contexts().add(std::make_shared<CertContext>(std::move(context)));
}

BOOL addToStore(CertStore& store, const CertContext& context, DWORD disposition,
                PCCERT_CONTEXT* added) {
    if (disposition != CERT_STORE_ADD_NEW) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (!store.folder.addNew(StoredCertificate{context.der, context.keyProvider})) {
        return fail(CRYPT_E_EXISTS);
    }
    if (added != nullptr) {
        *added = newContext(context);
    }
    return succeed();
}

// ---- messages ----

// The size call and the call that fills the buffer must hand out the same
// envelope, which is random: the key material drawn for the first is kept
// for the second, which encrypts straight into the caller's buffer.
struct PendingEnvelope {
    const BYTE* data = nullptr;
    DWORD length = 0;
    std::vector<PCCERT_CONTEXT> recipients;
    std::unique_ptr<gostcms::EnvelopeWriter> writer;
};
// In the static TLS block: the leak checker of the sanitizer build (GCC 12's)
// misreads the dynamic TLS block that this object would get in a library
// loaded with dlopen, and stops the process at exit.
thread_local PendingEnvelope pending __attribute__((tls_model("initial-exec")));

BOOL encryptMessage(const CRYPT_ENCRYPT_MESSAGE_PARA& parameters, DWORD recipientCount,
                    const PCCERT_CONTEXT* recipients, const BYTE* data, DWORD length,
                    BYTE* encrypted, DWORD* encryptedLength) {
    std::vector<PCCERT_CONTEXT> handles(recipients, recipients + recipientCount);
    const bool same = pending.writer && pending.data == data && pending.length == length &&
                      pending.recipients == handles;
    if (!same) {
        pending = PendingEnvelope();
        std::vector<X509> certificates;
        for (const PCCERT_CONTEXT handle : handles) {
            const auto context = contexts().find(handle);
            if (!context) {
                return fail(ERROR_INVALID_PARAMETER);
            }
            certificates.emplace_back(context->der);
        }
        const char* oid = parameters.ContentEncryptionAlgorithm.pszObjId;
        if (oid == nullptr) {
            return fail(CRYPT_E_UNKNOWN_ALGO);
        }
        Algorithm algorithm;
        try {
            algorithm = findContentEncryptionAlgorithmByOid(oid);
        } catch (const UnsupportedAlgorithm&) {
            return fail(CRYPT_E_UNKNOWN_ALGO);
        }
        try {
            pending.writer =
                std::make_unique<gostcms::EnvelopeWriter>(certificates, algorithm, length);
        } catch (const UnsupportedAlgorithm&) {
            return fail(NTE_BAD_ALGID);
        }
        pending.data = data;
        pending.length = length;
        pending.recipients = std::move(handles);
    }
    const DWORD room = *encryptedLength;
    const size_t size = pending.writer->size();
    if (size > std::numeric_limits<DWORD>::max()) {
        pending = PendingEnvelope();
        return fail(ERROR_INVALID_PARAMETER);
    }
    *encryptedLength = static_cast<DWORD>(size);
    if (encrypted == nullptr) {
        return succeed();
    }
    if (room < size) {
        return fail(ERROR_MORE_DATA);
    }
    const std::unique_ptr<gostcms::EnvelopeWriter> writer = std::move(pending.writer);
    pending = PendingEnvelope();
    writer->write(data, encrypted);
    return succeed();
}

// The content opened with the first key of the stores that the envelope
// names; nothing when none does.
std::optional<Bytes> openWithStores(const EnvelopedData& envelope,
                                    const CRYPT_DECRYPT_MESSAGE_PARA& parameters, bool sizeOnly) {
    const capi_csp::CspConfig config = capi_csp::loadCspConfig();
    for (DWORD i = 0; i < parameters.cCertStore; ++i) {
        const auto store = stores().find(parameters.rghCertStore[i]);
        if (!store) {
            continue;
        }
        for (const StoredCertificate& stored : store->folder.certificates()) {
            if (!stored.keyProvider || !config.serves(stored.keyProvider->providerType)) {
                continue;
            }
            const X509 certificate(stored.der);
            const auto recipient = gostcms::findRecipient(envelope, certificate);
            if (!recipient) {
                continue;
            }
            const auto key =
                capi_csp::ContainerFolder(config.storageOf(stored.keyProvider->providerType),
                                          stored.keyProvider->container)
                    .readKey();
            if (!key) {
                continue;
            }
            if (sizeOnly) {
                // The content is as long as its encryption (CFB).
                return Bytes(envelope.encryptedContent().size());
            }
            if (auto content =
                    gostcms::decrypt(envelope, *recipient, key->privateKey, key->paramSetOid)) {
                return content;
            }
        }
    }
    return std::nullopt;
}

BOOL decryptMessage(const CRYPT_DECRYPT_MESSAGE_PARA& parameters, const BYTE* message, DWORD length,
                    BYTE* decrypted, DWORD* decryptedLength) {
    std::optional<EnvelopedData> envelope;
    try {
        envelope.emplace(Bytes(message, message + length));
    } catch (const UnsupportedAlgorithm&) {
        return fail(CRYPT_E_UNKNOWN_ALGO);
    } catch (const std::exception&) {
        return fail(CRYPT_E_ASN1_BADTAG);
    }
    std::optional<Bytes> content;
    try {
        content = openWithStores(*envelope, parameters, decrypted == nullptr);
    } catch (const UnsupportedAlgorithm&) {
        return fail(CRYPT_E_UNKNOWN_ALGO);
    }
    if (!content) {
        return fail(CRYPT_E_NO_DECRYPT_CERT);
    }
    const BOOL done = answer(*content, decrypted, decryptedLength);
    utils::wipe(*content);
    return done;
}

}  // namespace

// ---- certificate contexts ----

CSP_EXPORT PCCERT_CONTEXT CertCreateCertificateContext(DWORD, const BYTE* der, DWORD length) {
    if (der == nullptr || length == 0) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    PCCERT_CONTEXT made = nullptr;
    guarded([&] {
        Bytes bytes(der, der + length);
        if (!isCertificate(bytes)) {
            return fail(CRYPT_E_ASN1_BADTAG);
        }
        made = newContext(CertContext{std::move(bytes), std::nullopt});
        return succeed();
    });
    return made;
}

CSP_EXPORT BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
    if (context != nullptr) {
        contexts().remove(context);
    }
    return succeed();
}

CSP_EXPORT BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT handle, DWORD property, DWORD,
                                                  const void* data) {
    const auto context = contexts().find(handle);
    if (!context) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (property != CERT_KEY_PROV_INFO_PROP_ID) {
        return fail(NTE_BAD_TYPE);
    }
    return guarded([&] {
        if (data == nullptr) {
            context->keyProvider.reset();
            return succeed();
        }
        const auto& info = *static_cast<const CRYPT_KEY_PROV_INFO*>(data);
        context->keyProvider =
            KeyProviderInfo{wideToUtf8(info.containerName), info.providerType, info.keySpec};
        return succeed();
    });
}

// ---- stores ----

CSP_EXPORT HCERTSTORE CertOpenStore(const char* storeProvider, DWORD, HCRYPTPROV, DWORD flags,
                                    const void* parameter) {
    if (storeProvider != CERT_STORE_PROV_SYSTEM_W || parameter == nullptr ||
        (flags & CERT_SYSTEM_STORE_CURRENT_USER) == 0) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HCERTSTORE opened = nullptr;
    guarded([&] {
        auto folder = CertStoreFolder::open(wideToUtf8(static_cast<const char16_t*>(parameter)));
        if (!folder) {
            return fail(ERROR_FILE_NOT_FOUND);
        }
        opened = const_cast<void*>(
            stores().add(std::make_shared<CertStore>(CertStore{std::move(*folder), {}})));
        return succeed();
    });
    return opened;
}

CSP_EXPORT BOOL CertCloseStore(HCERTSTORE store, DWORD) {
    const auto found = stores().find(store);
    if (!found) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    for (const auto& context : found->enumerated) {
        contexts().remove(context.get());
    }
    stores().remove(store);
    return succeed();
}

CSP_EXPORT BOOL CertAddCertificateContextToStore(HCERTSTORE storeHandle, PCCERT_CONTEXT handle,
                                                 DWORD disposition, PCCERT_CONTEXT* added) {
    const auto store = stores().find(storeHandle);
    const auto context = contexts().find(handle);
    if (!store || !context) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return guarded([&] { return addToStore(*store, *context, disposition, added); });
}

CSP_EXPORT BOOL CertAddEncodedCertificateToStore(HCERTSTORE storeHandle, DWORD, const BYTE* der,
                                                 DWORD length, DWORD disposition,
                                                 PCCERT_CONTEXT* added) {
    const auto store = stores().find(storeHandle);
    if (!store || der == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return guarded([&] {
        CertContext context{Bytes(der, der + length), std::nullopt};
        if (!isCertificate(context.der)) {
            return fail(CRYPT_E_ASN1_BADTAG);
        }
        return addToStore(*store, context, disposition, added);
    });
}

namespace {

// What a find call looks for: the very certificate, or one of a subject key.
std::function<bool(const Bytes&)> findCondition(DWORD findType, const void* findParameter) {
    if (findType == CERT_FIND_EXISTING) {
        const auto wanted = contexts().find(findParameter);
        if (!wanted) {
            return nullptr;
        }
        return [wanted](const Bytes& der) { return der == wanted->der; };
    }
    if (findType == CERT_FIND_PUBLIC_KEY && findParameter != nullptr) {
        const auto& info = *static_cast<const CERT_PUBLIC_KEY_INFO*>(findParameter);
        if (info.Algorithm.pszObjId == nullptr || info.PublicKey.cUnusedBits != 0 ||
            (info.PublicKey.pbData == nullptr && info.PublicKey.cbData != 0)) {
            return nullptr;
        }
        std::string oid = info.Algorithm.pszObjId;
        Bytes bits(info.PublicKey.pbData, info.PublicKey.pbData + info.PublicKey.cbData);
        return [oid = std::move(oid), bits = std::move(bits)](const Bytes& der) {
            return capi_csp::certificateHasPublicKey(der, oid, bits);
        };
    }
    return nullptr;
}

}  // namespace

CSP_EXPORT PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE storeHandle, DWORD, DWORD,
                                                     DWORD findType, const void* findParameter,
                                                     PCCERT_CONTEXT) {
    const auto store = stores().find(storeHandle);
    const auto matches = findCondition(findType, findParameter);
    if (!store || !matches) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    PCCERT_CONTEXT found = nullptr;
    guarded([&] {
        for (const StoredCertificate& stored : store->folder.certificates()) {
            if (matches(stored.der)) {
                found = newContext(CertContext{stored.der, stored.keyProvider});
                return succeed();
            }
        }
        return fail(CRYPT_E_NOT_FOUND);
    });
    return found;
}

CSP_EXPORT PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE storeHandle,
                                                      PCCERT_CONTEXT previous) {
    const auto store = stores().find(storeHandle);
    if (!store) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    PCCERT_CONTEXT next = nullptr;
    guarded([&] {
        if (previous == nullptr) {
            for (const auto& context : store->enumerated) {
                contexts().remove(context.get());
            }
            store->enumerated.clear();
            for (StoredCertificate& stored : store->folder.certificates()) {
                auto context = std::make_shared<CertContext>(
                    CertContext{std::move(stored.der), std::move(stored.keyProvider)});
                contexts().add(context);
                store->enumerated.push_back(std::move(context));
            }
        }
        const auto at = std::find_if(
            store->enumerated.begin(), store->enumerated.end(),
            [&](const std::shared_ptr<CertContext>& context) { return context.get() == previous; });
        const auto following = previous == nullptr ? store->enumerated.begin()
                                                   : (at == store->enumerated.end() ? at : at + 1);
        if (following == store->enumerated.end()) {
            return fail(CRYPT_E_NOT_FOUND);
        }
        next = following->get();
        return succeed();
    });
    return next;
}

// ---- messages ----

CSP_EXPORT BOOL CryptEncryptMessage(const void* parameters, DWORD recipientCount,
                                    const PCCERT_CONTEXT* recipients, const BYTE* data,
                                    DWORD length, BYTE* encrypted, DWORD* encryptedLength) {
    if (parameters == nullptr || (recipients == nullptr && recipientCount != 0) ||
        (data == nullptr && length != 0) || encryptedLength == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const auto& para = *static_cast<const CRYPT_ENCRYPT_MESSAGE_PARA*>(parameters);
    if (para.dwMsgEncodingType != kMessageEncoding) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return guarded([&] {
        return encryptMessage(para, recipientCount, recipients, data, length, encrypted,
                              encryptedLength);
    });
}

CSP_EXPORT BOOL CryptDecryptMessage(const void* parameters, const BYTE* message, DWORD length,
                                    BYTE* decrypted, DWORD* decryptedLength,
                                    PCCERT_CONTEXT* exchangeCertificate) {
    if (parameters == nullptr || message == nullptr || decryptedLength == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (exchangeCertificate != nullptr) {
        *exchangeCertificate = nullptr;
    }
    const auto& para = *static_cast<const CRYPT_DECRYPT_MESSAGE_PARA*>(parameters);
    if (para.cCertStore != 0 && para.rghCertStore == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return guarded(
        [&] { return decryptMessage(para, message, length, decrypted, decryptedLength); });
}
