// The shared library as its callers load it: through the qs-transmit driver,
// in processes of their own.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/host_settings.h"
#include "platform/registry/registry_file.h"
#include "signer/testing/host_folder_fixture.h"
#include "tests/support/test_support.h"

namespace qs_transmit_test {

namespace {

using nlohmann::json;

class QsTransmitIntegration : public HostFolderTest {
protected:
    void SetUp() override {
        HostFolderTest::SetUp();
        platform::registry::writeString(kHostSettingsKey, kHostLanguageValue, "1033");
    }

    std::string writeScript(const std::string& name, const std::vector<json>& requests) const {
        const std::string path = home_.home() + "/" + name;
        std::ofstream out(path);
        for (const auto& request : requests) {
            out << request.dump() << "\n";
        }
        return path;
    }

    static std::vector<json> replies(const std::string& output) {
        std::vector<json> parsed;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            parsed.push_back(json::parse(line));
        }
        return parsed;
    }

    std::vector<json> run(const std::vector<json>& requests) const {
        const auto result =
            testsupport::runCommand(testsupport::shellQuoted(QUOLT_QS_TRANSMIT) + " < " +
                                    testsupport::shellQuoted(writeScript("requests", requests)));
        EXPECT_EQ(result.exitCode, 0);
        return replies(result.output);
    }

    json one(const json& request) const {
        const auto all = run({request});
        return all.empty() ? json() : all[0];
    }

    static int code(const json& reply) { return reply["error"]["code"].get<int>(); }
};

constexpr const char* kOrigin = "https://www.bank.test";

TEST_F(QsTransmitIntegration, SessionsInfoAndProperties) {
    std::ofstream(hostFolder() + "/logs/2024-03-05_17-04-09_crash.log") << "x";
    const auto opened =
        one({{"route", "/session/open"}, {"params", {{"root", "r"}}}, {"origin", kOrigin}});
    ASSERT_EQ(code(opened), 0);
    const std::string session = opened["result"];
    EXPECT_TRUE(std::regex_match(session, std::regex("[0-9A-F]{32}")));

    // Sessions live in the process that opened them.
    EXPECT_EQ(code(one({{"id", 3}, {"sessionId", session}, {"origin", kOrigin}})), 101);

    const auto answers = run({
        {{"route", "/session/open"}, {"params", json::object()}, {"origin", kOrigin}},
        {{"route", "/info"}},
        {{"route", "/info"}},
        {{"route", "/crash/info"}},
        {{"route", "/properties/set"},
         {"origin", kOrigin},
         {"params", {{"properties", {{{"key", "A"}, {"value", "x"}}}}}}},
        {{"route", "/properties/get"}, {"origin", kOrigin}, {"params", {{"keys", {"A", "B"}}}}},
        {{"route", "/sessions/info"}, {"origin", kOrigin}},
        {{"route", "/no/such/route"}},
        {{"route", "/info"}, {"nullRequest", true}},
        {{"route", "/info"}, {"nullResponse", true}},
    });
    ASSERT_EQ(answers.size(), 10u);
    EXPECT_EQ(answers[1]["result"]["id"], answers[2]["result"]["id"]);
    EXPECT_EQ(answers[1]["result"]["osFamily"], "linux");
    EXPECT_EQ(answers[1]["result"]["bit"], 64);
    EXPECT_EQ(answers[3]["result"], json({{"crashCount", 1}, {"lastCrashDate", "2024-03-05"}}));
    EXPECT_EQ(code(answers[4]), 0);
    EXPECT_EQ(answers[5]["result"], json({"x", nullptr}));
    ASSERT_EQ(answers[6]["result"].size(), 1u);
    EXPECT_EQ(answers[6]["result"][0]["host"], kOrigin);
    EXPECT_EQ(code(answers[7]), 201);
    EXPECT_EQ(answers[7]["error"]["message"], "Unknown command");
    EXPECT_EQ(answers[8]["return"], 203);
    EXPECT_EQ(answers[9]["return"], 203);

    // The client id is the installation's: the next process answers the same.
    EXPECT_EQ(one({{"route", "/info"}})["result"]["id"], answers[1]["result"]["id"]);

    const auto closing = run({
        {{"route", "/session/open"}, {"origin", kOrigin}, {"params", json::object()}},
        {{"id", 3}, {"sessionId", "$session"}, {"origin", kOrigin}},
        {{"id", 3}, {"sessionId", "$session"}, {"origin", "https://evil.test"}},
        {{"id", 11}, {"sessionId", "$session"}, {"origin", kOrigin}},
        {{"id", 3}, {"sessionId", "$session"}, {"origin", kOrigin}},
    });
    ASSERT_EQ(closing.size(), 5u);
    EXPECT_EQ(code(closing[1]), 0);
    EXPECT_EQ(code(closing[2]), 101);
    EXPECT_EQ(code(closing[3]), 0);
    EXPECT_EQ(code(closing[4]), 101);
}

TEST_F(QsTransmitIntegration, TwoProcessesWritingAtOnceKeepEveryValue) {
    constexpr int kWrites = 100;
    std::vector<std::string> scripts;
    json keys = json::array();
    for (const char* writer : {"a", "b"}) {
        std::vector<json> requests;
        for (int i = 0; i < kWrites; ++i) {
            const std::string key = std::string(writer) + std::to_string(i);
            keys.push_back(key);
            requests.push_back({{"route", "/properties/set"},
                                {"params", {{"properties", {{{"key", key}, {"value", i}}}}}}});
        }
        scripts.push_back(writeScript(writer, requests));
    }
    const std::string driver = testsupport::shellQuoted(QUOLT_QS_TRANSMIT);
    const std::string both = driver + " < " + testsupport::shellQuoted(scripts[0]) + " > " +
                             testsupport::shellQuoted(home_.home() + "/a.out") + " & " + driver +
                             " < " + testsupport::shellQuoted(scripts[1]) + " > " +
                             testsupport::shellQuoted(home_.home() + "/b.out") + "; wait";
    ASSERT_EQ(testsupport::runCommand(both).exitCode, 0);
    for (const char* output : {"a.out", "b.out"}) {
        const Bytes text = testsupport::readFile(home_.home() + "/" + output);
        const auto answers = replies(std::string(text.begin(), text.end()));
        ASSERT_EQ(answers.size(), static_cast<size_t>(kWrites));
        for (const auto& answer : answers) {
            EXPECT_EQ(code(answer), 0) << answer.dump();
        }
    }

    const auto values = one({{"route", "/properties/get"}, {"params", {{"keys", keys}}}});
    ASSERT_EQ(values["result"].size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(values["result"][i], static_cast<int>(i % kWrites)) << keys[i];
    }
}

}  // namespace

}  // namespace qs_transmit_test
