// A card that no device class recognises, as a page sees it through the
// shared library: its reader is reported with the detection's error, and the
// only crypto type offered is the key-store file.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "signer/records/crypto_types.h"
#include "signer/testing/host_folder_fixture.h"
#include "tests/cards/pcscd_service.h"
#include "tests/cards/simulated_card.h"
#include "tests/cards/vpcd_client.h"
#include "tests/detection/detection_readers.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;

constexpr const char* kOrigin = "https://www.bank.test";

class TransmitDetectionIntegration : public HostFolderTest {
protected:
    void SetUp() override {
        HostFolderTest::SetUp();
        platform::registry::writeString(kHostSettingsKey, kHostLanguageValue, "1033");
    }

    std::vector<json> runInSession(const std::vector<json>& requests) const {
        const std::string path = home_.home() + "/requests";
        std::ofstream script(path);
        script << json(
                      {{"route", "/session/open"}, {"params", json::object()}, {"origin", kOrigin}})
                      .dump()
               << "\n";
        for (json request : requests) {
            request["sessionId"] = "$session";
            request["origin"] = kOrigin;
            script << request.dump() << "\n";
        }
        script.close();
        const auto result = testsupport::runCommand(testsupport::shellQuoted(QUOLT_QS_TRANSMIT) +
                                                    " < " + testsupport::shellQuoted(path));
        EXPECT_EQ(result.exitCode, 0);
        std::vector<json> replies;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            replies.push_back(json::parse(line));
        }
        return replies;
    }
};

TEST_F(TransmitDetectionIntegration, PlainCardIsReportedUnderItsReader) {
    cards::PcscdService& service = cards::PcscdService::instance(detection::kFriendlyNames);
    const uint16_t port = service.readers().at(detection::kPlain).port;
    const std::string reader = service.readerName(port);
    cards::SimulatedCard card;
    cards::VpcdClient client(card, port);
    client.insert();
    ASSERT_TRUE(cards::PcscdService::waitForCard(reader, true)) << client.lastError();

    const auto replies = runInSession({
        {{"route", "/keystores/list"}, {"params", {{"type", 0}, {"addStoresWithErrors", true}}}},
        {{"route", "/cryptotypes/list"}, {"params", json::object()}},
        // The readers' listing has no route; a page reaches it only by id.
        {{"id", 113}, {"params", json::object()}},
    });
    client.remove();
    ASSERT_EQ(replies.size(), 4u);
    const json& readers = replies[3]["result"];
    ASSERT_TRUE(readers.is_array()) << replies[3].dump();
    EXPECT_NE(std::find(readers.begin(), readers.end(), json(reader)), readers.end())
        << replies[3].dump();
    // The reader's second slot is empty: no device there, so no entry. Readers
    // of other names are detected by their names and not looked at here.
    const std::string plainName = detection::kFriendlyNames.at(detection::kPlain);
    json plainStores = json::array();
    for (const auto& store : replies[1]["result"]) {
        if (store["id"].get<std::string>().rfind(plainName, 0) == 0) {
            plainStores.push_back(store);
        }
    }
    EXPECT_EQ(plainStores, json::array({{{"type", 0},
                                         {"id", reader},
                                         {"loginRequired", false},
                                         {"error", "Unknown type of hardware device"}}}))
        << replies[1].dump();
    // Crypto-COM and MESSAGE-PRO are offered where their libraries sit
    // beside ours (our MESSAGE-PRO stand-in is built there).
    json offered = json::array();
    for (const auto& type : replies[2]["result"]) {
        if (!crypto::isCryptoComType(type.get<std::string>()) && type != "messagepro") {
            offered.push_back(type);
        }
    }
    EXPECT_EQ(offered, json::array({"std"})) << replies[2].dump();
    EXPECT_EQ(card.transcript().size(), 0u);
}

}  // namespace
