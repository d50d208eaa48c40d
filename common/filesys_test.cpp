/*
 * Checks the filesys functions against a real file system. A test puts files, folders, links or
 * pipes into a temporary folder, calls the function and looks at the outcome mostly through
 * std::filesystem, stat or plain streams, so that a fault in one filesys function is not hidden by
 * another. Error texts are compared whole, which is why the fixture sets the language of the
 * shared baseMessages around each test. Several tests end by listing the folder, so a stray
 * temporary file makes them fail. The tests also change process-wide state (errno, umask,
 * environment), which scoped helpers put back where it would outlast the check.
 */
#include "common/filesys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include "common/message_catalog.h"
#include "tests/support/test_support.h"

namespace filesys_test {

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnvironment;
using testsupport::ScopedHome;
using testsupport::TemporaryFolder;

// Messages are checked in English; the catalogue goes back to Russian after.
class FilesysTest : public ::testing::Test {
protected:
    // An error looks its message up when it is made, so the language has to be set before the test
    // body runs.
    void SetUp() override { baseMessages.setLanguage(kLanguageEnglish); }
    // Runs also when an ASSERT or a skip ended the test early, so the English setting does not
    // leak into other tests of the process.
    void TearDown() override { baseMessages.setLanguage(kLanguageRussian); }

    // The name may hold separators ("a/b") and need not exist: path("none") serves as the missing
    // file or folder.
    std::string path(const std::string& name) const { return folder_ / name; }

    // GoogleTest builds a new fixture object for each test, so no test sees another's files; the
    // checks that compare a whole folder listing depend on that.
    TemporaryFolder folder_;
};

// An existing file is truncated first. The stream is a temporary that closes at the end of the
// statement, so the bytes are written before the function returns. The parent folder must exist.
void putFile(const std::string& path, size_t size, char fill = 'x') {
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

// Reads without filesys::readFile, so checks of the writers do not rest on the reader. A link is
// followed, and a file that cannot be opened gives the same empty string as an empty one.
std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// listFolder gives names in the file system's order, which may differ between machines, so they
// are sorted before comparing.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// The iterator also gives names that begin with a dot, so a temporary file such as
// ".data.bin.1.2.tmp" would show up in a comparison. Expected lists must be written in sorted
// order.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return sorted(names);
}

// Takes exactly the characters of the view; no closing zero is added, so bytesOf("ab") has two
// bytes.
Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST_F(FilesysTest, ErrorTextMapsErrnoByName) {
    struct Case {
        int error;
        bool isFolder;
        const char* expected;
    };
    // The two ENOENT rows differ only in the folder flag, which chooses the text.
    const Case cases[] = {
        {0, false, ""},
        {EPERM, false, "Operation not permitted"},
        {ENOENT, true, "Check specified folder exist"},
        {ENOENT, false, "No such file"},
        {EACCES, false, "Permission denied"},
        {EEXIST, false, "File exists"},
        {ENOTDIR, false, "Not a directory"},
        {EISDIR, false, "Is a directory"},
        {EMFILE, false, "Too many open files"},
        {EFBIG, false, "File too large"},
        {EROFS, false, "Read-only file system"},
        {ENAMETOOLONG, false, "File name too long"},
        {ENOTEMPTY, true, "Directory not empty"},
        {ENOSPC, false, "No space left on device"},  // the C library's own text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filesys::errorText(c.error, c.isFolder), c.expected) << c.error;
    }
    // The text is looked up at each call, so the change of language shows at once.
    baseMessages.setLanguage(kLanguageRussian);
    EXPECT_EQ(filesys::errorText(ENOENT, false), "Не удается найти указанный файл");
}

TEST_F(FilesysTest, ErrorsNameThePathAndTheErrnoOfTheirMaking) {
    // Set directly before the constructor, which takes its detail text from errno; a library call
    // in between could change the number.
    errno = ENOENT;
    const filesys::ReadFolderError folderError("/x/Папка");
    EXPECT_STREQ(folderError.what(),
                 "Error reading folder \"/x/Папка\". Check specified folder exist");
    EXPECT_EQ(folderError.path(), "/x/Папка");
    errno = ENOENT;
    EXPECT_STREQ(filesys::ReadFileError("a.bin").what(),
                 "Error reading file \"a.bin\". No such file");
    // With errno 0 the detail is empty but the text around it stays, hence the expected message
    // that ends in a full stop and a space.
    errno = 0;
    EXPECT_STREQ(filesys::WriteFileError("a.bin").what(), "Error writing file \"a.bin\". ");
    // Copies keep the message; the language is that of the moment of making.
    errno = EACCES;
    // Copying into the base type cuts the object down to FileIOError; path, code and message are
    // members of that base, so what() is unchanged.
    const filesys::FileIOError original = filesys::WriteFileError("b");
    baseMessages.setLanguage(kLanguageRussian);
    const filesys::FileIOError copy = original;
    EXPECT_STREQ(copy.what(), "Error writing file \"b\". Permission denied");
}

TEST_F(FilesysTest, ReadFileHonoursInclusiveBounds) {
    putFile(path("100"), 100);
    putFile(path("112"), 112);
    putFile(path("empty"), 0);
    // A size equal to a bound is accepted: 112 with a minimum of 112, and 100 with a maximum of
    // 100 on the next line.
    EXPECT_EQ(filesys::readFile(path("112"), 112, 1 << 20).size(), 112U);
    EXPECT_EQ(filesys::readFile(path("100"), 0, 100).size(), 100U);
    // Without bounds an empty file is a valid result, not an error.
    EXPECT_TRUE(filesys::readFile(path("empty")).empty());

    // Outside the bounds is not a ReadFileError: callers that create a file
    // they could not open must not replace this one.
    try {
        // 100 bytes are below the minimum of 112. The handler for ReadFileError has to stand
        // before the one for its base FileIOError, which would otherwise catch both.
        filesys::readFile(path("100"), 112, 1 << 20);
        FAIL() << "no error";
    } catch (const filesys::ReadFileError&) {
        FAIL() << "a size error must not pass for a missing file";
    } catch (const filesys::FileIOError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Size of file \"" + path("100") + "\" is less than allowed");
    }
    try {
        // One byte over: 112 against a maximum of 111. The minimum of 0 sets no lower bound.
        filesys::readFile(path("112"), 0, 111);
        FAIL() << "no error";
    } catch (const filesys::ReadFileError&) {
        FAIL() << "a size error must not pass for a missing file";
    } catch (const filesys::FileIOError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Size of file \"" + path("112") + "\" is larger than allowed");
    }
}

TEST_F(FilesysTest, ReadFileErrorsSayWhy) {
    const std::string missing = path("missing.bin");
    try {
        filesys::readFile(missing);
        FAIL() << "no error";
    } catch (const filesys::ReadFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Error reading file \"" + missing + "\". No such file");
        EXPECT_EQ(e.path(), missing);
    }
    try {
        // Linux lets a folder be opened for reading, so a successful open alone does not show that
        // there is a file to read; the error must still name the reason.
        filesys::readFile(folder_.path());
        FAIL() << "no error";
    } catch (const filesys::ReadFileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error reading file \"" + folder_.path() + "\". Is a directory");
    }
}

TEST_F(FilesysTest, ListFolderGivesNamesOfTheKindAsked) {
    EXPECT_TRUE(filesys::listFolder(folder_.path(), true, true, false).empty());

    putFile(path("a.txt"), 1);
    putFile(path("b.txt"), 1);
    fs::create_directory(path("sub"));
    fs::create_symlink(path("sub"), path("link-to-sub"));
    fs::create_symlink(path("gone"), path("broken-link"));
    // A link counts as what it points to. The broken link points to nothing and is listed with the
    // files, while link-to-sub appears among the folders below.
    EXPECT_EQ(sorted(filesys::listFolder(folder_.path(), true, false, false)),
              (std::vector<std::string>{"a.txt", "b.txt", "broken-link"}));
    EXPECT_EQ(sorted(filesys::listFolder(folder_.path(), false, true, false)),
              (std::vector<std::string>{"link-to-sub", "sub"}));
    // Three files and two folders make 5, so asking for both kinds neither drops a name nor gives
    // one twice.
    EXPECT_EQ(filesys::listFolder(folder_.path(), true, true, false).size(), 5U);
}

TEST_F(FilesysTest, ListFolderOfAMissingFolder) {
    const std::string missing = path("none");
    EXPECT_TRUE(filesys::listFolder(missing, true, true, true).empty());
    try {
        filesys::listFolder(missing, true, true, false);
        FAIL() << "no error";
    } catch (const filesys::ReadFolderError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error reading folder \"" + missing + "\". Check specified folder exist");
    }
    // A file is not a missing folder.
    putFile(path("file"), 1);
    // ignoreMissing is set here and the call still throws: the flag excuses only a folder that
    // does not exist.
    EXPECT_THROW(filesys::listFolder(path("file"), true, true, true), filesys::ReadFolderError);
}

TEST_F(FilesysTest, ReadFolderFilesSkipsWhatItCannotRead) {
    putFile(path("small"), 10);
    putFile(path("big"), 200);
    fs::create_directory(path("sub"));
    putFile(path("sub") + "/inner", 50);
    fs::create_symlink(path("gone"), path("dangling"));
    // Only "small" is left: "big" has 200 bytes against a maximum of 100, "sub" is a folder and is
    // not entered, and "dangling" is listed as a file but cannot be read.
    const auto files = filesys::readFolderFiles(folder_.path(), 0, 100);
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(files.at("small"), Bytes(10, 'x'));
    EXPECT_TRUE(filesys::readFolderFiles(path("none")).empty());
    // A file in place of the folder gives an empty map too, although listFolder throws for it.
    EXPECT_TRUE(filesys::readFolderFiles(path("small")).empty());
}

TEST_F(FilesysTest, CreateDirectoriesMakesOnlyTheParentFolders) {
    filesys::createDirectories("a/b/c.txt", folder_.path());
    EXPECT_TRUE(fs::is_directory(path("a/b")));
    EXPECT_FALSE(fs::exists(path("a/b/c.txt")));

    // Splits into x, y, z and f.txt; the last part is the file's name, so the folders made are
    // x/y/z.
    filesys::createDirectories("x\\y/z\\f.txt", folder_.path());  // both separators
    EXPECT_TRUE(fs::is_directory(path("x/y/z")));

    // This call and the next three must add nothing: "c.txt" is a file name without folders, "//"
    // and "" have no parts left once empty ones are dropped, and a/b is there already.
    filesys::createDirectories("c.txt", folder_.path());
    filesys::createDirectories("//", folder_.path());
    filesys::createDirectories("", folder_.path());
    filesys::createDirectories("a/b/c.txt", folder_.path());  // existing folders are fine
    EXPECT_EQ(namesIn(folder_.path()), (std::vector<std::string>{"a", "x"}));
}

TEST_F(FilesysTest, CreateDirectoryIsFalseForAnExistingFolder) {
    EXPECT_TRUE(filesys::createDirectory(path("new")));
    EXPECT_FALSE(filesys::createDirectory(path("new")));
    // Only one level is made, so a missing parent folder is a failure.
    EXPECT_FALSE(filesys::createDirectory(path("none/new")));
}

TEST_F(FilesysTest, RemoveAll) {
    EXPECT_TRUE(filesys::removeAll(path("none"), true));

    fs::create_directories(path("tree/a/b"));
    putFile(path("tree/a/b/f"), 1);
    putFile(path("tree/g"), 1);
    // Without the recursive flag a folder that has content is refused and stays whole.
    EXPECT_FALSE(filesys::removeAll(path("tree"), false));
    EXPECT_TRUE(fs::exists(path("tree/g")));
    EXPECT_TRUE(filesys::removeAll(path("tree"), true));
    EXPECT_FALSE(fs::exists(path("tree")));
}

TEST_F(FilesysTest, RemoveAllNeverFollowsALink) {
    fs::create_directory(path("outside"));
    putFile(path("outside/keep"), 1);
    fs::create_directory(path("tree"));
    fs::create_directory_symlink(path("outside"), path("tree/link"));
    // The link inside the tree is removed as an entry of its own; the folder it points to keeps
    // its file.
    EXPECT_TRUE(filesys::removeAll(path("tree"), true));
    EXPECT_FALSE(fs::exists(path("tree")));
    EXPECT_TRUE(fs::exists(path("outside/keep")));

    // A link in place of the folder itself is not a way in either.
    fs::create_directory_symlink(path("outside"), path("link"));
    EXPECT_FALSE(filesys::removeAll(path("link"), true));
    EXPECT_TRUE(fs::exists(path("outside/keep")));
}

TEST_F(FilesysTest, PathHelpers) {
    // Only the last separator counts, of either kind: "a/b\c" is cut at the backslash. "abc" has
    // none and comes back whole, "/abc" leaves nothing before its separator, and "a/b/" loses just
    // the closing one.
    const std::pair<const char*, const char*> parents[] = {
        {"a/b\\c", "a/b"}, {"abc", "abc"}, {"/abc", ""}, {"a\\b", "a"}, {"", ""}, {"a/b/", "a/b"},
    };
    for (const auto& [input, expected] : parents) {
        EXPECT_EQ(filesys::parentPath(input), expected) << input;
    }
    EXPECT_EQ(filesys::joinPath("a/", "b"), "a//b");
    EXPECT_EQ(filesys::joinPath("/base", "name"), "/base/name");
}

TEST_F(FilesysTest, DeleteFile) {
    putFile(path("f"), 1);
    EXPECT_TRUE(filesys::deleteFile(path("f")));
    EXPECT_FALSE(fs::exists(path("f")));
    // The system reports a missing file and a missing folder with the same error number, ENOENT,
    // yet the answers must differ: true here, false for the next line.
    EXPECT_TRUE(filesys::deleteFile(path("f")));        // missing file
    EXPECT_FALSE(filesys::deleteFile(path("none/f")));  // missing folder
    fs::create_directory(path("d"));
    EXPECT_FALSE(filesys::deleteFile(path("d")));  // a folder is no file
    EXPECT_TRUE(fs::exists(path("d")));
    EXPECT_FALSE(filesys::deleteFile(""));
}

TEST_F(FilesysTest, WriteFileReplacesContentAndLeavesNoTemporaryFile) {
    const std::string target = path("data.bin");
    filesys::writeFile(target, bytesOf("first content"));
    EXPECT_EQ(content(target), "first content");
    // Shorter than the content before it, 3 bytes after 13, so an old tail left in the file would
    // show.
    filesys::writeFileIn(folder_.path(), "data.bin", bytesOf("2nd"), 0640);
    EXPECT_EQ(content(target), "2nd");
    filesys::writeFile(target, Bytes());
    EXPECT_EQ(content(target), "");
    EXPECT_EQ(namesIn(folder_.path()), (std::vector<std::string>{"data.bin"}));

    // 3 << 20 is 3145728 bytes, more than a usual buffer holds, so bytes lost between partial
    // writes or reads would show.
    const Bytes big(3 << 20, 0x5a);
    filesys::writeFile(target, big);
    EXPECT_EQ(filesys::readFile(target), big);
}

// A writer killed while it writes leaves no copy of what it wrote: the
// content waits in an unnamed file until just before the rename.
TEST_F(FilesysTest, KilledWritersLeaveNoTemporaryFiles) {
    // Older kernels have no unnamed files on some file systems (overlayfs):
    // the writer then names its file at once.
    const int unnamed = ::open(folder_.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (unnamed < 0) {
        GTEST_SKIP() << "skip condition filesystem-without-unnamed-files: no unnamed files here";
    }
    ::close(unnamed);
    const std::string target = path("data.bin");
    filesys::writeFile(target, bytesOf("first"));
    // The fixed seed gives the same series of delays in each run; where a kill lands still depends
    // on the scheduler.
    std::mt19937 random(20);
    int leftovers = 0;
    // With 100 kills the limit at the end, kKills / 20, allows 5 leftover files.
    constexpr int kKills = 100;
    for (int kill = 0; kill < kKills; ++kill) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each child fills its megabyte with its own number. The loop has no exit, so the
            // child stays in writeFile until the parent kills it and does not run on into the rest
            // of the test.
            const Bytes data(1 << 20, static_cast<uint8_t>(kill));
            for (;;) {
                filesys::writeFile(target, data);
            }
        }
        // 0 to 19999 microseconds, so kills fall at different stages of a write, some perhaps
        // before the first one is finished.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The child has been waited for, so nothing changes the folder any more while it is listed
        // and the file is read.
        const auto names = namesIn(folder_.path());
        // The 1 taken off is data.bin itself, which exists from the first write on.
        leftovers += static_cast<int>(names.size()) - 1;
        // The file is always whole: the old content or a new one.
        const Bytes content = filesys::readFile(target);
        EXPECT_TRUE(content == bytesOf("first") || content.size() == (1u << 20));
        for (const auto& name : names) {
            if (name != "data.bin") {
                // Taken away at once, or the next round would count the same file again.
                fs::remove(path(name));
            }
        }
    }
    // Only a kill between the naming and the rename leaves a file: a window
    // of two system calls.
    EXPECT_LE(leftovers, kKills / 20);
}

TEST_F(FilesysTest, LeftoversOfKilledWritersAreRecognisedByName) {
    // The form recognised is a dot, the file's name, two runs of digits each after a dot, and
    // ".tmp".
    const std::vector<std::string> leftovers{".data.bin.123.0.tmp", ".data.bin.9.77.tmp"};
    // Near misses that must survive: too few or too many numbers, a letter or nothing in place of
    // a number, text after ".tmp", no leading dot, another file's name.
    const std::vector<std::string> others{
        "data.bin",           ".data.bin.tmp",    ".data.bin.1.tmp",    ".data.bin.x.1.tmp",
        ".data.bin.1.2.tmp~", "data.bin.1.2.tmp", ".other.bin.1.2.tmp", ".data.bin.1.2.3.tmp",
        ".data.bin..1.tmp",   ".data.bin.1..tmp"};
    for (const auto& name : leftovers) {
        putFile(path(name), 1);
    }
    for (const auto& name : others) {
        putFile(path(name), 1);
    }
    fs::create_directory(path("real"));
    putFile(path("real/.data.bin.5.5.tmp"), 1);
    // The link and its target lie in different folders and have different names, which shows whose
    // folder and name the cleaning goes by.
    fs::create_symlink(path("real/data.bin"), path("data.bin.link"));
    putFile(path("real/data.bin"), 1);

    filesys::removeTemporaryLeftovers(path("data.bin"));
    auto expected = others;
    expected.push_back("data.bin.link");
    expected.push_back("real");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(folder_.path()), expected);
    // Through a link: beside the file it points to.
    filesys::removeTemporaryLeftovers(path("data.bin.link"));
    // ".data.bin.5.5.tmp" is gone although the call named "data.bin.link": both folder and name
    // were taken from the link's target.
    EXPECT_EQ(namesIn(path("real")), std::vector<std::string>{"data.bin"});
}

// What others may have planted at a name: a link, a pipe, a shared file.
// The new private file replaces each of them at the name, and a reader
// that refuses links gets nothing through one.
TEST_F(FilesysTest, PlantedEntriesAreReplacedAndLinksNotRead) {
    putFile(path("target"), 6, 't');
    putFile(path("open.txt"), 3);
    // Starts open to everybody, so the owner-only permissions checked later cannot have been taken
    // over by the new file from the old one.
    fs::permissions(path("open.txt"), fs::perms::all);
    fs::create_symlink(path("target"), path("link.txt"));
    fs::create_symlink(path("none"), path("broken.txt"));
    ASSERT_EQ(::mkfifo(path("pipe.txt").c_str(), 0644), 0);
    // "new.txt" is the plain case, with nothing at the name beforehand.
    for (const char* name : {"link.txt", "broken.txt", "pipe.txt", "open.txt", "new.txt"}) {
        filesys::replaceWithPrivateFile(path(name), bytesOf("report"));
        // symlink_status looks at the entry itself; status would follow a link that is still there
        // and report its target as a regular file.
        const fs::file_status status = fs::symlink_status(path(name));
        EXPECT_EQ(status.type(), fs::file_type::regular) << name;
        EXPECT_EQ(status.permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
        EXPECT_EQ(content(path(name)), "report") << name;
    }
    // Had the write gone through a link, "target" would hold the report, or the broken link would
    // have brought "none" into being.
    EXPECT_EQ(content(path("target")), "tttttt");
    EXPECT_FALSE(fs::exists(path("none")));
    fs::create_directory(path("folder"));
    EXPECT_THROW(filesys::replaceWithPrivateFile(path("folder"), bytesOf("x")),
                 filesys::WriteFileError);

    fs::create_symlink(path("target"), path("read-link"));
    fs::create_hard_link(path("target"), path("read-hard"));
    // "target" is refused under its own name as well: read-hard gives the file a second link, and
    // the count belongs to the file, not to one name.
    for (const char* name : {"read-link", "read-hard", "target"}) {
        EXPECT_THROW(filesys::readUnlinkedFile(path(name)), filesys::ReadFileError) << name;
    }
    EXPECT_EQ(filesys::readUnlinkedFile(path("open.txt")), bytesOf("report"));
    // The nine names put there by the test and no temporary file, even after the refused write
    // onto the folder.
    EXPECT_EQ(namesIn(folder_.path()),
              (std::vector<std::string>{"broken.txt", "folder", "link.txt", "new.txt", "open.txt",
                                        "pipe.txt", "read-hard", "read-link", "target"}));
}

// The host folder's own folders ("tmp", "conf") and the files in them with a
// link in place of each, to a folder or file outside: the files there stay
// as they were, byte for byte, and the write is refused or lands in a file
// of its own at the name.
TEST_F(FilesysTest, WritersOfTheHostsOwnFoldersNeverWriteThroughALink) {
    const fs::path host = folder_ / "host";
    const fs::path outside = folder_ / "outside";
    const auto toInfo = [&] {
        filesys::replaceInOwnFolder(host / "tmp/info.zip", bytesOf("new"), 0600);
    };
    const auto toConfig = [&] {
        filesys::replaceBelow(host.string(), "conf/nginx.conf", bytesOf("new"), 0644);
    };
    // Both separators split the path, so the folders on the way are conf and inner.
    const auto toInner = [&] {
        filesys::replaceBelow(host.string(), "conf\\inner/file.txt", bytesOf("new"), 0644);
    };
    // A link at a folder's name is refused; a link at the file's own name is replaced by a new
    // file. An empty target makes the link lead to outside itself.
    const struct {
        const char* link;    // what is a link, below the host folder
        const char* target;  // what it leads to, below outside
        std::function<void()> write;
        const char* written;  // the file written, empty when refused
    } cases[] = {
        {"tmp", "", toInfo, ""},
        {"tmp/info.zip", "info.zip", toInfo, "tmp/info.zip"},
        {"conf", "", toConfig, ""},
        {"conf/nginx.conf", "nginx.conf", toConfig, "conf/nginx.conf"},
        {"conf/inner", "", toInner, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // Starts each case afresh. remove_all deletes a link without following it, so the link of
        // the case before does no harm.
        fs::remove_all(host);
        fs::remove_all(outside);
        for (const char* name : {"tmp/info.zip", "conf/nginx.conf", "conf/inner/file.txt"}) {
            testsupport::writeFile(host / name, bytesOf("ours"));
            // Kept directly in outside under the bare file name, so a write that passed through a
            // linked folder would hit an existing file and change its bytes.
            testsupport::writeFile(outside / fs::path(name).filename(), bytesOf("theirs"));
        }
        // The entry has to go first, since a link cannot be made at a name that is taken.
        fs::remove_all(host / c.link);
        fs::create_symlink(outside / c.target, host / c.link);
        // Taken after the link is in place and compared at the end of the round, so a file added,
        // lost or changed outside would show.
        const auto theirs = testsupport::treeOf(outside);

        if (*c.written == '\0') {
            EXPECT_THROW(c.write(), filesys::WriteFileError);
            EXPECT_TRUE(fs::is_symlink(host / c.link));
        } else {
            c.write();
            EXPECT_EQ(fs::symlink_status(host / c.written).type(), fs::file_type::regular);
            EXPECT_EQ(content(host / c.written), "new");
        }
        EXPECT_EQ(testsupport::treeOf(outside), theirs);
    }
    // A name that climbs out of the host folder is refused as well.
    EXPECT_THROW(
        filesys::replaceBelow(host.string(), "tmp/../../outside/info.zip", bytesOf("new"), 0644),
        filesys::WriteFileError);
    // The refused path leads through host/tmp back up past host to this very file, set up by the
    // last round of the loop, so it would have been overwritten.
    EXPECT_EQ(content(outside / "info.zip"), "theirs");
}

TEST_F(FilesysTest, WriteFileKeepsPermissionsAndLinks) {
    const std::string target = path("secret");
    filesys::writeFile(target, bytesOf("a"));
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    filesys::writeFile(target, bytesOf("b"));
    // The word struct is needed because stat is also the name of the function.
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);

    fs::create_symlink(target, path("link"));
    filesys::writeFile(path("link"), bytesOf("through the link"));
    // The rename went over the file behind the link; over the link's own name it would have left a
    // regular file here.
    EXPECT_TRUE(fs::is_symlink(path("link")));
    EXPECT_EQ(content(target), "through the link");
}

// Sets the umask for a scope.
class ScopedUmask {
public:
    // umask sets the new mask and returns the former one, which the destructor puts back also when
    // an ASSERT leaves the scope early. The mask belongs to the whole process, so other threads
    // are affected meanwhile.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// Follows links. An ASSERT cannot be used in a function that returns a value, so after a failed
// stat the zeroed struct gives mode 0. The mask 07777 keeps the set-id and sticky bits, so an
// unexpected one would fail the comparison.
mode_t modeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST_F(FilesysTest, NewFilesAndFoldersAreTheOwnersAloneWhateverTheUmask) {
    // A mask of 0 takes no bits away, so the modes seen are those the functions asked for. The
    // object needs a name to live until the end of the test; an unnamed one would put the old mask
    // back at once.
    const ScopedUmask open(0);
    filesys::writeFile(path("new"), bytesOf("a"));
    filesys::writePrivateFile(path("new-secret"), bytesOf("a"));
    filesys::createDirectories("made/inside/file", folder_.path());
    EXPECT_EQ(modeOf(path("new")), 0600U);
    EXPECT_EQ(modeOf(path("new-secret")), 0600U);
    EXPECT_EQ(modeOf(path("made")), 0700U);
    EXPECT_EQ(modeOf(path("made/inside")), 0700U);

    // A document keeps what its owner gave it; a secret loses what group and
    // others were given, the owner's own bits stay.
    struct Case {
        mode_t before;
        bool secret;
        mode_t after;
    };
    // A secret keeps only the bits within 0700: 0666 becomes 0600, 0755 becomes 0700 and 0400
    // stays. That a file its owner may not write can be replaced at all is due to the rename,
    // which needs rights on the folder, not on the file.
    for (const Case& c : {Case{0644, false, 0644}, Case{0666, true, 0600}, Case{0755, true, 0700},
                          Case{0400, true, 0400}}) {
        const std::string target = path("old");
        putFile(target, 1);
        ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
        (c.secret ? filesys::writePrivateFile : filesys::writeFile)(target, bytesOf("b"));
        EXPECT_EQ(modeOf(target), c.after) << std::oct << c.before;
        EXPECT_EQ(content(target), "b");
    }
}

// A pipe or device in place of a file is refused at once, named in the
// error: opening a pipe to read would wait for a writer that never comes.
TEST_F(FilesysTest, ReadFileRefusesWhatIsNoRegularFileWithoutWaiting) {
    const std::string pipe = path("capi.json");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // /dev/null opens and reads without waiting and gives no bytes, so unless its type is looked
    // at it would pass for an empty file.
    for (const std::string& target : {pipe, std::string("/dev/null")}) {
        try {
            filesys::readFile(target);
            FAIL() << "no error for " << target;
        } catch (const filesys::ReadFileError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Error reading file \"" + target + "\". Not a regular file");
        }
    }
    // Nor does writing into a pipe that nobody reads.
    EXPECT_THROW(filesys::writeFile(pipe, bytesOf("a")), filesys::WriteFileError);
    // A device is written in place; this one accepts the bytes and discards them.
    EXPECT_NO_THROW(filesys::writeFile("/dev/null", bytesOf("a")));
}

// An append is refused where a write is, and otherwise adds its bytes after
// those of the file a name leads to: nothing there starts empty, a link
// keeps pointing at its file, a device takes the bytes.
TEST_F(FilesysTest, AppendToFileAddsWhereWriteFileWrites) {
    putFile(path("old.txt"), 2, 'o');
    // A relative link is resolved from the folder it lies in, so it finds old.txt whatever the
    // working folder is.
    ASSERT_EQ(::symlink("old.txt", path("link.txt").c_str()), 0);
    fs::create_directory(path("dir"));
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    // A name of 300 characters is over the usual limit of 255 for one path component, so it fails
    // before anything is written.
    const struct {
        std::string target;
        std::string error;  // empty: the append succeeds
    } cases[] = {
        {path("new.txt"), ""},
        {path("link.txt"), ""},
        {"/dev/null", ""},
        {path("none/data.bin"), "No such file"},
        {path("dir"), "Is a directory"},
        {path(std::string(300, 'n')), "File name too long"},
        // Nobody reads the pipe: the bytes would be lost.
        {path("pipe"), "No such device or address"},
    };
    // Either way out is checked: a call that returns must have an empty error text, and one that
    // throws must give exactly the message of its row.
    for (const auto& c : cases) {
        try {
            filesys::appendToFile(c.target, bytesOf("ab"));
            EXPECT_EQ(c.error, "") << c.target;
        } catch (const filesys::WriteFileError& e) {
            EXPECT_EQ(std::string(e.what()), "Error writing file \"" + c.target + "\". " + c.error);
        }
    }
    EXPECT_EQ(content(path("new.txt")), "ab");
    // "oo" from the start and "ab" added through the link.
    EXPECT_EQ(content(path("old.txt")), "ooab");
    EXPECT_TRUE(fs::is_symlink(path("link.txt")));
}

TEST_F(FilesysTest, WriteFileFailureLeavesTheOldFileAlone) {
    const std::string missing = path("none/data.bin");
    try {
        // The temporary file belongs in the target's own folder, so a missing folder already stops
        // the write there.
        filesys::writeFile(missing, bytesOf("x"));
        FAIL() << "no error";
    } catch (const filesys::WriteFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Error writing file \"" + missing + "\". No such file");
    }
    fs::create_directory(path("dir"));
    try {
        filesys::writeFile(path("dir"), bytesOf("x"));
        FAIL() << "no error";
    } catch (const filesys::WriteFileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error writing file \"" + path("dir") + "\". Is a directory");
    }

    if (::geteuid() != 0) {  // root writes into any folder
        const std::string target = path("ro/data.bin");
        fs::create_directory(path("ro"));
        putFile(target, 3, 'o');
        ::chmod(path("ro").c_str(), 0500);
        // With mode 0500 no entry can be made or renamed in the folder, while data.bin itself is
        // still writable to its owner. The write must fail and not fall back to overwriting the
        // file in place.
        EXPECT_THROW(filesys::writeFile(target, bytesOf("new")), filesys::WriteFileError);
        ::chmod(path("ro").c_str(), 0700);
        // By now the folder has its write right back, without which its content could not be
        // removed after the test.
        EXPECT_EQ(content(target), "ooo");
        EXPECT_EQ(namesIn(path("ro")), (std::vector<std::string>{"data.bin"}));
    }
}

TEST_F(FilesysTest, WriteFileReportsAFullDisk) {
    // /dev/full fails every write with ENOSPC. It is written in place (a
    // device is never replaced by a rename).
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "skip condition no-dev-full: no /dev/full";
    }
    try {
        filesys::writeFile("/dev/full", Bytes(10, 1));
        FAIL() << "no error";
    } catch (const filesys::WriteFileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error writing file \"/dev/full\". No space left on device");
    }
    // A rename over the name would have left a regular file here, which is possible when the tests
    // run as root.
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST_F(FilesysTest, KnownFolders) {
    ScopedHome home;
    EXPECT_EQ(filesys::userProfilePath(), home.home());
    EXPECT_EQ(filesys::localAppDataPath(), home.home() + "/.local/share");
    EXPECT_EQ(filesys::knownFolderPath(filesys::KnownFolder::LocalAppData),
              home.home() + "/.local/share");
    // Declared after home and so destroyed before it: the changes to the environment are undone in
    // reverse order.
    ScopedEnvironment data("XDG_DATA_HOME", home.home() + "/data");
    // The variable now wins over the default below the home folder. The answer changes within one
    // process, so it is not kept from the earlier calls.
    EXPECT_EQ(filesys::localAppDataPath(), home.home() + "/data");
}

}  // namespace

}  // namespace filesys_test
