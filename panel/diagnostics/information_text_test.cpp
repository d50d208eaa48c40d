/*
 * Compares the diagnostics text, whole and section by section, with exact strings in English and
 * Russian. The fixture fills a fake source of facts, tests change the fields they need, and the
 * section functions read the facts back through that fake. The last test goes further and has a
 * proxy script fetched from a local HTTP server and evaluated by a real runner. The catalogue
 * language is shared state that outlives a test, so each test sets it before it builds any text.
 */
#include "panel/diagnostics/information_text.h"

#include <fstream>

#include <gtest/gtest.h>

#include "panel/diagnostics/environment_sections.h"
#include "panel/net/proxy_settings.h"
#include "panel/widgets/panel_messages.h"
#include "signer/testing/host_folder_fixture.h"
#include "tests/panel/support/fake_sources.h"
#include "tests/panel/support/http_peer_fixture.h"

namespace diagnostics {

namespace information_text_test {

namespace {

class InformationTextTest : public HostFolderTest {
protected:
    void SetUp() override {
        HostFolderTest::SetUp();
        // The two browsers come from different kinds of fact. The package gives a bare version,
        // 115.5.0esr-1~deb12u1, while the program gives its whole version answer, so the product
        // name shows up inside the version part of that line.
        sources_.packageSource.installed = {{"firefox-esr", "115.5.0esr-1~deb12u1"}};
        sources_.packageSource.programs = {{"google-chrome", "Google Chrome 120.0.6099.71"}};
        // This entry decides which browser line carries the "(default)" mark; the other line gets
        // none.
        sources_.packageSource.defaultEntry = "google-chrome.desktop";
    }
    void TearDown() override {
        // The language is process-wide, so without this an English test would leave its language
        // to whichever test runs next.
        setPanelCatalogLanguage(kLanguageRussian);
        HostFolderTest::TearDown();
    }

    FakeInformationSources sources_;
};

// The line ends are mixed and compared byte for byte: CR LF after headings and between sections,
// but a bare "\n" between the items of a list and inside the proxy section. Each section is
// followed by an empty line, the last one included.
const char* const kEnglishText =
    "\r\n\r\n--\r\n\r\n"
    "Host application version: 8.24.2\r\n"
    "Library version: 8.24.2\r\n"
    "Port: 5043\r\n"
    "Address: 127.0.0.1\r\n"
    "Server status: Running\r\n\r\n"
    "ID:\r\n0123456789ABCDEF\r\nFEDCBA9876543210\r\n\r\n"
    "Install path: /home/user/.local/share/QUOLT/QUOLT Signer Host\r\n\r\n"
    "User: user (admin)\r\n\r\n"
    "Crash info:\r\n    -\r\n\r\n"
    "Proxy settings (off):\n    Server: -\n    Override: -\n    Script address: -\r\n\r\n"
    "OS info: Debian GNU/Linux 12 x64\r\n\r\n"
    "Browsers:\n    Chrome (default) Google Chrome 120.0.6099.71\n"
    "    Firefox 115.5.0esr-1~deb12u1\r\n\r\n"
    "Available crypto types:\r\n    GOST R 34.10-2012\n    RSA\r\n\r\n"
    "Smart card readers:\r\n    Virtual PCD 00 00\r\n\r\n"
    "Domain name 127.0.0.1 is available from:\n    127.0.0.1\n    127.0.0.2\r\n\r\n";

// Same sections, order and line ends as the English text. Only labels, the server status and the
// words in brackets are translated; versions, paths, crypto types and reader names stay as the
// sources give them.
const char* const kRussianText =
    "\r\n\r\n--\r\n\r\n"
    "Версия хост-приложения: 8.24.2\r\n"
    "Версия библиотеки: 8.24.2\r\n"
    "Порт: 5043\r\n"
    "Адрес: 127.0.0.1\r\n"
    "Статус сервера: Запущен\r\n\r\n"
    "Идентификатор:\r\n0123456789ABCDEF\r\nFEDCBA9876543210\r\n\r\n"
    "Путь установки: /home/user/.local/share/QUOLT/QUOLT Signer Host\r\n\r\n"
    "Пользователь: user (администратор)\r\n\r\n"
    "Информация об авариях:\r\n    -\r\n\r\n"
    "Настройки прокси (выключены):\n    Сервер: -\n    Исключения: -\n"
    "    Адрес сценария: -\r\n\r\n"
    "Информация о системе: Debian GNU/Linux 12 x64\r\n\r\n"
    "Браузеры:\n    Chrome (по умолчанию) Google Chrome 120.0.6099.71\n"
    "    Firefox 115.5.0esr-1~deb12u1\r\n\r\n"
    "Доступные криптосредства:\r\n    GOST R 34.10-2012\n    RSA\r\n\r\n"
    "Считыватели смарт-карт:\r\n    Virtual PCD 00 00\r\n\r\n"
    "Доменное имя 127.0.0.1 доступно для:\n    127.0.0.1\n    127.0.0.2\r\n\r\n";

TEST_F(InformationTextTest, EverySectionInBothLanguages) {
    setPanelCatalogLanguage(kLanguageEnglish);
    EXPECT_EQ(diagnosticsInfoText(sources_), kEnglishText);
    setPanelCatalogLanguage(kLanguageRussian);
    EXPECT_EQ(diagnosticsInfoText(sources_), kRussianText);
}

// A section whose facts throw disappears together with its heading and its empty line, so the
// remaining sections close up. Name resolution is the exception: its failure is itself worth
// telling and becomes a "not available" line.
TEST_F(InformationTextTest, FailingSectionsAreLeftOutWithoutATrace) {
    setPanelCatalogLanguage(kLanguageEnglish);
    sources_.libraryFails = true;
    sources_.systemFails = true;
    sources_.userFails = true;
    sources_.resolveFails = true;
    EXPECT_EQ(diagnosticsInfoText(sources_),
              "\r\n\r\n--\r\n\r\n"
              "Proxy settings (off):\n    Server: -\n    Override: -\n    Script address: -\r\n\r\n"
              "Domain name 127.0.0.1 is not available\r\n\r\n");
}

TEST_F(InformationTextTest, HostSectionOfAStoppedHostWithoutLibraryOrAdmin) {
    setPanelCatalogLanguage(kLanguageEnglish);
    // A default status stands for a host that is not running: port and address read "-" and the
    // status reads "Stopped".
    sources_.status = HostStatus{};
    sources_.library = "-";
    sources_.clientId = "-";
    // Failing to learn whether the user is an administrator costs only the bracketed suffix,
    // unlike the failures in the test above, which remove whole sections. The failure goes to the
    // error log instead.
    sources_.adminFails = true;
    // Called directly, a section has no trailing line break; the empty line between sections is
    // added when the whole text is put together.
    EXPECT_EQ(hostSection(sources_),
              "Host application version: 8.24.2\r\nLibrary version: -\r\nPort: -\r\n"
              "Address: -\r\nServer status: Stopped\r\n\r\nID:\r\n-\r\n\r\n"
              "Install path: /home/user/.local/share/QUOLT/QUOLT Signer Host\r\n\r\n"
              "User: user\r\n\r\nCrash info:\r\n    -");
    EXPECT_TRUE(errorLogLines().back().ends_with("fact not available"));
    sources_.adminFails = false;
    sources_.admin = false;
    // The CR LF in the searched text matters: with a suffix, " (admin)" would stand between the
    // name and the line end and the search would fail.
    EXPECT_NE(hostSection(sources_).find("User: user\r\n"), std::string::npos);
}

TEST_F(InformationTextTest, EmptyListsLeaveTheHeadingAndTheIndent) {
    setPanelCatalogLanguage(kLanguageEnglish);
    sources_.cryptoTypes.clear();
    sources_.readers.clear();
    // With no items the indent of four blanks is still written after the heading, and no "-" takes
    // the place of the list.
    EXPECT_EQ(cryptoTypesSection(sources_), "Available crypto types:\r\n    ");
    EXPECT_EQ(smartCardReadersSection(sources_), "Smart card readers:\r\n    ");
}

TEST_F(InformationTextTest, ProxySectionForAFixedProxy) {
    setPanelCatalogLanguage(kLanguageEnglish);
    // The "<local>" entry is not shown, but the comma before it stays, so "*.corp,<local>" reads
    // "*.corp,".
    sources_.proxy = {"proxy.example", 3128, "*.corp,<local>", ""};
    EXPECT_EQ(proxySection(sources_),
              "Proxy settings (on):\n    Server: proxy.example:3128\n    Override: *.corp,\n"
              "    Script address: -");
    // With "<local>" as the only entry nothing is left to show, and the line falls back to "-".
    sources_.proxy = {"proxy.example", 3128, "<local>", ""};
    EXPECT_NE(proxySection(sources_).find("Override: -\n"), std::string::npos);
}

// A script served by a local server and evaluated by libproxy's runner for
// the local server's address.
class InformationTextIntegration : public InformationTextTest {};

TEST_F(InformationTextIntegration, ProxySectionEvaluatesTheScriptForTheLocalServer) {
    setPanelCatalogLanguage(kLanguageEnglish);
    testsupport::TemporaryFolder folder;
    // The stream is a temporary that closes at the end of the statement, so the script is
    // completely on disk before the server is asked for it.
    std::ofstream(folder.path() + "/direct.pac")
        << "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n";
    // This script names a proxy only for the local server's address and accepts it with or without
    // the final slash, so the test does not depend on which form the runner passes on. Any other
    // URL gets "DIRECT" and would show as "-".
    std::ofstream(folder.path() + "/named.pac")
        << "function FindProxyForURL(url, host) {\n"
           "  if (url == \"https://127.0.0.1:5043/\" || url == \"https://127.0.0.1:5043\")\n"
           "    return \"PROXY proxy.example:3128\";\n"
           "  return \"DIRECT\";\n}\n";
    nettest::HttpPeer peer(folder.path(), "", "", folder.path());
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
    sources_.pacRunner = QUOLT_PAC_RUNNER;
    struct Case {
        std::string script;
        std::string server;
    };
    // "DIRECT" and a script that cannot be fetched give the same server text, "-". In all three
    // cases the settings still count as on, because a script address is set.
    const Case cases[] = {
        {base + "/direct.pac", "-"},
        {base + "/named.pac", "proxy.example:3128"},
        {"http://127.0.0.1:1/unreachable.pac", "-"},
    };
    for (const Case& c : cases) {
        sources_.proxy = {"", 0, "", c.script};
        EXPECT_EQ(proxySection(sources_), "Proxy settings (on):\n    Server: " + c.server +
                                              "\n    Override: -\n    Script address: " + c.script)
            << c.script;
    }
    // The section asks for the address without a final slash, built from the host's address and
    // port.
    EXPECT_EQ(sources_.askedUrls.front(), "https://127.0.0.1:5043");
}

}  // namespace

}  // namespace information_text_test
}  // namespace diagnostics
