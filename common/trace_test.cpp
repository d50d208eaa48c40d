#include "common/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/host_settings.h"
#include "platform/registry/registry_file.h"
#include "tests/support/host_folder_probe.h"
#include "tests/support/test_support.h"

namespace trace_test {

namespace {

static_assert(noexcept(writeTrace(nullptr, 0)) && noexcept(writeTrace(std::string_view())),
              "tracing must never throw out of the methods it sits in");

// Trace lines carry device commands, PINs in APDUs and key names: whatever
// they hold, and however malformed, nothing reaches a stream or the host's
// logs.
TEST(TraceTest, RecordsNothingWhateverItIsGiven) {
    testsupport::ScopedHome home;
    testsupport::HostFolderProbe::forget();
    const std::string host = home.home() + "/host";
    std::filesystem::create_directories(host + "/logs");
    platform::registry::writeString(kHostSettingsKey, kHostPathValue, host);
    const std::string secret = "00 20 00 01 08 31 32 33 34 35 36 37 38";

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        TraceScope named("FileKeyStore::createNewKey");
        TraceScope unnamed;
        writeTrace(secret);
        writeTrace(secret.data(), secret.size());
        writeTrace("%s%s%n%x", 8);
        writeTrace(nullptr, 5);
        writeTrace(std::string_view("\xFF\xFE\x00", 3));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(std::filesystem::is_empty(host + "/logs"));
    testsupport::HostFolderProbe::forget();
}

}  // namespace

}  // namespace trace_test
