#define G_SETTINGS_ENABLE_BACKEND
#include "panel/net/proxy_settings.h"

#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/text_utils.h"
#include "platform/files/unique_fd.h"

extern char** environ;

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kPacRunnerName = "quolt-pac-runner";
// A script that does not answer soon is as good as none.
constexpr int kRunnerSeconds = 10;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

std::string settingsString(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string text = value != nullptr ? value : "";
    g_free(value);
    return text;
}

// "scheme://user:password@host:port/…" → "host:port".
std::string proxyAddress(std::string value) {
    const size_t scheme = value.find("://");
    if (scheme != std::string::npos) {
        value.erase(0, scheme + 3);
    }
    const size_t slash = value.find('/');
    if (slash != std::string::npos) {
        value.erase(slash);
    }
    const size_t at = value.rfind('@');
    if (at != std::string::npos) {
        value.erase(0, at + 1);
    }
    return value;
}

std::string runnerBesideProgram() {
    std::array<char, 4096> self{};
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    std::string path(self.data(), length > 0 ? static_cast<size_t>(length) : 0);
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" +
           kPacRunnerName;
}

}  // namespace

ProxyInfo parseProxyList(const std::string& proxy, const std::optional<std::string>& bypass) {
    ProxyInfo info;
    if (bypass) {
        info.bypass = *bypass;
        for (char& c : info.bypass) {
            if (c == ';') {
                c = ',';
            }
        }
    }
    // Entries "scheme=address" name the proxy per scheme of the target; an
    // entry without one (also a URL such as libproxy's "http://host:port")
    // serves every scheme. The panel's transfers are HTTPS.
    std::optional<std::string> https, http, any;
    for (const std::string& entry : utils::split(proxy, ';', true, false)) {
        const size_t equals = entry.find('=');
        const size_t scheme = entry.find("://");
        if (equals != std::string::npos && (scheme == std::string::npos || equals < scheme)) {
            const std::string name = utils::toLower(utils::trim(entry.substr(0, equals)));
            const std::string address = proxyAddress(utils::trim(entry.substr(equals + 1)));
            if (name == "https" && !https) {
                https = address;
            } else if (name == "http" && !http) {
                http = address;
            }
        } else if (!any) {
            any = proxyAddress(entry);
        }
    }
    info.proxy = https ? *https : http ? *http : any ? *any : std::string();
    const size_t colon = info.proxy.rfind(':');
    if (colon != std::string::npos) {
        info.port = static_cast<int32_t>(std::strtol(info.proxy.c_str() + colon + 1, nullptr, 10));
        info.proxy.erase(colon);
    }
    return info;
}

std::optional<ProxyInfo> desktopProxyInfo(GSettingsBackend* backend, const std::string& domain) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source != nullptr ? g_settings_schema_source_lookup(source, kProxySchema, TRUE) : nullptr;
    if (schema == nullptr) {
        return std::nullopt;
    }
    const std::unique_ptr<GSettings, ObjectUnref> settings(
        g_settings_new_full(schema, backend, nullptr));
    g_settings_schema_unref(schema);
    const std::string mode = settingsString(settings.get(), "mode");
    ProxyInfo info;
    if (mode == "auto") {
        const std::string script = settingsString(settings.get(), "autoconfig-url");
        if (!script.empty()) {
            info.autoConfigUrl = script;
        } else if (!domain.empty()) {
            info.autoConfigUrl = "http://wpad." + domain + "/wpad.dat";
        }
    } else if (mode == "manual") {
        const std::unique_ptr<GSettings, ObjectUnref> https(
            g_settings_get_child(settings.get(), "https"));
        info.proxy = settingsString(https.get(), "host");
        info.port = g_settings_get_int(https.get(), "port");
        gchar** ignored = g_settings_get_strv(settings.get(), "ignore-hosts");
        for (gchar** host = ignored; host != nullptr && *host != nullptr; ++host) {
            info.bypass += (info.bypass.empty() ? "" : ",") + std::string(*host);
        }
        g_strfreev(ignored);
        if (info.proxy.empty()) {
            return ProxyInfo{};
        }
    }
    return info;
}

ProxyInfo environmentProxyInfo() {
    const char* proxy = std::getenv("https_proxy");
    if (proxy == nullptr || *proxy == '\0') {
        proxy = std::getenv("http_proxy");
    }
    if (proxy == nullptr || *proxy == '\0') {
        return {};
    }
    const char* bypass = std::getenv("no_proxy");
    return parseProxyList(proxy, std::string(bypass != nullptr ? bypass : ""));
}

std::string dnsDomainName() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return {};
    }
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    std::string canonical = name.data();
    if (::getaddrinfo(name.data(), nullptr, &hints, &found) == 0 && found != nullptr) {
        if (found->ai_canonname != nullptr) {
            canonical = found->ai_canonname;
        }
        ::freeaddrinfo(found);
    }
    const size_t dot = canonical.find('.');
    return dot == std::string::npos ? std::string() : canonical.substr(dot + 1);
}

ProxyInfo currentProxyInfo() {
    if (auto desktop = desktopProxyInfo(nullptr, dnsDomainName())) {
        return *desktop;
    }
    return environmentProxyInfo();
}

ProxyInfo autoProxyForUrl(const std::string& userAgent, const std::string& scriptUrl,
                          const std::string& url) {
    return autoProxyForUrl(userAgent, scriptUrl, url, runnerBesideProgram());
}

ProxyInfo autoProxyForUrl(const std::string& /*userAgent*/, const std::string& scriptUrl,
                          const std::string& url, const std::string& runnerPath) {
    if (scriptUrl.empty()) {
        return {};
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return {};
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    std::string runner = runnerPath;
    std::string script = scriptUrl;
    std::string target = url;
    std::string seconds = std::to_string(kRunnerSeconds);
    char* argv[] = {runner.data(), script.data(), target.data(), seconds.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, runner.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.close();
    if (spawned != 0) {
        return {};
    }
    std::string answer;
    std::array<char, 512> chunk{};
    for (;;) {
        const ssize_t got = ::read(readEnd.get(), chunk.data(), chunk.size());
        if (got <= 0 || answer.size() > 4096) {
            break;
        }
        answer.append(chunk.data(), static_cast<size_t>(got));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {};
    }
    // The runner prints libproxy's first answer: "direct://" or
    // "http://host:port".
    const std::string first = utils::trim(answer.substr(0, answer.find('\n')));
    if (first.empty() || first.rfind("direct://", 0) == 0) {
        return {};
    }
    return parseProxyList(first, std::nullopt);
}
