#pragma once

// The panel's HTTP and HTTPS client on the libcurl easy interface: one handle
// per client, one client per job (a host API call, an update check with its
// downloads), used by one thread.

#include <curl/curl.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "panel/net/ca_bundle.h"
#include "panel/net/proxy_info.h"

namespace curl {

// libcurl's transfer-information callback: non-zero aborts the transfer.
using ProgressFunction = int (*)(void* data, curl_off_t totalDown, curl_off_t nowDown,
                                 curl_off_t totalUp, curl_off_t nowUp);

// Process-wide libcurl set-up; the panel does both once, before its first
// thread and after its last client.
void globalInit();
void globalCleanup();

struct Request {
    bool post = false;
    std::string path;     // below the server root, without a leading "/"
    std::string headers;  // "Name: value" lines separated by "\n"
    std::string body;     // sent as is; ignored for GET
};

// A transfer that did not complete: code is libcurl's result.
class Error : public std::exception {
public:
    Error(int32_t code, std::string message) : code_(code), message_(std::move(message)) {}
    int32_t code() const { return code_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    int32_t code_;
    std::string message_;
};

// The extra request headers as a libcurl list. Lines empty after trimming are
// dropped; a remaining line without ":" throws std::invalid_argument with the
// text of HTTP-0002.
class HeaderList {
public:
    explicit HeaderList(const std::string& headers);
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList();
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

enum Mode : int32_t { kPlainHttp = 0, kVerifiedHttps = 1, kUnverifiedHttps = 2 };

class Client {
public:
    // Mode kVerifiedHttps writes the CA bundle (initialText and the system's
    // roots) to a file of its own and, with fetchIntermediates, fetches the
    // server's missing intermediates, which only complete the chain the
    // server sends and are never trusted as roots.
    Client(std::string host, int32_t port, int32_t mode, bool fetchIntermediates = false,
           const std::string& initialBundleText = {});
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // One transfer; any HTTP status is a normal return. curl::Error when the
    // transfer fails, std::invalid_argument for a malformed header line.
    // timeoutSeconds 0 means no limit.
    uint16_t perform(const Request& request, ProgressFunction progress, void* progressData,
                     const ProxyInfo& proxy, const std::string& proxyUser,
                     const std::string& proxyPassword, int32_t timeoutSeconds);

    uint16_t status() const { return lastStatus_; }
    Bytes body() const { return bodyBytes_; }
    const std::string& bundlePath() const { return bundlePath_; }
    // "scheme://host:port" and "/path" when path is not empty.
    std::string url(const std::string& path) const;
    std::string escape(const std::string& text) const;

private:
    void init();
    template <typename Value>
    void set(CURLoption option, Value value);
    static size_t onBody(char* data, size_t size, size_t count, void* client);
    static CURLcode onSslContext(CURL* handle, void* sslContext, void* client);
    static int verifyWithFetchedChain(X509_STORE_CTX* store, void* client);

    CURL* handle_ = nullptr;
    std::string host_;
    int32_t port_;
    int32_t mode_;
    uint16_t lastStatus_ = 0;
    Bytes bodyBytes_;
    std::string bundlePath_;
    std::vector<char> errorBuffer_;
    // Intermediates fetched through caIssuers URIs: offered to the chain
    // builder as untrusted certificates only.
    std::vector<Certificate> fetchedChain_;
};

// "HTTP Response Status <status>" and, for the statuses the catalogue
// knows, ": " and their text.
std::string statusText(uint16_t status);

}  // namespace curl
