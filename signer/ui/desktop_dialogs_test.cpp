#include "signer/ui/desktop_dialogs.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "common/site.h"
#include "platform/dialog-channel/ending_notice.h"
#include "platform/registry/registry_file.h"
#include "signer/records/provider_errors.h"
#include "signer/records/request_site.h"
#include "signer/ui/prompt_flows.h"
#include "signer/ui/prompt_limits.h"
#include "tests/support/test_support.h"

namespace desktop_dialogs_test {

namespace {

const PromptRequest kRequest{PromptDialogKind::kKeyPassword, "fixture-key", {}, {}, {}};

std::string failureOf(PromptDialogHost& host) {
    try {
        host.run(kRequest);
    } catch (const DesktopUnavailable& e) {
        return e.what();
    } catch (const PromptUnanswered& e) {
        return std::string("waited for an answer: ") + e.what();
    }
    return "no failure";
}

// Without a desktop, or with a window program that cannot start or ends
// without answering, a prompt fails at once with a text naming the cause;
// it never waits and never reads as the user's cancel. A prompt that waited
// would end after the answer time as unanswered, with another text.
TEST(DesktopPromptHost, FailsAtOnceWhenNoWindowCanBeShown) {
    testsupport::ScopedHome home;
    platform::registry::writeString(kHostSettingsKey, kPromptAnswerTimeValue, "1");
    testsupport::TemporaryFolder folder;
    const std::string quitting = folder.path() + "/quits-at-once";
    std::ofstream(quitting) << "#!/bin/sh\nexit 0\n";
    ::chmod(quitting.c_str(), 0755);
    struct Case {
        const char* name;
        std::optional<std::string> display;
        std::string program;
        std::string expected;
    };
    const Case cases[] = {
        {"no desktop", std::nullopt, quitting, "DISPLAY"},
        {"program missing", ":42", folder.path() + "/missing", "/missing"},
        {"program ends", ":42", quitting, ":42"},
    };
    testsupport::ScopedEnvironment noWayland("WAYLAND_DISPLAY", std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedEnvironment display("DISPLAY", c.display);
        DesktopPromptHost host(c.program);
        const std::string failure = failureOf(host);
        EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
    }
}

// A window program that reads what it is told until the channel closes,
// and never answers.
std::string silentProgram(const std::string& folder) {
    const std::string silent = folder + "/never-answers";
    std::ofstream(silent) << "#!/bin/sh\nexec cat <&3 >/dev/null\n";
    ::chmod(silent.c_str(), 0755);
    return silent;
}

// A window nobody answers: the prompt ends as cancelled once the answer time
// has passed, the window is told to close, and the text says nobody answered.
TEST(DesktopPromptHost, APromptNobodyAnswersEndsAsCancelled) {
    testsupport::ScopedHome home;
    platform::registry::writeString(kHostSettingsKey, kPromptAnswerTimeValue, "1");
    testsupport::ScopedEnvironment display("DISPLAY", ":42");
    installPromptDialogHost(std::make_shared<DesktopPromptHost>(silentProgram(home.home())));
    std::string canceled;
    try {
        promptPin(PromptCaption{"fixture-store"}, {});
    } catch (const FunctionCanceled& e) {
        canceled = e.what();
    }
    installPromptDialogHost(nullptr);
    EXPECT_EQ(canceled, libraryMessages.formatText("QS-007005", "1"));
}

// The request's caller, as the host reports it: gone from the start.
class GoneCaller : public UserWaitObserver {
public:
    GoneCaller() : gone_(::eventfd(1, EFD_CLOEXEC)) {}
    ~GoneCaller() { ::close(gone_); }
    void waitingForUser(bool) noexcept override {}
    int callerGoneDescriptor() noexcept override { return gone_; }

private:
    int gone_;
};

// A prompt whose page left ends at once, says the page left, and is no
// turn-down: however often it happens, the page's next prompt may show.
TEST(DesktopPromptHost, APromptWhosePageLeftIsNotCountedAsTurnedDown) {
    testsupport::ScopedHome home;
    testsupport::ScopedEnvironment display("DISPLAY", ":42");
    installPromptDialogHost(std::make_shared<DesktopPromptHost>(silentProgram(home.home())));
    const std::string origin = "https://left.example";
    GoneCaller caller;
    for (int i = 0; i < PromptCancels::kCancelsBeforePause + 1; ++i) {
        const RequestSiteScope scope(origin, origin, &caller);
        std::string canceled;
        try {
            promptKeyPassword(PromptCaption{"fixture-key"}, {});
        } catch (const FunctionCanceled& e) {
            canceled = e.what();
        }
        EXPECT_EQ(canceled, libraryMessages.textString("QS-007010")) << i;
    }
    installPromptDialogHost(nullptr);
    EXPECT_NO_THROW(PromptCancels::instance().checkNotPaused(
        serverOf(origin), std::chrono::seconds(15), PromptCancels::Clock::now()));
}

// Every other window that waits for an answer ends too, as its cancel: a
// chooser chooses nothing, the question reads as no. The certificate window
// and the device's confirmation wait for nobody's answer and stay (the
// first until the user closes it, the second while the device waits).
TEST(DesktopUserDialogs, EveryWindowNobodyAnswersEndsAsItsCancel) {
    testsupport::ScopedHome home;
    platform::registry::writeString(kHostSettingsKey, kPromptAnswerTimeValue, "1");
    testsupport::ScopedEnvironment noWayland("WAYLAND_DISPLAY", std::nullopt);
    testsupport::ScopedEnvironment display("DISPLAY", ":42");
    const std::string silent = silentProgram(home.home());
    DesktopUserDialogs dialogs(silent);
    struct Case {
        const char* kind;
        std::function<std::string()> show;
        std::string canceled;
    };
    const Case cases[] = {
        {"open file", [&] { return dialogs.showFileDialog(FileDialogRequest{}); }, ""},
        {"save file",
         [&] {
             FileDialogRequest request;
             request.save = true;
             return dialogs.showFileDialog(request);
         },
         ""},
        {"folder", [&] { return dialogs.showFolderDialog(home.home(), "title", ""); }, ""},
        {"question",
         [&] {
             return std::string(dialogs.askYesNo("caption", "text", QuestionType::kWarning) ? "yes"
                                                                                            : "no");
         },
         "no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        auto shown = std::async(std::launch::async, c.show);
        ASSERT_EQ(shown.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(shown.get(), c.canceled);
    }
}

// A certificate window slow to start on a busy machine, past the answer
// time: it waits for nobody's answer, so it is left standing and its channel
// handed on, rather than closed while its request reads as shown.
TEST(DesktopUserDialogs, ACertificateWindowSlowToStartStaysPastTheAnswerTime) {
    testsupport::ScopedHome home;
    platform::registry::writeString(kHostSettingsKey, kPromptAnswerTimeValue, "1");
    testsupport::ScopedEnvironment noWayland("WAYLAND_DISPLAY", std::nullopt);
    testsupport::ScopedEnvironment display("DISPLAY", ":42");
    // Leaves its starter as the window program does, says "shown" after
    // twice the answer time, then stands until its channel closes.
    const std::string slow = home.home() + "/slow-to-show";
    std::ofstream(slow) << "#!/bin/sh\n(sleep 2; printf "
                           "'\\000\\000\\000\\011\\000\\000\\000\\005shown' >&3; "
                           "exec cat <&3 >/dev/null) &\n";
    ::chmod(slow.c_str(), 0755);
    DesktopUserDialogs dialogs(slow);
    const UniqueFd channel = dialogs.leaveCertificate(Bytes{0x30});
    ASSERT_TRUE(channel.valid()) << "the window was ended by the answer time";
    pollfd standing{channel.get(), POLLRDHUP, 0};
    EXPECT_EQ(::poll(&standing, 1, 0), 0) << "the window no longer stands";
}

bool saysTheServiceStops(const std::string& failure) {
    return failure.find("the signing service is stopping") != std::string::npos ||
           failure.find("служба подписи завершает работу") != std::string::npos;
}

// Once the host's worker says it ends, a standing window closes and its
// prompt fails with a text that says so; a prompt asked for afterwards
// fails the same way without a window.
TEST(DesktopPromptHost, ClosesItsWindowWhenTheProcessEnds) {
    testsupport::TemporaryFolder folder;
    const std::string waiting = folder.path() + "/waits-for-the-user";
    const std::string shown = folder.path() + "/shown";
    std::ofstream(waiting) << "#!/bin/sh\ntouch " << testsupport::shellQuoted(shown)
                           << "\nexec sleep 60\n";
    ::chmod(waiting.c_str(), 0755);
    testsupport::ScopedEnvironment noWayland("WAYLAND_DISPLAY", std::nullopt);
    testsupport::ScopedEnvironment display("DISPLAY", ":42");
    testsupport::ScopedEnvironment notice("QUOLT_ENDING_NOTICE", std::nullopt);
    dialogs::openEndingNotice();
    DesktopPromptHost host(waiting);

    auto standing = std::async(std::launch::async, [&] { return failureOf(host); });
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(shown); },
                                        std::chrono::seconds(60), std::chrono::milliseconds(10)));
    EXPECT_EQ(standing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    dialogs::announceEnding();
    ASSERT_EQ(standing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(saysTheServiceStops(standing.get()));

    const std::string missing = folder.path() + "/never-started";
    DesktopPromptHost later(missing);
    EXPECT_TRUE(saysTheServiceStops(failureOf(later))) << failureOf(later);
}

TEST(DesktopDisplay, PrefersX11AndFallsBackToWayland) {
    testsupport::ScopedEnvironment x("DISPLAY", ":7");
    testsupport::ScopedEnvironment wayland("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(desktopDisplay(), ":7");
    testsupport::ScopedEnvironment noX("DISPLAY", "");
    EXPECT_EQ(desktopDisplay(), "wayland-0");
}

}  // namespace

}  // namespace desktop_dialogs_test
