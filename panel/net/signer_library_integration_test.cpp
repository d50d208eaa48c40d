// The bridge over the real signing library (the test build that answers its
// prompts from a file), loaded into the test's process as into the panel's.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "common/routes.h"
#include "panel/net/signer_library.h"
#include "panel/widgets/panel_messages.h"
#include "platform/registry/registry_file.h"
#include "tests/panel/support/scripted_backend.h"
#include "tests/support/test_support.h"

namespace signer_library_integration_test {

namespace {

TEST(SignerLibraryIntegration, RealLibrarySessionVersionClientIdAndReports) {
    testsupport::ScopedHome home;
    const std::string folder = home.home() + "/host";
    std::filesystem::create_directories(folder + "/logs");
    platform::registry::writeString(kHostSettingsKey, kHostPathValue, folder);
    std::filesystem::copy_file(QUOLT_SCRIPTED_SIGNER, folder + "/libQUOLTSigner.so");
    auto desktop = std::make_shared<ScriptedDesktop>();
    auto library = std::make_shared<SignerLibrary>(folder, desktop);

    EXPECT_EQ(library->libraryVersion(), "8.24.2");
    const std::string first = library->sessionId();
    ASSERT_FALSE(first.empty());
    library->ensureSession();  // the ping keeps the session
    EXPECT_EQ(library->sessionId(), first);

    // Command 17 resets what every session holds (key stores, remembered
    // PINs); this library keeps the sessions themselves.
    library->resetSessions();
    library->ensureSession();
    EXPECT_EQ(library->sessionId(), first);
    // A session the library dropped (here closed with command 11, as after
    // ten idle minutes) fails the next ping, and a new one opens.
    library->transmit(command_id::kCloseSession, nlohmann::json::object());
    library->ensureSession();
    EXPECT_FALSE(library->sessionId().empty());
    EXPECT_NE(library->sessionId(), first);
    library->refreshLanguage();

    const std::string clientId = library->clientIdText();
    const std::string line = "([0-9A-Fa-f]{2} ){7}[0-9A-Fa-f]{2}";
    EXPECT_TRUE(std::regex_match(clientId,
                                 std::regex(line + "\r\n" + line + "\r\n" + line + "\r\n" + line)))
        << clientId;
    EXPECT_EQ(library->clientIdText(), clientId);

    setPanelCatalogLanguage(kLanguageEnglish);
    EXPECT_EQ(library->crashInfoText(), "Last month crash count: 0\n    Last crash date: ");
    setPanelCatalogLanguage(kLanguageRussian);

    const nlohmann::json types = library->listCryptoTypes();
    ASSERT_TRUE(types.is_array());
    for (const auto& type : types) {
        const std::string id = type.get<std::string>();
        EXPECT_NE(std::find(supportedCryptoTypes().begin(), supportedCryptoTypes().end(), id),
                  supportedCryptoTypes().end())
            << id;
    }
    EXPECT_EQ(library->cryptoTypeLines().size(), types.size());
    EXPECT_TRUE(desktop->messages().empty());
}

}  // namespace

}  // namespace signer_library_integration_test
