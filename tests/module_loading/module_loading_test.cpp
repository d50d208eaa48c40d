// The signing library asks for the Kamvo module by name only when no host
// folder is configured; its RUNPATH $ORIGIN then finds the module beside
// it. The loader's own trace (LD_DEBUG) tells which file was loaded.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_support.h"

namespace module_loading_test {

namespace {

// A session, then a chain check, which needs the Kamvo module.
constexpr char kRequests[] =
    R"({"route": "/session/open", "params": {"isUMarv": false}, "origin": "https://www.bank.test"}
{"route": "/certificate/verify", "sessionId": "$session", "origin": "https://www.bank.test", "params": {"certificateChain": ["3000"], "trustedCertificates": ["3000"]}}
)";

std::string loaderTrace(const std::string& library, const testsupport::TemporaryFolder& home) {
    std::ofstream(home / "requests") << kRequests;
    // No configuration of ours: no host folder points the library elsewhere.
    return testsupport::runCommand(
               "env HOME=" + testsupport::shellQuoted(home.path()) +
               " XDG_CONFIG_HOME=" + testsupport::shellQuoted(home.path() + "/config") +
               " XDG_DATA_HOME=" + testsupport::shellQuoted(home.path() + "/data") +
               " LD_DEBUG=libs timeout 120 " + testsupport::shellQuoted(QUOLT_QS_TRANSMIT) +
               " --library " + testsupport::shellQuoted(library) + " < " +
               testsupport::shellQuoted((home / "requests").string()) + " 2>&1")
        .output;
}

TEST(ModuleLoadingIntegration, TheSigningLibraryFindsTheModuleBesideItself) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer runtime's dlopen searches its own run path, not the
    // calling library's, so what this checks does not hold in that build.
    GTEST_SKIP() << "skip condition sanitizer-build: the sanitizer build loads libraries by name "
                    "through its runtime";
#endif
    testsupport::TemporaryFolder home;
    const std::filesystem::path built = std::filesystem::path(QUOLT_SIGNER_LIBRARY);
    const std::filesystem::path staged = home / "host";
    const auto stage = testsupport::runCommand(testsupport::shellQuoted(QUOLT_STAGE_SCRIPT) + " " +
                                               testsupport::shellQuoted(QUOLT_BUILD_DIR) + " " +
                                               testsupport::shellQuoted(staged.string()) + " 2>&1");
    ASSERT_EQ(stage.exitCode, 0) << stage.output;
    ASSERT_TRUE(std::filesystem::exists(staged / "libpkcs11-kamvo.so"));

    for (const std::filesystem::path& folder : {built.parent_path(), staged}) {
        SCOPED_TRACE(folder.string());
        const std::string trace = loaderTrace((folder / "libQUOLTSigner.so").string(), home);
        const std::string expected = "calling init: " + (folder / "libpkcs11-kamvo.so").string();
        EXPECT_NE(trace.find(expected), std::string::npos) << trace.substr(0, 4000);
    }
}

}  // namespace

}  // namespace module_loading_test
