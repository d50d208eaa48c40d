// The file-store commands as a page reaches them: through the test copy of
// the shared library in a qs-transmit process, the folder chooser and the
// yes/no question answered from a file, the packed files checked with unzip.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/base64.h"
#include "common/host_settings.h"
#include "common/zip_archive.h"
#include "platform/registry/registry_file.h"
#include "signer/testing/fixture_store_session.h"
#include "tests/support/test_support.h"

namespace file_store_integration_test {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Gives the session fixture an existing folder for the chooser to answer with, and a way to script
// the dialogs.
class FileStoreIntegration : public FixtureStoreSession {
protected:
    void SetUp() override {
        FixtureStoreSession::SetUp();
        // 1033 is the Windows identifier for US English. The test compares one error by its
        // English text, so the language is set before any request runs.
        platform::registry::writeString(kHostSettingsKey, kHostLanguageValue, "1033");
        exchange_ = home_.home() + "/exchange";
        fs::create_directories(exchange_);
    }

    // The chooser's paths and the question's answers, in order.
    std::vector<json> runWithDialogs(const std::vector<json>& requests,
                                     const json& dialogAnswers) const {
        // The answers must be on disk before the session starts: the temporary stream closes at
        // the end of its statement, and the variable naming the file stays set until runInSession
        // has returned.
        const std::string answers = (folder_ / "dialog-answers.json").string();
        std::ofstream(answers) << dialogAnswers.dump();
        testsupport::ScopedEnvironment scripted("QUOLT_TEST_DIALOG_ANSWERS", answers);
        return runInSession(requests);
    }

    std::string exchange_;
};

TEST_F(FileStoreIntegration, APageKeepsFilesInTheFolderTheUserChose) {
    // Two entries may be saved; one climbs out of the folder, and two have an ending that runs, in
    // either letter case.
    ZipArchive archive;
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"top.txt", "top"},
             {"sub/nested.txt", "nested"},
             {"../x", "escape"},
             {"a.exe", "MZ"},
             {"A.EXE", "MZ upper"},
         }) {
        archive.addEntry({name, bytesOf(content), false});
    }
    const std::string zip = utils::base64UrlEncode(archive.pack());
    const std::string proposed = home_.home() + "/proposed";
    fs::create_directories(proposed);

    const json dir = {{"propertyKey", "dir"}};
    // Merges the property key into a copy of the params, so each request built with it addresses
    // the folder chosen under "dir".
    const auto with = [&dir](json params) {
        params.update(dir);
        return params;
    };
    // Replies are checked by request position, counted from zero. The three dialog answers are
    // used in turn: the path by select_folder, true by the first "other" find, false by the
    // "third" find. If the second "other" find asked too, it would take the false and the check of
    // reply 9 would fail.
    const auto replies = runWithDialogs(
        {
            {{"route", "/gui/select_folder"}, {"params", dir}},
            {{"route", "/files/save"}, {"params", with({{"zipArchive", zip}})}},
            {{"route", "/files/read"},
             {"params", with({{"entries", {"top.txt", "sub\\nested.txt", "sub/nested.txt"}}})}},
            {{"route", "/files/read"},
             {"params", with({{"entries", {"top.txt"}}, {"maxTotalSize", 2}})}},
            {{"route", "/files/find"}, {"params", dir}},
            {{"route", "/files/find"}, {"params", with({{"withFolders", true}})}},
            {{"route", "/files/delete"}, {"params", with({{"entries", {"sub\\nested.txt"}}})}},
            {{"route", "/files/properties/get"},
             {"params", {{"propertiesKeys", {"dir", "dir_is_file", "never"}}}}},
            // A proposed folder: asked once, then used without asking.
            {{"route", "/files/find"},
             {"params", {{"propertyKey", "other"}, {"propertyValue", proposed}}}},
            {{"route", "/files/find"},
             {"params", {{"propertyKey", "other"}, {"propertyValue", proposed}}}},
            {{"route", "/files/find"},
             {"params", {{"propertyKey", "third"}, {"propertyValue", proposed}}}},
        },
        json::array({exchange_, true, false}));
    ASSERT_EQ(replies.size(), 11u);

    EXPECT_EQ(replies[0]["result"], exchange_);
    // The save succeeds as a whole although three of its five entries are left out.
    EXPECT_EQ(replies[1]["result"], json::object()) << replies[1].dump();
    EXPECT_EQ(testsupport::readFile(exchange_ + "/top.txt"), bytesOf("top"));
    // Endings are compared as the user reads them: capitals make no other.
    EXPECT_FALSE(fs::exists(exchange_ + "/A.EXE"));
    EXPECT_FALSE(fs::exists(exchange_ + "/a.exe"));
    // Seen from the exchange folder, "../x" would land here, beside it.
    EXPECT_FALSE(fs::exists(home_.home() + "/x"));

    // unzip reads the archive and sees "/" in the subfolder's name.
    ASSERT_EQ(code(replies[2]), 0) << replies[2].dump();
    write("read.zip", utils::base64UrlDecode(replies[2]["result"].get<std::string>()));
    const auto listed = testsupport::runCommand("unzip -Z1 " + path("read.zip"));
    EXPECT_EQ(listed.exitCode, 0);
    // Three entries were asked for, but the two spellings of the nested name mean one file, which
    // is packed once.
    EXPECT_EQ(listed.output, "top.txt\nsub/nested.txt\n");
    // The nested file was written by 301 and packed by 302 (304 has removed it since).
    EXPECT_EQ(testsupport::runCommand("unzip -p " + path("read.zip") + " sub/nested.txt").output,
              "nested");
    // "top" is three bytes, one over the maxTotalSize of 2; the error carries the limit as text.
    EXPECT_EQ(code(replies[3]), 503);
    EXPECT_EQ(replies[3]["error"]["data"], "2");

    EXPECT_EQ(replies[4]["result"], json::array({{{"name", "top.txt"}, {"size", "3"}}}));
    EXPECT_EQ(replies[5]["result"].size(), 2u);
    // The listing gives the subfolder with a backslash and the size as text: "nested" is six
    // bytes.
    EXPECT_EQ(replies[5]["result"][1], json({{"name", "sub\\nested.txt"}, {"size", "6"}}));

    EXPECT_EQ(code(replies[6]), 0);
    // The deleted file was the last one in the subfolder, so the subfolder goes with it.
    EXPECT_FALSE(fs::exists(exchange_ + "/sub"));
    // Choosing the folder stored both the path and the "_is_file" flag; a key that was not set
    // reads as null.
    EXPECT_EQ(replies[7]["result"], json::array({exchange_, "false", nullptr}));

    EXPECT_EQ(replies[8]["result"], json::array());
    EXPECT_EQ(code(replies[9]), 0);
    // The permission given under "other" does not carry over to "third", though both propose the
    // same folder.
    EXPECT_EQ(code(replies[10]), 325);
    EXPECT_EQ(replies[10]["error"]["message"], "Not received permission to perform file operation");
}

}  // namespace

}  // namespace file_store_integration_test
