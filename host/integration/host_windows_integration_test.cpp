// What a page's windows carry through the running host, its choosers answered
// by the test copy of the library from a file: a save of any size up to the
// server's body limit is written whole, by its route and by its id, in one
// piece or in chunks; a certificate window shows what a CA issues; and every
// other window's body is bounded by what its route carries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "host/integration/host_requests.h"
#include "host/integration/running_host.h"

namespace host_windows_integration_test {

namespace {

namespace fs = std::filesystem;
using hosttest::RunningHost;
using nlohmann::json;
using testsupport::shellQuoted;

constexpr size_t kKiB = 1024;

// The two roads of one command: its route, or its id in a body sent to "/".
enum class Road { kRoute, kId };

std::string encoded(const Bytes& data, const std::string& format) {
    return format == "hex" ? utils::toHex(data) : utils::base64Encode(data);
}

class HostWindowsIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        host_.start();
        std::ofstream(host_.hostFolder() / "dialog-answers.json") << "[]";
        const json opened = json::parse(
            hosttest::post(host_, "/v1/session/open", R"({"params":{}})").body, nullptr, false);
        ASSERT_TRUE(opened.contains("result")) << opened.dump();
        session_ = opened["result"].get<std::string>();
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
        std::string headers = std::string("-H 'Origin: ") + hosttest::kPageOrigin + "'";
        if (chunked) {
            headers += " -H 'Transfer-Encoding: chunked'";
        }
        return hosttest::post(host_, road == Road::kRoute ? route : "/", body.dump(), headers,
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
        const auto shown = send(road, "/v1/gui/show_certificate_info",
                                command_id::kShowCertificate, {{"x509", utils::toHex(certificate)}});
        EXPECT_EQ(shown.status, 200);
        EXPECT_EQ(json::parse(shown.body, nullptr, false)["result"], json::object()) << shown.body;
    }

    const std::string overMiB = utils::toHex(testsupport::randomBytes(1024 * kKiB + 1, 2));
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

}  // namespace

}  // namespace host_windows_integration_test
