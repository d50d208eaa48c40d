/*
 * Runs the installer on a temporary host folder with archives that are really packed and signed,
 * and checks what is left on disk, which hand-over calls were made and what error came out. The
 * fixture lays out an installed host and stands a recording object in for the real programs, so no
 * process is stopped or started. A test writes its new files to a separate source folder, zips and
 * signs them, installs them and then reads the host folder back. Installs within one test depend
 * on each other: the version on disk and the last recorded signing time decide whether the next
 * archive is taken, so the order of rounds and table rows matters.
 */
#include "host/update/signed_update_installer.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "common/basic_exception.h"
#include "common/filesys.h"
#include "common/message_catalog.h"
#include "host/update/update_journal.h"
#include "tests/support/update_test_signing.h"

namespace {

namespace fs = std::filesystem;
using updatetest::UpdateSigner;

// Bytes of a release: a text and the version marker its programs carry.
std::string release(const std::string& text, const std::string& version) {
    // The closing zero byte is added as a string of length one, because a "\0" literal would
    // convert to an empty string and add nothing.
    return text + "QUOLT-FILE-VERSION:" + version + std::string(1, '\0');
}

const std::string kNewLibrary = release("new library", "2.8.25.0");

// The installed port is 1111. keepListenPort carries it into an nginx.conf that an update brings,
// whatever port that one names.
constexpr const char* kConfig =
    "error_log logs/error.log notice;\nhttp { server { listen 127.0.0.1:1111 ssl; } }\n";

// Writes down each call as a word and a space, so one string comparison checks both which calls
// were made and their order. It can also refuse a restart.
class RecordingHandOver : public UpdateHandOver {
public:
    void stopControlPanel() override { calls += "stop "; }
    void restartHost() override {
        // Recorded before the refusal, so a restart that throws still shows in the calls.
        calls += "restart ";
        if (failRestart) {
            // One refusal for each time the flag is set: it is cleared before the throw, so a
            // later restart through the same object goes through.
            failRestart = false;
            throw BasicException(207, "the new master refused");
        }
    }
    void startControlPanel() override { calls += "start "; }

    std::string calls;
    bool failRestart = false;
};

// An installed host with leftovers of earlier updates, and an installer bound to it. GoogleTest
// builds a new fixture for each test, so folders, recorded calls and the signing counter start
// afresh.
class SignedUpdateInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests compare message texts, which follow the catalog language; TearDown sets
        // Russian again for whatever runs next in the process.
        setCatalogLanguage(kLanguageEnglish);
        write(host / "conf" / "nginx.conf", kConfig);
        // The installer reads the certificate from the host folder at each verification; without
        // this file no archive would be accepted.
        testsupport::writeFile(host / "conf" / "update_signing.cer",
                               UpdateSigner::instance().certificate());
        // Holds no version marker, so the installed version falls back to the program's own until
        // a test writes a marked library here.
        write(host / "libQUOLTSigner.so", "old library");
        write(host / "logs" / "2024-01-01_000000_crash_host.log", "Error: x");
        write(host / "libQUOLTSigner.so.0011.old", "moved aside earlier");
        // The name holds ".oldbin", which the clean-up before the backup deletes (withOldbin set)
        // and the one after a finished install spares. Its absence after an install therefore
        // shows that the first clean-up ran.
        write(host / "nginx.pid.oldbin", "12");
    }
    void TearDown() override { setCatalogLanguage(kLanguageRussian); }

    static void write(const fs::path& path, const std::string& text) {
        testsupport::writeFile(path, testsupport::bytesOf(text));
    }
    static std::string read(const fs::path& path) {
        const Bytes data = testsupport::readFile(path);
        return std::string(data.begin(), data.end());
    }

    // Installs the files of the update folder, zipped in the given order.
    void install(const std::string& names) {
        const Bytes archive = UpdateSigner::zipOf(source, names);
        installer.installUpdate(archive, signedInTurn(archive));
    }

    // Each archive signed a second after the one before, as the maker's
    // releases are: two archives of one second cannot be ordered.
    Bytes signedInTurn(const Bytes& archive) {
        // The clock does not need to move between two calls: the first archive of a test is signed
        // at the present second, the next one at least a second later. The few seconds this runs
        // ahead stay far within the day the replay guard allows.
        const std::time_t at = std::time(nullptr) + signedSoFar_++;
        std::tm utc{};
        ::gmtime_r(&at, &utc);
        // The text takes 13 characters and the closing zero, for example "250601120000Z": a
        // two-digit year, then month, day and time in UTC.
        char text[16] = {};
        std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &utc);
        return UpdateSigner::instance().signAt(archive, text);
    }
    int signedSoFar_ = 0;

    // The declaration order matters: the paths are built from root, and the installer from host
    // and handOver. Destruction runs the other way, so the installer is gone before its folder.
    testsupport::TemporaryFolder root;
    fs::path host{root / "host"};
    fs::path source{root / "update"};
    // Shared with the installer, so that a test can read the calls and set a refusal while the
    // installer uses the same object.
    std::shared_ptr<RecordingHandOver> handOver = std::make_shared<RecordingHandOver>();
    SignedUpdateInstaller installer{host.string(), handOver};
};

TEST_F(SignedUpdateInstallerTest, InstallsTheArchiveKeepingThePortAndCleansUp) {
    write(source / "libQUOLTSigner.so", kNewLibrary);
    // Names port 1200 and ends in an added line. The installed file must end up with port 1111 and
    // that line, which shows that only the port is carried over and the rest comes from the
    // archive.
    write(
        source / "conf" / "nginx.conf",
        "error_log logs/error.log notice;\nhttp { server { listen 127.0.0.1:1200 ssl; } }\n# 2\n");
    write(source / "docs" / "new.txt", "added");
    write(source / "QSHControlPanel", "#!/bin/sh\n");
    install("libQUOLTSigner.so conf conf/nginx.conf docs/new.txt QSHControlPanel");

    // The whole successful pass: the panel goes before any file is written, the host restarts on
    // the new files, and the panel comes back last.
    EXPECT_EQ(handOver->calls, "stop restart start ");
    EXPECT_EQ(read(host / "libQUOLTSigner.so"), kNewLibrary);
    EXPECT_EQ(
        read(host / "conf" / "nginx.conf"),
        "error_log logs/error.log notice;\nhttp { server { listen 127.0.0.1:1111 ssl; } }\n# 2\n");
    EXPECT_EQ(read(host / "docs" / "new.txt"), "added");
    // A program the update brings anew can be run.
    EXPECT_NE(fs::status(host / "QSHControlPanel").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_FALSE(fs::exists(host / "backup"));
    EXPECT_FALSE(fs::exists(host / "libQUOLTSigner.so.0011.old"));
    EXPECT_FALSE(fs::exists(host / "logs" / "2024-01-01_000000_crash_host.log"));
    // Written in place of the old file, never beside it.
    for (const auto& [name, data] : testsupport::treeOf(host)) {
        EXPECT_EQ(name.find(".old"), std::string::npos) << name;
    }
}

// The clean-up deletes the leftovers of the host folder's own tree: links
// the user put there, to a folder or to a file, are neither followed nor
// deleted.
TEST_F(SignedUpdateInstallerTest, CleanUpLeavesWhatLinksLeadTo) {
    const fs::path elsewhere = root / "elsewhere";
    write(elsewhere / "notes.old.txt", "notes");
    write(elsewhere / "crash-report-of-user.txt", "report");
    // One level below the linked folder, so that a clean-up walking through "userlink" into
    // subfolders would show as well.
    write(elsewhere / "sub" / "x.old", "deeper");
    fs::create_directory_symlink(elsewhere, host / "userlink");
    // The link's own name holds ".old", so a clean-up that went by names alone would delete it.
    fs::create_symlink(elsewhere / "notes.old.txt", host / "notes.old.link");
    // A regular leftover in a subfolder: its deletion shows that the clean-up did go down the
    // tree, and that the links were not spared merely because it stopped at the top.
    write(host / "docs" / "manual.old", "moved aside earlier");
    const auto before = testsupport::treeOf(elsewhere);
    write(source / "libQUOLTSigner.so", kNewLibrary);
    install("libQUOLTSigner.so");

    EXPECT_EQ(read(host / "libQUOLTSigner.so"), kNewLibrary);
    EXPECT_FALSE(fs::exists(host / "docs" / "manual.old"));
    EXPECT_FALSE(fs::exists(host / "logs" / "2024-01-01_000000_crash_host.log"));
    EXPECT_TRUE(fs::is_symlink(host / "userlink"));
    EXPECT_TRUE(fs::is_symlink(host / "notes.old.link"));
    EXPECT_EQ(testsupport::treeOf(elsewhere), before);
}

// A link at an entry's name is replaced by the entry, whether the update
// succeeds or is undone: the file it leads to keeps its bytes and its mode,
// and no copy of it comes into the host folder.
TEST_F(SignedUpdateInstallerTest, LinksAtEntryNamesAreReplacedNotWrittenThrough) {
    const fs::path victim = root / "elsewhere" / "private.txt";
    constexpr auto kPrivate = fs::perms::owner_read | fs::perms::owner_write;
    write(source / "libQUOLTSigner.so", kNewLibrary);
    write(source / "docs" / "readme.txt", "new readme");
    // Both rounds offer the same files, but each is signed anew and later, so the replay guard
    // admits the second one.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "undone" : "installed");
        write(victim, "mine");
        fs::permissions(victim, kPrivate);
        fs::create_directories(host / "docs");
        // The first round leaves a regular file at this name, and create_symlink fails on a name
        // that is taken. In the first round there is nothing to remove, which is no error.
        fs::remove(host / "docs" / "readme.txt");
        fs::create_symlink(victim, host / "docs" / "readme.txt");
        write(host / "libQUOLTSigner.so", "old library");
        handOver->failRestart = refused;
        try {
            install("libQUOLTSigner.so docs/readme.txt");
            EXPECT_FALSE(refused);
        } catch (const BasicException&) {
            EXPECT_TRUE(refused);
        }
        EXPECT_EQ(read(victim), "mine");
        EXPECT_EQ(fs::status(victim).permissions() & fs::perms::mask, kPrivate);
        const fs::path installed = host / "docs" / "readme.txt";
        EXPECT_EQ(fs::symlink_status(installed).type(), fs::file_type::regular);
        // Holds for the undone round too: the link had no file of the host folder to back up, so
        // the undo writes nothing here and the update's file stays.
        EXPECT_EQ(read(installed), "new readme");
        EXPECT_EQ(fs::status(installed).permissions() & fs::perms::mask,
                  static_cast<fs::perms>(0644));
        EXPECT_EQ(read(host / "libQUOLTSigner.so"), refused ? "old library" : kNewLibrary);
    }
}

TEST_F(SignedUpdateInstallerTest, NamesThatClimbOutAndFolderEntriesWriteNothing) {
    // Lies beside the host folder, where both climbing names below lead: "../outside.txt"
    // directly, and "inside/../../outside.txt" after going one folder down and two up.
    testsupport::writeFile(root / "outside.txt", testsupport::bytesOf("mine"));
    ZipArchive archive;
    archive.addEntry({"../outside.txt", testsupport::bytesOf("theirs"), false});
    archive.addEntry({"inside/../../outside.txt", testsupport::bytesOf("theirs"), false});
    // The name is harmless and is skipped only for being a folder. Folders come into being as
    // parents of files, so "empty" must not appear while "inside" does.
    archive.addEntry({"empty/", {}, true});
    archive.addEntry({"inside/x.txt", testsupport::bytesOf("x"), false});
    archive.addEntry({"libQUOLTSigner.so", testsupport::bytesOf(kNewLibrary), false});
    // An absolute name, which the packer refuses to write: stored under a
    // name of the same length, then renamed in the archive's bytes.
    const std::string absolute = (root / "absolute.txt").string();
    // Only the first character differs, so the patch below leaves every length and offset in the
    // archive as it was.
    const std::string stand = "x" + absolute.substr(1);
    archive.addEntry({stand, testsupport::bytesOf("theirs"), false});
    Bytes bytes = archive.pack();
    // A zip archive holds each name twice, in the header before the data and in the central
    // directory, so every occurrence is patched. The checksums cover the data and not the names,
    // so the archive still unpacks.
    for (auto at = std::search(bytes.begin(), bytes.end(), stand.begin(), stand.end());
         at != bytes.end(); at = std::search(at + 1, bytes.end(), stand.begin(), stand.end())) {
        *at = '/';
    }
    // Makes sure the patch took effect; otherwise the test would pass with a harmless relative
    // name. The entry is the last one because it was added last.
    ASSERT_EQ(ZipArchive(bytes).entryList().back().name, absolute);
    installer.installUpdate(bytes, signedInTurn(bytes));
    EXPECT_EQ(read(root / "outside.txt"), "mine");
    EXPECT_EQ(read(host / "inside" / "x.txt"), "x");
    EXPECT_FALSE(fs::exists(host / "empty"));
    EXPECT_FALSE(fs::exists(absolute));
    for (const auto& [name, data] : testsupport::treeOf(host)) {
        EXPECT_EQ(name.find("absolute"), std::string::npos) << name;
    }
    // Skipped entries do not fail the update: the remaining ones install and the host restarts as
    // usual.
    EXPECT_EQ(handOver->calls, "stop restart start ");
}

TEST_F(SignedUpdateInstallerTest, RefusedSignatureOrArchiveChangesNothing) {
    write(source / "libQUOLTSigner.so", kNewLibrary);
    const Bytes archive = UpdateSigner::zipOf(source, "libQUOLTSigner.so");
    const Bytes signature = UpdateSigner::instance().sign(archive);
    Bytes other = archive;
    // One flipped bit leaves the length alone, so it is the signature over the bytes that fails,
    // with code 105, before the archive is even opened.
    other.back() ^= 1;
    const auto before = testsupport::treeOf(host);

    try {
        installer.installUpdate(other, signature);
        ADD_FAILURE() << "installed";
    } catch (const BasicException& error) {
        EXPECT_EQ(error.code(), 105);
        EXPECT_EQ(std::string(error.what()), "Error verifying digital signature for update");
        EXPECT_EQ(error.details(), "");
    }
    // Correctly signed, so it passes the signature and signing time checks and fails only when it
    // is opened as an archive. That still comes before the backup, hence the unchanged tree.
    const Bytes notZip = testsupport::bytesOf("not a zip archive");
    EXPECT_THROW(installer.installUpdate(notZip, UpdateSigner::instance().sign(notZip)),
                 ZipArchive::UnpackError);
    EXPECT_EQ(testsupport::treeOf(host), before);
    EXPECT_EQ(handOver->calls, "");
}

TEST_F(SignedUpdateInstallerTest, VersionNotAboveTheInstalledOneIsRefusedAndChangesNothing) {
    struct Case {
        const char* installed;  // the installed library's marker; none: the program's own
        std::string offered;    // the update's library
        const char* details;
    };
    const Case cases[] = {
        {nullptr, release("replayed", "2.8.24.2"), "2.8.24.2 <= 2.8.24.2"},
        {nullptr, release("downgrade", "2.8.23.9"), "2.8.23.9 <= 2.8.24.2"},
        {"2.8.26.0", kNewLibrary, "2.8.25.0 <= 2.8.26.0"},
    };
    for (const Case& c : cases) {
        if (c.installed != nullptr) {
            write(host / "libQUOLTSigner.so", release("installed", c.installed));
        }
        write(source / "libQUOLTSigner.so", c.offered);
        const Bytes archive = UpdateSigner::zipOf(source, "libQUOLTSigner.so");
        const Bytes signature = UpdateSigner::instance().sign(archive);
        const auto before = testsupport::treeOf(host);
        try {
            installer.verifyUpdate(archive, signature);
            ADD_FAILURE() << c.details;
        } catch (const BasicException& error) {
            EXPECT_EQ(error.code(), 207);
            EXPECT_EQ(std::string(error.what()), "Server update error");
            EXPECT_EQ(error.details(), c.details);
        }
        // Both entry points share one check, so the install is refused before it cleans up, backs
        // up or stops anything.
        EXPECT_THROW(installer.installUpdate(archive, signature), BasicException);
        EXPECT_EQ(testsupport::treeOf(host), before) << c.details;
    }
    EXPECT_EQ(handOver->calls, "");
}

// Files without a version (documents, pictures, configuration, even a
// library built without its marker) install from any signed archive.
TEST_F(SignedUpdateInstallerTest, ArchiveWithoutVersionMarkersInstalls) {
    write(source / "docs" / "readme.txt", "new readme");
    install("docs/readme.txt");
    EXPECT_EQ(read(host / "docs" / "readme.txt"), "new readme");
    // Neither the offered nor the replaced library has a marker, so the version check is passed
    // over and the signing time alone orders this archive after the previous one.
    write(source / "libQUOLTSigner.so", "no marker at all");
    install("libQUOLTSigner.so");
    EXPECT_EQ(read(host / "libQUOLTSigner.so"), "no marker at all");
    EXPECT_EQ(handOver->calls, "stop restart start stop restart start ");
}

// An archive signed before the last installed one is refused whatever it
// holds, and so is a signature without a signing time to order it by, the
// same archive again (it is installed: no restart), another of the same
// second and one dated ahead of the clock; one signed later installs.
TEST_F(SignedUpdateInstallerTest, ArchiveSignedBeforeTheLastInstalledOneIsRefused) {
    const UpdateSigner& signer = UpdateSigner::instance();
    write(source / "docs" / "readme.txt", "older readme");
    const Bytes older = UpdateSigner::zipOf(source, "docs/readme.txt");
    const Bytes olderSignature = signer.signAt(older, "250101000000Z");
    write(source / "docs" / "readme.txt", "newer readme");
    const Bytes newer = UpdateSigner::zipOf(source, "docs/readme.txt");
    const Bytes newerSignature = signer.signAt(newer, "250601120000Z");
    // Sets the recorded signing time to 1 June 2025, noon, against which the first cases below are
    // judged.
    installer.installUpdate(newer, newerSignature);
    ASSERT_EQ(read(host / "docs" / "readme.txt"), "newer readme");

    struct Case {
        const char* what;
        Bytes archive;
        Bytes signature;
        const char* details;  // nullptr: installed
        const char* says = "Server update error";
    };
    // A year of 49 is read as 2049, so this is refused as long as the computer's clock is more
    // than a day before that year.
    const Bytes ahead = signer.signAt(older, "490101000000Z");
    const char* aheadSays =
        "The update is signed at a time ahead of this computer's clock. Check the computer's "
        "date and time and install the update again";
    // The order counts. The refused cases leave the record at June 2025; "signed now" installs and
    // moves it to the present, and the last case is measured against that. Details ending in "20"
    // are compared only as far as the century, since the rest is the clock's time during the run.
    const Case cases[] = {
        {"older", older, olderSignature, "20250101000000Z < 20250601120000Z"},
        {"without a time", older, signer.signWithoutTime(older), "no signing time"},
        {"the same again", newer, newerSignature, "already installed"},
        {"another of the same second", older, signer.signAt(older, "250601120000Z"),
         "20250601120000Z = 20250601120000Z"},
        {"dated ahead of the clock", older, ahead, "20490101000000Z > 20", aheadSays},
        {"signed now", older, signer.sign(older), nullptr},
        {"the older after one signed now", older, olderSignature, "20250101000000Z < 20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, because the one that installs changes the tree.
        const auto before = testsupport::treeOf(host);
        handOver->calls.clear();
        try {
            installer.installUpdate(c.archive, c.signature);
            EXPECT_EQ(c.details, nullptr);
            EXPECT_EQ(handOver->calls, "stop restart start ");
        } catch (const BasicException& error) {
            // Must stop the test rather than go on: the null details of the case that should
            // install would be passed to starts_with below.
            ASSERT_NE(c.details, nullptr) << error.what() << " " << error.details();
            EXPECT_EQ(error.code(), 207);
            EXPECT_EQ(std::string(error.what()), c.says);
            EXPECT_TRUE(error.details().starts_with(c.details)) << error.details();
            EXPECT_EQ(testsupport::treeOf(host), before);
            EXPECT_EQ(handOver->calls, "");
        }
    }
    // The older bytes are in place, though they were refused under their first signature: the time
    // of the signature decides, not the age of the content.
    EXPECT_EQ(read(host / "docs" / "readme.txt"), "older readme");
    // The same refusal again, now with its Russian text: the message follows the catalog language
    // at the time of the call.
    setCatalogLanguage(kLanguageRussian);
    try {
        installer.installUpdate(older, ahead);
        ADD_FAILURE() << "installed";
    } catch (const BasicException& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Обновление подписано позже, чем показывают часы этого компьютера. Проверьте "
                  "дату и время компьютера и установите обновление снова");
    }
}

// A link at the backup folder's name leads nowhere: the update keeps its
// copies in a folder of its own, whether it installs, is undone, or is
// undone at the next start, and the files the link led to stay as they were.
TEST_F(SignedUpdateInstallerTest, BackupFolderAsALinkLeavesItsTargetUntouched) {
    const fs::path elsewhere = root / "elsewhere";
    // Would come into the host folder if the undo read its backup through the link; the text
    // "theirs" and the additional readme would give it away.
    write(elsewhere / "libQUOLTSigner.so", "theirs");
    write(elsewhere / "docs" / "readme.txt", "their readme");
    const auto theirs = testsupport::treeOf(elsewhere);
    write(source / "libQUOLTSigner.so", kNewLibrary);
    const Bytes archive = UpdateSigner::zipOf(source, "libQUOLTSigner.so");
    for (const char* how : {"installed", "undone", "undone at the next start"}) {
        SCOPED_TRACE(how);
        const std::string_view way = how;
        write(host / "libQUOLTSigner.so", "old library");
        // Deletes a leftover link itself and not what it leads to, so "elsewhere" survives from
        // round to round.
        fs::remove_all(host / "backup");
        fs::create_directory_symlink(elsewhere, host / "backup");
        handOver->failRestart = way == "undone";
        if (way == "undone at the next start") {
            // In the order owner, start, phase, master: process 999999, which is taken as gone,
            // had reached phase 1, writing. Recovery therefore tries to put files back from
            // "backup", which here is only the link.
            write(UpdateJournal(host.string()).path(), "999999 1 1 0\n");
            installer.recoverInterruptedUpdate();
            EXPECT_EQ(read(host / "libQUOLTSigner.so"), "old library");
            EXPECT_FALSE(fs::exists(host / "docs" / "readme.txt"));
        } else {
            try {
                installer.installUpdate(archive, signedInTurn(archive));
                EXPECT_EQ(way, "installed");
            } catch (const BasicException&) {
                EXPECT_EQ(way, "undone");
            }
            EXPECT_EQ(read(host / "libQUOLTSigner.so"),
                      way == "installed" ? kNewLibrary : "old library");
        }
        EXPECT_EQ(testsupport::treeOf(elsewhere), theirs);
        // Looks at the name itself without following it, so even a link that leads nowhere would
        // count as still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(host / "backup")));
    }
}

// A link in place of "conf" is no way into the folder it leads to: the
// update that would write there fails and is undone, and what the link
// leads to stays as it was, byte for byte.
TEST_F(SignedUpdateInstallerTest, ConfigurationFolderAsALinkFailsTheUpdateAndStaysUntouched) {
    const fs::path elsewhere = root / "elsewhere";
    // The real folder moves behind the link, so the certificate and the installed configuration
    // can still be read through it. The update thus gets past its signature check and fails for
    // writing, not for a missing certificate.
    fs::rename(host / "conf", elsewhere);
    fs::create_directory_symlink(elsewhere, host / "conf");
    const auto theirs = testsupport::treeOf(elsewhere);
    write(source / "libQUOLTSigner.so", kNewLibrary);
    write(source / "conf" / "nginx.conf", std::string(kConfig) + "# new\n");
    EXPECT_THROW(install("libQUOLTSigner.so conf/nginx.conf"), filesys::WriteFileError);

    EXPECT_EQ(testsupport::treeOf(elsewhere), theirs);
    EXPECT_TRUE(fs::is_symlink(host / "conf"));
    EXPECT_EQ(read(host / "libQUOLTSigner.so"), "old library");
}

TEST_F(SignedUpdateInstallerTest, FilesTakeTheArchivesModeWhateverTheyReplace) {
    write(host / "data.txt", "old");
    // Starts from 0777, and "tool" below from 0600, so a mode taken over from the replaced file
    // would show in both directions.
    fs::permissions(host / "data.txt", fs::perms::all);
    write(host / "tool", "old");
    fs::permissions(host / "tool", fs::perms::owner_read | fs::perms::owner_write);
    ZipArchive archive;
    // The last two values are the folder flag and the executable flag; 0644 follows here because
    // neither that flag nor the name marks a program.
    archive.addEntry({"data.txt", testsupport::bytesOf("new"), false, false});
    archive.addEntry({"tool", testsupport::bytesOf("#!/bin/sh\n"), false, true});
    archive.addEntry({"bin/quolt-pac-runner", testsupport::bytesOf(kNewLibrary), false, true});
    // No mode in the archive: a program of the host is executable by its name.
    archive.addEntry({"quolt-dialogs", testsupport::bytesOf("#!/bin/sh\n"), false, false});
    const Bytes bytes = archive.pack();
    installer.installUpdate(bytes, signedInTurn(bytes));
    const auto modeOf = [&](const char* name) {
        return fs::status(host / name).permissions() & fs::perms::mask;
    };
    constexpr auto kProgram = static_cast<fs::perms>(0755);
    constexpr auto kData = static_cast<fs::perms>(0644);
    EXPECT_EQ(modeOf("data.txt"), kData);
    EXPECT_EQ(modeOf("tool"), kProgram);
    EXPECT_EQ(modeOf("bin/quolt-pac-runner"), kProgram);
    EXPECT_EQ(modeOf("quolt-dialogs"), kProgram);
}

TEST_F(SignedUpdateInstallerTest, UpdateCutShortIsUndoneAtTheNextStart) {
    struct Case {
        const char* journal;  // "owner start phase master"; "" for the running process's
        bool undone;
    };
    const Case cases[] = {
        {"999999 1 1 0\n", true},   // gone while writing: the old files come back
        {"garbled", true},          // unreadable: taken as gone while writing
        {"999999 1 0 0\n", false},  // gone while backing up: nothing was written
        {"", false},                // still running: left alone
    };
    for (const Case& c : cases) {
        handOver->calls.clear();
        // Lays out the middle of an update by hand: the new library in place, the old one in the
        // backup. Only the journal then decides which of the two remains.
        write(host / "libQUOLTSigner.so", kNewLibrary);
        write(host / "backup" / "libQUOLTSigner.so", "old library");
        const UpdateJournal journal(host.string());
        if (*c.journal == '\0') {
            // The journal names this test's own process as owner, which is alive, so recovery
            // returns before it touches the files, the backup or the journal.
            journal.enter(UpdateJournal::Phase::kWriting, 0);
        } else {
            write(journal.path(), c.journal);
        }
        installer.recoverInterruptedUpdate();
        const bool running = *c.journal == '\0';
        EXPECT_EQ(read(host / "libQUOLTSigner.so"), c.undone ? "old library" : kNewLibrary)
            << c.journal;
        // An undo at start-up writes the files back without restarting the host, since it runs in
        // a new host process before that one serves.
        EXPECT_EQ(handOver->calls, c.undone ? "stop start " : "") << c.journal;
        EXPECT_EQ(fs::exists(host / "backup"), running) << c.journal;
        EXPECT_EQ(fs::exists(journal.path()), running) << c.journal;
        // The case of the running owner leaves the journal and the backup in place; both are
        // cleared so that the next round and the install after the loop start without them.
        journal.remove();
        fs::remove_all(host / "backup");
    }
    // A finished update leaves no journal behind.
    write(source / "libQUOLTSigner.so", release("newer library", "2.8.26.0"));
    install("libQUOLTSigner.so");
    EXPECT_FALSE(fs::exists(UpdateJournal(host.string()).path()));
}

TEST_F(SignedUpdateInstallerTest, FailedWriteRestoresTheReplacedFilesAndKeepsTheNewOnes) {
    write(source / "docs" / "new.txt", "added");
    write(source / "libQUOLTSigner.so", kNewLibrary);
    // "logs" is a folder in the host: no file can take its place.
    write(source / "logs", "a file");
    try {
        // "logs" comes last, so the other two files are already written when the update fails and
        // the undo has something to put back.
        install("docs/new.txt libQUOLTSigner.so logs");
        ADD_FAILURE() << "installed";
    } catch (const filesys::WriteFileError& error) {
        EXPECT_NE(std::string(error.what()).find("logs"), std::string::npos) << error.what();
    }
    EXPECT_EQ(read(host / "libQUOLTSigner.so"), "old library");
    // A file the update added has no copy in the backup, so the undo does not know of it and it
    // stays.
    EXPECT_EQ(read(host / "docs" / "new.txt"), "added");
    EXPECT_TRUE(fs::is_directory(host / "logs"));
    EXPECT_FALSE(fs::exists(host / "backup"));
    // Nothing was restarted, so the restore only brings the panel back.
    EXPECT_EQ(handOver->calls, "stop stop start ");
}

TEST_F(SignedUpdateInstallerTest, RefusedRestartRestoresTheFilesTheOldMasterServes) {
    write(source / "libQUOLTSigner.so", kNewLibrary);
    write(source / "conf" / "nginx.conf", std::string(kConfig) + "# refused\n");
    // The refusal comes after all files are written, the latest point at which the hand-over can
    // still make the update fail before the panel is started.
    handOver->failRestart = true;
    try {
        install("libQUOLTSigner.so conf/nginx.conf");
        ADD_FAILURE() << "installed";
    } catch (const BasicException& error) {
        EXPECT_EQ(std::string(error.what()), "the new master refused");
    }
    EXPECT_EQ(read(host / "libQUOLTSigner.so"), "old library");
    // The undo sends this file through keepListenPort as well; the port is 1111 on both sides, so
    // the old text comes back unchanged.
    EXPECT_EQ(read(host / "conf" / "nginx.conf"), kConfig);
    // The undo has no restart: restartHost threw before the installer noted a new master, so the
    // old one is still running and needs only its files back.
    EXPECT_EQ(handOver->calls, "stop restart stop start ");
}

TEST_F(SignedUpdateInstallerTest, ArchiveWithoutEntriesIsAnInternalError) {
    // Passes the signature, time and version checks, having no marker to compare, and is refused
    // only when the files are to be written. The undo has no files to restore either; whatever it
    // throws is swallowed, so the caller gets the first error.
    ZipArchive empty;
    const Bytes archive = empty.pack();
    try {
        installer.installUpdate(archive, signedInTurn(archive));
        ADD_FAILURE() << "installed";
    } catch (const BasicException& error) {
        EXPECT_EQ(error.code(), 207);
        EXPECT_EQ(std::string(error.what()), "Internal error");
    }
    EXPECT_FALSE(fs::exists(host / "backup"));
}

}  // namespace
