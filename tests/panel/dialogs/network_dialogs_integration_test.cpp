// The panel's network dialogs (proxy credentials, the update offer, the
// progress window of a transfer) as GTK draws them on a private X server,
// answered with xdotool the way a person would. The dialogs are called from
// a worker thread, as the update check and the transfers call them, while
// this process's GUI thread runs GTK.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "panel/widgets/gtk_desktop.h"
#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/gui_thread.h"
#include "panel/widgets/panel_messages.h"
#include "tests/panel/gtk_main_thread.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace {

using namespace std::chrono_literals;
using testsupport::runCommand;
using testsupport::settle;
using testsupport::shellQuoted;

// GLib warnings and criticals of the dialogs' GTK calls (a wrong cast, a
// failed assertion): each is a fault of ours, so the test counts them.
std::atomic<int> glibComplaints{0};

GLogWriterOutput countComplaints(GLogLevelFlags level, const GLogField* fields, gsize count,
                                 gpointer data) {
    if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
        ++glibComplaints;
    }
    return g_log_writer_default(level, fields, count, data);
}

class NetworkDialogsIntegration : public paneltest::GtkDisplayTest {
protected:
    void SetUp() override {
        g_log_set_writer_func(countComplaints, nullptr, nullptr);
        GtkDisplayTest::SetUp();
    }

    void TearDown() override {
        GtkDisplayTest::TearDown();
        EXPECT_EQ(glibComplaints.load(), 0) << "GLib warnings or criticals, see the output";
    }

    // The answer of a dialog running on a worker, or a failure when the keys
    // did not end it.
    template <typename Result>
    Result answerOf(std::future<Result>& pending) {
        if (pending.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the dialog did not end";
            std::abort();  // the worker still waits for the dialog
        }
        return pending.get();
    }

    std::string windowOf(const std::string& title) {
        const std::string window = xvfb().waitWindow(title);
        EXPECT_FALSE(window.empty()) << "no window " << title;
        return window;
    }

    void keys(const std::string& window, const std::string& sequence) {
        xvfb().type(window, "", sequence);
    }

    // A PNG named after the case, its blanks and quotes as dashes.
    void screenshot(const std::string& window, std::string name) {
        for (char& c : name) {
            if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
                c = '-';
            }
        }
        xvfb().screenshot(window, testsupport::XvfbDisplay::screenshotFolder(QUOLT_SCREENSHOT_DIR) /
                                      (name + ".png"));
    }

    void closeBox(const std::string& window) {
        runCommand(xvfb().environment() + "/usr/bin/python3 " +
                   shellQuoted(QUOLT_CLOSE_WINDOW_SCRIPT) + " " + window);
    }

    GtkDesktop desktop_;
};

TEST_F(NetworkDialogsIntegration, CredentialsUpdateOfferAndProgressAnswerAsTyped) {
    // Proxy credentials: what is typed comes back; a cancelled prompt leaves
    // the caller's values alone.
    struct CredentialsCase {
        const char* name;
        std::string user, password;
        bool toggleRemember;
        std::string closeKeys;
        bool confirmed;
    };
    const CredentialsCase credentialsCases[] = {
        {"typed and confirmed", "proxy-user", "Пароль 1!", false, "Return", true},
        {"remember ticked", "alice", "s3cret", true, "Return", true},
        {"cancelled", "mallory", "guess", false, "Escape", false},
    };
    // The panel's own texts, as a proxy's request shows them: the pictures
    // show one language.
    const std::string credentialsTitle = panelCatalog.formatText("QSCP-006114", "127.0.0.1:3128");
    for (const CredentialsCase& c : credentialsCases) {
        SCOPED_TRACE(c.name);
        std::string user = "old-user", password = "old-password";
        bool remember = false;
        auto pending = std::async(std::launch::async, [&] {
            return desktop_.promptCredentials(panelCatalog.textString("QSCP-006115"),
                                              credentialsTitle, user, password, remember);
        });
        const std::string window = windowOf(credentialsTitle);
        ASSERT_FALSE(window.empty());
        xvfb().type(window, c.user, "Tab");
        xvfb().type(window, c.password, c.toggleRemember ? "Tab space shift+Tab" : "");
        screenshot(window, std::string("credentials-") + c.name);
        settle(300ms);
        keys(window, c.closeKeys);
        EXPECT_EQ(answerOf(pending), c.confirmed);
        EXPECT_EQ(user, c.confirmed ? c.user : "old-user");
        EXPECT_EQ(password, c.confirmed ? c.password : "old-password");
        EXPECT_EQ(remember, c.confirmed && c.toggleRemember);
        EXPECT_TRUE(xvfb().waitWindowGone(window, 10s));
    }

    // The update offer: Install now is the default button, Escape (or the
    // close box) means later, the third button never asks again.
    struct OfferCase {
        const char* name;
        std::string keys;
        bool useCloseBox;
        UpdateChoice expected;
    };
    const OfferCase offerCases[] = {
        {"install now", "Return", false, UpdateChoice::InstallNow},
        {"don't ask anymore", "Tab Tab Return", false, UpdateChoice::DontAskAgain},
        {"escape", "Escape", false, UpdateChoice::RemindLater},
        {"close box", "", true, UpdateChoice::RemindLater},
    };
    const std::string offerTitle = panelCatalog.formatText("QSCP-001004", "QUOLT Signer");
    const std::string offerText = panelCatalog.formatText("QSCP-006110", "QUOLT Signer", "2.8.25");
    for (const OfferCase& c : offerCases) {
        SCOPED_TRACE(c.name);
        auto pending = std::async(std::launch::async,
                                  [&] { return desktop_.askInstallUpdate(offerTitle, offerText); });
        const std::string window = windowOf(offerTitle);
        ASSERT_FALSE(window.empty());
        screenshot(window, std::string("update-offer-") + c.name);
        if (c.useCloseBox) {
            closeBox(window);
        } else {
            keys(window, c.keys);
        }
        EXPECT_EQ(answerOf(pending), c.expected);
        EXPECT_TRUE(xvfb().waitWindowGone(window, 10s));
    }

    // The progress window: Cancel and the close box ask the transfer to stop
    // while cancelling is allowed; afterwards the close box only closes, and
    // the transfer's own close() takes the window away.
    enum class Ending { CancelButton, CloseBox, CloseBoxAfterDisable, ClosedByTransfer };
    struct ProgressCase {
        const char* name;
        Ending ending;
        bool cancelled;
    };
    const ProgressCase progressCases[] = {
        {"cancel button", Ending::CancelButton, true},
        {"close box", Ending::CloseBox, true},
        {"close box once cancel is off", Ending::CloseBoxAfterDisable, false},
        {"closed by the transfer", Ending::ClosedByTransfer, false},
    };
    for (const ProgressCase& c : progressCases) {
        SCOPED_TRACE(c.name);
        // Opened and driven from a worker, never waiting for the GUI thread
        // beyond the opening.
        auto progress = std::async(std::launch::async, [&] {
                            return desktop_.openProgressWindow("Downloading update",
                                                               "Downloading QUOLTSigner.zip");
                        }).get();
        const std::string window = windowOf("Downloading update");
        ASSERT_FALSE(window.empty());
        std::thread([&] {
            progress->setPercent(45);
            progress->setText("Downloading QUOLTSigner.zip: 45%");
            if (c.ending == Ending::CloseBoxAfterDisable) {
                progress->disableCancel();
            }
        }).join();
        settle(500ms);
        EXPECT_FALSE(progress->cancelRequested());
        screenshot(window, std::string("progress-") + c.name);
        switch (c.ending) {
            case Ending::CancelButton:
                keys(window, "Return");
                break;
            case Ending::CloseBox:
            case Ending::CloseBoxAfterDisable:
                closeBox(window);
                break;
            case Ending::ClosedByTransfer:
                std::thread([&] { progress->close(); }).join();
                break;
        }
        EXPECT_TRUE(xvfb().waitWindowGone(window, 10s));
        EXPECT_EQ(progress->cancelRequested(), c.cancelled);
        // Calls after the window went are harmless.
        progress->setPercent(100);
        progress->close();
        progress.reset();
        gui::call([] {});
    }
}

}  // namespace
