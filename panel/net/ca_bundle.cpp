#include "panel/net/ca_bundle.h"

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "common/filesys.h"
#include "panel/net/system_root_store.h"
#include "panel/widgets/http_messages.h"
#include "pki/pem.h"
#include "platform/files/unique_fd.h"

namespace curl {
namespace {

constexpr const char* kIntermediateHeading = "\n##\n## Bundle of CA Intermediate\n##\n";
constexpr const char* kRootHeading = "\n##\n## Bundle of Root Certificates\n##\n";
constexpr const char* kEntryEnd = "\n==================\n";
// An issuer certificate is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxIssuerSize = 64 * 1024;
// The fetch must not hold the panel up longer than a transfer's connection.
constexpr long kFetchTimeoutSeconds = 30;

struct SslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct AddressFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
struct EasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct AccessFree {
    void operator()(AUTHORITY_INFO_ACCESS* access) const { AUTHORITY_INFO_ACCESS_free(access); }
};

[[noreturn]] void fail(const char* code, const std::string& argument = {}) {
    throw std::runtime_error(argument.empty() ? httpMessages.textString(code)
                                              : httpMessages.formatText(code, argument));
}

std::string pemOf(const Bytes& der) {
    const Bytes pem = derToPemCertificate(der);
    return std::string(pem.begin(), pem.end());
}

void appendEntry(std::string* text, const std::string& pem) {
    *text += "\n";
    *text += pem;
    *text += kEntryEnd;
}

size_t collectBody(char* data, size_t size, size_t count, void* target) {
    auto* body = static_cast<Bytes*>(target);
    const size_t length = size * count;
    if (body->size() + length > kMaxIssuerSize) {
        return 0;
    }
    body->insert(body->end(), data, data + length);
    return length;
}

}  // namespace

Certificate serverCertificate(const std::string& host, int32_t port) {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1) {
        fail("HTTP-0020");
    }
    const std::unique_ptr<SSL_CTX, SslContextFree> context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        fail("HTTP-0017");
    }
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        fail("HTTP-0018");
    }
    const std::unique_ptr<addrinfo, AddressFree> addresses(found);
    UniqueFd socketFd;
    bool created = true;
    for (addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
        UniqueFd candidate(
            ::socket(address->ai_family, address->ai_socktype, address->ai_protocol));
        if (!candidate.valid()) {
            created = false;
            break;
        }
        // A server that accepts and then says nothing must not hang the panel.
        const timeval limit{kFetchTimeoutSeconds, 0};
        ::setsockopt(candidate.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(candidate.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        reinterpret_cast<sockaddr_in*>(address->ai_addr)->sin_port =
            htons(static_cast<uint16_t>(port));
        socketFd = std::move(candidate);
        if (::connect(socketFd.get(), address->ai_addr, address->ai_addrlen) == 0) {
            break;
        }
    }
    if (!created) {
        fail("HTTP-0019");
    }
    const std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
    if (!ssl || !socketFd.valid() || SSL_set_fd(ssl.get(), socketFd.get()) != 1 ||
        SSL_connect(ssl.get()) != 1) {
        ERR_clear_error();
        fail("HTTP-0021", host);
    }
    Certificate certificate(SSL_get1_peer_certificate(ssl.get()));
    SSL_shutdown(ssl.get());
    ERR_clear_error();
    if (!certificate) {
        fail("HTTP-0022", host);
    }
    return certificate;
}

std::string caIssuersUri(X509* certificate) {
    const std::unique_ptr<AUTHORITY_INFO_ACCESS, AccessFree> access(
        static_cast<AUTHORITY_INFO_ACCESS*>(
            X509_get_ext_d2i(certificate, NID_info_access, nullptr, nullptr)));
    if (!access) {
        return {};
    }
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
        const ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(access.get(), i);
        if (OBJ_obj2nid(description->method) == NID_ad_ca_issuers &&
            description->location->type == GEN_URI) {
            const ASN1_IA5STRING* uri = description->location->d.uniformResourceIdentifier;
            return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                               static_cast<size_t>(ASN1_STRING_length(uri)));
        }
    }
    return {};
}

Certificate downloadCertificate(const std::string& uri) {
    if (uri.empty()) {
        throw std::runtime_error("empty uri");
    }
    const std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
    Bytes body;
    const bool ok =
        handle && curl_easy_setopt(handle.get(), CURLOPT_URL, uri.c_str()) == CURLE_OK &&
        curl_easy_setopt(handle.get(), CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(handle.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        curl_easy_setopt(handle.get(), CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
        curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, kFetchTimeoutSeconds) == CURLE_OK &&
        curl_easy_setopt(handle.get(), CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
        curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, collectBody) == CURLE_OK &&
        curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body) == CURLE_OK &&
        curl_easy_perform(handle.get()) == CURLE_OK;
    if (!ok) {
        fail("HTTP-0023", uri);
    }
    const unsigned char* in = body.data();
    Certificate certificate(d2i_X509(nullptr, &in, static_cast<long>(body.size())));
    ERR_clear_error();
    return certificate;
}

std::vector<Certificate> intermediateCertificates(const std::string& host, int32_t port) {
    std::vector<Certificate> gathered;
    try {
        const Certificate server = serverCertificate(host, port);
        Certificate issuer = downloadCertificate(caIssuersUri(server.get()));
        if (issuer) {
            const std::string next = caIssuersUri(issuer.get());
            gathered.push_back(std::move(issuer));
            Certificate second = downloadCertificate(next);
            if (second) {
                gathered.push_back(std::move(second));
            }
        }
    } catch (const std::exception&) {
        // The chain stays as the server sends it; verification decides.
    }
    return gathered;
}

std::string caBundleText(const std::string& initialText, bool withIntermediateHeading) {
    std::string text = initialText;
    if (withIntermediateHeading) {
        text += kIntermediateHeading;
    }
    text += kRootHeading;
    for (const Bytes& der : SystemRootStore::certificates()) {
        const std::string pem = pemOf(der);
        if (text.find(pem) == std::string::npos) {
            appendEntry(&text, pem);
        }
    }
    return text;
}

std::string writeTemporaryBundle(const std::string& text) {
    const char* folder = std::getenv("TMPDIR");
    std::string path =
        std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/tmpXXXXXX";
    UniqueFd file(::mkstemp(path.data()));
    if (!file.valid()) {
        throw filesys::FileIOError(path, "QS-0016", false);
    }
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t now = ::write(file.get(), text.data() + written, text.size() - written);
        if (now <= 0) {
            ::unlink(path.c_str());
            throw filesys::WriteFileError(path);
        }
        written += static_cast<size_t>(now);
    }
    return path;
}

}  // namespace curl
