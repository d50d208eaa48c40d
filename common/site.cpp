#include "common/site.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "common/text_utils.h"
#include "common/transmit_basics.h"

namespace {

constexpr std::string_view kNoOriginSite = "(none)";
constexpr std::string_view kSchemeSeparator = "://";

// The list is read once; lookups of a loaded list do not change it, so every
// thread may use it at once. Without a list each host is a site of its own,
// which keeps sites apart at the price of joining none.
const psl_ctx_t* publicSuffixList() {
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return list;
}

std::string_view schemeOf(std::string_view normalised) {
    for (std::string_view scheme : {std::string_view("https"), std::string_view("http")}) {
        if (normalised.size() > scheme.size() + kSchemeSeparator.size() &&
            normalised.substr(0, scheme.size()) == scheme &&
            normalised.substr(scheme.size(), kSchemeSeparator.size()) == kSchemeSeparator) {
            return scheme;
        }
    }
    return {};
}

// Letters, digits, "-", "_" and "." only: what a browser puts into the host
// of an origin after IDNA. Anything else is no name of a web site.
bool isPlainHostName(std::string_view host) {
    if (host.empty()) {
        return false;
    }
    for (const char c : host) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

bool isIpAddress(const std::string& host) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::string hostOfNormalised(std::string_view normalised) {
    const std::string_view scheme = schemeOf(normalised);
    if (scheme.empty()) {
        return {};
    }
    std::string_view authority = normalised.substr(scheme.size() + kSchemeSeparator.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) {
        return {};  // no browser sends credentials in an origin
    }
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return {};
        }
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) {
            return {};
        }
        std::string host(authority.substr(1, close - 1));
        return isIpAddress(host) ? host : std::string();
    }
    std::string host(authority.substr(0, authority.find(':')));
    return isPlainHostName(host) ? host : std::string();
}

}  // namespace

bool isPanelOrigin(std::string_view origin) {
    return origin == kPanelOrigin || origin == kPanelHttpOrigin;
}

std::string hostOfOrigin(std::string_view origin) {
    return hostOfNormalised(utils::trim(utils::toLower(origin)));
}

namespace {

// "bank.ru." is "bank.ru" written fully qualified: one name, one site. The
// list knows its suffixes only without the dot ("co.uk." is no public suffix
// to it), so the dot goes before the list is asked.
std::string withoutTrailingDot(std::string host) {
    if (host.size() > 1 && host.back() == '.') {
        host.pop_back();
    }
    return host;
}

// The registrable domain by the whole list, its ICANN and its private
// sections: alice.github.io and bob.github.io are two sites, as browsers
// keep them. An address, a public suffix or a name the list does not know
// stands for itself.
std::string registrableDomain(const std::string& host) {
    if (isIpAddress(host)) {
        return host;
    }
    const psl_ctx_t* list = publicSuffixList();
    const char* registrable =
        list != nullptr ? psl_registrable_domain(list, host.c_str()) : nullptr;
    return registrable != nullptr ? std::string(registrable) : host;
}

std::string lookUpSite(std::string_view origin) {
    const std::string normalised = utils::trim(utils::toLower(origin));
    if (isPanelOrigin(normalised) && !isPanelOrigin(origin)) {
        // The panel is one exact text: a look-alike (" unit-http",
        // "UNIT-HTTP") keeps its own text, which no normalised site can
        // equal, so it shares nothing with the panel.
        return std::string(origin);
    }
    const std::string host = withoutTrailingDot(hostOfNormalised(normalised));
    if (host.empty()) {
        return normalised.empty() ? std::string(kNoOriginSite) : normalised;
    }
    std::string site(schemeOf(normalised));
    site += kSchemeSeparator;
    return site + registrableDomain(host);
}

constexpr std::string_view kLoopbackServer = "loopback";

bool isLoopbackName(std::string_view host) {
    return host == "localhost" || host.ends_with(".localhost");
}

// An IPv4 address as its text, an IPv6 address as its /48 (what one home or
// office is given: a /64 alone is one of the 65,536 of a /48, and costs an
// attacker nothing more), loopback as one server; nullopt for a text that is
// no address.
std::optional<std::string> serverOfAddress(const std::string& host) {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        const bool loopback = (ntohl(v4.s_addr) >> 24) == 127;
        return loopback ? std::string(kLoopbackServer) : host;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
        return std::nullopt;
    }
    if (IN6_IS_ADDR_LOOPBACK(&v6)) {
        return std::string(kLoopbackServer);
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
        ::inet_ntop(AF_INET, &v4, text, sizeof(text));
        return serverOfAddress(text);
    }
    constexpr size_t kPrefixBytes = 6;
    std::memset(&v6.s6_addr[kPrefixBytes], 0, sizeof(v6.s6_addr) - kPrefixBytes);
    ::inet_ntop(AF_INET6, &v6, text, sizeof(text));
    return std::string(text) + "/48";
}

std::string lookUpServer(std::string_view origin) {
    const std::string normalised = utils::trim(utils::toLower(origin));
    const std::string host = isPanelOrigin(normalised)
                                 ? std::string()
                                 : withoutTrailingDot(hostOfNormalised(normalised));
    if (host.empty()) {
        return lookUpSite(origin);
    }
    const auto address = serverOfAddress(host);
    if ((address && *address == kLoopbackServer) || isLoopbackName(host)) {
        return std::string(kLoopbackServer);
    }
    // A page on plain http can be made by anyone on the user's network in
    // the name of any https server: the two are never one server.
    std::string server(schemeOf(normalised));
    server += kSchemeSeparator;
    return server + (address ? *address : registrableDomain(host));
}

// The answers for the origins asked for lately. Not thread_local: the
// library is loaded and unloaded by its host, and a thread's strings would be
// destroyed after their code is gone.
//
// Every request asks for its caller's site and server. The public suffix
// list is read once, so the answer for an origin never changes and a lookup
// made again is work for nothing. Pages of several servers served in turn
// each find their answer here, not only the last one. The table is bounded in
// entries and in the length of an origin it keeps: a crowd of origins only
// makes lookups again, never holds more.
class RememberedLookUps {
public:
    explicit RememberedLookUps(std::string (*lookUp)(std::string_view)) : lookUp_(lookUp) {}

    std::string answer(std::string_view origin) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (const auto found = find(origin)) {
                return entries_[*found].answer;
            }
        }
        std::string answer = lookUp_(origin);
        if (origin.size() <= kLongestOrigin) {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!find(origin)) {
                keep(origin, answer);
            }
        }
        return answer;
    }

private:
    static constexpr size_t kEntries = 64;
    static constexpr size_t kLongestOrigin = 256;

    struct Entry {
        std::string origin;
        std::string answer;
    };

    // The entry of origin, the one answered last tried first; it becomes the
    // last.
    std::optional<size_t> find(std::string_view origin) {
        if (last_ < entries_.size() && entries_[last_].origin == origin) {
            return last_;
        }
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].origin == origin) {
                last_ = i;
                return i;
            }
        }
        return std::nullopt;
    }

    // Once full, the entry kept longest makes room.
    void keep(std::string_view origin, const std::string& answer) {
        if (entries_.size() < kEntries) {
            last_ = entries_.size();
            entries_.push_back(Entry{std::string(origin), answer});
            return;
        }
        last_ = oldest_;
        entries_[oldest_] = Entry{std::string(origin), answer};
        oldest_ = (oldest_ + 1) % kEntries;
    }

    std::string (*const lookUp_)(std::string_view);
    std::mutex mutex_;
    std::vector<Entry> entries_;
    size_t last_ = 0;
    size_t oldest_ = 0;
};

}  // namespace

std::string siteOf(std::string_view origin) {
    static RememberedLookUps sites(lookUpSite);
    return sites.answer(origin);
}

std::string serverOf(std::string_view origin) {
    static RememberedLookUps servers(lookUpServer);
    return servers.answer(origin);
}

bool isSameSite(std::string_view a, std::string_view b) {
    return siteOf(a) == siteOf(b);
}
