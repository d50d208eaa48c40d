// The real host installs a signed update and hands itself over to a new
// master; a crash in a library call leaves its log and the host serves on.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "host/integration/host_requests.h"
#include "host/integration/running_host.h"
#include "tests/support/test_support.h"
#include "tests/support/update_test_signing.h"

namespace {

namespace fs = std::filesystem;
using hosttest::curl;
using hosttest::HttpReply;
using hosttest::post;
using hosttest::RunningHost;
using nlohmann::json;
using testsupport::shellQuoted;
using updatetest::UpdateSigner;

// Posts updates to a running host and checks, from outside, which master, library and files remain
// in service. The UpdateIntegration fixture starts a RunningHost with a test certificate in its
// configuration and a script in place of the control panel. Its tests zip files from a source
// folder, sign the archive, post both as hex and then compare process ids, file bytes and the
// answer to "/v1/info", which tells the installed library from the next one. The last two tests
// start a host of their own with the echoing library, one for refused updates under load and one
// for a crashing worker.
constexpr const char* kPanelOriginHeader = "-H 'Origin: unit-http'";

// A stand-in control panel: it notes each start with its version and
// process id, and runs until it is ended or until "--quit" (beside it) asks
// it to go.
std::string standInPanel(const fs::path& record, const std::string& version) {
    // The quit file lies beside the script, so "--quit" reaches just the panels of the same
    // folder. A starting panel removes an old quit file before it notes its start; otherwise it
    // would obey a request meant for its predecessor. Starts are appended, one per line, as in "v1
    // 4321" and then "v2 4400", and the loop ends with exit code 0, which a panel ended by a
    // signal would not give.
    return "#!/bin/sh\nasked=\"$(dirname \"$0\")/quit-asked\"\n"
           "if [ \"$1\" = --quit ]; then touch \"$asked\"; exit 0; fi\n"
           "rm -f \"$asked\"\necho \"" +
           version + " $$\" >> " + shellQuoted(record) +
           "\nwhile [ ! -e \"$asked\" ]; do sleep 0.1; done\nexit 0\n";
}

// Gives a test a serving host, its update certificate and an old panel that is already running.
// The tests rely on the library the host has by default, whose "/v1/info" answer carries a name,
// while the next release echoes the request instead.
class UpdateIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        // Staged once by hand so that the host folder exists for the certificate, which has to be
        // in place before the host starts. start() then stages the same folder again and picks a
        // new port, so a port read before it would be out of date.
        host.stage();
        testsupport::writeFile(host.hostFolder() / "conf" / "update_signing.cer",
                               UpdateSigner::instance().certificate());
        host.start();
        // After the start, which stages the real panel again.
        write(host.hostFolder() / "QSHControlPanel", standInPanel(panelStarts(), "v1"));
        fs::permissions(host.hostFolder() / "QSHControlPanel", fs::perms::owner_all,
                        fs::perm_options::add);
        startOldPanel();
    }
    void TearDown() override {
        // The host goes first, since an update brings up a panel of its own: with the host gone,
        // the panels ended next are the last ones. The stop() in the host's destructor then finds
        // no process ids and returns at once.
        host.stop();
        endStandInPanels();
    }

    static void write(const fs::path& path, const std::string& text) {
        testsupport::writeFile(path, testsupport::bytesOf(text));
    }
    fs::path panelStarts() const { return host.root() / "panel-starts"; }
    std::string panelRecord() const { return RunningHost::readText(panelStarts()); }

    void startOldPanel() {
        oldPanel_ = startPanel(host.hostFolder() / "QSHControlPanel");
        // A recorded start means the script is past the point where it removes the quit file, so a
        // "--quit" sent from now on is not lost. The wait lasts at most 200 rounds of 10 ms, about
        // two seconds.
        for (int i = 0; i < 200 && panelRecord().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Returns the child's process id, which the caller has to reap. The child gets a session of
    // its own, so signals sent to the test's process group do not reach it; if the program cannot
    // be run, the child ends with 127.
    static pid_t startPanel(const fs::path& program) {
        const std::string panel = program.string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::execl(panel.c_str(), panel.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }

    // Ends the stand-in panels of this host folder, whoever started them.
    void endStandInPanels() {
        testsupport::killProcessesOfFolder(host.hostFolder(), "QSHControlPanel");
        // A panel that an update started is not a child of the test and cannot be waited for here.
        // The one forked by startOldPanel() is, unless a test has reaped it already and set the id
        // to -1.
        if (oldPanel_ > 0) {
            ::waitpid(oldPanel_, nullptr, 0);
        }
    }

    // The signature is taken as given and not computed here, so a test can send one that does not
    // fit the archive. The origin is a whole curl option, "-H" included, not a bare origin.
    HttpReply postUpdate(const Bytes& archive, const Bytes& signature,
                         const std::string& origin = kPanelOriginHeader) {
        const json body = {
            {"params", {{"archive", utils::toHex(archive)}, {"sign", utils::toHex(signature)}}}};
        return post(host, "/v1/update", body.dump(), origin);
    }

    // The update folder: the files to zip.
    fs::path source() const { return host.root() / "update"; }

    std::string configWithPort(const std::string& port) const {
        const std::string installed =
            RunningHost::readText(host.hostFolder() / "conf" / "nginx.conf");
        return std::regex_replace(installed, std::regex("listen 127\\.0\\.0\\.1:[0-9]{4}"),
                                  "listen 127.0.0.1:" + port,
                                  std::regex_constants::format_first_only);
    }

    bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
        return testsupport::eventually(condition, limit, std::chrono::milliseconds(100));
    }

    RunningHost host;
    // Above zero while the forked panel still has to be reaped, -1 before it starts and after a
    // test has reaped it.
    pid_t oldPanel_ = -1;
};

TEST_F(UpdateIntegration, SignedArchiveIsServedByANewMasterOnTheKeptPort) {
#ifdef __SANITIZE_ADDRESS__
    // nginx starts its new binary with only the variables its configuration
    // names, so the sanitizer runtime cannot be preloaded into it.
    GTEST_SKIP() << "skip condition sanitizer-build: the new master cannot load the sanitizer "
                    "build's module";
#endif
    // Has to be read before the update, because currentMaster() follows "nginx.pid" and will name
    // the new process afterwards.
    const pid_t oldMaster = host.currentMaster();
    const int port = host.port();
    // The archive must carry a port other than the one in use; with the same port, the later check
    // that the port was kept would pass even if the update had overwritten it.
    const std::string otherPort = port == 1234 ? "1235" : "1234";
    testsupport::writeFile(source() / "libQUOLTSigner.so",
                           testsupport::readFile(QUOLT_NEXT_TEST_SIGNER));
    write(source() / "conf" / "nginx.conf", configWithPort(otherPort));
    write(source() / "docs" / "new.txt", "added by the update");
    write(source() / "QSHControlPanel", standInPanel(panelStarts(), "v2"));
    const Bytes archive = UpdateSigner::zipOf(
        source(), "libQUOLTSigner.so conf/nginx.conf docs/new.txt QSHControlPanel");
    // Another installation's panel of the same user, which the update must
    // leave running.
    const fs::path other = host.root() / "other installation" / "QSHControlPanel";
    // Writes to a record of its own, so that its start cannot be mistaken for one of the panels
    // under test.
    write(other, standInPanel(host.root() / "other-starts", "other"));
    fs::permissions(other, fs::perms::owner_all, fs::perm_options::add);
    const pid_t otherPanel = startPanel(other);
    const Bytes signature = UpdateSigner::instance().sign(archive);

    // A web page can never install one.
    HttpReply reply = postUpdate(archive, signature, "-H 'Origin: https://bank.example'");
    // The archive and signature are the ones accepted right after this, so the refusal can come
    // from the origin alone.
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(json::parse(reply.body)["error"]["code"], 206) << reply.body;

    reply = postUpdate(archive, signature);
    ASSERT_EQ(reply.status, 200);
    // Status 200 does not mean installed: refused updates in the tests below have it too. Success
    // shows in the missing "error".
    EXPECT_FALSE(json::parse(reply.body).contains("error")) << reply.body;

    // Both halves are needed. A new id in "nginx.pid" can appear while the old master still runs,
    // and currentMaster() repeats the last id it saw when the file names no live host, so a gap in
    // the handover does not count as a change. The steps after this make sense just with the new
    // master, hence the assertion that ends the test.
    ASSERT_TRUE(waitUntil(
        [&] { return host.currentMaster() != oldMaster && !RunningHost::isHostProcess(oldMaster); },
        std::chrono::seconds(40)))
        << host.errorLog();
    EXPECT_EQ(host.port(), port);
    // The new library: the stand-in that echoes its requests.
    reply = post(host, "/v1/info", R"({"params":{}})");
    EXPECT_EQ(reply.status, 200);
    // The installed library answers with a "name"; a "commandId" in the result shows that the next
    // release is loaded.
    EXPECT_EQ(json::parse(reply.body)["result"]["commandId"], 5) << reply.body;
    EXPECT_NE(RunningHost::readText(host.hostFolder() / "conf" / "nginx.conf")
                  .find("listen 127.0.0.1:" + std::to_string(port)),
              std::string::npos);
    EXPECT_EQ(RunningHost::readText(host.hostFolder() / "docs" / "new.txt"), "added by the update");

    // The old panel was asked to quit, and did, without a signal; the new
    // one started; the other installation's panel runs on.
    int status = 0;
    // With WNOHANG, waitpid gives the child's id if it has ended and 0 if it still runs. The old
    // panel must therefore be gone by now, while the same call for the other installation's panel
    // has to give 0.
    EXPECT_EQ(::waitpid(oldPanel_, &status, WNOHANG), oldPanel_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Already reaped, so TearDown must not wait for this id again.
    oldPanel_ = -1;
    EXPECT_EQ(::waitpid(otherPanel, &status, WNOHANG), 0);
    testsupport::killProcessesOfFolder(other.parent_path(), "QSHControlPanel");
    ::waitpid(otherPanel, nullptr, 0);
    EXPECT_TRUE(waitUntil([&] { return panelRecord().find("v2 ") != std::string::npos; },
                          std::chrono::seconds(10)))
        << panelRecord();

    // nginx renames its pid file to this name while an old and a new master live side by side;
    // once it is gone, the handover is complete.
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(host.hostFolder() / "nginx.pid.oldbin"); },
                          std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(host.hostFolder() / "backup"));
    // Looks through the whole tree, since replaced files may have been set aside in subfolders and
    // a crash during the handover would leave a log in "logs".
    for (const auto& entry : fs::recursive_directory_iterator(host.hostFolder())) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".old"), std::string::npos) << entry.path();
        EXPECT_EQ(name.find("crash"), std::string::npos) << entry.path();
    }
}

TEST_F(UpdateIntegration, ConfigurationTheNewMasterRefusesLeavesTheOldFilesServed) {
    const pid_t oldMaster = host.currentMaster();
    const Bytes library = testsupport::readFile(host.hostFolder() / "libQUOLTSigner.so");
    const Bytes config = testsupport::readFile(host.hostFolder() / "conf" / "nginx.conf");
    testsupport::writeFile(source() / "libQUOLTSigner.so",
                           testsupport::readFile(QUOLT_NEXT_TEST_SIGNER));
    // Any change outside the port and the log level fails the start-up check.
    write(source() / "conf" / "nginx.conf", configWithPort("1111") + "# changed\n");
    const Bytes archive = UpdateSigner::zipOf(source(), "libQUOLTSigner.so conf/nginx.conf");

    const HttpReply reply = postUpdate(archive, UpdateSigner::instance().sign(archive));
    EXPECT_EQ(reply.status, 200);
    const json body = json::parse(reply.body);
    EXPECT_EQ(body["error"]["code"], 207) << reply.body;
    // The update saw the new master refuse and end (ECHILD), rather than
    // giving up on one that never came (ETIMEDOUT).
    EXPECT_EQ(body["error"]["data"], std::to_string(ECHILD)) << reply.body;

    EXPECT_EQ(host.currentMaster(), oldMaster);
    // currentMaster() can return a remembered id after that process has died, so the equal id
    // alone does not show a living master.
    EXPECT_TRUE(RunningHost::isHostProcess(oldMaster));
    EXPECT_EQ(testsupport::readFile(host.hostFolder() / "libQUOLTSigner.so"), library);
    EXPECT_EQ(testsupport::readFile(host.hostFolder() / "conf" / "nginx.conf"), config);
    EXPECT_FALSE(fs::exists(host.hostFolder() / "backup"));
    // The host serves on with its library.
    const HttpReply info = post(host, "/v1/info", R"({"params":{}})");
    EXPECT_EQ(json::parse(info.body)["result"]["name"], "QUOLT Signer") << info.body;
}

TEST_F(UpdateIntegration, DowngradeOrTamperedArchiveLeavesTheOldHostServingItsFiles) {
    const pid_t oldMaster = host.currentMaster();
    const Bytes library = testsupport::readFile(host.hostFolder() / "libQUOLTSigner.so");
    struct Case {
        const char* what;
        const char* signer;  // the library the archive ships
        bool tampered;       // a byte of the archive changed after signing
        int code;
    };
    // The first archive is intact and correctly signed, so its version is what gets it refused.
    // The second carries a release that would be new enough, so the changed byte is the reason,
    // and the different code tells the two apart.
    const Case cases[] = {
        {"the installed release again", QUOLT_TEST_SIGNER, false, 207},
        {"a tampered next release", QUOLT_NEXT_TEST_SIGNER, true, 105},
    };
    for (const Case& c : cases) {
        testsupport::writeFile(source() / "libQUOLTSigner.so", testsupport::readFile(c.signer));
        Bytes archive = UpdateSigner::zipOf(source(), "libQUOLTSigner.so");
        const Bytes signature = UpdateSigner::instance().sign(archive);
        if (c.tampered) {
            // Flips the lowest bit of the middle byte, for example 0x41 to 0x40. The length stays
            // the same and the signature still belongs to the unchanged bytes.
            archive[archive.size() / 2] ^= 1;
        }
        const HttpReply reply = postUpdate(archive, signature);
        EXPECT_EQ(reply.status, 200) << c.what;
        EXPECT_EQ(json::parse(reply.body)["error"]["code"], c.code) << c.what << reply.body;

        EXPECT_EQ(host.currentMaster(), oldMaster) << c.what;
        EXPECT_EQ(testsupport::readFile(host.hostFolder() / "libQUOLTSigner.so"), library);
        const HttpReply info = post(host, "/v1/info", R"({"params":{}})");
        EXPECT_EQ(json::parse(info.body)["result"]["name"], "QUOLT Signer") << info.body;
    }
    EXPECT_TRUE(RunningHost::isHostProcess(oldMaster));
}

// An archive of documents alone carries no version: it installs once, and
// an older one is refused by its signing time.
TEST_F(UpdateIntegration, ArchiveWithoutAProgramInstallsAndAnOlderOneIsRefused) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "skip condition sanitizer-build: the new master cannot load the sanitizer "
                    "build's module";
#endif
    const pid_t oldMaster = host.currentMaster();
    const fs::path readme = host.hostFolder() / "docs" / "readme.txt";
    write(source() / "docs" / "readme.txt", "older readme");
    // Zipped before the same source file is overwritten with the newer text. It is posted last,
    // after the newer archive is in place.
    const Bytes older = UpdateSigner::zipOf(source(), "docs/readme.txt");
    const Bytes olderSignature = UpdateSigner::instance().signAt(older, "250101000000Z");
    write(source() / "docs" / "readme.txt", "newer readme");
    const Bytes newer = UpdateSigner::zipOf(source(), "docs/readme.txt");

    // Signed with the signer named by its key identifier ("-keyid").
    const Bytes newerSignature = UpdateSigner::instance().sign(newer, "", "-keyid");
    HttpReply reply = postUpdate(newer, newerSignature);
    ASSERT_EQ(reply.status, 200);
    EXPECT_FALSE(json::parse(reply.body).contains("error")) << reply.body;
    EXPECT_EQ(RunningHost::readText(readme), "newer readme");
    ASSERT_TRUE(waitUntil(
        [&] { return host.currentMaster() != oldMaster && !RunningHost::isHostProcess(oldMaster); },
        std::chrono::seconds(40)))
        << host.errorLog();

    // The same archive again is installed already: answered so, and the
    // host serving it keeps running.
    const pid_t newMaster = host.currentMaster();
    reply = postUpdate(newer, newerSignature);
    EXPECT_EQ(reply.status, 200);
    const json again = json::parse(reply.body);
    EXPECT_EQ(again["error"]["code"], 207) << reply.body;
    // The older archive below is refused with the same code, so this text is what marks a repeat.
    EXPECT_EQ(again["error"]["data"], "already installed") << reply.body;
    EXPECT_EQ(host.currentMaster(), newMaster);

    reply = postUpdate(older, olderSignature);
    EXPECT_EQ(reply.status, 200);
    const json refused = json::parse(reply.body);
    EXPECT_EQ(refused["error"]["code"], 207) << reply.body;
    EXPECT_EQ(RunningHost::readText(readme), "newer readme");
}

TEST_F(UpdateIntegration, WorkerKilledMidUpdateIsUndoneAndTheOldHostServesItsFiles) {
    const pid_t oldMaster = host.currentMaster();
    const fs::path folder = host.hostFolder();
    const Bytes library = testsupport::readFile(folder / "libQUOLTSigner.so");
    const Bytes program = testsupport::readFile(folder / "QUOLTSignerHost");
    const Bytes nextLibrary = testsupport::readFile(QUOLT_NEXT_TEST_SIGNER);
    testsupport::writeFile(source() / "libQUOLTSigner.so", nextLibrary);
    // A new host program that never comes up: the update waits for it, with
    // its files written, until the worker is killed.
    const fs::path stuckRecord = host.root() / "stuck-master.pid";
    // "exec" keeps the process id, so the number the shell records is that of the sleeping
    // process, and the test can end it later.
    write(source() / "QUOLTSignerHost",
          "#!/bin/sh\necho $$ > " + testsupport::shellQuoted(stuckRecord) + "\nexec sleep 60\n");
    fs::permissions(source() / "QUOLTSignerHost", fs::perms::owner_all, fs::perm_options::add);
    const Bytes archive = UpdateSigner::zipOf(source(), "libQUOLTSigner.so QUOLTSignerHost");
    const Bytes signature = UpdateSigner::instance().sign(archive);
    const json body = {
        {"params", {{"archive", utils::toHex(archive)}, {"sign", utils::toHex(signature)}}}};
    const fs::path bodyFile = host.root() / "update.body";
    testsupport::writeFile(bodyFile, testsupport::bytesOf(body.dump()));
    // Its worker dies with it: no answer comes.
    auto update = std::async(std::launch::async, [&] {
        return testsupport::runCommand(std::string("curl -sk --max-time 60 ") + kPanelOriginHeader +
                                       " --data-binary @" + shellQuoted(bodyFile) + " " +
                                       shellQuoted(host.url("/v1/update")) + " 2>&1");
    });

    ASSERT_TRUE(waitUntil(
        [&] {
            // The recorded start shows that the new program was launched, and the equal bytes that
            // the library was already replaced. Killing the worker earlier could miss the state
            // that has to be undone.
            return fs::exists(stuckRecord) &&
                   testsupport::readFile(folder / "libQUOLTSigner.so") == nextLibrary;
        },
        std::chrono::seconds(30)))
        << host.errorLog();
    for (const pid_t worker : RunningHost::childrenOf(oldMaster)) {
        // The program being waited for may be a child of the master too; by now it runs as
        // "sleep", so the name check passes over it. The master is left alone, as it has to start
        // the next worker.
        if (RunningHost::isHostProcess(worker)) {
            ::kill(worker, SIGKILL);
        }
    }
    update.wait();

    // The worker that takes its place puts the old files back before it
    // serves, and the old master serves on.
    EXPECT_TRUE(
        waitUntil([&] { return testsupport::readFile(folder / "libQUOLTSigner.so") == library; },
                  std::chrono::seconds(20)));
    const pid_t stuck = static_cast<pid_t>(std::atol(RunningHost::readText(stuckRecord).c_str()));
    // An empty record reads as 0, and kill() with 0 would signal the test's own process group; 1
    // is the system's first process.
    if (stuck > 1) {
        ::kill(stuck, SIGKILL);
    }
    EXPECT_EQ(testsupport::readFile(folder / "QUOLTSignerHost"), program);
    // Equal bytes say nothing of the mode, and without the execute bit the restored program could
    // not be started again.
    EXPECT_NE(fs::status(folder / "QUOLTSignerHost").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_FALSE(fs::exists(folder / "backup"));
    EXPECT_FALSE(fs::exists(folder / "update.journal"));
    EXPECT_TRUE(RunningHost::isHostProcess(oldMaster));
    EXPECT_TRUE(
        waitUntil([&] { return host.currentMaster() == oldMaster; }, std::chrono::seconds(10)));
    const HttpReply info = post(host, "/v1/info", R"({"params":{}})");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(json::parse(info.body)["result"]["name"], "QUOLT Signer") << info.body;
}

TEST(RefusedUpdateIntegration, PagesAreAnsweredThroughTwoHundredRefusedUpdates) {
    RunningHost host(QUOLT_TEST_SIGNER);
    host.stage();
    testsupport::writeFile(host.hostFolder() / "conf" / "update_signing.cer",
                           UpdateSigner::instance().certificate());
    host.start();
    const pid_t master = host.currentMaster();

    // Pages post "/v1/info" 25 times per curl run until the updates are over.
    const fs::path pageBody = host.root() / "page.body";
    testsupport::writeFile(pageBody, testsupport::bytesOf(R"({"params":{}})"));
    std::string urls;
    // curl sends the same body to each address it is given, so one run makes 25 requests and has
    // to print 25 status markers.
    for (int i = 0; i < 25; ++i) {
        urls += " " + shellQuoted(host.url("/v1/info"));
    }
    const std::string pageRun =
        "curl -sk --max-time 60 -w '\\n@@%{http_code}@@\\n' -H 'Origin: https://bank.example' "
        "--data-binary @" +
        shellQuoted(pageBody) + urls + " 2>&1";
    std::atomic<bool> updating{true};
    std::atomic<int> answered{0};
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    std::vector<std::thread> pages;
    for (int page = 0; page < 12; ++page) {
        pages.emplace_back([&] {
            while (updating.load()) {
                const std::string output = testsupport::runCommand(pageRun).output;
                size_t ok = 0;
                for (size_t at = output.find("@@200@@"); at != std::string::npos;
                     at = output.find("@@200@@", at + 1)) {
                    ++ok;
                }
                answered += static_cast<int>(ok);
                // A refusal can arrive with status 200, so the count alone is not enough; the text
                // is searched for an error as well.
                if (ok != 25 || output.find("\"error\"") != std::string::npos) {
                    std::lock_guard hold(failuresMutex);
                    failures.push_back(output.substr(0, 2000));
                }
            }
        });
    }

    const json update = {{"params",
                          {{"archive", utils::toHex(testsupport::bytesOf("PK"))},
                           {"sign", utils::toHex(testsupport::bytesOf("forged"))}}}};
    const fs::path updateBody = host.root() / "update.body";
    testsupport::writeFile(updateBody, testsupport::bytesOf(update.dump()));
    std::string updateUrls;
    for (int i = 0; i < 20; ++i) {
        updateUrls += " " + shellQuoted(host.url("/v1/update"));
    }
    int refused = 0;
    // Ten runs of 20 addresses make the 200 refusals expected below. Code 105 is also what a
    // tampered archive gets.
    for (int run = 0; run < 10; ++run) {
        const std::string output =
            testsupport::runCommand(std::string("curl -sk --max-time 60 ") + kPanelOriginHeader +
                                    " --data-binary @" + shellQuoted(updateBody) + updateUrls +
                                    " 2>&1")
                .output;
        for (size_t at = output.find("\"code\":105"); at != std::string::npos;
             at = output.find("\"code\":105", at + 1)) {
            ++refused;
        }
    }
    // The flag is read between curl runs, so the threads finish the run they are in. Joining them
    // before the checks is what allows "failures" to be read without its mutex.
    updating = false;
    for (std::thread& page : pages) {
        page.join();
    }
    EXPECT_EQ(refused, 200);
    // Without this, the test would pass even if no page had been answered at all.
    EXPECT_GT(answered.load(), 0);
    // The message is built just when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(failures.empty()) << failures.size()
                                  << " page runs failed, first: " << failures.front();
    EXPECT_EQ(host.currentMaster(), master);
    EXPECT_TRUE(RunningHost::isHostProcess(master));
    const HttpReply reply = post(host, "/v1/info", R"({"params":{}})");
    EXPECT_EQ(reply.status, 200);
}

TEST(HostCrashIntegration, CrashInALibraryCallLeavesACrashLogAndTheHostServesOn) {
    RunningHost host(QUOLT_TEST_SIGNER);
    host.start();
    const auto bodyFile = host.root() / "crash.body";
    testsupport::writeFile(bodyFile, testsupport::bytesOf(R"({"params":{"crash":true}})"));
    // The worker dies with the request: curl gets no reply.
    testsupport::runCommand(
        "curl -sk --max-time 10 -H 'Origin: https://bank.example' "
        "--data-binary @" +
        shellQuoted(bodyFile) + " " + shellQuoted(host.url("/v1/info")) + " 2>&1");
    const fs::path logs = host.hostFolder() / "logs";
    fs::path log;
    // The log's full name is not known beforehand, so the folder is searched for its ending, up to
    // 100 times with 50 ms between, about five seconds.
    for (int i = 0; i < 100 && log.empty(); ++i) {
        for (const auto& entry : fs::directory_iterator(logs)) {
            if (entry.path().string().ends_with("_crash_host.log")) {
                log = entry.path();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(log.empty());
    const std::string text = RunningHost::readText(log);
    EXPECT_TRUE(text.starts_with("Error: EXCEPTION_ACCESS_VIOLATION\nStacktrace:\nmodule base 0x"))
        << text;
    EXPECT_NE(text.find("libQUOLTSigner.so"), std::string::npos) << text;
    fs::path dump = log;
    // Changes the copy of the path, so "x_crash_host.log" gives "x_crash_host.dmp" in the same
    // folder: the log and the dump share a name.
    dump.replace_extension(".dmp");
    EXPECT_TRUE(fs::exists(dump));

    const HttpReply reply = post(host, "/v1/info", R"({"params":{}})");
    EXPECT_EQ(reply.status, 200);
    // The worker that crashed is gone, so this echo comes from another one, with the library
    // loaded and working.
    EXPECT_EQ(json::parse(reply.body)["result"]["commandId"], 5) << reply.body;
}

}  // namespace
