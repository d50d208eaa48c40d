#define G_SETTINGS_ENABLE_BACKEND
#include "panel/net/proxy_settings.h"

#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/panel/support/http_peer_fixture.h"
#include "tests/support/test_support.h"

namespace proxy_settings_test {

namespace {

TEST(ParseProxyList, ChoosesTheHttpsEntrySplitsAtTheLastColonAndTurnsSemicolonsIntoCommas) {
    struct Case {
        const char* proxy;
        std::optional<std::string> bypass;
        ProxyInfo expected;
    };
    const Case cases[] = {
        {"10.0.0.1:8080", "*.local;<local>", {"10.0.0.1", 8080, "*.local,<local>", ""}},
        {"proxy.example", std::nullopt, {"proxy.example", 0, "", ""}},
        {"proxy.example:", "", {"proxy.example", 0, "", ""}},
        {"proxy.example:abc", std::nullopt, {"proxy.example", 0, "", ""}},
        // Lists per scheme: https first, then http, then an entry for all.
        {"http=a:80;https=b:443", std::nullopt, {"b", 443, "", ""}},
        {"ftp=f:21; http=a:80", std::nullopt, {"a", 80, "", ""}},
        {"ftp=f:21;c.example:8080", std::nullopt, {"c.example", 8080, "", ""}},
        {"ftp=f:21", std::nullopt, {"", 0, "", ""}},
        // URL forms, as libproxy and the environment write them.
        {"http://user:pw@proxy.example:3128/", std::nullopt, {"proxy.example", 3128, "", ""}},
        {"https=http://b.example:443/", std::nullopt, {"b.example", 443, "", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseProxyList(c.proxy, c.bypass), c.expected) << c.proxy;
    }
}

TEST(EnvironmentProxy, HttpsProxyFirstThenHttpProxyWithNoProxy) {
    struct Case {
        std::optional<std::string> https, http, noProxy;
        ProxyInfo expected;
    };
    const Case cases[] = {
        {"http://user:pw@proxy.example:3128/",
         "http://other:1",
         "localhost,.corp",
         {"proxy.example", 3128, "localhost,.corp", ""}},
        {std::nullopt, "other.example:8080", std::nullopt, {"other.example", 8080, "", ""}},
        {std::nullopt, std::nullopt, "localhost", {}},
    };
    for (const Case& c : cases) {
        testsupport::ScopedEnvironment https("https_proxy", c.https);
        testsupport::ScopedEnvironment http("http_proxy", c.http);
        testsupport::ScopedEnvironment noProxy("no_proxy", c.noProxy);
        EXPECT_EQ(environmentProxyInfo(), c.expected) << c.https.value_or("-");
    }
}

// The desktop's settings, read from a key file of the test through GLib's
// key-file back-end.
TEST(DesktopProxy, ModesOfTheDesktopSettings) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
    if (schema == nullptr) {
        GTEST_SKIP()
            << "skip condition no-gsettings-schemas: gsettings-desktop-schemas is not installed";
    }
    g_settings_schema_unref(schema);
    struct Case {
        const char* keyFile;
        const char* domain;
        ProxyInfo expected;
    };
    const Case cases[] = {
        {"[system/proxy]\nmode='none'\n", "corp.example", {}},
        {"[system/proxy]\nmode='auto'\nautoconfig-url='http://pac.example/p.pac'\n",
         "corp.example",
         {"", 0, "", "http://pac.example/p.pac"}},
        {"[system/proxy]\nmode='auto'\n",
         "corp.example",
         {"", 0, "", "http://wpad.corp.example/wpad.dat"}},
        {"[system/proxy]\nmode='auto'\n", "", {}},
        {"[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '127.0.0.0/8']\n"
         "[system/proxy/https]\nhost='proxy.example'\nport=3128\n",
         "",
         {"proxy.example", 3128, "localhost,127.0.0.0/8", ""}},
    };
    testsupport::TemporaryFolder folder;
    int serial = 0;
    for (const Case& c : cases) {
        const std::string file = folder.path() + "/settings" + std::to_string(++serial);
        std::ofstream(file) << c.keyFile;
        GSettingsBackend* backend = g_keyfile_settings_backend_new(file.c_str(), "/", nullptr);
        const auto info = desktopProxyInfo(backend, c.domain);
        g_object_unref(backend);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(*info, c.expected) << c.keyFile;
    }
}

// A proxy script served by a local server, evaluated by libproxy's runner.
TEST(AutoProxyIntegration, EvaluatesTheScriptForTheUrl) {
    testsupport::TemporaryFolder folder;
    std::ofstream(folder.path() + "/proxy.pac")
        << "function FindProxyForURL(url, host) {\n"
           "  if (host == \"updates.example\") return \"PROXY proxy.example:3128; DIRECT\";\n"
           "  return \"DIRECT\";\n}\n";
    nettest::HttpPeer peer(folder.path(), "", "", folder.path());
    const std::string script = "http://127.0.0.1:" + std::to_string(peer.port()) + "/proxy.pac";
    struct Case {
        std::string scriptUrl;
        const char* url;
        ProxyInfo expected;
    };
    const Case cases[] = {
        {script,
         "https://updates.example/signer/update/update.json",
         {"proxy.example", 3128, "", ""}},
        {script, "https://127.0.0.1:8443/", {}},
        {"http://127.0.0.1:1/missing.pac", "https://updates.example/", {}},
        {"", "https://updates.example/", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(autoProxyForUrl("QUOLT Signer", c.scriptUrl, c.url, QUOLT_PAC_RUNNER), c.expected)
            << c.scriptUrl << " " << c.url;
    }
}

}  // namespace

}  // namespace proxy_settings_test
