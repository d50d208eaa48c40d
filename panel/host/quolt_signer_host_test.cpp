/*
 * Checks the parts of the host controller that need no running host: uptime and error texts, the
 * crash-log test, command numbers, and a start in a folder without the host's files. A test that
 * touches the host folder creates a HostFolder first and keeps it for the whole test, since the
 * controller looks for logs and the pid file there. A ScriptedDesktop records messages and opened
 * pages instead of showing them, and an injected clock fixes "now" against the time stamped into a
 * crash log's name.
 */
#include "panel/host/quolt_signer_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "common/message_catalog.h"
#include "panel/host/host_files.h"
#include "panel/widgets/panel_messages.h"
#include "platform/process/process_control.h"
#include "platform/process/process_list.h"
#include "tests/panel/support/installed_host_fixture.h"
#include "tests/panel/support/scripted_backend.h"

namespace quolt_signer_host_test {

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The crash handler's name for a crash log written at that time.
std::string crashLogName(system_clock::time_point at) {
    // This local hides the chrono alias of the same name inside the function.
    const std::time_t seconds = system_clock::to_time_t(at);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // The stamp takes 18 characters and the terminator, for example "2026-01-13_010203_", so 32 is
    // enough. It is local time and drops fractions of a second.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S_", &local);
    return std::string(stamp) + "crash_host.log";
}

std::shared_ptr<QuoltSignerHost> controller(std::shared_ptr<ScriptedDesktop> desktop,
                                            QuoltSignerHost::Clock clock = system_clock::now) {
    // The library accessor yields null, so these tests must stay on paths that work without the
    // signer library.
    return std::make_shared<QuoltSignerHost>(
        desktop, [] { return std::shared_ptr<SignerLibrary>(); }, std::move(clock));
}

TEST(QuoltSignerHost, UptimeText) {
    setPanelCatalogLanguage(kLanguageEnglish);
    // Zero gives an empty text, not four zero fields. 86400 + 7200 + 180 + 4 fills each field
    // once, and 100 days shows that two digits are a minimum width.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, ""},
        {59, "00d. : 00h. : 00m. : 59s."},
        {86400 + 2 * 3600 + 3 * 60 + 4, "01d. : 02h. : 03m. : 04s."},
        {100 * 86400, "100d. : 00h. : 00m. : 00s."},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(uptimeText(seconds), text) << seconds;
    }
    setPanelCatalogLanguage(kLanguageRussian);
    EXPECT_EQ(uptimeText(59), "00д. : 00ч. : 00м. : 59с.");
}

TEST(QuoltSignerHost, RecentCrashComparesTimePoints) {
    panelhost::HostFolder host;
    // 23:59:59 on one day and a check just after midnight: 2 s apart.
    const auto crash = system_clock::now() - seconds(600);
    host.write("logs/" + crashLogName(crash), "");
    // An older log beside the newest one, and below a file without the stamped name: neither may
    // decide the answer.
    host.write("logs/" + crashLogName(crash - seconds(3600)), "");
    host.write("logs/crash_host.dmp", "");
    // The limit of 3 seconds is included, even though the stamp lost its fraction and may lie up
    // to a second further back. At -1 the log is newer than the clock, which does not count as
    // recent.
    const struct {
        seconds after;
        bool recent;
    } cases[] = {{seconds(0), true},
                 {seconds(3), true},
                 {seconds(4), false},
                 {seconds(54), false},
                 {seconds(-1), false}};
    for (const auto& c : cases) {
        auto host =
            controller(std::make_shared<ScriptedDesktop>(), [&] { return crash + c.after; });
        EXPECT_EQ(host->isRecentHostCrash(), c.recent) << c.after.count();
    }
}

TEST(QuoltSignerHost, CrashBeforeTheHostWasSeenRunningRestartsAtOnce) {
    panelhost::HostFolder host;
    const auto now = system_clock::now();
    auto desktop = std::make_shared<ScriptedDesktop>();
    // The clock captures by reference, so the time point has to outlive the controller.
    auto controllerNow = controller(desktop, [&] { return now; });
    EXPECT_FALSE(controllerNow->pollRestart());  // no crash log
    host.write("logs/" + crashLogName(now - seconds(1)), "");
    // No status call has seen a host running, so the restart is granted on the first poll without
    // a question to the user.
    EXPECT_TRUE(controllerNow->pollRestart());
    EXPECT_TRUE(desktop->messages().empty());
}

TEST(QuoltSignerHost, CommandsAndTheirNumbers) {
    panelhost::HostFolder host;
    auto desktop = std::make_shared<ScriptedDesktop>();
    auto host1 = controller(desktop);
    for (const int32_t id : {1, 2, 9, 15, 16}) {
        EXPECT_EQ(host1->createCommand(id)->id(), id);
    }
    try {
        host1->createCommand(3);
        FAIL();
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "unknown server command id");
    }
    // Without a host nothing runs: the page opens on an empty port.
    // The browser opens on a thread of its own.
    host1->createCommand(15)->execute();
    EXPECT_TRUE(testsupport::eventually([&] { return !desktop->openedUrls().empty(); },
                                        std::chrono::seconds(10), std::chrono::milliseconds(5)));
    EXPECT_EQ(desktop->openedUrls(), std::vector<std::string>{"https://127.0.0.1:"});
    EXPECT_FALSE(host1->status().running);
    // Without the host's files a start shows what is missing.
    host1->createCommand(1)->execute();
    ASSERT_EQ(desktop->messages().size(), 1u);
    EXPECT_EQ(desktop->messages()[0].text, panelText("QSCP-006018"));
    EXPECT_EQ(host1->startAttempts(), 1);
    // A pid file naming another program of the user is no host.
    host.write("nginx.pid", std::to_string(::getpid()));
    EXPECT_FALSE(host1->isHostRunning());
    EXPECT_FALSE(host1->status().running);
}

TEST(QuoltSignerHost, ServerErrorTexts) {
    setPanelCatalogLanguage(kLanguageEnglish);
    // The text is stored in the exception, so the language has to be set before each object is
    // built. A kind other than 0 and 1 gets the general text.
    EXPECT_STREQ(ServerError(0).what(), "Failed to run application");
    EXPECT_STREQ(ServerError(1).what(), "Failed to stop application");
    EXPECT_STREQ(ServerError(7).what(), "Internal error");
    setPanelCatalogLanguage(kLanguageRussian);
}

}  // namespace

}  // namespace quolt_signer_host_test
