#pragma once

// Test helper: requests run through the shipped signing library in a
// qs-transmit process whose windows go to a private X server, while the test
// plays the user with xdotool.

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/test_support.h"
#include "signer/testing/fixture_store_session.h"
#include "tests/support/xvfb_display.h"

class DesktopSession : public FixtureStoreSession {
protected:
    void SetUp() override {
        FixtureStoreSession::SetUp();
        // The key carries its certificate, so its signatures name their
        // signer the way OpenSSL looks for it.
        testsupport::FixtureKeyStore imported(folder_);
    }

    static constexpr const char* kWindowTitle = "QUOLT Signer";

    // Starts a session with the requests; the replies (without the session's
    // own) come when the process ends. environment: the display part of the
    // process's environment (the private X server's by default).
    std::future<std::vector<nlohmann::json>> start(std::vector<nlohmann::json> requests,
                                                   std::string environment = "") {
        if (environment.empty()) {
            environment = xvfb_.environment();
        }
        std::vector<nlohmann::json> all{
            {{"route", "/session/open"}, {"params", kOpenSslReadableSession}, {"origin", kOrigin}}};
        for (nlohmann::json& request : requests) {
            request["sessionId"] = "$session";
            request["origin"] = kOrigin;
            all.push_back(std::move(request));
        }
        const std::string script = "requests-" + std::to_string(++runs_);
        std::ofstream out(folder_ / script);
        for (const auto& request : all) {
            out << request.dump() << "\n";
        }
        out.close();
        // Bounded, so that a window nobody answers cannot hold the test.
        const std::string command = environment + "timeout 60 " +
                                    testsupport::shellQuoted(QUOLT_QS_TRANSMIT) + " --library " +
                                    testsupport::shellQuoted(QUOLT_SHIPPED_SIGNER) + " < " +
                                    path(script) + " 2>/dev/null";
        const size_t expected = requests.size();
        return std::async(std::launch::async, [command, expected] {
            const auto result = testsupport::runCommand(command);
            std::vector<nlohmann::json> replies;
            std::istringstream lines(result.output);
            for (std::string line; std::getline(lines, line);) {
                replies.push_back(nlohmann::json::parse(line));
            }
            if (!replies.empty()) {
                replies.erase(replies.begin());
            }
            replies.resize(expected);
            return replies;
        });
    }

    // The replies, or a failure when the process hangs.
    static std::vector<nlohmann::json> finish(
        std::future<std::vector<nlohmann::json>>& replies,
        std::chrono::seconds timeout = testsupport::kSafetyNet) {
        if (replies.wait_for(timeout) != std::future_status::ready) {
            ADD_FAILURE() << "the requests did not end within " << timeout.count() << " s";
            return {};
        }
        return replies.get();
    }

    // Where the windows' pictures go: QUOLT_SCREENSHOTS when set, else the
    // test's own folder.
    std::filesystem::path screenshot(const std::string& window, const std::string& name) const {
        const std::filesystem::path file =
            testsupport::XvfbDisplay::screenshotFolder(folder_) / (name + ".png");
        xvfb_.screenshot(window, file);
        return file;
    }

    static nlohmann::json signRequest(const Bytes& content) {
        return {{"route", "/key/sign"},
                {"params",
                 {{"format", "hex"}, {"dataForSign", utils::toHex(content)}, {"attached", true}}}};
    }

    testsupport::XvfbDisplay xvfb_;
    int runs_ = 0;
};
