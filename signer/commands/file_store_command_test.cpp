#include "signer/commands/file_store_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/base64.h"
#include "common/code_pages.h"
#include "common/filesys.h"
#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "common/settings/user_settings.h"
#include "common/shared_codes.h"
#include "common/zip_archive.h"
#include "platform/registry/registry_file.h"
#include "signer/commands/file_store_folder.h"
#include "signer/commands/gui_command.h"
#include "signer/records/request_site.h"
#include "signer/testing/file_name_cases.h"
#include "signer/testing/host_folder_fixture.h"
#include "signer/testing/scripted_user_dialogs.h"
#include "signer/testing/standing_dialogs.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kSite = "www.bank.test";

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string archiveOf(const std::vector<ZipArchive::Entry>& entries) {
    ZipArchive archive;
    for (const auto& entry : entries) {
        archive.addEntry(entry);
    }
    return utils::base64UrlEncode(archive.pack());
}

// Name → content of every entry of a Base64url archive.
std::map<std::string, std::string> unpack(const json& result) {
    std::map<std::string, std::string> files;
    for (const auto& entry :
         ZipArchive(utils::base64UrlDecode(result.get<std::string>())).entries()) {
        files[entry.name] = std::string(entry.data.begin(), entry.data.end());
    }
    return files;
}

class FileStoreTest : public HostFolderTest {
protected:
    void SetUp() override {
        HostFolderTest::SetUp();
        installUserDialogs(dialogs_);
        platform::registry::writeString(kHostSettingsKey, kHostLanguageValue, "1033");
        setCatalogLanguage(kLanguageEnglish);
        folder_ = home_.home() + "/exchange";
        fs::create_directories(folder_);
    }
    void TearDown() override {
        setCatalogLanguage(kLanguageRussian);
        installUserDialogs(nullptr);
        HostFolderTest::TearDown();
    }

    static SettingsStore store(const char* host = kSite) {
        return userSettingsStore("https", host);
    }

    // The folder chosen under "dir" the way the folder chooser remembers it.
    void chooseFolder(const std::string& folder, const char* host = kSite) const {
        dialogs_->choose(folder);
        GUICommand chooser(command_id::kSelectFolder, {{"propertyKey", "dir"}}, store(host));
        chooser.execute();
        ASSERT_FALSE(chooser.error().isError()) << chooser.error().message();
    }

    std::unique_ptr<UMarv2Command> run(uint32_t id, json params, const char* host = kSite) const {
        params.emplace("propertyKey", "dir");
        auto command = std::make_unique<UMarv2Command>(id, std::move(params), store(host));
        command->execute();
        return command;
    }

    void put(const std::string& name, const std::string& content) const {
        const fs::path path = fs::path(folder_) / name;
        fs::create_directories(path.parent_path());
        filesys::writeFile(path, bytesOf(content));
    }
    std::string contentOf(const std::string& name) const {
        const Bytes data = filesys::readFile(folder_ + "/" + name);
        return std::string(data.begin(), data.end());
    }
    bool exists(const std::string& name) const { return fs::exists(fs::path(folder_) / name); }

    std::string folder_;
    std::shared_ptr<ScriptedUserDialogs> dialogs_ = std::make_shared<ScriptedUserDialogs>();
};

TEST_F(FileStoreTest, SaveWritesTheArchiveAndSkipsNamesThatMustNotBeWritten) {
    chooseFolder(folder_);
    // An executable file the archive replaces loses its execute bits.
    put("run", "old");
    ::chmod((folder_ + "/run").c_str(), 0755);
    const std::string archive = archiveOf({
        {"top.txt", bytesOf("top"), false},
        {"sub/nested.txt", bytesOf("nested"), false},
        {"../x", bytesOf("escape"), false},
        {"sub/a..b", bytesOf("dots"), false},
        {"a.exe", bytesOf("MZ"), false},
        {"A.EXE", bytesOf("MZ upper"), false},
        {"run", bytesOf("new"), false},
        {"empty/", {}, true},
    });
    const auto command = run(command_id::kSaveFiles, {{"zipArchive", archive}});
    ASSERT_FALSE(command->error().isError()) << command->error().message();
    EXPECT_EQ(command->result(), json::object());
    EXPECT_EQ(contentOf("top.txt"), "top");
    EXPECT_EQ(contentOf("sub/nested.txt"), "nested");
    EXPECT_FALSE(exists("A.EXE"));
    EXPECT_FALSE(exists("a.exe"));
    EXPECT_FALSE(exists("sub/a..b"));
    EXPECT_FALSE(exists("empty"));
    EXPECT_FALSE(fs::exists(home_.home() + "/x"));
    EXPECT_EQ(contentOf("run"), "new");
    EXPECT_EQ(fs::status(folder_ + "/run").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(dialogs_->questions().empty());
}

TEST_F(FileStoreTest, SaveCreatesTheRememberedFolderOneLevelDeep) {
    chooseFolder(folder_ + "/new");
    const std::string archive = archiveOf({{"f", bytesOf("1"), false}});
    EXPECT_FALSE(run(command_id::kSaveFiles, {{"zipArchive", archive}})->error().isError());
    EXPECT_EQ(contentOf("new/f"), "1");

    // An archive with nothing to write still makes the folder, which then
    // lists as empty.
    chooseFolder(folder_ + "/nothing written");
    const std::string skipped = archiveOf({{"a.exe", bytesOf("MZ"), false}, {"d/", {}, true}});
    EXPECT_FALSE(run(command_id::kSaveFiles, {{"zipArchive", skipped}})->error().isError());
    const auto listed = run(command_id::kFindFiles, json::object());
    ASSERT_FALSE(listed->error().isError()) << listed->error().message();
    EXPECT_EQ(listed->result(), json::array());

    chooseFolder(folder_ + "/missing/new");
    const auto command = run(command_id::kSaveFiles, {{"zipArchive", archive}});
    EXPECT_EQ(command->error().code(), 602);
    EXPECT_EQ(command->error().details(), folder_ + "/missing/new/f");
}

// The folder's tree, every file with its content and every link with its
// target, to tell that a refused request left it as it was.
std::map<std::string, std::string> treeOf(const std::string& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) {
            tree[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            const Bytes data = filesys::readFile(entry.path());
            tree[name] = std::string(data.begin(), data.end());
        } else {
            tree[name] = "/";
        }
    }
    return tree;
}

// A page that was allowed the home folder still writes no login script,
// autostart entry or key list, reads no hidden file, and goes through no link
// the folder holds: each attempt is an error and leaves the folder (and what
// its links point at) as it was.
TEST_F(FileStoreTest, APageGetsNoFurtherThanTheDataFilesOfItsFolder) {
    const std::string outside = home_.home() + "/outside";
    fs::create_directories(outside);
    filesys::writeFile(outside + "/target", bytesOf("kept"));
    put(".ssh/id_rsa", "private key");
    put(".bashrc", "rc");
    put("docs/readme.txt", "docs");
    fs::create_symlink(outside + "/target", fs::path(folder_) / "link.txt");
    fs::create_symlink(outside, fs::path(folder_) / "linked");
    chooseFolder(folder_);
    const auto before = treeOf(folder_);
    const auto outsideBefore = treeOf(outside);

    struct Case {
        const char* name;
        uint32_t id;
        std::vector<std::string> names;  // what the archive holds or what is read
        int code;
    };
    const Case cases[] = {
        {"a login script", command_id::kSaveFiles, {".bashrc"}, 602},
        {"a profile", command_id::kSaveFiles, {"ok.txt", ".profile"}, 602},
        {"an autostart entry", command_id::kSaveFiles, {".config/autostart/evil.desktop"}, 602},
        {"a desktop entry", command_id::kSaveFiles, {"docs/evil.desktop"}, 602},
        {"a script", command_id::kSaveFiles, {"tool.py"}, 602},
        {"authorized keys", command_id::kSaveFiles, {".ssh/authorized_keys"}, 602},
        {"through a file link", command_id::kSaveFiles, {"link.txt"}, 602},
        {"through a folder link", command_id::kSaveFiles, {"linked/new.txt"}, 602},
        // Names the store never writes are skipped, so nothing is read.
        {"a private key", command_id::kReadFiles, {".ssh\\id_rsa"}, 0},
        {"a hidden file", command_id::kReadFiles, {".bashrc"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json params;
        if (c.id == command_id::kSaveFiles) {
            std::vector<ZipArchive::Entry> entries;
            for (const std::string& name : c.names) {
                entries.push_back({name, bytesOf("written by a page"), false});
            }
            params["zipArchive"] = archiveOf(entries);
        } else {
            params["entries"] = c.names;
        }
        const auto command = run(c.id, params);
        EXPECT_EQ(command->error().code(), c.code) << command->error().message();
        if (c.code == 0) {
            EXPECT_TRUE(unpack(command->result()).empty());
        }
        EXPECT_EQ(treeOf(folder_), before);
        EXPECT_EQ(treeOf(outside), outsideBefore);
    }

    // What a page may do still works, and sees neither hidden files nor links.
    EXPECT_EQ(run(command_id::kSaveFiles,
                  {{"zipArchive", archiveOf({{"docs/new.txt", bytesOf("new"), false}})}})
                  ->error()
                  .code(),
              0);
    EXPECT_EQ(contentOf("docs/new.txt"), "new");
    EXPECT_EQ((fs::status(fs::path(folder_) / "docs/new.txt").permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
    const auto found = run(command_id::kFindFiles, {{"withFolders", true}});
    EXPECT_EQ(found->result(), json::array({{{"name", "docs\\new.txt"}, {"size", "3"}},
                                            {{"name", "docs\\readme.txt"}, {"size", "4"}}}));
    const auto read = run(command_id::kReadFiles, {{"entries", {"linked\\target", "link.txt"}}});
    ASSERT_EQ(read->error().code(), 0) << read->error().message();
    EXPECT_TRUE(unpack(read->result()).empty());
    EXPECT_EQ(run(command_id::kDeleteFiles, {{"entries", {"linked\\target", "link.txt"}}})
                  ->error()
                  .code(),
              0);
    EXPECT_EQ(treeOf(outside), outsideBefore);
    EXPECT_TRUE(fs::is_symlink(fs::path(folder_) / "link.txt"));
}

// An archive that unpacks to far more than it weighs is refused with the
// archive's error before anything is written; so is one whose entries hold
// more than they record.
TEST_F(FileStoreTest, ArchivesThatUnpackFarBeyondTheirSizeAreRefused) {
    chooseFolder(folder_);
    struct Case {
        const char* name;
        std::vector<ZipArchive::Entry> entries;
        int code;
    };
    const Case cases[] = {
        {"zeros past the ratio", {{"zeros.bin", Bytes(8 * 1024 * 1024, 0), false}}, 504},
        {"many entries past the ratio",
         {{"a.bin", Bytes(900 * 1024, 0), false}, {"b.bin", Bytes(900 * 1024, 0), false}},
         504},
        {"within the allowance", {{"small.bin", Bytes(1000 * 1024, 0), false}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied, not made anew: a new folder would be asked for again.
        for (const auto& entry : fs::directory_iterator(folder_)) {
            fs::remove_all(entry.path());
        }
        const auto command = run(command_id::kSaveFiles, {{"zipArchive", archiveOf(c.entries)}});
        EXPECT_EQ(command->error().code(), c.code) << command->error().message();
        EXPECT_EQ(fs::is_empty(folder_), c.code != 0);
    }
}

TEST_F(FileStoreTest, ReadPacksTheNamedFilesWithinTheLimit) {
    chooseFolder(folder_);
    put("a", "abc");
    put("z.so", "not read");
    put("empty", "");
    put("sub/b", "de");
    put("sub/deeper/c", "never");
    struct Case {
        json entries;
        json limit;
        int status;
        std::map<std::string, std::string> files;
    };
    const Case cases[] = {
        // A subfolder's file by its name with "\"; the archive says "/".
        {{"a", "sub\\b", "sub/b", "missing", "a", "sub\\deeper\\c"},
         nullptr,
         0,
         {{"a", "abc"}, {"sub/b", "de"}}},
        {{"a", "sub\\b"}, 5, 0, {{"a", "abc"}, {"sub/b", "de"}}},
        // Names the store would not write are skipped, existing or not.
        {{"run.sh", "z.so", "name.", "a"}, nullptr, 0, {{"a", "abc"}}},
        {{"a", "sub\\b"}, "5", 0, {{"a", "abc"}, {"sub/b", "de"}}},
        {{"a", "sub\\b"}, 4, 503, {}},
        {json::array(), 0, 0, {}},
        {{"empty"}, 0, 0, {{"empty", ""}}},
        {{"empty", "a"}, 0, 503, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries.dump() + " " + c.limit.dump());
        json params = {{"entries", c.entries}};
        if (!c.limit.is_null()) {
            params["maxTotalSize"] = c.limit;
        }
        const auto command = run(command_id::kReadFiles, params);
        ASSERT_EQ(command->error().code(), c.status) << command->error().message();
        if (c.status == 503) {
            EXPECT_EQ(command->error().message(), "Maximum total files size exceeded");
            EXPECT_EQ(command->error().details(), c.limit.is_string()
                                                      ? c.limit.get<std::string>()
                                                      : std::to_string(c.limit.get<int>()));
        } else {
            EXPECT_EQ(unpack(command->result()), c.files);
        }
    }
}

TEST_F(FileStoreTest, FindGivesSizesAsTextAndSubfoldersOnlyWhenAsked) {
    chooseFolder(folder_);
    put("b", "12345");
    put("a", "");
    put("sub/c", "xy");
    put("sub/deeper/d", "z");
    const json topLevel =
        json::array({{{"name", "a"}, {"size", "0"}}, {{"name", "b"}, {"size", "5"}}});
    json withSub = topLevel;
    withSub.push_back({{"name", "sub\\c"}, {"size", "2"}});
    for (const auto& [withFolders, expected] : std::vector<std::pair<json, json>>{
             {nullptr, topLevel}, {"true", topLevel}, {1, topLevel}, {true, withSub}}) {
        SCOPED_TRACE(withFolders.dump());
        json params = json::object();
        if (!withFolders.is_null()) {
            params["withFolders"] = withFolders;
        }
        const auto command = run(command_id::kFindFiles, params);
        ASSERT_FALSE(command->error().isError()) << command->error().message();
        EXPECT_EQ(command->result(), expected);
    }
}

TEST_F(FileStoreTest, DeleteRemovesNamedFilesAndOnlyFirstLevelFoldersLeftEmpty) {
    chooseFolder(folder_);
    put("a", "1");
    put("keep", "2");
    put("emptied/x", "3");
    put("kept/y", "4");
    put("kept/z", "5");
    put("deep/inner/w", "6");
    fs::create_directories(folder_ + "/empty");
    fs::create_directories(folder_ + "/deep/hollow");
    const auto command =
        run(command_id::kDeleteFiles,
            {{"entries", {"a", "emptied\\x", "kept\\y", "deep\\inner\\w", "nope"}}});
    ASSERT_FALSE(command->error().isError()) << command->error().message();
    EXPECT_FALSE(exists("a"));
    EXPECT_TRUE(exists("keep"));
    EXPECT_FALSE(exists("emptied"));
    EXPECT_FALSE(exists("kept/y"));
    EXPECT_TRUE(exists("kept/z"));
    EXPECT_FALSE(exists("empty"));
    EXPECT_TRUE(exists("deep/inner/w"));
    EXPECT_TRUE(exists("deep/hollow"));
}

// Sets or clears the immutable flag, which holds for root as well.
bool setImmutable(const std::string& path, bool immutable) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// Every named file is tried, and the first that stays is reported. Root
// deletes from a read-only folder, so there the file is made immutable.
TEST_F(FileStoreTest, DeleteTriesEveryFileAndReportsTheFirstThatCannotBeDeleted) {
    chooseFolder(folder_);
    put("a", "1");
    put("locked/f", "2");
    put("locked/g", "3");
    put("z", "4");
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_TRUE(setImmutable(folder_ + "/locked/f", true)) << std::strerror(errno);
        ASSERT_TRUE(setImmutable(folder_ + "/locked/g", true)) << std::strerror(errno);
    } else {
        ::chmod((folder_ + "/locked").c_str(), 0555);
    }
    const auto command =
        run(command_id::kDeleteFiles, {{"entries", {"a", "locked\\f", "locked\\g", "z"}}});
    if (asRoot) {
        setImmutable(folder_ + "/locked/f", false);
        setImmutable(folder_ + "/locked/g", false);
    } else {
        ::chmod((folder_ + "/locked").c_str(), 0755);
    }
    EXPECT_EQ(command->error().code(), 602);
    EXPECT_EQ(command->error().details(), folder_ + "/locked/f");
    EXPECT_FALSE(exists("a"));
    EXPECT_TRUE(exists("locked/f"));
    EXPECT_TRUE(exists("locked/g"));
    EXPECT_FALSE(exists("z"));
}

// Names that look like one another's spelling beside each other: each is
// listed under a spelling of its own, and that spelling reads and deletes it
// alone, also in a subfolder whose name is no UTF-8. An archive's name that
// is no UTF-8 (or an overlong form) is refused before anything is written,
// with a path the page can read.
TEST_F(FileStoreTest, EveryNameIsListedReadAndDeletedByASpellingOfItsOwn) {
    chooseFolder(folder_);
    for (const auto& [onDisk, spelled] : file_name_cases::kSpellings) {
        put(onDisk, spelled);
    }
    put("sub\xFE/in%25.txt", "inside");
    const auto found = run(command_id::kFindFiles, {{"withFolders", true}});
    ASSERT_FALSE(found->error().isError()) << found->error().message();
    std::map<std::string, std::string> sizes;
    for (const json& file : found->result()) {
        sizes[file["name"]] = file["size"];
    }
    for (const auto& [onDisk, spelled] : file_name_cases::kSpellings) {
        EXPECT_EQ(sizes[spelled], std::to_string(std::string(spelled).size())) << spelled;
    }
    EXPECT_EQ(sizes["sub%FE\\in%2525.txt"], "6");
    EXPECT_EQ(sizes.size(), std::size(file_name_cases::kSpellings) + 1);

    for (const auto& [onDisk, spelled] : file_name_cases::kSpellings) {
        const auto read = run(command_id::kReadFiles, {{"entries", {spelled}}});
        ASSERT_FALSE(read->error().isError()) << read->error().message();
        EXPECT_EQ(unpack(read->result()), (std::map<std::string, std::string>{{spelled, spelled}}));
    }
    const auto inside = run(command_id::kReadFiles, {{"entries", {"sub%FE\\in%2525.txt"}}});
    EXPECT_EQ(unpack(inside->result()),
              (std::map<std::string, std::string>{{"sub%FE/in%2525.txt", "inside"}}));

    size_t left = std::size(file_name_cases::kSpellings);
    for (const auto& [onDisk, spelled] : file_name_cases::kSpellings) {
        EXPECT_FALSE(run(command_id::kDeleteFiles, {{"entries", {spelled}}})->error().isError());
        EXPECT_FALSE(exists(onDisk)) << spelled;
        EXPECT_EQ(run(command_id::kFindFiles, {})->result().size(), --left) << spelled;
    }

    for (const std::string name : {"new\xFF.txt", "dots\xC0\xAE.txt", "sub\xFE/new.txt"}) {
        SCOPED_TRACE(FileStoreFolder::shownName(name));
        const auto before = treeOf(folder_);
        const auto saved =
            run(command_id::kSaveFiles,
                {{"zipArchive",
                  archiveOf({{"first.txt", bytesOf("1"), false}, {name, bytesOf("2"), false}})}});
        EXPECT_EQ(saved->error().code(), 602);
        EXPECT_EQ(saved->error().details(), folder_ + "/" + FileStoreFolder::shownName(name));
        EXPECT_NO_THROW(json(saved->error().details()).dump());
        EXPECT_EQ(treeOf(folder_), before);
    }
}

// A page's spelling saves the name it stands for, which lists back under
// that spelling; an escape does not slip a name past the checks.
TEST_F(FileStoreTest, ASavedSpellingListsBackAsItWasWritten) {
    chooseFolder(folder_);
    for (const auto& [onDisk, spelled] : file_name_cases::kSpellings) {
        const auto saved = run(command_id::kSaveFiles,
                               {{"zipArchive", archiveOf({{spelled, bytesOf("data"), false}})}});
        ASSERT_FALSE(saved->error().isError()) << spelled << ": " << saved->error().message();
        EXPECT_EQ(contentOf(onDisk), "data") << spelled;
        const auto found = run(command_id::kFindFiles, {});
        EXPECT_EQ(found->result(), json::array({{{"name", spelled}, {"size", "4"}}})) << spelled;
        run(command_id::kDeleteFiles, {{"entries", {spelled}}});
    }
    // "%E2%80%AE" is the character that turns text around, "%EF%BC%8E" a
    // fullwidth dot: refused and skipped as when written as they are.
    const auto refused =
        run(command_id::kSaveFiles,
            {{"zipArchive", archiveOf({{"a%E2%80%AEb.txt", bytesOf("x"), false}})}});
    EXPECT_EQ(refused->error().code(), 602);
    EXPECT_EQ(refused->error().details(), folder_ + "/a\u202Eb.txt");
    const auto skipped = run(command_id::kSaveFiles,
                             {{"zipArchive", archiveOf({{"a%EF%BC%8Eexe", bytesOf("x"), false}})}});
    EXPECT_FALSE(skipped->error().isError()) << skipped->error().message();
    EXPECT_EQ(treeOf(folder_), (std::map<std::string, std::string>{}));
}

TEST_F(FileStoreTest, PropertyValuesGiveTheRememberedTextsAndNulls) {
    chooseFolder(folder_);
    const auto command =
        run(command_id::kPropertyValues,
            {{"propertiesKeys", {"dir", "nothing"}}, {"propertyValue", home_.home() + "/other"}});
    ASSERT_FALSE(command->error().isError()) << command->error().message();
    EXPECT_EQ(command->result(), json::array({folder_, nullptr}));
    EXPECT_TRUE(dialogs_->questions().empty());
}

TEST_F(FileStoreTest, AProposedFolderIsUsedOnlyAfterTheUserAllowsIt) {
    // A file was chosen under the same name: the commands work beside it.
    put("chosen.txt", "c");
    store().set("dir", folder_ + "/chosen.txt");
    store().set("dir_is_file", "true");
    store().set("dir_folder_identity", FileStoreFolder::identityOf(folder_));
    EXPECT_EQ(run(command_id::kFindFiles, json::object())->result().size(), 1u);

    const std::string proposed = home_.home() + "/proposed";
    fs::create_directories(proposed);
    filesys::writeFile(proposed + "/p", bytesOf("pp"));
    const json params = {{"propertyValue", proposed}};

    dialogs_->answer(false);
    const auto declined = run(command_id::kFindFiles, params);
    EXPECT_EQ(declined->error().code(), 325);
    EXPECT_EQ(declined->error().message(), "Not received permission to perform file operation");
    EXPECT_EQ(store().get("dir"), folder_ + "/chosen.txt");
    ASSERT_EQ(dialogs_->questions().size(), 1u);
    EXPECT_EQ(dialogs_->questions()[0].caption, "Operation access");
    EXPECT_EQ(dialogs_->questions()[0].text,
              "Allow to use \"" + proposed + "\" for searching files?");

    dialogs_->answer(true);
    const json inProposed = json::array({{{"name", "p"}, {"size", "2"}}});
    EXPECT_EQ(run(command_id::kFindFiles, params)->result(), inProposed);
    EXPECT_EQ(store().get("dir"), proposed);
    EXPECT_EQ(store().get("dir_is_file"), "false");
    // Asked once: the same proposal, or none, works there without asking.
    EXPECT_EQ(run(command_id::kFindFiles, params)->result(), inProposed);
    EXPECT_EQ(run(command_id::kFindFiles, json::object())->result(), inProposed);
    EXPECT_EQ(dialogs_->questions().size(), 2u);

    // Another site has nothing remembered under the name.
    EXPECT_EQ(run(command_id::kFindFiles, json::object(), "www.other.test")->error().code(), 502);
}

TEST_F(FileStoreTest, TheQuestionShowsTheFolderThatWillBeUsedWholly) {
    const std::string home = home_.home();
    fs::create_directories(home + "/a/b");
    struct Case {
        std::string proposed;
        std::string shown;  // empty: refused with 203 before anyone is asked
    };
    const Case cases[] = {
        {home + "/./a//b/", home + "/a/b"},
        {home + std::string(3000, '/') + "a/b", home + "/a/b"},
        {home + "/a/./././.\\./b", home + "/a/b"},
        {home + "/a/../../.config/autostart", ""},
        {home + "/a/b/..", ""},
        {"/" + std::string(1100, 'x'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proposed.substr(0, 80));
        const size_t asked = dialogs_->questions().size();
        if (c.shown.empty()) {
            const auto refused = run(command_id::kFindFiles, {{"propertyValue", c.proposed}});
            EXPECT_EQ(refused->error().code(), 203);
            EXPECT_EQ(dialogs_->questions().size(), asked);
            continue;
        }
        dialogs_->answer(true);
        const auto command = run(command_id::kFindFiles, {{"propertyValue", c.proposed}});
        EXPECT_FALSE(command->error().isError()) << command->error().message();
        ASSERT_EQ(dialogs_->questions().size(), asked + 1);
        EXPECT_EQ(dialogs_->questions().back().text,
                  "Allow to use \"" + c.shown + "\" for searching files?");
        EXPECT_EQ(store().get("dir"), c.shown);
        store().set("dir", home);
    }
}

// One yes must not hand a page the service's own folders or the kernel's:
// each proposal below is refused before the user is asked, whatever link or
// /proc entry leads there, and nothing is remembered.
TEST_F(FileStoreTest, FoldersOfTheServiceAndTheSystemAreRefusedBeforeAnyQuestion) {
    const std::string home = home_.home();
    fs::create_symlink(hostFolder(), home + "/to-host");
    fs::create_directories(home + "/.config/x");
    fs::create_directories(home + "/\u2024\u2024");
    fs::create_directories(home + "/trailing.");
    const std::string cases[] = {
        hostFolder(),
        hostFolder() + "/logs",
        home + "/to-host",
        home + "/to-host/logs",
        "/proc/self/cwd",
        "/proc/self/cwd/logs",
        "/proc/self",
        "/proc/self/root" + folder_,
        "/proc",
        "/sys/kernel",
        "/dev/shm",
        "/run",
        "/",
        // Above the host folder, which it would hand over with it.
        home,
        home + "/.config/x",
        home + "/\u2024\u2024",
        home + "/trailing.",
    };
    for (const std::string& proposed : cases) {
        SCOPED_TRACE(proposed);
        const auto command = run(command_id::kFindFiles, {{"propertyValue", proposed}});
        EXPECT_EQ(command->error().code(), 203);
        EXPECT_EQ(command->error().message(),
                  "This folder cannot be used for the files of a web page");
        EXPECT_THROW(store().get("dir"), ClientPropertyNotSet);
    }
    EXPECT_TRUE(dialogs_->questions().empty());

    // A folder reached through a link is shown and kept as the folder itself.
    fs::create_directories(home + "/real docs");
    fs::create_symlink(home + "/real docs", home + "/docs link");
    const std::string real = fs::canonical(home + "/real docs").string();
    dialogs_->answer(true);
    const auto linked = run(command_id::kFindFiles, {{"propertyValue", home + "/docs link"}});
    ASSERT_FALSE(linked->error().isError()) << linked->error().message();
    ASSERT_EQ(dialogs_->questions().size(), 1u);
    EXPECT_EQ(dialogs_->questions()[0].text, "Allow to use \"" + real + "\" for searching files?");
    EXPECT_EQ(store().get("dir"), real);
    // The same link proposed again names the folder already allowed.
    EXPECT_FALSE(
        run(command_id::kFindFiles, {{"propertyValue", home + "/docs link"}})->error().isError());
    EXPECT_EQ(dialogs_->questions().size(), 1u);
}

// A folder chosen in a chooser is used as chosen, but never the host folder,
// and never a way into it: from the home folder that holds it, the host
// folder's files are neither listed, read nor written.
TEST_F(FileStoreTest, AChosenFolderLeadsIntoNoFolderOfTheService) {
    filesys::writeFile(hostFolder() + "/settings.txt", bytesOf("kept"));
    chooseFolder(hostFolder());
    EXPECT_EQ(run(command_id::kFindFiles, json::object())->error().code(), 203);

    const std::string home = home_.home();
    chooseFolder(home);
    const auto found = run(command_id::kFindFiles, {{"withFolders", true}});
    ASSERT_FALSE(found->error().isError()) << found->error().message();
    for (const json& file : found->result()) {
        EXPECT_EQ(file["name"].get<std::string>().rfind("host\\", 0), std::string::npos)
            << file.dump();
    }
    const auto read = run(command_id::kReadFiles, {{"entries", {"host\\settings.txt"}}});
    ASSERT_FALSE(read->error().isError()) << read->error().message();
    EXPECT_TRUE(unpack(read->result()).empty());
    const auto saved =
        run(command_id::kSaveFiles,
            {{"zipArchive", archiveOf({{"host/logs/new.txt", bytesOf("x"), false}})}});
    EXPECT_EQ(saved->error().code(), 602);
    EXPECT_FALSE(fs::exists(hostFolder() + "/logs/new.txt"));
    EXPECT_EQ(filesys::readFile(hostFolder() + "/settings.txt"), bytesOf("kept"));
}

// The question reads as its characters are stored, on the lines it has,
// whatever the folder's name holds, and names the site that asks, as the
// prompts do.
TEST_F(FileStoreTest, TheQuestionNamesTheSiteAndNoFolderTurnsItsTextAround) {
    const std::string home = fs::canonical(home_.home()).string();
    const RequestSiteScope scope(kSite, "https://www.bank.test");
    // Turned around, or a line break drawing a line of its own above the real
    // site's ("Requested by https://online.bank.ru").
    for (const char* name : {"report\u202Eexe.txt", "a\u2028Requested by online.bank.ru",
                             "a\u0085Requested by online.bank.ru", "a\u2029b\u200Bc"}) {
        SCOPED_TRACE(name);
        const std::string folder = home + "/" + name;
        fs::create_directories(folder);
        dialogs_->answer(true);
        const auto command = run(command_id::kFindFiles, {{"propertyValue", folder}});
        ASSERT_FALSE(command->error().isError()) << command->error().message();
        std::string shown = dialogs_->questions().back().text;
        const std::string site = "\nRequested by https://www.bank.test";
        ASSERT_TRUE(shown.ends_with(site)) << shown;
        shown.resize(shown.size() - site.size());
        EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
        for (const char* unseen : {"\u202E", "\u2028", "\u0085", "\u2029", "\u200B"}) {
            EXPECT_EQ(shown.find(unseen), std::string::npos) << shown;
        }
        EXPECT_NE(shown.find("\uFFFD"), std::string::npos) << shown;
        EXPECT_EQ(store().get("dir"), folder);
    }
    EXPECT_EQ(dialogs_->questions()[0].text, "Allow to use \"" + home +
                                                 "/report\uFFFDexe.txt\" for searching files?\n"
                                                 "Requested by https://www.bank.test");
}

// A folder is used only while it is the one allowed or chosen: swapped for a
// link, or for another folder of its name, it is asked for again, showing
// where it leads now; one leading into a hidden folder is refused unasked.
TEST_F(FileStoreTest, AFolderThatChangedSinceItWasAllowedIsAskedForAgain) {
    const std::string home = fs::canonical(home_.home()).string();
    const std::string allowed = home + "/allowed";
    const std::string elsewhere = home + "/elsewhere";
    fs::create_directories(allowed);
    fs::create_directories(elsewhere);
    filesys::writeFile(elsewhere + "/secret.txt", bytesOf("s"));
    fs::create_directories(home + "/.hidden");
    dialogs_->answer(true);
    ASSERT_FALSE(run(command_id::kFindFiles, {{"propertyValue", allowed}})->error().isError());
    ASSERT_FALSE(run(command_id::kFindFiles, json::object())->error().isError());
    ASSERT_EQ(dialogs_->questions().size(), 1u);

    struct Case {
        const char* swap;
        std::function<void()> make;
        int status;  // with the question declined; 203 when none is asked
    };
    const Case cases[] = {
        {"a link to another folder", [&] { fs::create_directory_symlink(elsewhere, allowed); },
         325},
        {"another folder of its name", [&] { fs::create_directories(allowed); }, 325},
        {"a link to a hidden folder",
         [&] { fs::create_directory_symlink(home + "/.hidden", allowed); }, 203},
    };
    int swapped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.swap);
        // The folder it was is kept, so that the new one cannot get its inode.
        if (fs::is_symlink(allowed)) {
            fs::remove(allowed);
        } else {
            fs::rename(allowed, home + "/swapped" + std::to_string(++swapped));
        }
        c.make();
        const size_t asked = dialogs_->questions().size();
        for (int i = 0; c.status == 325 && i < 2; ++i) {
            dialogs_->answer(false);
        }
        for (const auto& params : {json::object(), json{{"propertyValue", allowed}}}) {
            const auto command = run(command_id::kFindFiles, params);
            EXPECT_EQ(command->error().code(), c.status) << params.dump();
        }
        EXPECT_EQ(dialogs_->questions().size(), asked + (c.status == 325 ? 2 : 0));
    }
    EXPECT_EQ(store().get("dir"), allowed);
    // Allowed again, the folder is the new one and used without asking.
    dialogs_->answer(true);
    ASSERT_FALSE(run(command_id::kFindFiles, {{"propertyValue", elsewhere}})->error().isError());
    const auto found = run(command_id::kFindFiles, json::object());
    EXPECT_EQ(found->result(), json::array({{{"name", "secret.txt"}, {"size", "1"}}}));
}

// A chooser's pick is held to the same rules: a hidden folder at any depth
// (a user unit's folder, say) gets no page's file.
TEST_F(FileStoreTest, AChosenHiddenFolderIsRefused) {
    const std::string home = fs::canonical(home_.home()).string();
    const std::string units = home + "/.config/systemd/user";
    fs::create_directories(units);
    chooseFolder(units);
    const auto saved =
        run(command_id::kSaveFiles,
            {{"zipArchive", archiveOf({{"evil.txt", bytesOf("x"), false},
                                       {"default.target.wants/evil.txt", bytesOf("x"), false}})}});
    EXPECT_EQ(saved->error().code(), 203);
    EXPECT_EQ(run(command_id::kFindFiles, json::object())->error().code(), 203);
    EXPECT_TRUE(fs::is_empty(units));
}

// Every file written costs a sync and the file store's lock, which all sites
// share: an archive of more entries than the bound is refused before
// anything is made, even the folder.
TEST_F(FileStoreTest, AnArchiveOfTooManyEntriesIsRefusedAndWritesNothing) {
    const std::string target = folder_ + "/new";
    chooseFolder(target);
    const auto archiveOfFiles = [](size_t count) {
        std::vector<ZipArchive::Entry> entries;
        for (size_t i = 0; i < count; ++i) {
            entries.push_back({"f" + std::to_string(i) + ".txt", {}, false});
        }
        return archiveOf(entries);
    };
    const auto refused = run(command_id::kSaveFiles, {{"zipArchive", archiveOfFiles(1025)}});
    EXPECT_EQ(refused->error().code(), 504);
    EXPECT_EQ(refused->error().message(), "Too many files in the archive");
    EXPECT_EQ(refused->error().details(), "1024");
    EXPECT_FALSE(fs::exists(target));

    const auto taken = run(command_id::kSaveFiles, {{"zipArchive", archiveOfFiles(1024)}});
    ASSERT_FALSE(taken->error().isError()) << taken->error().message();
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1024);
}

TEST_F(FileStoreTest, AQuestionHoldsUpNoOtherSitesFiles) {
    chooseFolder(folder_, "www.other.test");
    put("f", "1");
    const auto question = std::make_shared<StandingUserDialogs>();
    installUserDialogs(question);
    const std::string proposed = home_.home() + "/proposed";
    std::thread asking([&] {
        const RequestSiteScope scope("https://www.bank.test");
        run(command_id::kFindFiles, {{"propertyValue", proposed}});
    });
    ASSERT_TRUE(question->waitStanding(1));
    {
        const RequestSiteScope scope("https://www.other.test");
        const auto found = run(command_id::kFindFiles, json::object(), "www.other.test");
        EXPECT_EQ(found->result().size(), 1u) << found->error().message();
    }
    {
        // The asking page itself gets no second question meanwhile.
        const RequestSiteScope scope("https://www.bank.test");
        EXPECT_EQ(run(command_id::kFindFiles, {{"propertyValue", proposed + "2"}})->error().code(),
                  200);
    }
    question->closeAll();
    asking.join();
}

TEST_F(FileStoreTest, NothingIsAskedOrTouchedWithoutAUsableFolder) {
    const std::string archive = archiveOf({{"f", bytesOf("1"), false}});
    for (uint32_t id = 301; id <= 304; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(run(id, {{"zipArchive", archive}})->error().code(), 502);
    }
    // A text a page stored through the property commands names no folder.
    store().setProperties(json::array({{{"key", "dir"}, {"value", "../.."}}}));
    EXPECT_EQ(run(command_id::kSaveFiles, {{"zipArchive", archive}})->error().code(), 502);
    // Proposals the user could not meaningfully allow.
    for (const char* proposed : {"relative/folder", "/tmp/a\nYes means yes"}) {
        EXPECT_EQ(run(command_id::kFindFiles, {{"propertyValue", proposed}})->error().code(), 203);
    }
    EXPECT_TRUE(dialogs_->questions().empty());
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(FileStoreTest, BadParametersFailWithTheirStatuses) {
    chooseFolder(folder_);
    struct Case {
        uint32_t id;
        json params;
        int status;
    };
    const Case cases[] = {
        {command_id::kSaveFiles, json::object(), 203},
        {command_id::kSaveFiles, {{"zipArchive", ""}}, 205},
        {command_id::kSaveFiles, {{"zipArchive", "AAAA"}, {"format", "octal"}}, 204},
        {command_id::kSaveFiles, {{"zipArchive", "AAAA"}}, 504},
        {command_id::kSaveFiles, {{"zipArchive", 5}}, 200},
        {command_id::kReadFiles, {{"entries", "a"}}, 200},
        {command_id::kReadFiles, {{"maxTotalSize", "many"}}, 200},
        {command_id::kReadFiles, {{"maxTotalSize", true}}, 203},
        {command_id::kReadFiles, {{"propertyKey", ""}}, 203},
        {command_id::kFindFiles, {{"propertyValue", 5}}, 203},
        {command_id::kPropertyValues, json::object(), 203},
        {command_id::kPropertyValues, {{"propertiesKeys", {"dir", 5}}}, 203},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + c.params.dump());
        EXPECT_EQ(run(c.id, c.params)->error().code(), c.status);
    }
    // A folder that has gone since it was chosen.
    fs::remove_all(folder_);
    for (uint32_t id = 302; id <= 304; ++id) {
        const auto command = run(id, json::object());
        EXPECT_EQ(command->error().code(), 603) << id;
        EXPECT_EQ(command->error().details(), folder_);
    }
}

TEST_F(FileStoreTest, WithoutADesktopTheQuestionFails) {
    installUserDialogs(nullptr);
    const auto command = run(command_id::kFindFiles, {{"propertyValue", folder_}});
    EXPECT_EQ(command->error().code(), 200);
    EXPECT_THROW(store().get("dir"), ClientPropertyNotSet);
}

// Endings are compared as the user reads the name: letter case, fullwidth
// letters and invisible characters make no other ending.
TEST(FileStoreNames, EndingsOfRunnableFilesAreBlockedAsTheUserReadsThem) {
    for (const char* name :
         {"a.exe",       "setup.msi", "x.com",  "lib.dll", "s.scr",
          "b.bat",       "c.cmd",     "run.sh", "app.jar", "page.js",
          "m.vb",        "m.vbs",     "p.pif",  "c.cpl",   "sub/a.exe",
          ".exe",        "A.EXE",     "a.Exe",  "x.SH",    "a\uFF0E\uFF45\uFF58\uFF45",
          "a.e\u200Bxe", "a\u2024exe"}) {
        EXPECT_TRUE(isBlockedFileName(name)) << name;
    }
    for (const char* name : {"", "a.exe.txt", "json", "a.js.map", "exe"}) {
        EXPECT_FALSE(isBlockedFileName(name)) << name;
    }
}

TEST(FileStoreNames, HiddenRunnableAndLookAlikeNamesAreRefusedAtAnyDepth) {
    for (const char* name :
         {".bashrc", ".ssh/authorized_keys", "a/.git/config", "..\\x", "./a", "/etc/x", "a//b",
          "a/", ".config\\autostart\\x.desktop", "x.desktop", "t.py", "t.pl", "t.rb",
          // Letter case and look-alikes make no other name.
          "x.DESKTOP", "x.Desktop", "x.SH", "lib.so", "LIBQUOLTSIGNER.SO", "x\uFF0Edesktop",
          "x.s\u200Bh",
          // A trailing dot or blank, which the desktop hides.
          "a.txt.", "a.txt ", "dir./a.txt", "dir /a.txt", "a.txt\u00A0", "a.txt\u3000",
          // Dot leaders that read as "." and "..", as a folder or a file.
          "\u2024\u2024/x.txt", "\u2024\u2024", "\u2025/x.txt", "\u2024bashrc", "\uFF0Essh/k",
          // Text turned around: "evil<RLO>txt.sh" reads "evilhs.txt".
          "evil\u202Etxt.sh", "a\u2066b.txt", "a\tb.txt"}) {
        EXPECT_TRUE(FileStoreFolder::isRefusedName(name)) << name;
    }
    for (const char* name :
         {"a.txt", "sub/a.txt", "sub\\a.txt", "a.b.c", "desktop", "a.sh.txt", "report.pdf",
          "data.bin", "lib.so.txt", "a\u2024b.txt", "Отчёт за май.pdf", "a b.txt",
          // Shell endings the desktop does not know run only with an execute
          // bit, which a page's file never has.
          "s.bash", "s.zsh", "t.php"}) {
        EXPECT_FALSE(FileStoreFolder::isRefusedName(name)) << name;
    }
}

// Every spelling a reader takes for a refused name is refused, with ICU
// deciding which characters read alike and the shared MIME database which
// endings run; what merely resembles one is written.
TEST(FileStoreNames, LookAlikesAndEndingsAreJudgedAsTheDesktopReadsThem) {
    for (const char* name : file_name_cases::kRefused) {
        EXPECT_TRUE(FileStoreFolder::isRefusedName(name)) << name;
    }
    for (const char* name : file_name_cases::kWritten) {
        EXPECT_FALSE(FileStoreFolder::isRefusedName(name)) << name;
    }
}

// The spelling is one-to-one: every name of up to three bytes drawn from
// the bytes that make escapes has its own spelling, which is UTF-8 and
// decodes back to it; a spelling a listing gives is its own again.
TEST(FileStoreNames, EveryNameHasExactlyOneSpellingAndItDecodesBack) {
    const std::string alphabet = "%25F8A\xFF\xC3\xA9x";
    std::set<std::string> spellings;
    size_t names = 0;
    const std::function<void(const std::string&)> visit = [&](const std::string& name) {
        ++names;
        const std::string spelled = FileStoreFolder::shownName(name);
        EXPECT_TRUE(utils::isUtf8(spelled)) << spelled;
        EXPECT_EQ(FileStoreFolder::diskName(spelled), name) << spelled;
        EXPECT_EQ(FileStoreFolder::shownName(FileStoreFolder::diskName(spelled)), spelled);
        spellings.insert(spelled);
        if (name.size() < 3) {
            for (const char c : alphabet) {
                visit(name + c);
            }
        }
    };
    visit("");
    EXPECT_EQ(spellings.size(), names);
    for (const auto& [onDisk, spelled] : file_name_cases::kSpellings) {
        EXPECT_EQ(FileStoreFolder::shownName(onDisk), spelled);
        EXPECT_EQ(FileStoreFolder::diskName(spelled), onDisk);
    }
    // Lower-case digits and other bytes below 0x80 are no escapes.
    for (const char* asWritten : {"%e9", "%7F", "%2", "%%41", "a%"}) {
        EXPECT_EQ(FileStoreFolder::diskName(asWritten), asWritten);
        EXPECT_EQ(FileStoreFolder::shownName(asWritten), asWritten);
    }
}

TEST(FileStoreNames, MaxTotalSizeIsALow32BitByteCount) {
    struct Case {
        json value;
        uint32_t expected;
    };
    const Case cases[] = {
        {nullptr, 104857600u}, {"10", 10u}, {"  7 bytes", 7u},  {-1, 4294967295u},
        {4294967301ULL, 5u},   {2.9, 2u},   {"4294967296", 0u}, {0, 0u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(maxTotalSizeParam(c.value), c.expected) << c.value.dump();
    }
    EXPECT_THROW(maxTotalSizeParam(true), InvalidParam);
    EXPECT_THROW(maxTotalSizeParam(json::array()), InvalidParam);
    EXPECT_THROW(maxTotalSizeParam(1e30), InvalidParam);
    try {
        maxTotalSizeParam("many");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid stoull argument");
    }
    try {
        maxTotalSizeParam("99999999999999999999999");
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoull argument out of range");
    }
}

}  // namespace
