// What a page's windows carry through the running host, its choosers answered
// by the test copy of the library from a file: a save of any size up to the
// server's body limit is written whole, by its route and by its id, in one
// piece or in chunks; a certificate window shows what a CA issues; and every
// other window's body is bounded by what its route carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "common/host_settings.h"
#include "host/integration/host_requests.h"
#include "host/integration/running_host.h"
#include "tests/support/escaped_saves.h"

namespace host_windows_integration_test {

namespace {

namespace fs = std::filesystem;
using hosttest::RunningHost;
using nlohmann::json;
using testsupport::JsonEncoder;
using testsupport::shellQuoted;

constexpr size_t kKiB = 1024;
// Far above any load: only a request that was never answered reaches it.
constexpr std::chrono::seconds kSafetyNet{120};

// The two roads of one command: its route, or its id in a body sent to "/".
enum class Road { kRoute, kId };

std::string encoded(const Bytes& data, const std::string& format) {
    return format == "hex" ? utils::toHex(data) : utils::base64Encode(data);
}

// Bytes to save, made fast (the test is built without optimisation): a
// random block repeated, each copy marked with its number, so that a part
// written in the wrong place shows.
Bytes largeData(size_t size, unsigned seed) {
    constexpr size_t kBlock = 64 * kKiB;
    const Bytes block = testsupport::randomBytes(kBlock, seed);
    Bytes data(size);
    for (size_t at = 0, number = 0; at < size; at += kBlock, ++number) {
        const size_t length = std::min(kBlock, size - at);
        std::memcpy(data.data() + at, block.data(), length);
        std::memcpy(data.data() + at, &number, std::min(sizeof(number), length));
    }
    return data;
}

// A save's body around its data, written out rather than by the JSON
// library, which would escape a large text a character at a time.
std::string saveBody(const std::string& session, const std::string& data, int saveMode) {
    return R"({"id":203,"sessionId":")" + session + R"(","params":{"format":"base64","saveMode":)" +
           std::to_string(saveMode) + R"(,"data":")" + data + R"("}})";
}

bool sameBytes(const Bytes& a, const uint8_t* b, size_t size) {
    return a.size() == size && std::memcmp(a.data(), b, size) == 0;
}

// The files of the host's temporary folder the worker holds, open or mapped,
// but for the bodies nginx keeps there.
std::set<std::string> heldTemporaryFiles(const RunningHost& host) {
    const std::string temporary = (host.hostFolder() / "tmp").string() + "/";
    const std::string bodies = temporary + "client_body/";
    std::set<std::string> held;
    const auto note = [&](const std::string& name) {
        if (name.starts_with(temporary) && !name.starts_with(bodies)) {
            held.insert(name);
        }
    };
    std::ifstream pidFile(host.hostFolder() / "nginx.pid");
    std::string master;
    pidFile >> master;
    std::ifstream children("/proc/" + master + "/task/" + master + "/children");
    for (std::string worker; children >> worker;) {
        for (const std::string& mapped :
             testsupport::mappedFilesUnder(host.hostFolder() / "tmp", worker)) {
            note(mapped);
        }
        std::error_code error;
        for (fs::directory_iterator fd("/proc/" + worker + "/fd", error), end; !error && fd != end;
             fd.increment(error)) {
            note(fs::read_symlink(fd->path(), error).string());
        }
    }
    return held;
}

class HostWindowsIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        host_.start();
        std::ofstream(host_.hostFolder() / "dialog-answers.json") << "[]";
        session_ = openSession(hosttest::kPageOrigin);
    }

    // Restarts the host with these host settings (registry values).
    void restartWith(const std::vector<std::pair<std::string, std::string>>& settings) {
        host_.stop();
        for (const auto& [name, value] : settings) {
            platform::registry::writeString(kHostSettingsKey, name, value);
        }
        host_.start();
        answers_ = json::array();
        std::ofstream(host_.hostFolder() / "dialog-answers.json") << "[]";
        session_ = openSession(hosttest::kPageOrigin);
    }

    std::string openSession(const std::string& origin) const {
        return hosttest::openSession(host_, origin);
    }

    // The next chooser answers with path; answers once used stay used.
    void chooseNext(const fs::path& path) {
        answers_.push_back(path.string());
        std::ofstream(host_.hostFolder() / "dialog-answers.json") << answers_.dump();
    }

    // The command by its road, its body in one piece or in chunks.
    hosttest::HttpReply send(Road road, const std::string& route, int32_t id, const json& params,
                             bool chunked = false) const {
        json body = {{"params", params}, {"sessionId", session_}};
        if (road == Road::kId) {
            body["id"] = id;
        }
        return sendBody(road, route, body.dump(), chunked);
    }
    // A body of its own; its "id" is read on the road to "/" only.
    hosttest::HttpReply sendBody(Road road, const std::string& route, const std::string& body,
                                 bool chunked) const {
        std::string headers = std::string("-H 'Origin: ") + hosttest::kPageOrigin + "'";
        if (chunked) {
            headers += " -H 'Transfer-Encoding: chunked'";
        }
        return hosttest::post(host_, road == Road::kRoute ? route : "/", body, headers,
                              hosttest::kWindowRequestTimeLimit);
    }

    hosttest::HttpReply save(Road road, const json& params, bool chunked = false) const {
        return send(road, "/v1/gui/save_file", command_id::kSaveFile, params, chunked);
    }

    fs::path home() const { return host_.root() / "home"; }

    RunningHost host_{QUOLT_SCRIPTED_SIGNER};
    std::string session_;
    json answers_ = json::array();
};

TEST_F(HostWindowsIntegration, ASaveIsWrittenWholeByItsRouteAndByItsIdInOnePieceOrInChunks) {
    const Bytes data = testsupport::randomBytes(300 * kKiB, 1);
    int saved = 0;
    for (const Road road : {Road::kRoute, Road::kId}) {
        for (const bool chunked : {false, true}) {
            for (const std::string format : {"hex", "base64"}) {
                SCOPED_TRACE((road == Road::kRoute ? "route " : "id ") + format +
                             (chunked ? " chunked" : ""));
                const fs::path file = home() / ("saved-" + std::to_string(++saved) + ".bin");
                chooseNext(file);
                const auto reply =
                    save(road, {{"data", encoded(data, format)}, {"format", format}}, chunked);
                ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
                const json answer = json::parse(reply.body, nullptr, false);
                EXPECT_EQ(answer["result"]["path"], file.string()) << reply.body.substr(0, 300);
                EXPECT_EQ(testsupport::readFile(file), data);
            }
        }
    }
}

TEST_F(HostWindowsIntegration, ACertificateIsShownAndBodiesBeyondTheirRoutesBoundsGet413) {
    const fs::path der = host_.root() / "large.der";
    const auto made = testsupport::runCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
        "/dev/null -subj /CN=large -days 2 -outform DER -out " +
        shellQuoted(der) + " -addext \"nsComment=$(head -c " + std::to_string(100 * kKiB) +
        " /dev/zero | tr '\\0' a)\" 2>&1");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const Bytes certificate = testsupport::readFile(der);
    ASSERT_GT(certificate.size(), 100 * kKiB);
    for (const Road road : {Road::kRoute, Road::kId}) {
        const auto shown = send(road, "/v1/gui/show_certificate_info", command_id::kShowCertificate,
                                {{"x509", utils::toHex(certificate)}});
        EXPECT_EQ(shown.status, 200);
        EXPECT_EQ(json::parse(shown.body, nullptr, false)["result"], json::object()) << shown.body;
    }

    const std::string overMiB = utils::toHex(testsupport::randomBytes(1024 * kKiB + 4 * kKiB, 2));
    const std::string longTitle(64 * kKiB, 'T');
    const struct {
        const char* route;
        int32_t id;
        json params;
    } tooLarge[] = {
        {"/v1/gui/show_certificate_info", command_id::kShowCertificate, {{"x509", overMiB}}},
        {"/v1/gui/select_file", command_id::kSelectFile, {{"title", longTitle}}},
        {"/v1/gui/select_folder", command_id::kSelectFolder, {{"title", longTitle}}},
        {"/v1/gui/save_file", command_id::kSaveFile, {{"data", "00"}, {"title", longTitle}}},
    };
    for (const auto& c : tooLarge) {
        for (const Road road : {Road::kRoute, Road::kId}) {
            for (const bool chunked : {false, true}) {
                SCOPED_TRACE(std::string(c.route) + (road == Road::kRoute ? "" : " by id") +
                             (chunked ? " chunked" : ""));
                EXPECT_EQ(send(road, c.route, c.id, c.params, chunked).status, 413);
            }
        }
    }
    // The page goes on.
    EXPECT_EQ(hosttest::post(host_, "/v1/info", R"({"params":{}})").status, 200);
}

// A save of 64 MiB and an append of as much onto it, each road in one
// piece and in chunks, each mode by both roads.
TEST_F(HostWindowsIntegration, SixtyFourMiBSavesAndAppendsAreWrittenWholeByBothRoads) {
    const Bytes first = largeData(64 * kKiB * kKiB, 4);
    const Bytes appended = largeData(64 * kKiB * kKiB, 5);
    const std::string firstText = utils::base64Encode(first);
    const std::string appendedText = utils::base64Encode(appended);
    const struct {
        Road save;
        bool saveChunked;
        Road append;
        bool appendChunked;
    } cases[] = {
        {Road::kRoute, false, Road::kId, true},
        {Road::kId, false, Road::kRoute, true},
    };
    int saved = 0;
    for (const auto& c : cases) {
        const fs::path file = home() / ("large-" + std::to_string(++saved) + ".bin");
        SCOPED_TRACE(file.filename().string());
        for (const int saveMode : {0, 1}) {
            chooseNext(file);
            const auto reply =
                sendBody(saveMode == 0 ? c.save : c.append, "/v1/gui/save_file",
                         saveBody(session_, saveMode == 0 ? firstText : appendedText, saveMode),
                         saveMode == 0 ? c.saveChunked : c.appendChunked);
            ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
            EXPECT_EQ(json::parse(reply.body, nullptr, false)["result"]["path"], file.string())
                << reply.body.substr(0, 300);
        }
        const Bytes written = testsupport::readFile(file);
        ASSERT_EQ(written.size(), first.size() + appended.size());
        EXPECT_TRUE(sameBytes(first, written.data(), first.size()));
        EXPECT_TRUE(sameBytes(appended, written.data() + first.size(), appended.size()));
        fs::remove(file);
    }
}

// Saves whose base64 a server's encoder wrote with escapes pass the bound of
// a window's parameters and are written byte for byte, by both roads, in one
// piece or in chunks: the data waits unescaped in a file of the host's
// temporary folder, which is gone once the request is, whether it was
// written, refused for an escape the parser refuses, or its client left
// while its window stood.
TEST_F(HostWindowsIntegration, SavesWrittenWithEscapesAreWrittenWholeAndTheirFilesGo) {
    enum class Outcome { kWritten, kRefused, kLeft };
    const struct {
        size_t size;
        JsonEncoder encoder;
        Road road;
        bool chunked;
        Outcome outcome;
    } cases[] = {
        {100 * kKiB, JsonEncoder::kPhp, Road::kRoute, false, Outcome::kWritten},
        {100 * kKiB, JsonEncoder::kDotNet, Road::kId, true, Outcome::kWritten},
        {10 * kKiB * kKiB, JsonEncoder::kPhp, Road::kId, true, Outcome::kWritten},
        {10 * kKiB * kKiB, JsonEncoder::kDotNet, Road::kRoute, false, Outcome::kWritten},
        {10 * kKiB * kKiB, JsonEncoder::kDotNet, Road::kRoute, false, Outcome::kRefused},
        {10 * kKiB * kKiB, JsonEncoder::kPhp, Road::kId, false, Outcome::kLeft},
    };
    ASSERT_TRUE(heldTemporaryFiles(host_).empty());
    int saved = 0;
    for (const auto& c : cases) {
        const std::string name = "escaped-" + std::to_string(++saved);
        SCOPED_TRACE(name);
        const Bytes data = largeData(c.size, static_cast<unsigned>(saved));
        std::string text = testsupport::writtenBy(c.encoder, utils::base64Encode(data));
        const fs::path file = home() / (name + ".bin");
        if (c.outcome == Outcome::kRefused) {
            // Half a surrogate pair, before an escape midway.
            text.insert(text.find('\\', text.size() / 2), "\\uD800");
        }
        const std::string body = saveBody(session_, text, 0);
        if (c.outcome == Outcome::kLeft) {
            const fs::path started = host_.root() / (name + "-started");
            answers_.push_back({{"path", file.string()},
                                {"standUntil", (host_.root() / "never").string()},
                                {"startedFile", started.string()}});
            std::ofstream(host_.hostFolder() / "dialog-answers.json") << answers_.dump();
            const fs::path bodyFile = host_.root() / (name + ".json");
            testsupport::writeFile(bodyFile, testsupport::bytesOf(body));
            hosttest::LeavingClient client(
                std::string("-H 'Origin: ") + hosttest::kPageOrigin +
                    "' -H 'Content-Type: application/json' --data-binary @" +
                    shellQuoted(bodyFile) + " " + shellQuoted(host_.url("/")),
                host_.root() / (name + ".reply"));
            const auto until = std::chrono::steady_clock::now() + kSafetyNet;
            while (!fs::exists(started)) {
                ASSERT_LT(std::chrono::steady_clock::now(), until) << "the chooser never stood";
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            EXPECT_EQ(heldTemporaryFiles(host_).size(), 1u);
            client.leave();
            ASSERT_TRUE(hosttest::waitHeldConnections(host_, 0, kSafetyNet));
            while (!heldTemporaryFiles(host_).empty()) {
                ASSERT_LT(std::chrono::steady_clock::now(), until) << "the file stayed";
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            EXPECT_FALSE(fs::exists(file));
            continue;
        }
        if (c.outcome == Outcome::kWritten) {
            chooseNext(file);
        }
        const auto reply = sendBody(c.road, "/v1/gui/save_file", body, c.chunked);
        ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
        const json answer = json::parse(reply.body, nullptr, false);
        if (c.outcome == Outcome::kWritten) {
            EXPECT_EQ(answer["result"]["path"], file.string()) << reply.body.substr(0, 300);
            EXPECT_EQ(testsupport::readFile(file), data);
        } else {
            EXPECT_EQ(answer["error"]["code"], 202) << reply.body.substr(0, 300);
            EXPECT_NE(reply.body.find("surrogate"), std::string::npos) << reply.body.substr(0, 300);
        }
        // Its reply leaves once the request is done.
        EXPECT_TRUE(heldTemporaryFiles(host_).empty());
        EXPECT_EQ(reply.body.find((host_.hostFolder() / "tmp").string()), std::string::npos)
            << reply.body.substr(0, 300);
    }
}

// The desktop's sixteen windows stand with a save of 16 MiB each and
// fourteen more saves wait their turn: the worker keeps their data in the
// bodies' files, not in its memory, and another site is answered. What saves
// at windows may keep is bounded (here just above those sixteen), so the
// fourteen wait for the bytes as well as for the desktop; once the clients
// have left, all of it is given back, and thirty saves are written whole.
TEST_F(HostWindowsIntegration, SixteenStandingSavesKeepTheirDataOnDiskAndTheirBytesCounted) {
    constexpr int kSaves = 30;
    constexpr int kStanding = 16;
    const Bytes data = largeData(16 * kKiB * kKiB, 6);
    const std::string text = utils::base64Encode(data);
    std::vector<std::string> origins;
    std::vector<fs::path> bodies;
    size_t largest = 0;
    const auto originOf = [](int i) { return "https://site-" + std::to_string(i) + ".example"; };
    const auto bodyFor = [&](const std::string& session) { return saveBody(session, text, 0); };
    // Sized to the bodies: beside the choosers' reserve of a mebibyte, one
    // more than sixteen does not fit.
    const std::string probe = bodyFor(session_);
    const size_t bound = kKiB * kKiB + (kStanding * 2 + 1) * (probe.size() + 64) / 2;
    restartWith({{"WindowBytes", std::to_string(bound)}, {"PromptAnswerTime", "900"}});
    for (int i = 0; i < kSaves; ++i) {
        origins.push_back(originOf(i));
        const std::string body = bodyFor(openSession(origins.back()));
        largest = std::max(largest, body.size());
        bodies.push_back(host_.root() / ("save-" + std::to_string(i) + ".json"));
        testsupport::writeFile(bodies.back(), testsupport::bytesOf(body));
    }
    ASSERT_LE(largest, probe.size() + 64);
    // Warm: the library and a save's road have run once.
    chooseNext(home() / "warm.bin");
    ASSERT_EQ(save(Road::kRoute, {{"data", "00"}}).status, 200);
    const long baseline = hosttest::workerStatus(host_, "VmRSS:");

    const auto sendAll = [&](int phase) {
        std::vector<std::unique_ptr<hosttest::LeavingClient>> clients;
        for (int i = 0; i < kSaves; ++i) {
            clients.push_back(std::make_unique<hosttest::LeavingClient>(
                "-H " + shellQuoted("Origin: " + origins[static_cast<size_t>(i)]) +
                    (i % 2 == 0 ? " -H 'Transfer-Encoding: chunked'" : "") +
                    " -H 'Content-Type: application/json' --data-binary @" +
                    shellQuoted(bodies[static_cast<size_t>(i)]) + " " +
                    shellQuoted(host_.url(i % 3 == 0 ? "/" : "/v1/gui/save_file")),
                host_.root() / ("reply-" + std::to_string(phase) + "-" + std::to_string(i))));
        }
        return clients;
    };
    const auto standingAnswers = [&](int phase, int count) {
        for (int i = 0; i < count; ++i) {
            const std::string name = std::to_string(phase) + "-" + std::to_string(i);
            answers_.push_back(
                {{"path", (home() / ("standing-" + name + ".bin")).string()},
                 {"standUntil", (host_.root() / ("release-" + std::to_string(phase))).string()},
                 {"startedFile", (host_.root() / ("started-" + name)).string()}});
        }
        std::ofstream(host_.hostFolder() / "dialog-answers.json") << answers_.dump();
    };
    const auto waitStanding = [&](int phase) {
        const auto until = std::chrono::steady_clock::now() + kSafetyNet;
        for (int i = 0; i < kStanding; ++i) {
            const fs::path started =
                host_.root() / ("started-" + std::to_string(phase) + "-" + std::to_string(i));
            while (!fs::exists(started)) {
                ASSERT_LT(std::chrono::steady_clock::now(), until) << "chooser " << i;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    };
    // The body of every client has come: all thirty are queued.
    const auto waitAllReceived = [&] {
        ASSERT_TRUE(hosttest::waitHeldConnections(host_, kSaves, kSafetyNet));
        ASSERT_TRUE(hosttest::waitReceivedBytes(host_, probe.size(), kSafetyNet, kSaves));
    };
    // Only the desktop's sixteen choosers have an answer: the fourteen that
    // wait for a place never take one.
    standingAnswers(1, kStanding);
    {
        auto clients = sendAll(1);
        waitStanding(1);
        waitAllReceived();
        const long standing = hosttest::workerStatus(host_, "VmRSS:");
        if (hosttest::kWorkerPeakTellsWhatIsKept) {
            EXPECT_LT(standing - baseline, kStanding * 2 * 1024L)
                << "resident kilobytes grew from " << baseline << " to " << standing;
        }
        EXPECT_EQ(hosttest::post(host_, "/v1/info", R"({"params":{}})",
                                 "-H 'Origin: https://other.example'")
                      .status,
                  200);
        for (auto& client : clients) {
            client->leave();
        }
        ASSERT_TRUE(hosttest::waitHeldConnections(host_, 0, kSafetyNet));
    }

    // All of it came back: thirty fit again, and are written whole.
    standingAnswers(2, kSaves);
    auto clients = sendAll(2);
    waitStanding(2);
    waitAllReceived();
    std::ofstream(host_.root() / "release-2").flush();
    std::set<std::string> paths;
    for (auto& client : clients) {
        const json reply = json::parse(client->reply(), nullptr, false);
        ASSERT_TRUE(reply.contains("result")) << reply.dump().substr(0, 300);
        const std::string path = reply["result"]["path"].get<std::string>();
        EXPECT_TRUE(paths.insert(path).second) << path;
        EXPECT_TRUE(sameBytes(testsupport::readFile(path), data.data(), data.size())) << path;
    }
    EXPECT_EQ(paths.size(), static_cast<size_t>(kSaves));
}

// Two sites' saves at the body limit (520 MiB) stand at their windows: the
// bank's chooser is still shown and its 300 KiB save written whole, for
// saves never take the choosers' reserve and share room for two such saves
// and more. A third site's save that does not fit beside them (240 MiB,
// just beyond the 239 MiB they leave: a third at the body limit would only
// take longer to send) waits its turn rather than being refused, and is
// shown once one of the two windows ends.
TEST_F(HostWindowsIntegration, TwoSavesAtTheBodyLimitStandingLeaveTheBankItsChooserAndSave) {
    // Its text fills the body limit but for a kibibyte, the envelope's room:
    // a block of a multiple of three bytes repeated, whose text is its
    // block's repeated (nothing reads it back).
    constexpr size_t kBodyLimit = 520 * kKiB * kKiB;
    const std::string block = utils::base64Encode(largeData(48 * kKiB, 7));
    std::string text;
    text.reserve(kBodyLimit);
    while (text.size() + block.size() <= kBodyLimit - kKiB) {
        text += block;
    }
    const auto originOf = [](char site) {
        return std::string("https://saver-") + site + ".example";
    };
    // Each site's body written around the one text: the JSON library would
    // copy it a character at a time.
    const auto bodyFile = [&](char site, size_t textBytes) {
        const std::string body = saveBody(openSession(originOf(site)), "", 0);
        const size_t dataAt = body.find(R"("data":")") + 8;
        const fs::path file = host_.root() / (std::string("save-") + site + ".json");
        std::ofstream out(file, std::ios::binary);
        out.write(body.data(), static_cast<std::streamsize>(dataAt));
        out.write(text.data(), static_cast<std::streamsize>(textBytes));
        out.write(body.data() + dataAt, static_cast<std::streamsize>(body.size() - dataAt));
        EXPECT_TRUE(out.flush());
        EXPECT_LE(fs::file_size(file), kBodyLimit);
        return file;
    };
    const auto standing = [&](char site) {
        return json{{"path", (home() / (std::string("never-") + site + ".bin")).string()},
                    {"standUntil", (host_.root() / "never-released").string()},
                    {"startedFile", (host_.root() / (std::string("started-") + site)).string()}};
    };
    const auto send = [&](char site, const fs::path& body) {
        return std::make_unique<hosttest::LeavingClient>(
            "-H " + shellQuoted("Origin: " + originOf(site)) +
                " -H 'Content-Type: application/json' --data-binary @" + shellQuoted(body) + " " +
                shellQuoted(host_.url("/v1/gui/save_file")),
            host_.root() / (std::string("reply-") + site));
    };
    const auto waitShown = [&](const std::vector<char>& sites) {
        const auto until = std::chrono::steady_clock::now() + kSafetyNet;
        for (const char site : sites) {
            while (!fs::exists(host_.root() / (std::string("started-") + site))) {
                ASSERT_LT(std::chrono::steady_clock::now(), until) << "the chooser of " << site;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    };

    const fs::path bankChosen = home() / "chosen.bin";
    const fs::path bankSaved = home() / "bank.bin";
    const fs::path bankChosenNext = home() / "chosen-next.bin";
    answers_ = json::array({standing('a'), standing('b'), bankChosen.string(), bankSaved.string(),
                            bankChosenNext.string(), standing('c')});
    std::ofstream(host_.hostFolder() / "dialog-answers.json") << answers_.dump();
    const auto first = send('a', bodyFile('a', text.size()));
    const auto second = send('b', bodyFile('b', text.size()));
    waitShown({'a', 'b'});

    // The bank's chooser, then its save, beside them.
    const auto choose = [&](const fs::path& answer) {
        const auto chosen =
            hosttest::post(host_, "/v1/gui/select_file",
                           json{{"params", {{"title", "t"}}}, {"sessionId", session_}}.dump(),
                           std::string("-H 'Origin: ") + hosttest::kPageOrigin + "'",
                           hosttest::kWindowRequestTimeLimit);
        EXPECT_EQ(chosen.status, 200) << chosen.body.substr(0, 300);
        EXPECT_EQ(json::parse(chosen.body, nullptr, false)["result"]["path"], answer.string())
            << chosen.body.substr(0, 300);
    };
    choose(bankChosen);
    const Bytes data = testsupport::randomBytes(300 * kKiB, 8);
    const auto saved =
        save(Road::kRoute, {{"data", utils::base64Encode(data)}, {"format", "base64"}});
    ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 300);
    EXPECT_EQ(json::parse(saved.body, nullptr, false)["result"]["path"], bankSaved.string())
        << saved.body.substr(0, 300);
    EXPECT_EQ(testsupport::readFile(bankSaved), data);

    // A third save waits, its body all come, until the first site's client
    // leaves: then it is shown. The bank's chooser asked after it came is
    // shown meanwhile with the answer next in line: had the third been
    // shown, it would have taken that answer and the chooser the third's.
    const fs::path thirdBody = bodyFile('c', 240 * kKiB * kKiB);
    const auto third = send('c', thirdBody);
    ASSERT_TRUE(hosttest::waitReceivedBytes(host_, fs::file_size(thirdBody), kSafetyNet, 3));
    choose(bankChosenNext);
    EXPECT_FALSE(fs::exists(host_.root() / "started-c"));
    EXPECT_FALSE(fs::exists(host_.root() / "reply-c") &&
                 fs::file_size(host_.root() / "reply-c") > 0);
    first->leave();
    waitShown({'c'});
    second->leave();
    third->leave();
    ASSERT_TRUE(hosttest::waitHeldConnections(host_, 0, kSafetyNet));
}

}  // namespace

}  // namespace host_windows_integration_test
