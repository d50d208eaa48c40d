#include "signer/commands/file_store_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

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

namespace file_store_command_test {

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

// An archive whose entries carry exactly the names given, also one name
// twice, which ZipArchive does not pack: packed under stand-ins of the same
// lengths, which are then overwritten in the local and the central headers.
std::string archiveNamed(const std::vector<std::pair<std::string, std::string>>& files) {
    const auto standIn = [&files](size_t index) {
        return std::string(files[index].first.size(), static_cast<char>('A' + index));
    };
    ZipArchive archive;
    for (size_t i = 0; i < files.size(); ++i) {
        archive.addEntry({standIn(i), bytesOf(files[i].second), false});
    }
    Bytes packed = archive.pack();
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string name = standIn(i);
        size_t found = 0;
        for (auto at = std::search(packed.begin(), packed.end(), name.begin(), name.end());
             at != packed.end(); at = std::search(at + 1, packed.end(), name.begin(), name.end())) {
            std::copy(files[i].first.begin(), files[i].first.end(), at);
            ++found;
        }
        if (found != 2) {
            throw std::logic_error("stand-in name found " + std::to_string(found) + " times");
        }
    }
    return utils::base64UrlEncode(packed);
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

using Files = std::map<std::string, std::string>;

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
    // Emptied, not made anew: a new folder would be asked for again.
    void clearFolder() const {
        for (const auto& entry : fs::directory_iterator(folder_)) {
            fs::remove_all(entry.path());
        }
    }

    // Name → size of every file listed, the subfolders' included; a name
    // listed twice fails the test.
    Files listing() const {
        const auto found = run(command_id::kFindFiles, {{"withFolders", true}});
        Files files;
        if (found->error().isError()) {
            ADD_FAILURE() << found->error().message();
            return files;
        }
        for (const json& file : found->result()) {
            EXPECT_TRUE(
                files.emplace(file["name"].get<std::string>(), file["size"].get<std::string>())
                    .second)
                << file.dump();
        }
        return files;
    }
    // Name → content of the files read by the names.
    Files readBack(const std::vector<std::string>& names) const {
        const auto read = run(command_id::kReadFiles, {{"entries", names}});
        if (read->error().isError()) {
            ADD_FAILURE() << read->error().message();
            return {};
        }
        return unpack(read->result());
    }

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

// A page's name is the file it names, byte for byte, alone and beside the
// file its decoded form would name: saved under the page's bytes, listed,
// read and deleted by them, and no other file is touched.
TEST_F(FileStoreTest, APagesNameIsTheFileOfThoseBytesAloneAndBesideItsDecodedForm) {
    chooseFolder(folder_);
    for (const auto& [name, neighbour, neighbourListed] : file_name_cases::kNamesBeside) {
        for (const bool beside : {false, true}) {
            SCOPED_TRACE(std::string(name) + (beside ? " beside its neighbour" : " alone"));
            clearFolder();
            if (beside) {
                put(neighbour, "neighbour");
            }
            const auto saved = run(command_id::kSaveFiles,
                                   {{"zipArchive", archiveOf({{name, bytesOf("page"), false}})}});
            ASSERT_FALSE(saved->error().isError()) << saved->error().message();
            EXPECT_EQ(contentOf(name), "page");
            Files expected{{name, "4"}};
            if (beside && neighbourListed != nullptr) {
                expected[neighbourListed] = "9";
            }
            EXPECT_EQ(listing(), expected);
            EXPECT_EQ(readBack({name}), (Files{{name, "page"}}));
            EXPECT_FALSE(run(command_id::kDeleteFiles, {{"entries", {name}}})->error().isError());
            EXPECT_EQ(treeOf(folder_), (beside ? Files{{neighbour, "neighbour"}} : Files{}));
        }
    }
}

// A name on disk that a page's name cannot say is listed in its escaped
// spelling, which reads and deletes that file alone: beside the subfolder's
// file that its "\" would name, and after a file that has its spelling as
// its own name, which is listed, read and deleted in its stead while there.
// The bytes on disk as a page's name reach no such file: a page's "\" always
// separates folders.
TEST_F(FileStoreTest, NamesAPageCannotSayAreListedEscapedAndReachedByThatSpellingAlone) {
    chooseFolder(folder_);
    for (const auto& [onDisk, listed, inSubfolder] : file_name_cases::kEscaped) {
        const std::string listedName = listed;
        {
            SCOPED_TRACE(listedName + " alone");
            clearFolder();
            put(onDisk, "escaped");
            EXPECT_EQ(listing(), (Files{{listed, "7"}}));
            if (utils::isUtf8(onDisk)) {
                EXPECT_EQ(readBack({onDisk}), Files{});
                run(command_id::kDeleteFiles, {{"entries", {onDisk}}});
            }
            EXPECT_EQ(readBack({listed}), (Files{{listed, "escaped"}}));
            EXPECT_FALSE(run(command_id::kDeleteFiles, {{"entries", {listed}}})->error().isError());
            EXPECT_EQ(treeOf(folder_), Files{});
        }
        if (inSubfolder != nullptr) {
            SCOPED_TRACE(listedName + " beside " + inSubfolder);
            clearFolder();
            const std::string name = onDisk;
            const size_t slash = name.find('\\');
            const std::string subfolderFile = name.substr(0, slash) + "/" + name.substr(slash + 1);
            put(onDisk, "escaped");
            put(subfolderFile, "inside");
            EXPECT_EQ(listing(), (Files{{listed, "7"}, {inSubfolder, "6"}}));
            std::string packed = inSubfolder;
            std::replace(packed.begin(), packed.end(), '\\', '/');
            EXPECT_EQ(readBack({inSubfolder}), (Files{{packed, "inside"}}));
            EXPECT_EQ(readBack({listed}), (Files{{listed, "escaped"}}));
            run(command_id::kDeleteFiles, {{"entries", {listed}}});
            EXPECT_EQ(treeOf(folder_),
                      (Files{{name.substr(0, slash), "/"}, {subfolderFile, "inside"}}));
            run(command_id::kDeleteFiles, {{"entries", {inSubfolder}}});
            EXPECT_EQ(treeOf(folder_), Files{});
        }
        {
            SCOPED_TRACE(listedName + " beside the file of that name");
            clearFolder();
            put(onDisk, "escaped");
            put(listed, "text");
            EXPECT_EQ(listing(), (Files{{listed, "4"}}));
            EXPECT_EQ(readBack({listed}), (Files{{listed, "text"}}));
            run(command_id::kDeleteFiles, {{"entries", {listed}}});
            EXPECT_EQ(treeOf(folder_), (Files{{onDisk, "escaped"}}));
            EXPECT_EQ(listing(), (Files{{listed, "7"}}));
            EXPECT_EQ(readBack({listed}), (Files{{listed, "escaped"}}));
            run(command_id::kDeleteFiles, {{"entries", {listed}}});
            EXPECT_EQ(treeOf(folder_), Files{});
        }
    }

    // Subfolders are named the same way.
    clearFolder();
    put("sub\xFE/in%25.txt", "escaped folder");
    put("a\\b/c.txt", "folder with a backslash");
    EXPECT_EQ(listing(), (Files{{"sub%FE\\in%25.txt", "14"}, {"a%5Cb\\c.txt", "23"}}));
    put("sub%FE/other.txt", "text folder");
    EXPECT_EQ(listing(), (Files{{"sub%FE\\other.txt", "11"}, {"a%5Cb\\c.txt", "23"}}));
    EXPECT_EQ(
        readBack({"sub%FE\\in%25.txt", "sub%FE\\other.txt", "a%5Cb\\c.txt"}),
        (Files{{"sub%FE/other.txt", "text folder"}, {"a%5Cb/c.txt", "folder with a backslash"}}));
    run(command_id::kDeleteFiles, {{"entries", {"sub%FE\\other.txt", "a%5Cb\\c.txt"}}});
    EXPECT_EQ(treeOf(folder_), (Files{{"sub\xFE", "/"}, {"sub\xFE/in%25.txt", "escaped folder"}}));
    EXPECT_EQ(readBack({"sub%FE\\in%25.txt"}), (Files{{"sub%FE/in%25.txt", "escaped folder"}}));

    // An archive's name that is not UTF-8 (or an overlong form) is refused
    // before anything is written, with a path the page can read.
    clearFolder();
    for (const std::string name : {"new\xFF.txt", "dots\xC0\xAE.txt", "sub\xFE/new.txt"}) {
        SCOPED_TRACE(FileStoreFolder::shownPath(name));
        const auto saved =
            run(command_id::kSaveFiles,
                {{"zipArchive",
                  archiveOf({{"first.txt", bytesOf("1"), false}, {name, bytesOf("2"), false}})}});
        EXPECT_EQ(saved->error().code(), 602);
        EXPECT_EQ(saved->error().details(), folder_ + "/" + FileStoreFolder::shownPath(name));
        EXPECT_NO_THROW(json(saved->error().details()).dump());
        EXPECT_EQ(treeOf(folder_), Files{});
    }
}

// Folders as earlier versions left them: one wrote a page's names byte for
// byte, the next decoded "%25" and "%80" to "%FF" in them first. Every file
// is listed under one name of its own, which reads it and deletes it alone;
// where both left a file, the one whose escaped spelling is the other's
// name is listed once that other is gone.
TEST_F(FileStoreTest, FoldersEarlierVersionsWroteListEveryFileByANameOfItsOwn) {
    chooseFolder(folder_);
    struct Stored {
        const char* onDisk;
        const char* listed;  // nullptr while a file of its escaped spelling is there
    };
    const std::vector<Stored> byteForByte = {
        {"%D0%9E%D1%82.pdf", "%D0%9E%D1%82.pdf"},
        {"a%25.txt", "a%25.txt"},
        {"caf%E9.txt", "caf%E9.txt"},
        {"100%.txt", "100%.txt"},
        {"sub/in%25.txt", "sub\\in%25.txt"},
        {"Отчёт.pdf", "Отчёт.pdf"},
    };
    const std::vector<Stored> decoded = {
        {"От.pdf", "От.pdf"},
        {"a%.txt", "a%.txt"},
        {"caf\xE9.txt", "caf%E9.txt"},
        {"100%.txt", "100%.txt"},
        {"sub/in%.txt", "sub\\in%.txt"},
        {"\xFF%FF", "%FF%25FF"},
        {"x\xC3\xA9\xE9.txt", "x\xC3\xA9%E9.txt"},
    };
    std::vector<Stored> both = byteForByte;
    for (const Stored& file : decoded) {
        if (std::string(file.onDisk) == "caf\xE9.txt") {
            both.push_back({file.onDisk, nullptr});
        } else if (std::string(file.onDisk) != "100%.txt") {
            both.push_back(file);
        }
    }
    for (const auto& [label, stored] : std::vector<std::pair<std::string, std::vector<Stored>>>{
             {"byte for byte", byteForByte}, {"decoded", decoded}, {"both", both}}) {
        SCOPED_TRACE(label);
        clearFolder();
        Files expected;
        Files hidden;
        for (const Stored& file : stored) {
            put(file.onDisk, file.onDisk);
            if (file.listed != nullptr) {
                expected[file.listed] = std::to_string(std::string(file.onDisk).size());
            } else {
                hidden[file.onDisk] = file.onDisk;
            }
        }
        EXPECT_EQ(listing(), expected);
        for (const Stored& file : stored) {
            if (file.listed != nullptr) {
                std::string packed = file.listed;
                std::replace(packed.begin(), packed.end(), '\\', '/');
                EXPECT_EQ(readBack({file.listed}), (Files{{packed, file.onDisk}})) << file.listed;
            }
        }
        for (const Stored& file : stored) {
            if (file.listed == nullptr) {
                continue;
            }
            const auto before = treeOf(folder_);
            EXPECT_FALSE(
                run(command_id::kDeleteFiles, {{"entries", {file.listed}}})->error().isError());
            auto left = before;
            left.erase(file.onDisk);
            const std::string subfolder = fs::path(file.onDisk).parent_path().string();
            if (!subfolder.empty() && !exists(subfolder)) {
                left.erase(subfolder);
            }
            EXPECT_EQ(treeOf(folder_), left) << file.listed;
        }
        EXPECT_EQ(treeOf(folder_), hidden);
        if (!hidden.empty()) {
            EXPECT_EQ(listing(), (Files{{"caf%E9.txt", "8"}}));
            EXPECT_EQ(readBack({"caf%E9.txt"}), (Files{{"caf%E9.txt", "caf\xE9.txt"}}));
        }
    }
}

// Two entries of an archive that name one file would leave one of them
// lost behind a save reported done: the archive is refused as a file that
// could not be written, naming that file, and nothing is written, not even
// the folder. Names that only look like one another's escapes are two files.
TEST_F(FileStoreTest, AnArchiveNamingOneFileTwiceIsRefusedAndLookAlikesAreBothSaved) {
    chooseFolder(folder_);
    put("kept.txt", "kept");
    const auto before = treeOf(folder_);
    for (const auto& [first, second, path] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"a.txt", "a.txt", "/a.txt"},
             {"d/x.txt", "d\\x.txt", "/d/x.txt"},
             {"kept.txt", "kept.txt", "/kept.txt"},
         }) {
        SCOPED_TRACE(first + " and " + second);
        const auto saved = run(command_id::kSaveFiles,
                               {{"zipArchive", archiveNamed({{first, "one"}, {second, "two"}})}});
        EXPECT_EQ(saved->error().code(), 602);
        EXPECT_EQ(saved->error().details(), folder_ + path);
        EXPECT_EQ(treeOf(folder_), before);
    }
    chooseFolder(folder_ + "/new");
    const auto twice = run(command_id::kSaveFiles,
                           {{"zipArchive", archiveNamed({{"f.txt", "one"}, {"f.txt", "two"}})}});
    EXPECT_EQ(twice->error().code(), 602);
    EXPECT_EQ(twice->error().details(), folder_ + "/new/f.txt");
    EXPECT_FALSE(exists("new"));

    chooseFolder(folder_);
    for (const auto& [first, second] : std::vector<std::pair<std::string, std::string>>{
             {"a%25.txt", "a%.txt"}, {"caf%C3%A9.txt", "café.txt"}, {"sub/a%5Cb", "sub\\a\\b"}}) {
        SCOPED_TRACE(first + " and " + second);
        clearFolder();
        const auto saved = run(command_id::kSaveFiles,
                               {{"zipArchive", archiveNamed({{first, "one"}, {second, "two"}})}});
        ASSERT_FALSE(saved->error().isError()) << saved->error().message();
        EXPECT_EQ(contentOf(first), "one");
        std::string secondOnDisk = second;
        std::replace(secondOnDisk.begin(), secondOnDisk.end(), '\\', '/');
        EXPECT_EQ(contentOf(secondOnDisk), "two");
    }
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

// A name a page can say is listed as it is; any other is spelled escaped,
// which a page can say too, and no two of those share a spelling: every
// name of up to three bytes drawn from "%", hex digits, "\", a stray byte
// and a two-byte character is tried.
TEST(FileStoreNames, NamesAPageCannotSayHaveASpellingOfTheirOwn) {
    const std::string alphabet = "%5C\\\xFF\xC3\xA9";
    std::map<std::string, std::string> spelledFrom;
    const std::function<void(const std::string&)> visit = [&](const std::string& name) {
        const std::string shown = FileStoreFolder::shownName(name);
        EXPECT_TRUE(utils::isUtf8(shown)) << shown;
        EXPECT_EQ(shown.find('\\'), std::string::npos) << shown;
        if (utils::isUtf8(name) && name.find('\\') == std::string::npos) {
            EXPECT_EQ(shown, name);
        } else {
            EXPECT_TRUE(spelledFrom.emplace(shown, name).second) << shown;
        }
        if (name.size() < 3) {
            for (const char c : alphabet) {
                visit(name + c);
            }
        }
    };
    visit("");
    for (const auto& [onDisk, listed, inSubfolder] : file_name_cases::kEscaped) {
        EXPECT_EQ(FileStoreFolder::shownName(onDisk), listed);
    }
    EXPECT_EQ(FileStoreFolder::shownPath("sub\xFE\\a%\\b/c"), "sub%FE/a%/b/c");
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

}  // namespace file_store_command_test
