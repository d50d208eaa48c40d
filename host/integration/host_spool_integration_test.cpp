// Request bodies the running host keeps on disk, its "tmp" a small file
// system of its own: a crowd's large bodies are refused before they are
// read once the free space would fall below the floor, which it never does,
// while a bank's small requests still get in; a chunked body is counted as
// it comes and refused once past the total.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "host/integration/host_requests.h"
#include "host/integration/running_host.h"

namespace host_spool_integration_test {

namespace {

namespace fs = std::filesystem;
using hosttest::RunningHost;
using nlohmann::json;
using testsupport::shellQuoted;

constexpr uint64_t kMiB = uint64_t{1024} * 1024;
// Far above any load: only a request that was never answered reaches it.
constexpr std::chrono::seconds kSafetyNet{120};

// The host's "tmp": 192 MiB, 48 of them kept free, and sixteen waiting
// places, whose mebibyte each small bodies keep to themselves.
constexpr uint64_t kDisk = 192 * kMiB;
constexpr uint64_t kFloor = 48 * kMiB;
constexpr uint64_t kReserve = 16 * kMiB;

bool tellsText(const std::string& reply, const char* code) {
    return reply.find(libraryMessages.textIn(code, kLanguageRussian)) != std::string::npos ||
           reply.find(libraryMessages.textIn(code, kLanguageEnglish)) != std::string::npos;
}

// The least free space of the host's "tmp" seen while it lives, looked at
// every few milliseconds.
class FreeSpaceWatch {
public:
    explicit FreeSpaceWatch(RunningHost& host)
        : thread_([this, &host] {
              while (!stop_) {
                  if (const auto free = host.temporaryFreeBytes()) {
                      seen_ = true;
                      least_ = std::min(least_.load(), *free);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    FreeSpaceWatch(const FreeSpaceWatch&) = delete;
    FreeSpaceWatch& operator=(const FreeSpaceWatch&) = delete;
    ~FreeSpaceWatch() { stopNow(); }

    void stopNow() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool seen() const { return seen_; }
    uint64_t least() const { return least_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> seen_{false};
    std::atomic<uint64_t> least_{UINT64_MAX};
    std::thread thread_;
};

class HostSpoolIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::smallDiskPossible(host_.root() / "probe")) {
            GTEST_SKIP() << "skip condition no-mount-namespace: no mount namespace can be made "
                            "for the host's small disk";
        }
    }

    void start(const std::vector<std::pair<std::string, std::string>>& settings) {
        for (const auto& [name, value] : settings) {
            platform::registry::writeString(kHostSettingsKey, name, value);
        }
        host_.setSmallTemporaryDisk(kDisk);
        host_.start();
        writeAnswers();
        session_ = openSession(hosttest::kPageOrigin);
    }

    std::string openSession(const std::string& origin) const {
        return hosttest::openSession(host_, origin);
    }

    void writeAnswers() const {
        std::ofstream(host_.hostFolder() / "dialog-answers.json") << answers_.dump();
    }

    // A request of the bank's page from a file, its body in one piece or in
    // chunks.
    hosttest::HttpReply postFile(const std::string& route, const fs::path& body, bool chunked,
                                 const std::string& origin = hosttest::kPageOrigin) const {
        return hosttest::curl(host_,
                              "-H " + shellQuoted("Origin: " + origin) +
                                  (chunked ? " -H 'Transfer-Encoding: chunked'" : "") +
                                  " -H 'Content-Type: application/json' --data-binary @" +
                                  shellQuoted(body),
                              route, "", hosttest::kWindowRequestTimeLimit);
    }

    fs::path writeBody(const std::string& name, const std::string& body) const {
        const fs::path path = host_.root() / name;
        testsupport::writeFile(path, testsupport::bytesOf(body));
        return path;
    }

    std::string digestBody(const std::string& session, const std::string& hex) const {
        return R"({"params":{"algorithmOid":"1.2.643.2.2.9","data":")" + hex +
               R"("},"sessionId":")" + session + "\"}";
    }

    std::string saveBody(const std::string& session, const std::string& base64) const {
        return R"({"params":{"format":"base64","saveMode":0,"data":")" + base64 +
               R"("},"sessionId":")" + session + "\"}";
    }

    // The bank's digest of a body of 1 MiB at most, and its save of 300 KiB
    // written byte for byte to the path its chooser answers (already among
    // the answers, or added when none is given).
    void banksRequestsAreAnswered(const std::string& tag, std::optional<fs::path> chosen = {}) {
        const Bytes document = testsupport::randomBytes(kMiB / 2 - 512, 17);
        const std::string digest = digestBody(session_, utils::toHex(document));
        ASSERT_LE(digest.size(), kMiB);
        const auto digested =
            postFile("/v1/digest", writeBody(tag + "-digest.json", digest), false);
        EXPECT_EQ(digested.status, 200) << digested.body.substr(0, 300);
        EXPECT_TRUE(json::parse(digested.body, nullptr, false)["result"].is_string())
            << digested.body.substr(0, 300);

        const Bytes data = testsupport::randomBytes(300 * 1024, 23);
        if (!chosen) {
            chosen = host_.root() / "home" / (tag + "-bank.bin");
            answers_.push_back(chosen->string());
            writeAnswers();
        }
        const auto saved = postFile(
            "/v1/gui/save_file",
            writeBody(tag + "-save.json", saveBody(session_, utils::base64Encode(data))), false);
        ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 300);
        EXPECT_EQ(testsupport::readFile(*chosen), data);
    }

    RunningHost host_{QUOLT_SCRIPTED_SIGNER};
    std::string session_;
    json answers_ = json::array();
};

TEST_F(HostSpoolIntegration, ACrowdsLargeBodiesStopAtTheFloorAndTheBanksRequestsStillGetIn) {
    start({{"FreeDiskFloorMiB", std::to_string(kFloor / kMiB)},
           {"WaitingRequests", "16"},
           {"PromptAnswerTime", "900"}});
    FreeSpaceWatch watch(host_);

    // Twelve servers save 12 MiB each (16 MiB of base64), their choosers
    // standing: their bodies stay on disk until the test releases them. The
    // library takes the answers in order, as choosers come, each standing
    // until its own release.
    constexpr int kCrowd = 12;
    const std::string data = utils::base64Encode(testsupport::randomBytes(12 * kMiB, 5));
    std::vector<fs::path> started;
    std::vector<fs::path> releases;
    for (int i = 0; i < kCrowd; ++i) {
        const std::string n = std::to_string(i);
        started.push_back(host_.root() / ("started-" + n));
        releases.push_back(host_.root() / ("release-" + n));
        answers_.push_back({{"path", (host_.root() / "home" / ("crowd-" + n)).string()},
                            {"standUntil", releases.back().string()},
                            {"startedFile", started.back().string()}});
    }
    writeAnswers();
    std::vector<std::unique_ptr<hosttest::LeavingClient>> crowd;
    std::vector<fs::path> headers;
    for (int i = 0; i < kCrowd; ++i) {
        const std::string origin = "https://crowd-" + std::to_string(i) + ".example";
        const fs::path body =
            writeBody("crowd-" + std::to_string(i) + ".json", saveBody(openSession(origin), data));
        headers.push_back(host_.root() / ("crowd-" + std::to_string(i) + ".headers"));
        crowd.push_back(std::make_unique<hosttest::LeavingClient>(
            "-D " + shellQuoted(headers.back()) + " -H " + shellQuoted("Origin: " + origin) +
                " -H 'Content-Type: application/json' --data-binary @" + shellQuoted(body) + " " +
                shellQuoted(host_.url("/v1/gui/save_file")),
            host_.root() / ("crowd-" + std::to_string(i) + ".reply")));
    }

    // Each of the crowd stands at its chooser or was refused.
    const auto refusedOf = [&](int i) {
        const std::string head = RunningHost::readText(headers[static_cast<size_t>(i)]);
        return head.find(" 507") != std::string::npos;
    };
    int standing = 0;
    int refused = 0;
    const auto until = std::chrono::steady_clock::now() + kSafetyNet;
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << standing << " " << refused << [&] {
            std::string told;
            for (int i = 0; i < kCrowd; ++i) {
                const auto at = static_cast<size_t>(i);
                if (!fs::exists(started[at]) && !refusedOf(i)) {
                    told += "\n" + std::to_string(i) + ": " +
                            RunningHost::readText(headers[at]).substr(0, 200) + " | " +
                            crowd[at]->reply().substr(0, 300);
                }
            }
            return told;
        }();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        standing = 0;
        refused = 0;
        for (int i = 0; i < kCrowd; ++i) {
            standing += fs::exists(started[static_cast<size_t>(i)]) ? 1 : 0;
            refused += refusedOf(i) ? 1 : 0;
        }
    } while (standing + refused < kCrowd);
    // 128 MiB for large bodies: seven of 16 MiB fit, the rest do not.
    EXPECT_GE(standing, 6);
    EXPECT_GE(refused, 4);
    for (int i = 0; i < kCrowd; ++i) {
        if (refusedOf(i)) {
            EXPECT_TRUE(tellsText(crowd[static_cast<size_t>(i)]->reply(), "QS-006023"))
                << crowd[static_cast<size_t>(i)]->reply().substr(0, 300);
        }
    }

    // The bank's chooser takes the next answer, released at once.
    const auto next = static_cast<size_t>(standing);
    std::ofstream(releases[next]).flush();
    banksRequestsAreAnswered("crowded", fs::path(answers_[next]["path"].get<std::string>()));

    for (const fs::path& release : releases) {
        std::ofstream(release).flush();
    }
    for (auto& client : crowd) {
        (void)client->reply();
    }
    watch.stopNow();
    ASSERT_TRUE(watch.seen());
    EXPECT_GE(watch.least(), kFloor);
    // The crowd did take the disk down to near its floor and reserve.
    EXPECT_LT(watch.least(), kFloor + kReserve + 24 * kMiB);
}

TEST_F(HostSpoolIntegration, AChunkedBodyIsCountedAsItComesAndRefusedOncePastTheTotal) {
    // 48 MiB in all, of which 32 for large bodies: below the disk's room.
    start({{"FreeDiskFloorMiB", std::to_string(kFloor / kMiB)},
           {"SpooledBodyMiB", "48"},
           {"WaitingRequests", "16"}});
    const std::optional<uint64_t> empty = host_.temporaryFreeBytes();
    ASSERT_TRUE(empty);
    FreeSpaceWatch watch(host_);

    // 48 MiB in chunks: written as it comes until it passes 32 MiB.
    const std::string crowd = "https://crowd.example";
    const fs::path large =
        writeBody("large.json", digestBody(openSession(crowd), std::string(48 * kMiB - 128, '0')));
    const auto refused = postFile("/v1/digest", large, true, crowd);
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(tellsText(refused.body, "QS-006022")) << refused.body.substr(0, 300);
    watch.stopNow();
    ASSERT_TRUE(watch.seen());
    EXPECT_LE(watch.least(), *empty - 24 * kMiB) << "the body was not written as it came";
    EXPECT_GE(watch.least(), *empty - 32 * kMiB - 64 * 1024);

    // Its file went with it: all of it was given back, and a chunked body
    // within the bounds, and the bank's requests, are answered.
    const auto until = std::chrono::steady_clock::now() + kSafetyNet;
    while (host_.temporaryFreeBytes().value_or(0) + 64 * 1024 < *empty) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const fs::path within =
        writeBody("within.json", digestBody(openSession(crowd), std::string(24 * kMiB, '0')));
    const auto digested = postFile("/v1/digest", within, true, crowd);
    EXPECT_EQ(digested.status, 200) << digested.body.substr(0, 300);
    EXPECT_TRUE(json::parse(digested.body, nullptr, false)["result"].is_string())
        << digested.body.substr(0, 300);
    banksRequestsAreAnswered("after");
}

}  // namespace

}  // namespace host_spool_integration_test
