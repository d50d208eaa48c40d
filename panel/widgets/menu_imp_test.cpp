/*
 * Checks the list logic of MenuImp through a scripted back-end: the order after edits, which entry
 * a command id runs, and the swap of the host's start and stop entries. The table-driven tests
 * build a new menu for each case, so no entries carry over from one case to the next.
 */
#include "panel/widgets/menu_imp.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "panel/widgets/gui_thread.h"
#include "tests/panel/support/fake_services.h"
#include "tests/panel/support/gui_thread_release.h"
#include "tests/panel/support/scripted_backend.h"

namespace menu_imp_test {

namespace {

MenuItem item(int32_t id, const char* text = "QSCP-003001") {
    return MenuItem{text, std::make_shared<Command>(id)};
}

std::vector<int32_t> idsOf(const MenuImp& menu) {
    std::vector<int32_t> ids;
    for (const MenuItem& entry : menu.items()) {
        ids.push_back(entry.id());
    }
    return ids;
}

class MenuTest : public ::testing::Test {
protected:
    // The claimed GUI thread is process-wide state and would otherwise outlast the test that set
    // it.
    void TearDown() override { gui::releaseGuiThread(); }

    ScriptedMenu menu_{std::make_shared<ScriptedLog>()};
};

TEST_F(MenuTest, AddRemoveAndReplaceKeepDisplayOrder) {
    struct Case {
        const char* name;
        std::vector<int32_t> before;
        int32_t oldId;
        int32_t newId;
        std::vector<int32_t> after;
    };
    // In the third case 2 goes before the first 1, giving 2, 1, 4, 1, and removing both 1s leaves
    // 2, 4. In the last case the inserted 1 matches the old id as well, so only 4 remains.
    const Case cases[] = {
        {"replaced in place", {4, 1, 6}, 1, 2, {4, 2, 6}},
        {"old id absent: appended", {4, 6}, 1, 2, {4, 6, 2}},
        {"old id twice: before the first, both removed", {1, 4, 1}, 1, 2, {2, 4}},
        {"same id: the new entry goes too", {4, 1}, 1, 1, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMenu menu{std::make_shared<ScriptedLog>()};
        for (int32_t id : c.before) {
            menu.addItem(item(id));
        }
        menu.replaceItem(c.oldId, item(c.newId));
        EXPECT_EQ(idsOf(menu), c.after);
    }
    menu_.addItem(item(4));
    menu_.addItem(item(6));
    menu_.addItem(item(4));
    menu_.removeItem(4);
    EXPECT_EQ(idsOf(menu_), std::vector<int32_t>{6});
}

TEST_F(MenuTest, ExecuteRunsTheFirstEntryAndAnswersFalseWithoutOneOrOnAnError) {
    std::vector<int> runs;
    menu_.addItem(
        MenuItem{"QSCP-003001", std::make_shared<Command>(4, [&] { runs.push_back(1); })});
    menu_.addItem(
        MenuItem{"QSCP-003001", std::make_shared<Command>(4, [&] { runs.push_back(2); })});
    menu_.addItem(MenuItem{
        "QSCP-003002", std::make_shared<Command>(6, [] { throw std::runtime_error("failed"); })});
    // Two entries share id 4; only the first may run, so runs holds a single 1.
    EXPECT_TRUE(menu_.execute(4));
    EXPECT_EQ(runs, std::vector<int>{1});
    EXPECT_FALSE(menu_.execute(6));
    // No entry has id 2: execute turns the lookup's exception into false, while findItem itself
    // lets it out.
    EXPECT_FALSE(menu_.execute(2));
    EXPECT_THROW(menu_.findItem(2), std::logic_error);
}

TEST_F(MenuTest, RefreshServerItemShowsTheEntryThatMatchesTheHost) {
    struct Case {
        const char* name;
        std::vector<int32_t> before;
        bool running;
        std::vector<int32_t> after;
        const char* wantedText;
    };
    const Case cases[] = {
        {"empty menu stays empty", {}, true, {}, nullptr},
        {"running: run becomes stop in place", {4, 1, 6}, true, {4, 2, 6}, "QSCP-000002"},
        {"stopped: stop becomes run", {4, 2, 6}, false, {4, 1, 6}, "QSCP-000001"},
        {"stop already there", {4, 2, 6}, true, {4, 2, 6}, "QSCP-000002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMenu menu{std::make_shared<ScriptedLog>()};
        for (int32_t id : c.before) {
            // Each id other than 1 gets the stop text, 4 and 6 included; only the entry at index 1
            // has its text checked.
            menu.addItem(item(id, id == 1 ? "QSCP-000001" : "QSCP-000002"));
        }
        FakeHostController host;
        host.running = c.running;
        menu.refreshServerItem(host);
        EXPECT_EQ(idsOf(menu), c.after);
        // An empty menu returns before the host is asked; otherwise one question settles both the
        // wanted and the other id.
        EXPECT_EQ(host.runningQuestions, c.before.empty() ? 0 : 1);
        // The empty case has no entry at index 1, and at(1) would throw there.
        if (c.wantedText != nullptr) {
            EXPECT_EQ(menu.items().at(1).text, c.wantedText);
            // The back-end drew every label again in the current language.
            EXPECT_EQ(menu.labels().at(1), c.running ? "Остановить" : "Запустить");
        }
    }
}

}  // namespace

}  // namespace menu_imp_test
