#include "signer/commands/gui_command.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/base64.h"
#include "common/filesys.h"
#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "common/settings/user_settings.h"
#include "common/shared_codes.h"
#include "platform/registry/registry_file.h"
#include "signer/records/request_site.h"
#include "signer/testing/host_folder_fixture.h"
#include "signer/testing/scripted_user_dialogs.h"
#include "signer/testing/standing_dialogs.h"
#include "signer/ui/sealed_path.h"
#include "tests/support/full_disk.h"
#include "tests/support/test_support.h"

namespace gui_command_test {

namespace {

using json = nlohmann::json;

const json kKeyStoreFilter = json::array({{{"text", "Keystore (*.dat)"}, {"pattern", "*.dat"}}});

class GuiCommandTest : public HostFolderTest {
protected:
    void SetUp() override {
        HostFolderTest::SetUp();
        installUserDialogs(dialogs_);
        setLanguage("1033");
    }
    void TearDown() override {
        installUserDialogs(nullptr);
        HostFolderTest::TearDown();
    }

    static void setLanguage(const char* code) {
        platform::registry::writeString(kHostSettingsKey, kHostLanguageValue, code);
    }

    std::unique_ptr<GUICommand> run(uint32_t id, json params) const {
        auto command = std::make_unique<GUICommand>(id, std::move(params), store());
        command->execute();
        return command;
    }

    static SettingsStore store() { return userSettingsStore("https", "www.bank.test"); }

    std::string file(const std::string& name) const { return home_.home() + "/" + name; }

    std::shared_ptr<ScriptedUserDialogs> dialogs_ = std::make_shared<ScriptedUserDialogs>();
};

TEST_F(GuiCommandTest, TitlesAndFilterNamesFollowTheInterfaceLanguage) {
    struct Case {
        const char* language;
        std::string given;
        std::string filter;
    };
    const Case cases[] = {
        {"1033", "Keystore", "Keystore (*.dat)"},
        {"1049", "Keystore (*.dat)", "Хранилище ключей (*.dat)"},
        {"1049", "Хранилище", "Хранилище ключей (*.dat)"},
        // A language without texts of its own reads Russian.
        {"1058", "Keystore", "Хранилище ключей (*.dat)"},
        {"1033", "Signed PDF", "Signed PDF"},
        // The empty text is part of every entry: the first key's.
        {"1033", "", "All files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.given);
        setLanguage(c.language);
        EXPECT_EQ(translateFilters({{c.given, "*.dat"}})[0].text, c.filter);
        EXPECT_EQ(translateFilters({{c.given, "*.dat"}})[0].pattern, "*.dat");
    }
    setLanguage("1033");
    EXPECT_EQ(translateTitle("Select"), "Select keystore");
    EXPECT_EQ(translateTitle("папку"), "Specify the folder for data exchange");
    EXPECT_EQ(translateTitle(""), "Specify the file to save");
    EXPECT_EQ(translateTitle("", "TITLE_OPEN"), "Select a file");
    EXPECT_EQ(translateTitle("", "TITLE_FOLDER"), "Specify the folder for data exchange");
    EXPECT_EQ(translateTitle("Pick a contract"), "Pick a contract");
    EXPECT_TRUE(isKeyStoreDialog(translateFilters({{"Keystore", "*.dat"}})));
    EXPECT_FALSE(isKeyStoreDialog({}));
    EXPECT_FALSE(isKeyStoreDialog({{"All files", "*"}}));
}

TEST_F(GuiCommandTest, SelectFileOffersTheKeyStoreDefaultsAndRemembersTheChoice) {
    const std::string chosen = file("keys.dat");
    filesys::writeFile(chosen, Bytes{0xFB, 0xFF, 0x01});
    dialogs_->choose(chosen);
    const auto command =
        run(command_id::kSelectFile,
            {{"filters", kKeyStoreFilter}, {"propertyKey", "store"}, {"addData", true}});
    ASSERT_FALSE(command->error().isError()) << command->error().message();
    const auto shown = dialogs_->fileDialogs();
    ASSERT_EQ(shown.size(), 1u);
    // Untitled: titled for what it does, not as a save chooser.
    EXPECT_EQ(shown[0].title, "Select keystore");
    EXPECT_EQ(shown[0].fileName, "keys.dat");
    EXPECT_EQ(shown[0].startFolder, home_.home());
    EXPECT_FALSE(shown[0].save);
    EXPECT_EQ(command->result()["path"], chosen);
    EXPECT_EQ(decryptPath(command->result()["encrypted"], "www.bank.test"), chosen);
    // Base64 with the URL-safe alphabet unless asked otherwise.
    EXPECT_EQ(command->result()["data"], "-_8B");
    EXPECT_EQ(store().get("store"), chosen);
    EXPECT_EQ(store().get("store_is_file"), "true");

    // Cancelled: empty texts, no data, nothing remembered anew.
    const auto cancelled =
        run(command_id::kSelectFile, {{"propertyKey", "other"}, {"addData", true}});
    EXPECT_EQ(cancelled->result(), json({{"path", ""}, {"encrypted", ""}}));
    EXPECT_THROW(store().get("other"), BasicException);
    EXPECT_EQ(dialogs_->fileDialogs()[1].fileName, "");
    EXPECT_EQ(dialogs_->fileDialogs()[1].title, "Select a file");
}

// A home folder that cannot take the library's settings file, where the
// keys that seal the chosen path are kept: once the user has chosen, the
// page is told so in the session's language, naming no path.
TEST_F(GuiCommandTest, AHomeFolderThatCannotBeWrittenIsToldInWords) {
    const std::string chosen = file("keys.dat");
    filesys::writeFile(chosen, Bytes{0x01});
    // Nothing can be made below a file, whoever runs the test.
    filesys::writeFile(file("plain"), Bytes{0x01});
    const std::string home = file("plain") + "/home";
    testsupport::ScopedEnvironment unwritable("HOME", home);
    struct Case {
        int language;
        const char* says;
    };
    const Case cases[] = {
        {kLanguageRussian,
         "QUOLT Signer не может сохранить свои настройки: в домашнюю папку нельзя записывать. "
         "Разрешите запись в неё и повторите"},
        {kLanguageEnglish,
         "QUOLT Signer cannot save its settings: the home folder cannot be written to. Allow "
         "writing to it and try again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        setCatalogLanguage(c.language);
        dialogs_->choose(chosen);
        const auto command = run(command_id::kSelectFile, {{"filters", kKeyStoreFilter}});
        EXPECT_EQ(command->error().code(), 200);
        EXPECT_EQ(command->error().message(), c.says);
        EXPECT_EQ(command->error().message().find('/'), std::string::npos);
        EXPECT_EQ(command->error().details(), "");
    }
    setCatalogLanguage(kLanguageRussian);
}

// A home folder on a full disk on first use: the page is told that the disk
// is full, not that the folder is read-only.
TEST_F(GuiCommandTest, AFullHomeIsToldAsAFullDisk) {
    const std::string chosen = file("keys.dat");
    filesys::writeFile(chosen, Bytes{0x01});
    const std::string home = file("full-home");
    testsupport::ScopedEnvironment onFullDisk("HOME", home);
    setCatalogLanguage(kLanguageEnglish);
    dialogs_->choose(chosen);
    const auto outcome = testsupport::runOnFullDisk(home, [&] {
        const auto command = run(command_id::kSelectFile, {{"filters", kKeyStoreFilter}});
        return command->error().message() ==
                       "QUOLT Signer cannot save its settings: there is no space left on the "
                       "disk. Free some disk space and try again"
                   ? 0
                   : 1;
    });
    setCatalogLanguage(kLanguageRussian);
    if (!outcome) {
        GTEST_SKIP() << "skip condition no-mount-namespace: no mount namespace for a full disk";
    }
    EXPECT_EQ(*outcome, 0);
}

// Every chooser of a page names the origin that asks, as its prompts do;
// the control panel's choosers name none.
TEST_F(GuiCommandTest, ChoosersNameTheOriginThatAsks) {
    for (const char* origin : {"https://www.bank.test", ""}) {
        SCOPED_TRACE(origin);
        const RequestSiteScope scope("www.bank.test", origin);
        run(command_id::kSelectFile, {{"filters", kKeyStoreFilter}});
        run(command_id::kSaveFile, {{"data", "41"}});
        run(command_id::kSelectFolder, json::object());
        const auto files = dialogs_->fileDialogs();
        ASSERT_GE(files.size(), 2u);
        EXPECT_EQ(files[files.size() - 2].requester, origin);
        EXPECT_EQ(files.back().requester, origin);
        EXPECT_EQ(dialogs_->folderDialogs().back().requester, origin);
    }
}

TEST_F(GuiCommandTest, SelectFolderStartsWhereTheChoiceWasRememberedWhileItExists) {
    const std::string folder = file("exchange");
    std::filesystem::create_directories(folder);
    dialogs_->choose(folder);
    auto command = run(command_id::kSelectFolder, {{"propertyKey", "dir"}});
    EXPECT_EQ(command->result(), folder);
    EXPECT_EQ(store().get("dir_is_file"), "false");

    run(command_id::kSelectFolder, {{"propertyKey", "dir"}});
    std::filesystem::remove(folder);
    run(command_id::kSelectFolder, {{"propertyKey", "dir"}, {"title", "Folder"}});
    run(command_id::kSelectFolder, {{"rootFolder", 5}});
    const auto shown = dialogs_->folderDialogs();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].startFolder, "");
    EXPECT_EQ(shown[1].startFolder, folder);
    EXPECT_EQ(shown[2].startFolder, "");  // deleted since
    EXPECT_EQ(shown[3].startFolder, "");  // not a text
    EXPECT_EQ(shown[0].title, "Specify the folder for data exchange");
    // A cancel leaves the result empty and the remembered folder as it was.
    EXPECT_EQ(run(command_id::kSelectFolder, {{"propertyKey", "dir"}})->result(), "");
    EXPECT_EQ(store().get("dir"), folder);
}

TEST_F(GuiCommandTest, SaveFileReplacesOrAppends) {
    const std::string target = file("out.bin");
    struct Case {
        int saveMode;
        const char* data;
        bool existed;
        Bytes expected;
        bool overwritePrompt;
    };
    const Case cases[] = {
        {0, "0A0B", true, {0x0A, 0x0B}, true},
        {0, "", true, {}, true},
        {1, "0A0B", true, {0xEE, 0x0A, 0x0B}, false},
        {1, "0A0B", false, {0x0A, 0x0B}, false},
        {1, "", true, {0xEE}, false},
        {1, "", false, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.saveMode) + " " + c.data + (c.existed ? " existing" : ""));
        std::filesystem::remove(target);
        if (c.existed) {
            filesys::writeFile(target, Bytes{0xEE});
        }
        dialogs_->choose(target);
        const auto command = run(command_id::kSaveFile, {{"saveMode", c.saveMode},
                                                         {"data", c.data},
                                                         {"defaultName", "out.bin"},
                                                         {"propertyKey", "saved"}});
        ASSERT_FALSE(command->error().isError()) << command->error().message();
        EXPECT_EQ(testsupport::readFile(target), c.expected);
        EXPECT_EQ(dialogs_->fileDialogs().back().overwritePrompt, c.overwritePrompt);
        EXPECT_TRUE(dialogs_->fileDialogs().back().save);
        EXPECT_EQ(command->result()["path"], target);
    }
    EXPECT_EQ(store().get("saved"), target);
}

// Runs body in a child process of a user namespace of its own, where the
// test's files obey their permission bits even when the test runs as root:
// the namespace maps no user, so no capability reaches them. body's result
// is the child's exit code; none when the system lends no such namespace.
std::optional<int> runWithoutFileCapabilities(const std::function<int()>& body) {
    constexpr int kNoNamespace = 77;
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(::unshare(CLONE_NEWUSER) == 0 ? body() : kNoNamespace);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (child < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace)) {
        return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An append onto a file that exists but cannot be read fails as a file that
// cannot be read does, and the file keeps its bytes.
TEST_F(GuiCommandTest, AnAppendNeverReplacesAFileItCannotRead) {
    const std::string target = file("unreadable.bin");
    const Bytes old = {0xEE, 0x01};
    filesys::writeFile(target, old);
    ASSERT_EQ(::chmod(target.c_str(), 0200), 0);
    dialogs_->choose(target);
    const auto outcome = runWithoutFileCapabilities([&] {
        if (::access(target.c_str(), R_OK) == 0) {
            return 10;  // still readable: the test would show nothing
        }
        setCatalogLanguage(kLanguageEnglish);  // in the child alone
        const auto command = run(command_id::kSaveFile, {{"saveMode", 1}, {"data", "0A0B"}});
        if (command->error().code() != status::kFileRead) {
            return 1;
        }
        return command->error().message() ==
                           "Error reading file \"" + target + "\". Permission denied" &&
                       command->error().details() == target
                   ? 0
                   : 2;
    });
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    if (!outcome) {
        GTEST_SKIP() << "skip condition no-user-namespace: no user namespace to take the "
                        "test's rights over its files";
    }
    EXPECT_EQ(*outcome, 0);
    EXPECT_EQ(testsupport::readFile(target), old);
}

// Bounds whole reads for a test; lifts the bound again.
class WholeReadBound {
public:
    explicit WholeReadBound(uint64_t bytes) { filesys::setWholeReadBound(bytes); }
    ~WholeReadBound() { filesys::setWholeReadBound(0); }
    WholeReadBound(const WholeReadBound&) = delete;
    WholeReadBound& operator=(const WholeReadBound&) = delete;
};

// The old content is copied on disk, not read into memory: a file larger
// than any whole read may hold takes the data after its own bytes, and the
// file keeps its permissions and, where the writer may, its owner.
TEST_F(GuiCommandTest, AnAppendCopiesTheOldFileOnDiskAndKeepsItsModeAndOwner) {
    const std::string target = file("large.bin");
    Bytes expected = testsupport::randomBytes((3 << 20) + 5, 128);
    filesys::writeFile(target, expected);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
    }
    const WholeReadBound bound(1 << 20);
    ASSERT_THROW(filesys::readFile(target), filesys::ReadFileError);
    dialogs_->choose(target);
    const auto command = run(command_id::kSaveFile, {{"saveMode", 1}, {"data", "0A0B0C"}});
    ASSERT_FALSE(command->error().isError()) << command->error().message();
    expected.insert(expected.end(), {0x0A, 0x0B, 0x0C});
    EXPECT_EQ(testsupport::readFile(target), expected);
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(status.st_uid, 4321u);
        EXPECT_EQ(status.st_gid, 4322u);
    }
}

// A disk that fills while the old content is copied: the page is told as
// for any full disk, and the old file and nothing else stays.
TEST_F(GuiCommandTest, AnAppendOntoAFullDiskLeavesTheOldFile) {
    const std::string folder = file("full");
    const std::string target = folder + "/kept.bin";
    dialogs_->choose(target);
    const auto outcome = testsupport::runOnFullDisk(folder, [&] {
        // Room for the old file and little more.
        const std::string filler = folder + "/.filler";
        struct stat status {};
        if (::stat(filler.c_str(), &status) != 0 ||
            ::truncate(filler.c_str(), status.st_size - 3 * 4096) != 0) {
            return 10;
        }
        const Bytes old(4096, 0x5A);
        filesys::writeFile(target, old);
        setCatalogLanguage(kLanguageEnglish);  // in the child alone
        const auto command =
            run(command_id::kSaveFile, {{"saveMode", 1}, {"data", std::string(3 * 4096 * 2, 'A')}});
        const bool told = command->error().code() == status::kFileWrite &&
                          command->error().message() ==
                              "Error writing file \"" + target + "\". No space left on device";
        const bool kept = testsupport::readFile(target) == old &&
                          filesys::listFolder(folder, true, false, false).size() == 2;
        return told ? (kept ? 0 : 2) : 1;
    });
    if (!outcome) {
        GTEST_SKIP() << "skip condition no-mount-namespace: no mount namespace for a full disk";
    }
    EXPECT_EQ(*outcome, 0);
}

// A save's data the caller lent waits in the caller's memory while the
// window stands and is read only once the user chose the file: the bytes
// there when the window answered are the ones written.
TEST_F(GuiCommandTest, ALentSaveDataIsReadOnlyOnceItsStandingWindowAnswered) {
    class LeavesWindowsStanding : public UserWaitObserver {
    public:
        void waitingForUser(bool) noexcept override {}
        WindowWay windowWay() noexcept override { return WindowWay::kLeftStanding; }
    };
    LeavesWindowsStanding observer;
    const RequestSiteScope scope("bank.test", "https://www.bank.test", &observer);
    const std::string target = file("lent.bin");
    for (const int saveMode : {0, 1}) {
        SCOPED_TRACE(saveMode);
        filesys::writeFile(target, Bytes{0xEE});
        std::string lent = "0A0B";
        dialogs_->choose(target);
        GUICommand command(command_id::kSaveFile, {{"saveMode", saveMode}}, store());
        command.lendTexts({{"data", lent}});
        command.execute();
        ASSERT_GE(command.standingDescriptor(), 0);
        lent.replace(0, 4, "0C0D");
        command.finishStanding();
        ASSERT_FALSE(command.error().isError()) << command.error().message();
        const Bytes expected = saveMode == 0 ? Bytes{0x0C, 0x0D} : Bytes{0xEE, 0x0C, 0x0D};
        EXPECT_EQ(testsupport::readFile(target), expected);
    }
}

TEST_F(GuiCommandTest, BadParametersFailWithTheirStatuses) {
    struct Case {
        uint32_t id;
        json params;
        int status;
        size_t dialogsShown;
    };
    const Case cases[] = {
        {command_id::kSaveFile, {{"saveMode", 2}}, 203, 0},
        {command_id::kSelectFile, {{"addData", "yes"}}, 200, 1},  // read once chosen
        {command_id::kSelectFile, {{"title", 5}}, 200, 0},
        {command_id::kSelectFile, {{"filters", "*.dat"}}, 200, 0},
        {command_id::kShowCertificate, json::object(), 203, 0},
        {command_id::kShowCertificate, {{"x509", "30"}, {"format", "octal"}}, 204, 0},
        {command_id::kSelectFile, {{"addData", true}, {"format", "octal"}}, 204, 1},
        {command_id::kSaveFile, {{"data", "zz"}, {"format", "octal"}}, 204, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + c.params.dump());
        const size_t before = dialogs_->fileDialogs().size();
        dialogs_->choose(file("chosen"));
        filesys::writeFile(file("chosen"), Bytes{1});
        const auto command = run(c.id, c.params);
        EXPECT_EQ(command->error().code(), c.status) << command->error().message();
        EXPECT_EQ(dialogs_->fileDialogs().size() - before, c.dialogsShown);
    }
}

TEST_F(GuiCommandTest, CertificateWindowGetsTheBytesAndTheCommandReturnsAtOnce) {
    const auto command = run(command_id::kShowCertificate, {{"x509", "3003020101"}});
    EXPECT_EQ(command->result(), json::object());
    ASSERT_EQ(dialogs_->certificates().size(), 1u);
    EXPECT_EQ(dialogs_->certificates()[0], (Bytes{0x30, 0x03, 0x02, 0x01, 0x01}));
}

// Counts the windows open at once; each stays open a moment.
class OverlapProbe : public ScriptedUserDialogs {
public:
    std::string showFolderDialog(const std::string&, const std::string&,
                                 const std::string&) override {
        const int now = ++open_;
        int seen = most_.load();
        while (now > seen && !most_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --open_;
        return "";
    }
    int most() const { return most_.load(); }

private:
    std::atomic<int> open_{0};
    std::atomic<int> most_{0};
};

TEST_F(GuiCommandTest, OneWindowAtATimeWhicheverSessionAsks) {
    const auto probe = std::make_shared<OverlapProbe>();
    installUserDialogs(probe);
    std::vector<std::thread> pages;
    for (const char* host : {"https://a.test", "https://b.test", "https://c.test"}) {
        pages.emplace_back([host] {
            GUICommand command(command_id::kSelectFolder, json::object(),
                               userSettingsStore("", host));
            command.execute();
        });
    }
    for (auto& page : pages) {
        page.join();
    }
    EXPECT_EQ(probe->most(), 1);
}

TEST_F(GuiCommandTest, EachSiteHasOneWindowAndNoSiteWaitsForAnothers) {
    const auto chooser = std::make_shared<StandingUserDialogs>();
    installUserDialogs(chooser);
    const auto selectFolderFor = [this](const char* site) {
        const RequestSiteScope scope(site);
        return run(command_id::kSelectFolder, json::object());
    };
    std::thread first([&] { selectFolderFor("https://a.test"); });
    ASSERT_TRUE(chooser->waitStanding(1));

    // The same site again: refused at once, not queued behind its window,
    // in the catalogue's language.
    const struct {
        CatalogLanguage language;
        const char* text;
    } refusals[] = {
        {kLanguageEnglish, "A window opened for this page is still open. Close it and try again"},
        {kLanguageRussian,
         "Окно, открытое по запросу этой страницы, ещё не закрыто. Закройте его и повторите "
         "попытку"},
    };
    for (const auto& refusal : refusals) {
        setCatalogLanguage(refusal.language);
        const auto second = selectFolderFor("https://a.test");
        EXPECT_EQ(second->error().code(), 200);
        EXPECT_EQ(second->error().message(), refusal.text);
    }
    setCatalogLanguage(kLanguageRussian);
    // Another site opens its own.
    std::thread other([&] { selectFolderFor("https://b.test"); });
    EXPECT_TRUE(chooser->waitStanding(2));
    chooser->closeAll();
    first.join();
    other.join();
    EXPECT_FALSE(selectFolderFor("https://a.test")->error().isError());

    // A page's certificate window holds the turn while it stands; the
    // control panel's do not.
    installUserDialogs(dialogs_);
    const auto showCertificateFor = [this](const char* site) {
        const RequestSiteScope scope(site);
        return run(command_id::kShowCertificate, {{"x509", "3003020101"}})->error().code();
    };
    EXPECT_EQ(showCertificateFor("https://a.test"), 0);
    EXPECT_EQ(showCertificateFor("https://a.test"), 200);
    EXPECT_EQ(showCertificateFor("https://b.test"), 0);
    EXPECT_EQ(showCertificateFor("qs-control-panel"), 0);
    EXPECT_EQ(showCertificateFor("qs-control-panel"), 0);
    dialogs_->closeCertificateWindows();
    EXPECT_EQ(showCertificateFor("https://a.test"), 0);
    dialogs_->closeCertificateWindows();
}

TEST_F(GuiCommandTest, WithoutADesktopBackEndTheCommandFails) {
    installUserDialogs(nullptr);
    EXPECT_EQ(run(command_id::kSelectFolder, json::object())->error().code(), 200);
}

}  // namespace

}  // namespace gui_command_test
