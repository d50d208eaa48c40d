// A web page of another local site calls the host from headless Chromium,
// the way a bank's page does: a preflight, a session, then "/info".
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/integration/running_host.h"

namespace {

using hosttest::RunningHost;
using nlohmann::json;
using testsupport::shellQuoted;

// Known to no resolver: Chromium is told to map it to 127.0.0.1. It differs from the host's own
// address, which makes the page's calls cross-origin.
constexpr const char* kPageHost = "page.test";

// The page leaves its outcome in the text of "out": RESULT: with both answers as JSON, or ERROR:
// with the exception, each closed by :END. The JSON content type is what makes the browser send a
// preflight. hostUrl lands inside a single-quoted script string, so it must hold no quote.
std::string pageText(const std::string& hostUrl) {
    return R"(<!doctype html><html><body><pre id="out">pending</pre><script>
async function call(path, body) {
  const r = await fetch(')" +
           hostUrl + R"(' + path, {method: 'POST',
      headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
  return {status: r.status, type: r.headers.get('Content-Type'), body: await r.json()};
}
(async () => {
  const out = document.getElementById('out');
  try {
    const open = await call('/v1/session/open', {params: {}});
    const info = await call('/v1/info', {params: {}, sessionId: open.body.sessionId});
    out.textContent = 'RESULT:' + JSON.stringify({open, info}) + ':END';
  } catch (e) {
    out.textContent = 'ERROR:' + e + ':END';
  }
})();
</script></body></html>
)";
}

// The second site: a plain nginx serving one static page over HTTP.
class PageServer {
public:
    PageServer(const std::filesystem::path& folder, const std::string& page) : folder_(folder) {
        std::filesystem::create_directories(folder_ / "logs");
        std::filesystem::create_directories(folder_ / "tmp");
        testsupport::writeFile(folder_ / "page.html", testsupport::bytesOf(page));
        port_ = hosttest::freeFourDigitPort();
        // Without daemon and master process, nginx stays the one process forked below, so pid_ is
        // all there is to kill. The relative paths are resolved against the -p prefix, which keeps
        // logs and temporary files in the test's folder.
        const std::string conf =
            "daemon off; master_process off; pid nginx.pid; error_log logs/error.log;\n"
            "events {}\n"
            "http { access_log off; client_body_temp_path tmp/b; proxy_temp_path tmp/p;\n"
            "  fastcgi_temp_path tmp/f; uwsgi_temp_path tmp/u; scgi_temp_path tmp/s;\n"
            "  server { listen 127.0.0.1:" +
            std::to_string(port_) + "; root " + folder_.string() + "; } }\n";
        testsupport::writeFile(folder_ / "nginx.conf", testsupport::bytesOf(conf));
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string prefix = folder_.string() + "/";
            std::vector<const char*> argv{"nginx", "-p", prefix.c_str(), "-c", "nginx.conf"};
            // nginx heeds the user directive only when started as root, so it is given only then.
            if (::geteuid() == 0) {
                argv.insert(argv.end(), {"-g", "user root root;"});
            }
            argv.push_back(nullptr);
            ::execv("/usr/sbin/nginx", const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        // Asks by address, as curl knows nothing of the name mapped for Chromium.
        const std::string probe = "curl -s --max-time 2 -o /dev/null " + url();
        // Without -f, curl succeeds on any HTTP answer, so this waits for the server to listen,
        // not for the page to be found. Refused connections cost about 200 * 25 ms = 5 s of
        // pauses; after that the test goes on regardless and fails for want of a result.
        for (int i = 0; i < 200 && std::system(probe.c_str()) != 0; ++i) {
            ::usleep(25000);
        }
    }
    // A copy would kill and reap the same process twice.
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;
    ~PageServer() {
        // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may
        // signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/page.html"; }
    std::string siteUrl() const {
        return std::string("http://") + kPageHost + ":" + std::to_string(port_) + "/page.html";
    }

private:
    std::filesystem::path folder_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// SHA-256 of the certificate's public key, Base64: what Chromium is told to
// accept for this test instead of a trusted chain.
std::string spkiHash(const std::filesystem::path& certificate) {
    // The key is turned from PEM to DER before hashing, as the digest is over the binary key
    // structure; the 32 raw bytes give 44 Base64 characters.
    const auto result = testsupport::runCommand(
        "openssl x509 -pubkey -noout -in " + shellQuoted(certificate) +
        " | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64");
    std::string hash = result.output;
    // The newline base64 prints would otherwise end the shell command the hash is pasted into.
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) {
        hash.pop_back();
    }
    return hash;
}

TEST(HostBrowserIntegration, PageOfAnotherSiteOpensASessionAndReadsInfo) {
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "skip condition no-chromium: chromium is not installed";
    }
    RunningHost host;
    host.start();
    // Made after the host starts, since the page carries the host's port, and destroyed before it,
    // as its folder lies under the host's root.
    PageServer site(host.root() / "site",
                    pageText("https://127.0.0.1:" + std::to_string(host.port())));

    // The virtual time budget gives the page's calls time to finish before --dump-dom prints the
    // document; a dump at load could still show "pending". The outer timeout ends a browser that
    // hangs.
    const std::string command =
        "timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
        "--disable-component-update --disable-sync --no-first-run --user-data-dir=" +
        shellQuoted(host.root() / "chromium") + " --ignore-certificate-errors-spki-list=" +
        spkiHash(host.hostFolder() / "conf" / "quolt-server.crt") + " '--host-resolver-rules=MAP " +
        kPageHost + " 127.0.0.1' --virtual-time-budget=20000 --dump-dom " +
        shellQuoted(site.siteUrl()) + " 2>/dev/null";
    const std::string dom = testsupport::runCommand(command).output;

    // The brace matters: the dump also holds the page's script, where RESULT: is followed by a
    // quote, so a failed page is not taken for a result.
    const size_t start = dom.find("RESULT:{");
    ASSERT_NE(start, std::string::npos) << dom.substr(0, 2000);
    const size_t end = dom.find(":END", start);
    ASSERT_NE(end, std::string::npos);
    // Skips the 7 characters of "RESULT:" and keeps the brace: with start 100 and end 400, the
    // JSON is the 293 characters from 107.
    const json results = json::parse(dom.substr(start + 7, end - start - 7));

    const json& open = results["open"];
    EXPECT_EQ(open["status"], 200);
    // The body is JSON all the same, as the page's r.json() parsed it. A script may read
    // Content-Type across origins without the server exposing it.
    EXPECT_EQ(open["type"], "text/plain; charset=utf-8");
    ASSERT_TRUE(open["body"]["result"].is_string()) << open;
    const json& info = results["info"];
    EXPECT_EQ(info["status"], 200);
    EXPECT_EQ(info["body"]["result"]["name"], "QUOLT Signer") << info;
    EXPECT_EQ(info["body"]["result"]["osFamily"], "linux");
    // The second answer names the session the first call opened, so the id went from one call to
    // the next through the page.
    EXPECT_EQ(info["body"]["sessionId"], open["body"]["sessionId"]);
}

}  // namespace
