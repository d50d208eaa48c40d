#include "panel/net/http_client.h"

#include <openssl/ssl.h>

#include <stdexcept>
#include <utility>

#include "common/filesys.h"
#include "common/text_format.h"
#include "common/text_utils.h"
#include "panel/widgets/http_messages.h"

namespace curl {
namespace {

constexpr size_t kErrorBufferSize = 1024;
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 5;

void checkOption(CURLcode result, CURLoption option) {
    if (result != CURLE_OK) {
        throw std::runtime_error(std::to_string(static_cast<int>(result)) +
                                 ": HTTP_OPT:" + std::to_string(static_cast<int>(option)));
    }
}

// libcurl's process-wide state lives from program start to exit.
struct GlobalState {
    GlobalState() { globalInit(); }
    ~GlobalState() { globalCleanup(); }
} globalState;

}  // namespace

void globalInit() {
    curl_global_init(CURL_GLOBAL_ALL);
}

void globalCleanup() {
    curl_global_cleanup();
}

HeaderList::HeaderList(const std::string& headers) {
    if (headers.empty()) {
        return;
    }
    for (const std::string& line : utils::split(headers, '\n', false, false)) {
        if (line.find(':') == std::string::npos) {
            curl_slist_free_all(list_);
            list_ = nullptr;
            throw std::invalid_argument(httpMessages.textString("HTTP-0002"));
        }
        curl_slist* longer = curl_slist_append(list_, line.c_str());
        if (longer == nullptr) {
            curl_slist_free_all(list_);
            throw std::bad_alloc();
        }
        list_ = longer;
    }
}

HeaderList::~HeaderList() {
    curl_slist_free_all(list_);
}

Client::Client(std::string host, int32_t port, int32_t mode, bool fetchIntermediates,
               const std::string& initialBundleText)
    : host_(std::move(host)), port_(port), mode_(mode), errorBuffer_(kErrorBufferSize, '\0') {
    init();
    try {
        if (mode_ == kVerifiedHttps) {
            if (fetchIntermediates) {
                fetchedChain_ = intermediateCertificates(host_, port_);
            }
            bundlePath_ = writeTemporaryBundle(caBundleText(initialBundleText, fetchIntermediates));
            set(CURLOPT_CAINFO, bundlePath_.c_str());
            set(CURLOPT_SSL_VERIFYPEER, 1L);
            set(CURLOPT_SSL_VERIFYHOST, 2L);
            if (!fetchedChain_.empty()) {
                set(CURLOPT_SSL_CTX_FUNCTION, onSslContext);
                set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
            }
        } else {
            set(CURLOPT_SSL_VERIFYPEER, 0L);
            set(CURLOPT_SSL_VERIFYHOST, 0L);
        }
    } catch (...) {
        if (!bundlePath_.empty()) {
            filesys::deleteFile(bundlePath_);
        }
        curl_easy_cleanup(handle_);
        throw;
    }
}

Client::~Client() {
    curl_easy_cleanup(handle_);
    if (!bundlePath_.empty()) {
        filesys::deleteFile(bundlePath_);
    }
}

template <typename Value>
void Client::set(CURLoption option, Value value) {
    checkOption(curl_easy_setopt(handle_, option, value), option);
}

void Client::init() {
    handle_ = curl_easy_init();
    if (handle_ == nullptr) {
        throw std::runtime_error(httpMessages.textString("HTTP-0015"));
    }
    try {
        set(CURLOPT_ERRORBUFFER, errorBuffer_.data());
        set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        set(CURLOPT_WRITEFUNCTION, onBody);
        set(CURLOPT_WRITEDATA, static_cast<void*>(this));
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_MAXREDIRS, kMaxRedirects);
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
    } catch (...) {
        curl_easy_cleanup(handle_);
        handle_ = nullptr;
        throw;
    }
}

uint16_t Client::perform(const Request& request, ProgressFunction progress, void* progressData,
                         const ProxyInfo& proxy, const std::string& proxyUser,
                         const std::string& proxyPassword, int32_t timeoutSeconds) {
    lastStatus_ = 0;
    bodyBytes_.clear();

    set(CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    set(CURLOPT_PROXY, proxy.proxy.c_str());
    set(CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
    if (!proxyUser.empty()) {
        std::string credentials = escape(proxyUser) + ":" + escape(proxyPassword);
        const CURLcode result =
            curl_easy_setopt(handle_, CURLOPT_PROXYUSERPWD, credentials.c_str());
        utils::wipe(credentials);
        checkOption(result, CURLOPT_PROXYUSERPWD);
    }
    set(CURLOPT_NOPROXY, proxy.bypass.c_str());
    if (mode_ != kPlainHttp) {
        set(CURLOPT_HTTPPROXYTUNNEL, proxy.proxy.empty() ? 0L : 1L);
    }
    set(CURLOPT_URL, url(request.path).c_str());
    set(CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    // A copy, so the handle never keeps a pointer into a request that is gone.
    set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    set(CURLOPT_POST, request.post ? 1L : 0L);
    set(CURLOPT_HTTPGET, request.post ? 0L : 1L);

    const HeaderList headers(request.headers);
    set(CURLOPT_HTTPHEADER, headers.get());
    if (progress != nullptr) {
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, progress);
        if (progressData != nullptr) {
            set(CURLOPT_XFERINFODATA, progressData);
        }
    } else {
        // The data of an earlier transfer's progress function is gone by
        // now: that function must not be called again.
        set(CURLOPT_NOPROGRESS, 1L);
        set(CURLOPT_XFERINFOFUNCTION, static_cast<ProgressFunction>(nullptr));
        set(CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
    }

    const CURLcode result = curl_easy_perform(handle_);
    // The list dies with this call: the handle must not keep pointing at it.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    if (result != CURLE_OK) {
        throw Error(
            static_cast<int32_t>(result),
            httpMessages.formatText("HTTP-0001", url({}).c_str(), curl_easy_strerror(result)));
    }
    long code = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
    lastStatus_ = static_cast<uint16_t>(code & 0xFFFF);
    return lastStatus_;
}

std::string Client::url(const std::string& path) const {
    std::string text = utils::format("%1://%2:%3", mode_ != kPlainHttp ? "https" : "http",
                                     host_.c_str(), std::to_string(port_).c_str());
    if (!path.empty()) {
        text += "/" + path;
    }
    return text;
}

std::string Client::escape(const std::string& text) const {
    char* escaped = curl_easy_escape(handle_, text.c_str(), 0);
    if (escaped == nullptr) {
        throw std::bad_alloc();
    }
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

size_t Client::onBody(char* data, size_t size, size_t count, void* client) {
    auto* self = static_cast<Client*>(client);
    self->bodyBytes_.insert(self->bodyBytes_.end(), data, data + size * count);
    return size * count;
}

CURLcode Client::onSslContext(CURL*, void* sslContext, void* client) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), verifyWithFetchedChain,
                                     client);
    return CURLE_OK;
}

int Client::verifyWithFetchedChain(X509_STORE_CTX* store, void* client) {
    const auto* self = static_cast<const Client*>(client);
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
    STACK_OF(X509)* extended = sent != nullptr ? sk_X509_dup(sent) : sk_X509_new_null();
    if (extended == nullptr) {
        return 0;
    }
    for (const Certificate& certificate : self->fetchedChain_) {
        sk_X509_push(extended, certificate.get());
    }
    X509_STORE_CTX_set0_untrusted(store, extended);
    const int verified = X509_verify_cert(store);
    X509_STORE_CTX_set0_untrusted(store, sent);
    sk_X509_free(extended);
    return verified;
}

std::string statusText(uint16_t status) {
    static const std::pair<uint16_t, const char*> kKnown[] = {
        {200, "HTTP-0003"}, {400, "HTTP-0004"}, {401, "HTTP-0005"},
        {403, "HTTP-0006"}, {404, "HTTP-0007"}, {407, "HTTP-0008"},
        {500, "HTTP-0009"}, {503, "HTTP-0010"}, {504, "HTTP-0011"}};
    std::string text = httpMessages.textString("HTTP-0012") + " " + std::to_string(status);
    for (const auto& [known, code] : kKnown) {
        if (known == status) {
            text += ": " + httpMessages.textString(code);
        }
    }
    return text;
}

}  // namespace curl
