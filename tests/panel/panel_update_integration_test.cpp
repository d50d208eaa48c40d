// The control panel's update from start to end: nginx plays the maker's
// update server over HTTPS (a test CA the panel trusts through
// SSL_CERT_FILE) and offers the next release, whose archive is signed by the
// key of the host folder's conf/update_signing.cer; the user installs it from
// the offer, the real host checks and installs it, ends the panel and starts
// it again.

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "panel/net/host_switches.h"
#include "tests/panel/panel_desktop.h"
#include "tests/support/update_test_signing.h"

namespace {

using namespace paneltest;
namespace fs = std::filesystem;
using updatetest::UpdateSigner;

// Both titles are handed to shownWindow by the test: the first finds the offer, the second the
// error box that follows a refused archive.
constexpr const char* kOfferTitle = "Check for updates QUOLT Signer";
constexpr const char* kBoxTitle = "QUOLT Signer";

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    testsupport::writeFile(path, testsupport::bytesOf(text));
}

// A file that cannot be opened gives an empty string, not an error, so the logs can be asked for
// before nginx has made them.
std::string textOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A port nobody listens on now: the kernel's choice for a socket bound to 0.
int unusedPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // The address still holds port 0 here, which makes the kernel pick one; getsockname then
    // overwrites the structure with the port it picked. If either call fails the result stays 0.
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(probe);
    return port;
}

// The system's nginx serving a folder over HTTPS on 127.0.0.1, in one
// process, logs in its own folder.
class HttpsFileServer {
public:
    // The configuration has to be on disk before nginx is started, and the port is chosen before
    // both. Nothing here checks that the server answers; SetUp polls it for that.
    HttpsFileServer(const fs::path& folder, const fs::path& chain, const fs::path& key)
        : folder_(folder), port_(unusedPort()) {
        // nginx makes the last folder of each temp path itself but not its parents, so temp must
        // exist before it starts.
        fs::create_directories(folder_ / "temp");
        const std::string f = folder_.string();
        // With the daemon and the master process off, the started process is the server itself,
        // with no children to lose track of. The temp paths replace built-in ones that an ordinary
        // user often cannot write. A request for /signer/update/update.json is answered from
        // www/signer/update/update.json. Paths go in unquoted, so a space or semicolon in one
        // would end the argument early.
        writeText(folder_ / "nginx.conf",
                  "daemon off;\nmaster_process off;\npid " + f + "/nginx.pid;\nerror_log " + f +
                      "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                      "  access_log " +
                      f +
                      "/access.log;\n"
                      "  client_body_temp_path " +
                      f +
                      "/temp/body;\n"
                      "  proxy_temp_path " +
                      f +
                      "/temp/proxy;\n"
                      "  fastcgi_temp_path " +
                      f +
                      "/temp/fastcgi;\n"
                      "  uwsgi_temp_path " +
                      f +
                      "/temp/uwsgi;\n"
                      "  scgi_temp_path " +
                      f +
                      "/temp/scgi;\n"
                      "  default_type application/octet-stream;\n"
                      "  server {\n    listen 127.0.0.1:" +
                      std::to_string(port_) +
                      " ssl;\n"
                      "    ssl_certificate " +
                      chain.string() +
                      ";\n"
                      "    ssl_certificate_key " +
                      key.string() +
                      ";\n"
                      "    root " +
                      f + "/www;\n  }\n}\n");
        // The -e option names the error log for the time before the configuration is read, when
        // nginx would otherwise open its built-in log path.
        nginx_ = std::make_unique<Process>(
            "/usr/sbin/nginx",
            std::vector<std::string>{"-e", f + "/error.log", "-p", f, "-c", f + "/nginx.conf"},
            f + "/output.log");
    }

    // The root of the served tree. Files can be added or replaced while nginx runs, which the test
    // does before each case.
    fs::path files() const { return folder_ / "www"; }
    int port() const { return port_; }
    std::string accessLog() const { return textOf(folder_ / "access.log"); }
    std::string errorLog() const { return textOf(folder_ / "error.log"); }

private:
    fs::path folder_;
    int port_;
    std::unique_ptr<Process> nginx_;
};

// SetUp builds the certificates, the server and the settings that point at it; the test then adds
// the archive and its signature and starts the panel. The environment members are set during
// construction, before SetUp runs any program.
class PanelUpdateIntegration : public PanelDesktop {
protected:
    void SetUp() override {
        PanelDesktop::SetUp();
        // A fatal assertion in the base class only leaves the base class's SetUp, so it has to be
        // asked about here before going on.
        if (HasFatalFailure()) {
            return;
        }
        platform::registry::writeString(kHostSettingsKey, kHostLanguageValue, "1033");
        // The test never asks for a check by hand, so the offer depends on this setting.
        setSettingsBool("qs_check_for_updates", true);
        // This is the certificate of the same signer that signs the archive in the test; with
        // another key the good archive would be refused too.
        testsupport::writeFile(fs::path(hostFolder()) / "conf" / "update_signing.cer",
                               UpdateSigner::instance().certificate());

        const fs::path pki = folder("pki");
        fs::create_directories(pki);
        // The script's second argument is the port named in the certificates' caIssuers URIs.
        // Nothing is served there, because the server sends the intermediate certificate itself.
        // Standard error joins the output so that a failure shows its reason.
        const auto made = runCommand("bash " + shellQuoted(QUOLT_TEST_PKI_SCRIPT) + " " +
                                     shellQuoted(pki) + " 1 2>&1");
        ASSERT_EQ(made.exitCode, 0) << made.output;
        // The server sends its chain; the panel trusts the root alone.
        writeText(pki / "chain.crt", read(pki / "leaf.crt") + read(pki / "inter.crt"));
        roots_.emplace("SSL_CERT_FILE", (pki / "trusted.pem").string());
        server_ = std::make_unique<HttpsFileServer>(folder("update-server"), pki / "chain.crt",
                                                    pki / "leaf.key");
        platform::registry::writeString(kHostSettingsKey, "UpdateServer",
                                        "127.0.0.1:" + std::to_string(server_->port()));
        // The manifest's 2.8.25 is the release that the offer and the host's log call 8.25.0; the
        // three texts must change together.
        writeText(server_->files() / "signer/update/update.json", R"({"version":"2.8.25"})");
        // With -f curl fails on HTTP errors as well, and it trusts the same root file as the
        // panel. A broken chain or configuration therefore shows up here with nginx's error log,
        // not later as an offer that never appears.
        ASSERT_TRUE(eventually([&] {
            return runCommand("curl -sf --cacert " + shellQuoted(pki / "trusted.pem") +
                              " https://127.0.0.1:" + std::to_string(server_->port()) +
                              "/signer/update/update.json >/dev/null 2>&1")
                       .exitCode == 0;
        })) << server_->errorLog();
    }

    void TearDown() override {
        // The panel the host started after the update is no child of ours.
        testsupport::killProcessesOfFolder(hostFolder(), "QSHControlPanel");
        // The server is null when SetUp stopped before making it, and TearDown runs in that case
        // too.
        if (HasFailure() && server_) {
            std::cerr << "update server access.log:\n"
                      << server_->accessLog() << "\nwindows shown:\n"
                      << read(windowTexts()) << "\n";
        }
        PanelDesktop::TearDown();
    }

    static std::string read(const fs::path& path) { return textOf(path); }
    // The panel's archive: the next release's library and a new file.
    Bytes release() const {
        // Names in the archive are relative to the host folder, so docs/new.txt ends up as
        // docs/new.txt below it. The test looks for exactly that file.
        const fs::path source = folder("release");
        testsupport::writeFile(source / "libQUOLTSigner.so",
                               testsupport::readFile(QUOLT_NEXT_TEST_SIGNER));
        writeText(source / "docs" / "new.txt", "added by the update");
        return UpdateSigner::zipOf(source, "libQUOLTSigner.so docs/new.txt");
    }

    // Searches by folder and program name, since panel_ knows only the process the test started
    // itself.
    std::vector<pid_t> panelPids() const {
        return testsupport::processesOfFolder(hostFolder(), "QSHControlPanel");
    }

    // GLib then keeps settings in memory and leaves the user's stored ones alone.
    testsupport::ScopedEnvironment settingsBackend_{"GSETTINGS_BACKEND", "memory"};
    // curl takes its proxy from such variables; one set on the machine could catch the requests
    // meant for 127.0.0.1.
    testsupport::ScopedEnvironment httpsProxy_{"https_proxy", std::nullopt};
    testsupport::ScopedEnvironment httpProxy_{"http_proxy", std::nullopt};
    std::optional<testsupport::ScopedEnvironment> roots_;
    std::unique_ptr<HttpsFileServer> server_;
};

// The refused case comes first, while the old library is still installed, and ends its panel
// before the next case starts one. The accepted case replaces the library, so no case relying on
// the old one can follow it.
TEST_F(PanelUpdateIntegration, InstallNowReachesTheHostWhichInstallsOnlyASignedArchive) {
    const Bytes archive = release();
    const Bytes oldLibrary = testsupport::readFile(fs::path(hostFolder()) / "libQUOLTSigner.so");
    struct Case {
        const char* name;
        Bytes signature;
        bool installed;
    };
    // The right key signs the wrong bytes here, so the refusal must come from comparing the
    // signature with the archive, not from an unknown signer.
    std::vector<Case> cases{{"a signature of another archive",
                             UpdateSigner::instance().sign(testsupport::bytesOf("x")), false}};
#ifndef __SANITIZE_ADDRESS__
    // nginx starts its new binary with only the variables its configuration
    // names, so the sanitizer runtime cannot be preloaded into it.
    cases.push_back({"signed by the update key", UpdateSigner::instance().sign(archive), true});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(server_->files() / "signer/update/linux/QUOLTSigner.zip", archive);
        testsupport::writeFile(server_->files() / "signer/update/linux/QUOLTSigner.zip.p7",
                               c.signature);
        startPanel({"--silent"});
        const std::string offer = shownWindow(kOfferTitle, "(8.25.0)");
        ASSERT_FALSE(offer.empty()) << read(windowTexts());
        screenshot(offer, "update-offer");
        xvfb_.type(offer, "", "Return");
        // Taken before the host can end this panel, to tell it from the restarted one below.
        const pid_t oldPanel = panel_->pid();

        if (!c.installed) {
            // The doubled backslash searches for a backslash followed by n, not for a line break.
            const std::string box = shownWindow(kBoxTitle, "Update error.\\n");
            ASSERT_FALSE(box.empty()) << read(windowTexts());
            // The host's own text, in the host's language.
            EXPECT_TRUE(lastTexts_.find("Error verifying digital signature for update") !=
                            std::string::npos ||
                        lastTexts_.find("Ошибка при проверке подписи обновления") !=
                            std::string::npos)
                << lastTexts_;
            screenshot(box, "update-refused");
            xvfb_.type(box, "", "Return");
            EXPECT_TRUE(xvfb_.waitWindowGone(box));
            EXPECT_EQ(testsupport::readFile(fs::path(hostFolder()) / "libQUOLTSigner.so"),
                      oldLibrary);
            EXPECT_FALSE(fs::exists(fs::path(hostFolder()) / "docs" / "new.txt"));
            // A wait of zero only asks: -1 means that the process has not ended.
            EXPECT_EQ(panel_->wait(0ms), -1) << "the panel runs on";
            EXPECT_EQ(run({"--quit"}), 0);
            EXPECT_EQ(panel_->wait(), 0);
            continue;
        }

        // The host ends the panel, installs, and starts the panel again.
        EXPECT_NE(panel_->wait(60000ms), -1) << "the host ends the panel";
        pid_t newPanel = 0;
        EXPECT_TRUE(eventually(
            [&] {
                // The old process may still be listed, so only a different pid counts as the
                // restarted panel.
                for (const pid_t pid : panelPids()) {
                    if (pid != oldPanel) {
                        newPanel = pid;
                    }
                }
                return newPanel != 0;
            },
            60000ms))
            << "a new panel";
        EXPECT_EQ(testsupport::readFile(fs::path(hostFolder()) / "libQUOLTSigner.so"),
                  testsupport::readFile(QUOLT_NEXT_TEST_SIGNER));
        EXPECT_EQ(read(fs::path(hostFolder()) / "docs" / "new.txt"), "added by the update");
        EXPECT_TRUE(eventually([this] { return hostPid() != 0; })) << "the new host master";
        // The new panel runs the library of the release.
        EXPECT_TRUE(eventually([this] {
            // Equal bytes on disk show only that the file was replaced; this log line shows that
            // the new library was loaded.
            return read(fs::path(hostFolder()) / "logs" / "error.log").find("version: 8.25.0") !=
                   std::string::npos;
        }));
        // Keeps the last answer of panelWindow; after a time-out it is empty, which the assertion
        // below reports.
        const std::string window = [this] {
            std::string shown;
            eventually([&] { return !(shown = panelWindow()).empty(); });
            return shown;
        }();
        ASSERT_FALSE(window.empty()) << "the new panel shows its window";
        screenshot(window, "update-restarted-panel");
        EXPECT_NE(server_->accessLog().find("QUOLTSigner.zip.p7"), std::string::npos);
    }
    // The check starts before the panel's loop; its windows are still the loop's.
    EXPECT_EQ(read(windowTexts()).find("(shown off the main thread)"), std::string::npos)
        << read(windowTexts());
}

}  // namespace
