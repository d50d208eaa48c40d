// The key and token windows and the rename dialog as GTK draws them on a
// private X server, driven from the keys tab with xdotool the way a person
// would, over the scripted signing library.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>
#include <thread>

#include "common/message_catalog.h"
#include "host/integration/host_requests.h"
#include "host/integration/running_host.h"
#include "panel/host/quolt_signer_host.h"
#include "panel/screens/info_window_gtk.h"
#include "panel/screens/keys_tab.h"
#include "panel/screens/sessions_tab.h"
#include "signer/ui/sealed_path.h"
#include "tests/panel/gtk_main_thread.h"
#include "tests/panel/support/screens_fixture.h"
#include "tests/panel/support/scripted_library_fixture.h"
#include "tests/support/fixture_key_store.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace screens_integration_test {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using paneltest::eventually;
using paneltest::ScriptedLibrary;
using testsupport::runCommand;
using testsupport::settle;
using testsupport::shellQuoted;

json result(const json& value) {
    return {{"result", value}};
}

const json kKey{{"keyAlias", "old alias"},        {"systemId", 4},
                {"externalKeyId", "EXT-4"},       {"cryptoName", "Rutoken ECP 3.0"},
                {"algName", "GOST R 34.10-2012"}, {"oid", "1.2.643.7.1.1.1.1"},
                {"cryptoType", "rutoken_3000"}};

// The keys tab's widgets on a window of their own, handing commands and
// choices to the tab as the panel window does.
class KeysPage : public GtkWindowImp {
public:
    KeysPage(std::shared_ptr<utils::AppDataManager> description)
        : GtkWindowImp(WindowInfo{"QSCP-001001", 470, 230, "QS_TEST_KEYS_PAGE", 0}) {
        create();
        for (ComboboxInfo info : description->comboboxes()) {
            if (info.info.tabIndex == PanelWindow::kKeysTab) {
                info.info.tabIndex = -1;
                addCombobox(info);
            }
        }
        for (ButtonInfo info : description->buttons()) {
            if (info.info.tabIndex == PanelWindow::kKeysTab) {
                info.info.tabIndex = -1;
                info.command = std::make_shared<Command>(info.commandId);
                addButton(info);
            }
        }
    }

    std::shared_ptr<KeysTab> tab;

    bool executeCommand(int32_t id) override { return tab->executeCommand(id); }
    void onSelectionChange(WidgetImp& box) override {
        std::thread([tab = tab, &box] { tab->onSelectionChange(box); }).detach();
    }
};

// The real windows, kept for the test to read.
class KeptWindows : public InfoWindowFactory {
public:
    explicit KeptWindows(InfoWindowSources sources) : factory_(std::move(sources)) {}

    std::shared_ptr<InfoWindow> openKeyInfo(const json& key, bool readOnly,
                                            KeyListChanged changed) override {
        keyWindow = factory_.openKeyInfo(key, readOnly, std::move(changed));
        return keyWindow;
    }
    std::shared_ptr<InfoWindow> openTokenInfo(const json& record, bool readOnly) override {
        return factory_.openTokenInfo(record, readOnly);
    }

    std::shared_ptr<InfoWindow> keyWindow;

private:
    GtkInfoWindowFactory factory_;
};

class ScreensIntegration : public paneltest::GtkDisplayTest {
protected:
    // The visible window of the class; "" when none came in time.
    std::string windowOfClass(const std::string& className) const {
        std::string id = runCommand(xvfb().environment() + "timeout 20 xdotool search --sync " +
                                    "--onlyvisible --class " + shellQuoted("^" + className + "$") +
                                    " 2>/dev/null | head -n1")
                             .output;
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) {
            id.pop_back();
        }
        return id;
    }
    int windowsOfClass(const std::string& className) const {
        const std::string list =
            runCommand(xvfb().environment() + "xdotool search --onlyvisible " + "--class " +
                       shellQuoted("^" + className + "$") + " 2>/dev/null")
                .output;
        return static_cast<int>(std::count(list.begin(), list.end(), '\n'));
    }
    void click(const std::string& window, int x, int y) const {
        runCommand(xvfb().environment() + "xdotool mousemove --window " + window + " " +
                   std::to_string(x) + " " + std::to_string(y) + " click 1");
        settle(700ms);
    }
    void screenshot(const std::string& window, const std::string& name) const {
        const auto file =
            testsupport::XvfbDisplay::screenshotFolder(QUOLT_SCREENSHOT_DIR) / (name + ".png");
        xvfb().screenshot(window, file);
        std::cout << "screenshot: " << file.string() << std::endl;
    }
    std::vector<json> renames(const ScriptedLibrary& script) const {
        std::vector<json> params;
        for (const json& request : script.requests()) {
            if (request["commandId"] == 134) {
                params.push_back(request["params"]);
            }
        }
        return params;
    }
};

TEST_F(ScreensIntegration, KeyWindowRenameDialogAndTokenWindowFromTheKeysTab) {
    const json store{{"id", "RT-1"}, {"cryptoType", "rutoken_3000"}};
    const json token{{"cryptoName", "Rutoken ECP 3.0"}, {"id", "RT-1"},
                     {"loginRequired", true},           {"isUserPinDefault", false},
                     {"isAdminPinLocked", false},       {"isUserPinLocked", false}};
    ScriptedLibrary script(json{{"151", result(json::array({"rutoken_3000"}))},
                                {"111", result(json::array({store}))},
                                {"120", result(json::array({kKey}))},
                                {"172", result(json::array())},
                                {"125", result(std::string(128, 'A'))},
                                {"108", result(token)}});
    auto library = script.open();
    auto description = paneltest::panelDescription();
    std::shared_ptr<KeysPage> page;
    std::shared_ptr<KeptWindows> windows;
    gui::call([&] {
        page = std::make_shared<KeysPage>(description);
        // The page owns the tab, which owns the windows: they name their
        // owner weakly, as the panel's do, or none of them would ever go.
        windows = std::make_shared<KeptWindows>(InfoWindowSources{
            description, ScreenDpi{}, [library] { return library; }, script.desktop,
            [owner = std::weak_ptr<KeysPage>(page)]() -> GtkWindow* {
                const auto kept = owner.lock();
                return kept ? GTK_WINDOW(kept->handle()) : nullptr;
            }});
        page->tab = std::make_shared<KeysTab>([library] { return library; }, windows);
        page->tab->setContext(page->widgets().at(-1));
        page->show();
    });
    page->tab->reload();
    const std::string pageWindow = windowOfClass("QS_TEST_KEYS_PAGE");
    ASSERT_FALSE(pageWindow.empty());
    screenshot(pageWindow, "keys-tab");

    // Button 24 (30, 156; 120 x 24) opens the key window, once.
    click(pageWindow, 90, 168);
    const std::string keyWindow = windowOfClass("KEYINFO_WINDOW_IMP");
    ASSERT_FALSE(keyWindow.empty());
    click(pageWindow, 90, 168);
    EXPECT_EQ(windowsOfClass("KEYINFO_WINDOW_IMP"), 1);
    screenshot(keyWindow, "key-window");
    auto shownKey = std::dynamic_pointer_cast<KeyInfoWindow>(windows->keyWindow);
    ASSERT_TRUE(shownKey);
    EXPECT_EQ(gui::call([&] { return shownKey->getWidget(1)->text(); }), "old alias");

    // Rename (button 9 at 148, 370; 110 x 28): the typed alias is trimmed.
    struct RenameCase {
        const char* name;
        std::string typed;
        std::string keys;
        std::vector<json> sent;
        std::string alias;
    };
    const RenameCase cases[] = {
        {"accept", "  new alias  ", "Return", {json{{"newKeyAlias", "new alias"}}}, "new alias"},
        {"cancel", "other", "Escape", {json{{"newKeyAlias", "new alias"}}}, "new alias"},
    };
    for (const RenameCase& c : cases) {
        SCOPED_TRACE(c.name);
        click(keyWindow, 203, 384);
        const std::string dialog = windowOfClass("QS_RENAME_KEY");
        ASSERT_FALSE(dialog.empty());
        runCommand(xvfb().environment() + "xdotool windowfocus " + dialog);
        settle(300ms);
        runCommand(xvfb().environment() + "xdotool type --delay 90 " + shellQuoted(c.typed));
        settle(300ms);
        screenshot(dialog, std::string("rename-dialog-") + c.name);
        runCommand(xvfb().environment() + "xdotool key " + c.keys);
        EXPECT_TRUE(xvfb().waitWindowGone(dialog, 10s));
        EXPECT_EQ(renames(script), c.sent);
        EXPECT_TRUE(eventually(
            [&] { return gui::call([&] { return shownKey->getWidget(1)->text(); }) == c.alias; }));
    }
    // The close button (11 at 384, 370).
    click(keyWindow, 439, 384);
    EXPECT_TRUE(xvfb().waitWindowGone(keyWindow, 10s));
    EXPECT_FALSE(shownKey->isOpen());

    // Button 28 (30, 90) opens the token window.
    click(pageWindow, 90, 102);
    const std::string tokenWindow = windowOfClass("TOKENINFO_WINDOW_IMP");
    ASSERT_FALSE(tokenWindow.empty());
    screenshot(tokenWindow, "token-window");
    gui::call([&] {
        page->tab->closeInfoWindows();
        page->destroy();
    });
    EXPECT_TRUE(xvfb().waitWindowGone(tokenWindow, 10s));
}

// The keys tab over the signing library whose choosers answer from a file,
// staged as in a host folder: the key-store file chosen when a Crypto-COM
// type is picked in list 20 is remembered, entering the tab again reuses it
// without a chooser, and picking the type again asks again. Each answer is a
// different file, so a chooser that opened shows in list 21.
TEST_F(ScreensIntegration, KeysTabReusesTheStoreChosenThroughTheLibrary) {
    hosttest::RunningHost host{QUOLT_SCRIPTED_SIGNER};
    host.stage();
    const testsupport::FixtureKeyStore store(host.root() / "keys");
    const std::filesystem::path other = host.root() / "other.dat";
    std::filesystem::copy_file(store.storePath(), other);
    // The chooser on entry (nothing remembered yet) is cancelled.
    std::ofstream(host.hostFolder() / "dialog-answers.json")
        << json::array({"", store.storePath().string(), other.string()}).dump();
    auto desktop = std::make_shared<ScriptedDesktop>();
    auto library = std::make_shared<SignerLibrary>(host.hostFolder().string(), desktop);
    auto page = gui::call([] { return paneltest::scriptedPage(PanelWindow::kKeysTab); });
    auto tab = std::make_shared<KeysTab>([library] { return library; },
                                         std::make_shared<paneltest::RecordingWindows>());
    tab->setContext(page->widgets().at(PanelWindow::kKeysTab));
    const auto items = [&](int32_t id) {
        return gui::call(
            [&] { return dynamic_cast<ComboboxItems&>(*page->getWidget(id)).items(); });
    };
    const auto storePath = [&] {
        const json stores = items(21);
        return stores.size() == 1 ? stores[0].value("path", "") : stores.dump();
    };
    const auto firstKey = [&] {
        const json keys = items(25);
        return keys.empty() ? std::string() : keys[0].value("keyAlias", "");
    };

    tab->reload();
    const json types = items(20);
    const auto ccom = std::find_if(types.begin(), types.end(), [](const json& type) {
        return type.get<std::string>().find("ccom") != std::string::npos;
    });
    ASSERT_NE(ccom, types.end()) << types.dump();
    EXPECT_EQ(items(21), json::array());
    const auto pickType = [&] {
        gui::call([&] {
            dynamic_cast<ComboboxItems&>(*page->getWidget(20))
                .select(static_cast<int32_t>(ccom - types.begin()));
        });
        tab->onSelectionChange(*page->getWidget(20));
    };
    pickType();
    EXPECT_EQ(storePath(), store.storePath().string());
    EXPECT_EQ(firstKey(), testsupport::FixtureKeyStore::kAlias);

    tab->reload();
    EXPECT_EQ(storePath(), store.storePath().string()) << "no chooser on entry";
    EXPECT_EQ(firstKey(), testsupport::FixtureKeyStore::kAlias);

    pickType();
    EXPECT_EQ(storePath(), other.string()) << "picking the type asks again";
    tab->reload();
    EXPECT_EQ(storePath(), other.string());
    EXPECT_TRUE(desktop->messages().empty());
}

// A page's session on the real host with the real library (its password
// prompt answered from a file): once the page has chosen a store and a key
// and signed, the sessions tab lists the session by host with its root, store,
// key alias and crypto name, the idle time counts up, and link 37 opens the
// read-only key window. The tab asks the host controller as the panel does.
TEST_F(ScreensIntegration, SessionsTabShowsAPagesSessionOnTheRealHost) {
    hosttest::RunningHost host{QUOLT_SCRIPTED_SIGNER};
    const testsupport::FixtureKeyStore store(host.root() / "keys");
    const std::string sealed = encryptPath(store.storePath().string(), hosttest::kPageOrigin);
    host.start();
    std::ofstream(host.hostFolder() / "prompt-answers.json")
        << json::array({testsupport::FixtureKeyStore::kPassword}).dump();
    std::string sessionId;
    const auto call = [&](const std::string& route, const json& params) {
        json body{{"params", params}};
        if (!sessionId.empty()) {
            body["sessionId"] = sessionId;
        }
        const auto reply = hosttest::post(host, route, body.dump());
        EXPECT_EQ(reply.status, 200) << route << ": " << reply.body;
        const json answer = json::parse(reply.body, nullptr, false);
        EXPECT_FALSE(answer.contains("error")) << route << ": " << reply.body;
        return answer;
    };
    sessionId = call("/v1/session/open", {{"root", "online-bank"}}).value("sessionId", "");
    ASSERT_FALSE(sessionId.empty());
    call("/v1/keystores/current/set", {{"type", 1}, {"id", sealed}});
    call("/v1/keys/current/set", {{"keyAlias", testsupport::FixtureKeyStore::kAlias}});
    EXPECT_TRUE(
        call("/v1/key/sign", {{"dataForSign", "414243"}}).value("result", json()).is_string());

    auto desktop = std::make_shared<ScriptedDesktop>();
    auto controller =
        std::make_shared<QuoltSignerHost>(desktop, [] { return std::shared_ptr<SignerLibrary>(); });
    ASSERT_TRUE(eventually(
        [&] {
            const HostStatus status = controller->status();
            return status.running && status.port == std::to_string(host.port());
        },
        30s));
    const int language = panelCatalog.language();
    panelCatalog.setLanguage(kLanguageEnglish);
    auto description = paneltest::panelDescription();
    auto windows = std::make_shared<KeptWindows>(
        InfoWindowSources{description, ScreenDpi{}, [] { return std::shared_ptr<SignerLibrary>(); },
                          desktop, [] { return nullptr; }});
    // The tab's clock, which the test moves on.
    std::atomic<int64_t> now{SessionsTab::systemSeconds()};
    auto tab = std::make_shared<SessionsTab>([controller] { return controller->sessionsInfo(); },
                                             windows, [&now] { return now.load(); });
    auto page = gui::call([] { return paneltest::scriptedPage(PanelWindow::kSessionsTab); });
    tab->setContext(page->widgets().at(PanelWindow::kSessionsTab));
    tab->refresh();
    const auto text = [&](int32_t id) {
        return gui::call([&] { return page->getWidget(id)->text(); });
    };
    const json sessions =
        gui::call([&] { return dynamic_cast<ComboboxItems&>(*page->getWidget(31)).items(); });
    std::cout << "sessions: " << sessions.dump() << std::endl;
    ASSERT_EQ(sessions.size(), 1U);
    EXPECT_EQ(sessions[0].value("host", ""), hosttest::kPageOrigin);
    EXPECT_EQ(text(32), "online-bank");
    EXPECT_EQ(text(38), testsupport::FixtureKeyStore::kAlias);
    // The library's own name of the key's kind (empty for a key-store file).
    EXPECT_EQ(text(34), sessions[0]["keyInfo"].value("cryptoName", "?"));
    EXPECT_EQ(text(36), store.storePath().string());
    EXPECT_TRUE(gui::call([&] { return page->getWidget(37)->isEnabled(); }));

    // The idle time counts up from the session's last use with the clock.
    const int64_t lastUse = sessions[0].value("time", int64_t{0});
    ASSERT_GT(lastUse, 0);
    now = lastUse + 2;
    gui::call([&] { tab->updateIdleTime(); });
    EXPECT_EQ(text(33), "00m. : 02s.");
    now = lastUse + 75;
    gui::call([&] { tab->updateIdleTime(); });
    EXPECT_EQ(text(33), "01m. : 15s.");

    // Link 37: the key window, read-only: the close button only, no public key.
    gui::call([&] { tab->executeCommand(kCommandShowKeyInfo); });
    const std::string keyWindow = windowOfClass("KEYINFO_WINDOW_IMP");
    ASSERT_FALSE(keyWindow.empty());
    screenshot(keyWindow, "session-key-window");
    auto shown = std::dynamic_pointer_cast<KeyInfoWindow>(windows->keyWindow);
    ASSERT_TRUE(shown);
    gui::call([&] {
        EXPECT_EQ(shown->getWidget(1)->text(), testsupport::FixtureKeyStore::kAlias);
        EXPECT_NO_THROW(shown->getWidget(11));
        for (int32_t absent : {7, 8, 9, 10, 106}) {
            EXPECT_THROW(shown->getWidget(absent), std::logic_error) << absent;
        }
        tab->closeInfoWindows();
    });
    EXPECT_TRUE(xvfb().waitWindowGone(keyWindow, 10s));
    panelCatalog.setLanguage(language);
}

}  // namespace

}  // namespace screens_integration_test
