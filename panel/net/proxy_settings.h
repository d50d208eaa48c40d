#pragma once

// Where the panel's downloads find the user's proxy: the desktop's proxy
// settings (GSettings "org.gnome.system.proxy") when their schema is
// installed, else the proxy environment variables; proxy scripts are
// evaluated by libproxy's PAC runner in a helper program.

#include <optional>
#include <string>

#include "panel/net/proxy_info.h"

typedef struct _GSettingsBackend GSettingsBackend;

// proxy: "host:port", a URL ("http://user@host:port/") or a list of them
// separated by ";", entries "scheme=address" naming the proxy per scheme of
// the target: the "https" entry is taken, else the "http" one, else the first
// entry without a scheme. Everything before the address's last ":" is the
// host; a port that is no number gives 0. bypass: entries separated by ";"
// or ",".
ProxyInfo parseProxyList(const std::string& proxy, const std::optional<std::string>& bypass);

// The proxy the user set for HTTPS downloads; read anew at each call.
ProxyInfo currentProxyInfo();

// The desktop's settings through backend (the default one when null); none
// when the schema is not installed. domain: the computer's DNS domain, for
// the WPAD script of automatic detection.
std::optional<ProxyInfo> desktopProxyInfo(GSettingsBackend* backend, const std::string& domain);
// https_proxy (else http_proxy) and no_proxy.
ProxyInfo environmentProxyInfo();
// The DNS domain of this computer; empty when it has none.
std::string dnsDomainName();

// The proxy that the script at scriptUrl chooses for url; empty for
// "DIRECT", an unreachable or broken script, or a runner that fails.
ProxyInfo autoProxyForUrl(const std::string& userAgent, const std::string& scriptUrl,
                          const std::string& url);
// The same with the runner program named (tests run the build's).
ProxyInfo autoProxyForUrl(const std::string& userAgent, const std::string& scriptUrl,
                          const std::string& url, const std::string& runnerPath);
