#include "panel/net/file_version.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/test_support.h"

namespace file_version_test {

namespace {

TEST(FileVersion, ReadsTheMarkerAmongTheBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* version;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"marker",
         "\x7f"
         "ELF\0..QUOLT-FILE-VERSION:2.8.24.2\0tail"s,
         "8.24.2"},
        {"all zero", "QUOLT-FILE-VERSION:0.0.0.0\0"s, "-"},
        {"no marker",
         "\x7f"
         "ELF\0\0\0"s,
         ""},
        {"prefix alone, then the real one", "QUOLT-FILE-VERSION:\0QUOLT-FILE-VERSION:3.1.0.9\0"s,
         "1.0.9"},
        {"not four numbers", "QUOLT-FILE-VERSION:1.2.3\0"s, ""},
        {"cut off at the end", "QUOLT-FILE-VERSION:1.2.3.4"s, ""},
    };
    testsupport::TemporaryFolder folder;
    for (const Case& c : cases) {
        const std::string path = folder.path() + "/program";
        std::ofstream(path, std::ios::binary) << c.bytes;
        EXPECT_EQ(fileVersion(path), c.version) << c.name;
    }
    EXPECT_EQ(fileVersion(folder.path() + "/absent"), "");
}

TEST(FileVersion, TheHostProgramCarriesTheProductVersion) {
    EXPECT_EQ(fileVersion(QUOLT_HOST_PROGRAM), "8.24.2");
}

}  // namespace

}  // namespace file_version_test
