/*
 * Drives the keys tab against a scripted library and a scripted page, and reads back both the
 * widgets and the requests sent. start wires script, page and tab together from a map of answers
 * by command number. The tests call reload directly, so it has ended when the call returns. Work
 * that the tab starts by itself runs on a worker, and there the tests wait for a count or for the
 * background work to end. Two tests hold threads at chosen points to force operations to meet.
 */
#include "panel/screens/keys_tab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <utility>
#include <vector>

#include "common/settings/user_settings.h"
#include "panel/widgets/background_work.h"
#include "tests/panel/support/screens_fixture.h"
#include "tests/panel/support/scripted_library_fixture.h"

namespace keys_tab_test {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using paneltest::eventually;
using paneltest::RecordingWindows;
using paneltest::ScriptedLibrary;

const json kStore{{"id", "RT-1"}, {"cryptoType", "rutoken_3000"}};
const json kKey1{{"keyAlias", "first"}, {"systemId", 1}};
const json kKey2{{"keyAlias", "second"}, {"systemId", 2}};
const json kKey3{{"keyAlias", "no certificate"}, {"systemId", 3}};
const json kCertificate1{{"x509", "MIIB1"}, {"subject", "one"}};
const json kCertificate2{{"x509", "MIIB2"}, {"subject", "two"}};

json result(const json& value) {
    return {{"result", value}};
}

json failure(int status) {
    return {{"error", {{"status", status}, {"message", "device " + std::to_string(status)}}}};
}

// A token store with three keys and two certificates: the first certificate
// belongs to the second key, the second to the first, the third key has none.
json tokenAnswers(const std::string& type = "rutoken_3000") {
    json store = kStore;
    store["cryptoType"] = type;
    // Answers by command number: 151 gives the types, 111 the stores, 120 the keys, 172 the
    // certificates and 125 the public key. 174 is asked once per certificate, so its array gives
    // key 2 for the first and key 1 for the second.
    return {{"151", result(json::array({type}))},
            {"111", result(json::array({store}))},
            {"120", result(json::array({kKey1, kKey2, kKey3}))},
            {"172", result(json::array({kCertificate1, kCertificate2}))},
            {"174", json::array({result(kKey2), result(kKey1)})},
            {"125", result("0A0B0C")}};
}

class KeysTabTest : public ::testing::Test {
protected:
    void start(json answers) {
        // The previous script's environment goes first: its restore would
        // undo the next one's.
        tab_.reset();
        library_.reset();
        script_.reset();
        script_ = std::make_unique<ScriptedLibrary>(std::move(answers));
        library_ = script_->open();
        page_ = gui::call([] { return paneltest::scriptedPage(PanelWindow::kKeysTab); });
        tab_ = std::make_shared<KeysTab>([library = library_] { return library; }, windows_);
        tab_->setContext(page_->widgets().at(PanelWindow::kKeysTab));
    }

    ComboboxItems& box(int32_t id) const {
        return dynamic_cast<ComboboxItems&>(*page_->getWidget(id));
    }
    json items(int32_t id) const {
        return gui::call([&] { return box(id).items(); });
    }
    int32_t selected(int32_t id) const {
        return gui::call([&] { return box(id).selectedIndex(); });
    }
    // Selects on the GUI thread, then tells the tab on the caller's thread, as the tab's list work
    // waits for the GUI thread in turn. That work has ended when choose returns.
    void choose(int32_t id, int32_t index) {
        gui::call([&] { box(id).select(index); });
        tab_->onSelectionChange(*page_->getWidget(id));
    }
    bool enabled(int32_t id) const {
        return gui::call([&] { return page_->getWidget(id)->isEnabled(); });
    }
    int count(int command) const {
        const auto ids = script_->commandIds();
        return static_cast<int>(std::count(ids.begin(), ids.end(), command));
    }
    std::vector<json> paramsOf(int command) const {
        std::vector<json> params;
        for (const json& request : script_->requests()) {
            if (request["commandId"] == command) {
                params.push_back(request["params"]);
            }
        }
        return params;
    }

    // First, so that it outlives every widget call.
    paneltest::GuiLoop gui_;
    std::unique_ptr<ScriptedLibrary> script_;
    std::shared_ptr<SignerLibrary> library_;
    std::shared_ptr<ScriptedWindow> page_;
    std::shared_ptr<RecordingWindows> windows_ = std::make_shared<RecordingWindows>();
    // Declared last and so destroyed first, before the page, the library and the script it works
    // with.
    std::shared_ptr<KeysTab> tab_;
};

TEST_F(KeysTabTest, CertificatesAndKeysPickEachOther) {
    start(tokenAnswers());
    tab_->reload();
    EXPECT_EQ(items(21), json::array({kStore}));
    EXPECT_EQ(paramsOf(109), std::vector<json>{kStore});
    // The first certificate is selected and picks its key.
    EXPECT_EQ(selected(23), 0);
    // Certificate 1 belongs to key 2, which stands at index 1 of the key list.
    EXPECT_EQ(selected(25), 1);
    for (int32_t id : {20, 21, 23, 25, 22, 24, 28}) {
        EXPECT_TRUE(enabled(id)) << id;
    }
    choose(23, 1);
    EXPECT_EQ(selected(25), 0);
    // A key without certificate leaves the certificate list without one.
    choose(25, 2);
    EXPECT_EQ(selected(23), -1);
    EXPECT_FALSE(enabled(22));
    EXPECT_TRUE(enabled(24));
    choose(25, 1);
    EXPECT_EQ(selected(23), 0);
}

TEST_F(KeysTabTest, ListsAndButtonsByCryptoType) {
    const json remembered{{"path", "/keys/store.dat"}, {"encrypted", "E1"}};
    const struct {
        const char* type;
        bool tokenButton;
        bool certificates;
    } cases[] = {
        {"rutoken_3000", true, true}, {"cryptopro", false, true}, {"ccom34", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        start(tokenAnswers(c.type));
        setUserProperties(json::array({{{"key", "QS_USED_FILE_KEYSTORE"}, {"value", remembered}}}),
                          false);
        tab_->reload();
        EXPECT_EQ(enabled(28), c.tokenButton);
        EXPECT_EQ(enabled(23), c.certificates);
        EXPECT_EQ(items(23).size(), 2U);
        // Command 200 is the file dialog; ccom34 does without it because the remembered store is
        // found.
        EXPECT_EQ(count(200), 0);
    }
}

TEST_F(KeysTabTest, RememberedStoreOnEntryFileDialogOnTypeChange) {
    const json remembered{{"path", "/keys/store.dat"}, {"encrypted", "E1"}};
    const json chosen{{"path", "/keys/other.dat"}, {"encrypted", "E2"}};
    json answers = tokenAnswers("ccom34");
    answers["200"] = result(chosen);
    start(answers);
    setUserProperties(json::array({{{"key", "QS_USED_FILE_KEYSTORE"}, {"value", remembered}}}),
                      false);
    tab_->reload();
    EXPECT_EQ(items(21), json::array({remembered}));
    EXPECT_EQ(count(200), 0);
    EXPECT_EQ(paramsOf(109).back(), json({{"type", 1}, {"id", "E1"}}));
    // Index 0 is already selected, but the tab acts on the call and not on a difference. A type
    // change passes over the remembered store, so command 200 is sent and its answer becomes the
    // one store of the list.
    choose(20, 0);
    EXPECT_EQ(count(200), 1);
    EXPECT_EQ(items(21), json::array({chosen}));
    EXPECT_EQ(paramsOf(109).back(), json({{"type", 1}, {"id", "E2"}}));
    EXPECT_FALSE(enabled(23));
}

TEST_F(KeysTabTest, AMissingDeviceReloadsTheTab) {
    // Statuses 301 and 355 count as a missing device, whether they come from selecting the key
    // (122), reading its public key (125) or asking for the store's data (108). Status 207 is
    // another error and must not start a reload.
    const struct {
        int command;
        int failing;
        int status;
        bool reloads;
    } cases[] = {
        {18, 122, 301, true}, {18, 125, 355, true}, {25, 108, 301, true}, {18, 122, 207, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + " " + std::to_string(c.status));
        json answers = tokenAnswers();
        answers[std::to_string(c.failing)] = failure(c.status);
        start(answers);
        tab_->reload();
        ASSERT_EQ(count(151), 1);
        EXPECT_TRUE(gui::call([&] { return tab_->executeCommand(c.command); }));
        EXPECT_TRUE(windows_->shown.empty());
        // The count reaches 2 only after the reload has turned list 20 off, so from then on list
        // 20 being enabled again marks the reload's end. The next start must not take the script
        // away from a running worker.
        if (c.reloads) {
            EXPECT_TRUE(eventually([&] { return count(151) == 2; }));
        } else {
            // A reload would have been started with the command.
            EXPECT_TRUE(panel::waitForBackgroundWork(testsupport::kSafetyNet));
            EXPECT_EQ(count(151), 1);
        }
        // The reload ends before the next case.
        EXPECT_TRUE(eventually([&] { return enabled(20) && enabled(24); }));
    }
}

TEST_F(KeysTabTest, AnOperationMeetingARunningOneIsDropped) {
    start(tokenAnswers());
    tab_->reload();
    const int before = static_cast<int>(script_->requests().size());
    // The library is handed to the next reload only when the test says: the
    // reload holds the tab meanwhile.
    std::promise<void> asked;
    std::promise<void> handOver;
    std::shared_future<void> handedOver = handOver.get_future().share();
    std::atomic<bool> gated{true};
    tab_ = std::make_shared<KeysTab>(
        [&asked, handedOver, &gated, library = library_] {
            // exchange lets just the first request for the library wait; later ones in the same
            // reload pass.
            if (gated.exchange(false)) {
                asked.set_value();
                handedOver.wait();
            }
            return library;
        },
        windows_);
    tab_->setContext(page_->widgets().at(PanelWindow::kKeysTab));
    auto reload = std::async(std::launch::async, [this] { tab_->reload(); });
    // From here on the reload holds the tab's mutex, as it asks for the library from inside its
    // list operation.
    ASSERT_EQ(asked.get_future().wait_for(testsupport::kSafetyNet), std::future_status::ready);
    // The GUI thread busy too: a choice that meets the reload waits for
    // neither.
    std::promise<void> guiBusy;
    std::promise<void> release;
    // The callback gets a plain pointer to hold, so hold must live until it returns. It does,
    // because reload.get() below cannot end before the GUI thread is free to serve the reload.
    struct GuiHold {
        std::promise<void>* busy;
        std::shared_future<void> released;
    } hold{&guiBusy, release.get_future().share()};
    // Hands the callback to the GUI thread, which then stands still until release is set. The plus
    // turns the lambda into the plain function pointer that GLib takes.
    g_main_context_invoke(
        nullptr,
        +[](gpointer data) -> gboolean {
            auto* held = static_cast<GuiHold*>(data);
            held->busy->set_value();
            held->released.wait();
            return G_SOURCE_REMOVE;
        },
        &hold);
    ASSERT_EQ(guiBusy.get_future().wait_for(testsupport::kSafetyNet), std::future_status::ready);
    auto choice =
        std::async(std::launch::async, [this] { tab_->onSelectionChange(*page_->getWidget(21)); });
    EXPECT_EQ(choice.wait_for(testsupport::kSafetyNet), std::future_status::ready);
    release.set_value();
    handOver.set_value();
    reload.get();
    // Only the reload reached the library.
    const auto ids = script_->commandIds();
    // A choice that had got through would have added a second 109.
    EXPECT_EQ(std::count(ids.begin() + before, ids.end(), 151), 1);
    EXPECT_EQ(std::count(ids.begin() + before, ids.end(), 109), 1);
}

TEST_F(KeysTabTest, KeyWindowOneAtATimeAndItsChangesRefillTheKeys) {
    const struct {
        int message;
        bool selectsAgain;
    } cases[] = {{kKeyRenamedMessage, true}, {kKeyDeletedMessage, false}};
    for (const auto& c : cases) {
        windows_->shown.clear();
        start(tokenAnswers());
        tab_->reload();
        ASSERT_TRUE(gui::call([&] { return tab_->executeCommand(18); }));
        ASSERT_EQ(windows_->shown.size(), 1U);
        const auto window = windows_->shown[0];
        // Certificate 1 is selected after the reload and picks key 2, so the window gets key 2
        // with its public key added, split into pairs: 0A0B0C becomes 0A 0B 0C.
        json expected = kKey2;
        expected["publicKey"] = "0A 0B 0C";
        EXPECT_EQ(window->record, expected);
        EXPECT_FALSE(window->readOnly);
        // A second press while it is open opens nothing.
        gui::call([&] { tab_->executeCommand(18); });
        EXPECT_EQ(windows_->shown.size(), 1U);

        // Counted after the second press, since that press also selects the key in the library
        // before the window is refused.
        const int keyLists = count(120);
        const int selections = count(122);
        gui::call([&] { window->onKeyListChanged(c.message); });
        ASSERT_TRUE(eventually([&] { return count(120) == keyLists + 1; }));
        // A rename selects the listed key in the library again after the refill, a deletion does
        // not.
        if (c.selectsAgain) {
            ASSERT_TRUE(eventually([&] { return count(122) == selections + 1; }));
            EXPECT_EQ(paramsOf(122).back(), items(25)[static_cast<size_t>(selected(25))]);
        } else {
            // The refill that would select again has ended.
            EXPECT_TRUE(panel::waitForBackgroundWork(testsupport::kSafetyNet));
            EXPECT_EQ(count(122), selections);
        }
        window->close();
        gui::call([&] { tab_->executeCommand(18); });
        EXPECT_EQ(windows_->shown.size(), 2U);
        gui::call([&] { tab_->closeInfoWindows(); });
        EXPECT_FALSE(windows_->shown[1]->open);
    }
}

TEST_F(KeysTabTest, TokenButtonOpensTheStoreWindow) {
    json answers = tokenAnswers();
    const json info{{"id", "RT-1"}, {"loginRequired", true}};
    answers["108"] = result(info);
    start(answers);
    tab_->reload();
    gui::call([&] { tab_->executeCommand(25); });
    ASSERT_EQ(windows_->shown.size(), 1U);
    EXPECT_EQ(windows_->shown[0]->kind, "token");
    EXPECT_EQ(windows_->shown[0]->record, info);
}

// A button that tells the test when an operation of the tab turns it off:
// the operation holds the tab then, and waits for the GUI thread in this
// very call.
class ReportingButton : public ScriptedWidget {
public:
    using ScriptedWidget::ScriptedWidget;
    void enable(bool enabled) override {
        ScriptedWidget::enable(enabled);
        if (!enabled && onDisabled) {
            // exchange empties onDisabled before the call, so it runs once. An empty onDisabled
            // later tells the test that the report was made.
            std::exchange(onDisabled, nullptr)();
        }
    }
    std::function<void()> onDisabled;
};

// A key window reports a rename on the GUI thread while a reload holds the
// tab and waits for the GUI thread: both must finish.
TEST_F(KeysTabTest, ARenameReportedDuringAReloadDoesNotDeadlock) {
    start(tokenAnswers());
    tab_->reload();
    const int selections = count(122);
    std::vector<WidgetEntry> widgets = page_->widgets().at(PanelWindow::kKeysTab);
    const auto token = std::find_if(widgets.begin(), widgets.end(),
                                    [](const WidgetEntry& entry) { return entry.id == 28; });
    ASSERT_NE(token, widgets.end());
    const auto button =
        std::make_shared<ReportingButton>(WidgetKind::Button, token->id, token->widget->info(),
                                          nullptr, std::make_shared<ScriptedLog>());
    // Runs inside the GUI call with which runListOperation turns the button off, so the reload
    // holds the mutex while the GUI thread makes the report.
    button->onDisabled = [this] { tab_->onKeyListChanged(kKeyRenamedMessage); };
    token->widget = button;
    tab_->setContext(widgets);
    auto reload = std::async(std::launch::async, [this] { tab_->reload(); });
    // Both parts have to end: the reload itself, and the refill queued behind it, seen by the one
    // selection that a rename adds.
    const bool finished = reload.wait_for(10s) == std::future_status::ready &&
                          eventually([&] { return count(122) == selections + 1; });
    if (!finished) {
        // The threads wait for each other for good: nothing can be cleaned up.
        std::cerr << "the key list refresh and the reload wait for each other\n";
        // Returning would hang as well, because the destructor of a future from std::async waits
        // for its thread.
        std::abort();
    }
    EXPECT_FALSE(button->onDisabled);
    EXPECT_EQ(count(151), 2);
}

}  // namespace

}  // namespace keys_tab_test
