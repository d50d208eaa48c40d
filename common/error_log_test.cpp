#include "common/error_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/host_settings.h"
#include "platform/registry/registry_file.h"
#include "tests/support/host_folder_probe.h"
#include "tests/support/test_support.h"

namespace error_log_test {

namespace {

namespace fs = std::filesystem;

class ErrorLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::HostFolderProbe::forget();
        platform::registry::writeString(kHostSettingsKey, kHostPathValue, hostFolder());
    }
    void TearDown() override { testsupport::HostFolderProbe::forget(); }

    std::string hostFolder() const { return home_.home() + "/host"; }
    std::string logPath() const { return hostFolder() + "/logs/error.log"; }

    std::vector<std::string> logLines() const {
        std::ifstream in(logPath(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        EXPECT_TRUE(text.empty() || text.back() == '\n');
        std::vector<std::string> lines;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    testsupport::ScopedHome home_;
};

const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[notice\]: (.*))");

TEST_F(ErrorLogTest, AppendsOneStampedLinePerEntry) {
    fs::create_directories(hostFolder() + "/logs");
    writeErrorLog("Ошибка чтения файла \"a.bin\"");
    const char withNul[] = {'a', '\0', 'b'};
    writeErrorLog(withNul, sizeof withNul);
    writeErrorLog("first\r\nsecond\nthird");
    writeErrorLog(nullptr, 0);

    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 4U);
    const std::string expected[] = {"Ошибка чтения файла \"a.bin\"", "a\\x00b",
                                    "first\\r\\nsecond\\nthird", ""};
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, kLine)) << lines[i];
        EXPECT_EQ(match[1].str(), expected[i]);
    }
}

TEST_F(ErrorLogTest, MissingLogsFolderWritesNothing) {
    EXPECT_NO_THROW(writeErrorLog("lost"));
    EXPECT_FALSE(fs::exists(hostFolder()));

    // Nor does a host folder that cannot be worked out.
    testsupport::HostFolderProbe::forget();
    testsupport::ScopedEnvironment noHome("HOME", std::string("/nonexistent-qs-home"));
    EXPECT_NO_THROW(writeErrorLog("lost"));
}

// A link in place of "logs", or of the log in it, leads the lines nowhere:
// the log they lead to stays as it was, byte for byte.
TEST_F(ErrorLogTest, LinkedLogsFolderOrLogIsNeverWrittenThrough) {
    const std::string outside = home_.home() + "/outside";
    for (const std::string link : {"logs", "logs/error.log"}) {
        SCOPED_TRACE(link);
        fs::remove_all(hostFolder());
        fs::create_directories(hostFolder() + "/logs");
        testsupport::writeFile(outside + "/error.log", testsupport::bytesOf("theirs\n"));
        fs::remove_all(hostFolder() + "/" + link);
        fs::create_symlink(link == "logs" ? outside : outside + "/error.log",
                           hostFolder() + "/" + link);
        const auto theirs = testsupport::treeOf(outside);

        writeErrorLog("not through a link");

        EXPECT_EQ(testsupport::treeOf(outside), theirs);
        EXPECT_TRUE(fs::is_symlink(hostFolder() + "/" + link));
    }
}

TEST_F(ErrorLogTest, ConcurrentWritersKeepLinesWhole) {
    fs::create_directories(hostFolder() + "/logs");
    constexpr int kWriters = 8;
    constexpr int kLinesEach = 200;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            const std::string text =
                "writer " + std::to_string(w) + " " + std::string(300, 'a' + w);
            for (int i = 0; i < kLinesEach; ++i) {
                writeErrorLog(text);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kLinesEach));
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
        const std::string text = match[1].str();
        const char fill = text.back();
        EXPECT_EQ(text, "writer " + std::to_string(fill - 'a') + " " + std::string(300, fill));
    }
}

TEST(ErrorLogLineTest, Format) {
    EXPECT_EQ(errorLogLine("2024/03/05 17:04:09", "text"), "2024/03/05 17:04:09 [notice]: text\n");
}

TEST(ErrorLogLineTest, TextsFromOutsideStayOneShortPrintableLine) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"\x1B[2J\x1B]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},  // terminal controls
        {"a\tb\x7F", "a\\tb\\x7F"},
        {"ключ", "ключ"},                        // well-formed UTF-8 stays
        {"bad \xC3( \xFF", "bad \\xC3( \\xFF"},  // broken UTF-8 is spelt out
        {std::string(10'000'000, 'x'), std::string(1024, 'x') + " [cut]"},
    };
    for (const auto& c : cases) {
        const std::string line = errorLogLine("T", c.text);
        EXPECT_EQ(line, "T [notice]: " + c.written + "\n") << line.substr(0, 80);
    }
}

}  // namespace

}  // namespace error_log_test
