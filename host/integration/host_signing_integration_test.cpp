// A page signs through the running host: session, key store, key, then a
// detached CMS over HTTPS, with the fixture key-store file, the password
// typed from an answers file, and OpenSSL with its GOST engine as the judge;
// and it still signs while a hostile page attacks the service.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cctype>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/host_settings.h"
#include "host/integration/host_requests.h"
#include "host/integration/running_host.h"
#include "signer/ui/sealed_path.h"
#include "tests/support/fixture_key_store.h"

namespace {

namespace fs = std::filesystem;
using hosttest::HttpReply;
using hosttest::post;
using hosttest::RunningHost;
using hosttest::workerPeakKilobytes;
using nlohmann::json;
using testsupport::FixtureKeyStore;
using testsupport::shellQuoted;

constexpr const char* kAttacker = "https://attacker.example";

std::string originHeader(const std::string& origin) {
    return "-H " + testsupport::shellQuoted("Origin: " + origin);
}

// Servers that digest in a loop, each from tabs of its own origin: every
// tab posts its digest again as soon as it is answered.
class DigestCrowd {
public:
    // The answers a server has had so far, over its tabs.
    size_t answered(size_t server) const {
        size_t count = 0;
        for (const auto& tab : servers_[server]) {
            count += tab->answered();
        }
        return count;
    }
    size_t servers() const { return servers_.size(); }
    std::vector<size_t> answers() const {
        std::vector<size_t> all;
        for (size_t n = 0; n < servers(); ++n) {
            all.push_back(answered(n));
        }
        return all;
    }

    std::vector<std::vector<std::unique_ptr<hosttest::LoopingClient>>> servers_;
};

class HostSigningIntegration : public ::testing::Test {
protected:
    // The seal is made before the host starts: the first seal writes the
    // installation's seal keys into the settings file the host then reads.
    void SetUp() override {
        store_ = std::make_unique<FixtureKeyStore>(folder_);
        sealedStorePath_ = encryptPath(store_->storePath().string(), hosttest::kPageOrigin);
        // The same key in a store that never learnt its certificate.
        fs::copy_file(
            fs::path(__FILE__).parent_path() / "../../tests/fixtures/keystore/keystore.dat",
            folder_ / "bare.dat");
        sealedBareStorePath_ = encryptPath((folder_ / "bare.dat").string(), hosttest::kPageOrigin);
        host_.start();
        answerPasswordPrompts(1);
    }

    // Each session asks for the store's password once; answers already
    // given stay used.
    void answerPasswordPrompts(size_t count) {
        std::ofstream(host_.hostFolder() / "prompt-answers.json")
            << json(std::vector<std::string>(count, FixtureKeyStore::kPassword)).dump();
    }

    // A call in the open session; its reply, which must not be an error.
    json call(const std::string& route, const json& params) const {
        // The envelope's head names the session, as a page's does: a
        // document is kept as it arrives only for a session read there.
        const auto reply = post(
            host_, route,
            R"({"sessionId":)" + json(sessionId_).dump() + R"(,"params":)" + params.dump() + "}");
        EXPECT_EQ(reply.status, 200) << route << ": " << reply.body;
        const json body = json::parse(reply.body, nullptr, false);
        EXPECT_FALSE(body.contains("error")) << route << ": " << reply.body;
        return body;
    }

    // Opens a session on the fixture key of the sealed store and signs
    // content (in upper-case hex, or lower-case); the reply.
    json sign(const Bytes& content, const std::string& sealedStore, bool attached = false,
              bool lowerCaseHex = false) {
        // A session opened without "isUMarv" signs in the legacy layout (no
        // issuer, no certificate), which OpenSSL cannot match to its signer.
        const json opened = call("/v1/session/open", {{"isUMarv", false}});
        EXPECT_TRUE(opened["sessionId"].is_string()) << opened.dump();
        sessionId_ = opened.value("sessionId", std::string());
        call("/v1/keystores/current/set", {{"type", 1}, {"id", sealedStore}});
        call("/v1/keys/current/set", {{"keyAlias", FixtureKeyStore::kAlias}});
        std::string hex = utils::toHex(content);
        if (lowerCaseHex) {
            std::transform(hex.begin(), hex.end(), hex.begin(),
                           [](char c) { return static_cast<char>(std::tolower(c)); });
        }
        return call("/v1/key/sign", {{"dataForSign", hex}, {"attached", attached}});
    }

    // Opens a session of the page's site (sessionId_) and one of another
    // site's; the other's id, empty when it could not be opened.
    std::string openSessionsOfBothSites() {
        sessionId_ =
            call("/v1/session/open", {{"isUMarv", false}}).value("sessionId", std::string());
        const auto opened =
            post(host_, "/v1/session/open", R"({"params":{}})", originHeader(kAttacker));
        return json::parse(opened.body).value("sessionId", std::string());
    }

    // Signs content with the fixture key and has OpenSSL check the result
    // against it (an attached signature against the content it carries).
    void signAndVerify(const Bytes& content, bool attached = false, bool lowerCaseHex = false) {
        const json signed_ = sign(content, sealedStorePath_, attached, lowerCaseHex);
        ASSERT_TRUE(signed_["result"].is_string()) << signed_.dump().substr(0, 400);
        EXPECT_EQ(signed_["sessionId"], sessionId_);
        EXPECT_FALSE(signed_.contains("warning")) << "the key's certificate names the signer";

        testsupport::writeFile(folder_ / "content.bin", content);
        testsupport::writeFile(folder_ / "signature.p7s",
                               utils::fromHex(signed_["result"].get<std::string>()));
        const auto verified = testsupport::runCommand(
            "OPENSSL_CONF=/dev/null openssl cms -verify -engine gost -binary -inform DER -in " +
            shellQuoted(folder_ / "signature.p7s") +
            (attached ? std::string() : " -content " + shellQuoted(folder_ / "content.bin")) +
            " -CAfile " + shellQuoted(store_->certificatePath()) + " -out " +
            shellQuoted(folder_ / "out.bin") + " 2>&1");
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
        EXPECT_NE(verified.output.find("Verification successful"), std::string::npos)
            << verified.output;
        EXPECT_TRUE(testsupport::readFile(folder_ / "out.bin") == content);
    }

    static constexpr auto kCrowdSafetyNet = std::chrono::seconds(300);

    std::string openSessionOf(const std::string& headers) const {
        const json opened =
            json::parse(post(host_, "/v1/session/open", R"({"params":{}})", headers).body);
        EXPECT_TRUE(opened["result"].is_string()) << opened.dump();
        return opened.value("result", std::string());
    }

    // servers digest bytes of random data in a loop from "https://<name><n>.example",
    // tabs connections each; returns once every server has been answered.
    DigestCrowd digestCrowd(const std::string& name, int servers, int tabs, size_t bytes) const {
        const fs::path head = folder_ / (name + "-head.json");
        testsupport::writeFile(
            head, testsupport::bytesOf(R"({"params":{"algorithmOid":"1.2.643.2.2.9","data":")" +
                                       utils::toHex(testsupport::randomBytes(bytes, 5)) + "\"}"));
        DigestCrowd crowd;
        for (int n = 0; n < servers; ++n) {
            const std::string origin =
                originHeader("https://" + name + std::to_string(n) + ".example");
            const fs::path tail = folder_ / (name + "-tail-" + std::to_string(n) + ".json");
            testsupport::writeFile(
                tail, testsupport::bytesOf(R"(,"sessionId":")" + openSessionOf(origin) + "\"}"));
            crowd.servers_.emplace_back();
            for (int tab = 0; tab < tabs; ++tab) {
                crowd.servers_.back().push_back(std::make_unique<hosttest::LoopingClient>(
                    origin + " -H 'Content-Type: application/json' " +
                        shellQuoted(host_.url("/v1/digest")),
                    std::vector<fs::path>{head, tail},
                    folder_ /
                        (name + "-" + std::to_string(n) + "-" + std::to_string(tab) + ".answers")));
            }
        }
        const auto until = std::chrono::steady_clock::now() + kCrowdSafetyNet;
        for (size_t n = 0; n < crowd.servers(); ++n) {
            while (crowd.answered(n) == 0) {
                if (std::chrono::steady_clock::now() > until) {
                    ADD_FAILURE() << "a server was never answered";
                    return crowd;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        return crowd;
    }

    // The bank's digest of data (hex), in a session opened right before it,
    // as a page's requests come one after the other.
    json bankDigest(const std::string& data) const {
        const std::string session = openSessionOf(originHeader(hosttest::kPageOrigin));
        return json::parse(
            post(host_, "/v1/digest",
                 json{{"params", {{"algorithmOid", "1.2.643.2.2.9"}, {"data", data}}},
                      {"sessionId", session}}
                     .dump())
                .body);
    }

    RunningHost host_{QUOLT_SCRIPTED_SIGNER};
    fs::path folder_ = host_.root() / "keys";
    std::unique_ptr<FixtureKeyStore> store_;
    std::string sealedStorePath_;
    std::string sealedBareStorePath_;
    std::string sessionId_;
};

TEST_F(HostSigningIntegration, DetachedCmsFromThePagesRoadPassesOpenSsl) {
    signAndVerify(testsupport::bytesOf("Платёжное поручение № 18 от 02.02.2026"));
}

// A key whose store holds no certificate for it still signs, and the page
// reads beside the signature that no certificate names its signer.
TEST_F(HostSigningIntegration, AKeyWithoutItsCertificateSignsAndThePageIsToldSo) {
    const json signed_ = sign(testsupport::bytesOf("Hello"), sealedBareStorePath_);
    ASSERT_TRUE(signed_["result"].is_string()) << signed_.dump().substr(0, 400);
    ASSERT_TRUE(signed_.contains("warning")) << signed_.dump().substr(0, 400);
    EXPECT_EQ(signed_["warning"]["code"], "QS-006017");
    EXPECT_FALSE(signed_["warning"].value("message", std::string()).empty());
}

// A large document is decoded and hashed as its body arrives, in either
// letter case, for a detached or an attached signature; one beyond the size
// limit is refused and the worker goes on.
TEST_F(HostSigningIntegration, LargeDocumentsSignAsTheyArriveAndTooLargeOnesAreRefused) {
    Bytes content(3 * 1024 * 1024 + 5);
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    }
    signAndVerify(content);
    answerPasswordPrompts(2);
    signAndVerify(content, true, true);

    const auto refused = hosttest::curl(host_,
                                        std::string("-H 'Origin: ") + hosttest::kPageOrigin +
                                            "' -H 'Content-Type: application/json' -H "
                                            "'Content-Length: 600000000' --data-binary '{}'",
                                        "/v1/session/open");
    EXPECT_EQ(refused.status, 413);
    const json opened = call("/v1/session/open", {{"isUMarv", false}});
    EXPECT_TRUE(opened["sessionId"].is_string()) << opened.dump();
}

// Slow, large signature bodies naming no session of the caller's site (one
// that does not exist, another site's) keep no document in the worker while
// they arrive and are answered as unknown sessions; the bank still signs a
// large document as it arrives.
TEST_F(HostSigningIntegration, LargeBodiesOfNoOwnSessionKeepNoDocument) {
    const std::string foreignSession = openSessionsOfBothSites();
    ASSERT_FALSE(foreignSession.empty());
    const long before = workerPeakKilobytes(host_);

    constexpr size_t kDocumentBytes = 24 * 1024 * 1024;
    const std::string hex = utils::toHex(Bytes(kDocumentBytes, 0x5A));
    const std::string params = R"("params":{"dataForSign":")" + hex + R"("}})";
    const std::vector<std::string> bodies = {
        R"({"sessionId":"no-such-session",)" + params,
        R"({"sessionId":")" + foreignSession + R"(",)" + params,
        R"({"sessionId":")" + foreignSession + R"(",)" + params,
        R"({"sessionId":"no-such-session",)" + params,
    };
    std::vector<HttpReply> replies(bodies.size());
    {
        std::vector<std::jthread> clients;
        for (size_t i = 0; i < bodies.size(); ++i) {
            clients.emplace_back([&, i] {
                replies[i] = post(host_, "/v1/key/sign", bodies[i],
                                  originHeader(hosttest::kPageOrigin) + " --limit-rate 8M",
                                  hosttest::kWindowRequestTimeLimit);
            });
        }
    }
    for (const HttpReply& reply : replies) {
        EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
        const json answer = json::parse(reply.body, nullptr, false);
        EXPECT_EQ(answer["error"]["code"], 101) << reply.body.substr(0, 300);
    }
    // Kept as they arrived, the four documents would stand together; the
    // dispatcher answering one body at a time reads at most one of them.
    const long grown = workerPeakKilobytes(host_) - before;
    if (hosttest::kWorkerPeakTellsWhatIsKept) {
        EXPECT_LT(grown, static_cast<long>(2 * kDocumentBytes / 1024))
            << "the worker's peak grew by " << grown << " kB";
    }

    signAndVerify(Bytes(3 * 1024 * 1024, 0x42));
}

// A ping reads nothing of its params: over a large body it answers as over
// a small one, for the page's session and for another site's, the body read
// as it arrives and its document left unread; a large body that is no JSON
// is still refused as such.
TEST_F(HostSigningIntegration, APingOverALargeBodyAnswersAsOverASmallOne) {
    const std::string foreignSession = openSessionsOfBothSites();
    ASSERT_FALSE(foreignSession.empty());

    const std::string hex = utils::toHex(Bytes(3 * 1024 * 1024, 0xA5));
    const auto bodyOf = [](const std::string& session, const std::string& text) {
        return R"({"sessionId":")" + session + R"(","params":{"dataForSign":")" + text + R"("}})";
    };
    const struct {
        const char* name;
        std::string body;
        int code;  // of the "error" member; 0: none
    } cases[] = {
        {"the page's session", bodyOf(sessionId_, hex), 0},
        {"an escape late in the text", bodyOf(sessionId_, hex + "\\\\" + hex), 0},
        {"another site's session", bodyOf(foreignSession, hex), 101},
        {"no JSON", bodyOf(sessionId_, hex).substr(0, hex.size() / 2) + "}", 202},
    };
    for (const auto& c : cases) {
        const HttpReply reply =
            post(host_, "/v1/session/ping", c.body, originHeader(hosttest::kPageOrigin));
        EXPECT_EQ(reply.status, 200) << c.name << ": " << reply.body.substr(0, 300);
        const json answer = json::parse(reply.body, nullptr, false);
        EXPECT_EQ(answer.value("/error/code"_json_pointer, 0), c.code)
            << c.name << ": " << reply.body.substr(0, 300);
    }
}

// Slow signature bodies of the page's own session, more than the memory
// bound (small here, by the host's setting) holds: the documents kept as
// they arrive stay within it and the others wait where nginx keeps bodies,
// every one signs, and the bank's "/info" is answered while they come.
TEST_F(HostSigningIntegration, SlowBodiesBeyondTheMemoryBoundAllSignAndInfoIsAnswered) {
    constexpr size_t kMiB = 1024 * 1024;
    constexpr size_t kBound = 64 * kMiB;
    constexpr size_t kBodies = 8;
    constexpr size_t kDocumentBytes = 20 * kMiB;
    host_.stop();
    platform::registry::writeString(kHostSettingsKey, "RequestBytes", std::to_string(kBound));
    host_.start();
    answerPasswordPrompts(1);
    ASSERT_TRUE(sign(Bytes(16, 1), sealedStorePath_)["result"].is_string());
    const long before = workerPeakKilobytes(host_);

    const std::string body = R"({"sessionId":)" + json(sessionId_).dump() +
                             R"(,"params":{"dataForSign":")" +
                             utils::toHex(Bytes(kDocumentBytes, 0x3C)) + R"("}})";
    std::atomic<size_t> answered{0};
    std::vector<HttpReply> replies(kBodies);
    {
        std::vector<std::jthread> clients;
        for (size_t i = 0; i < kBodies; ++i) {
            clients.emplace_back([&, i] {
                replies[i] = post(host_, "/v1/key/sign", body,
                                  originHeader(hosttest::kPageOrigin) + " --limit-rate 4M",
                                  hosttest::kWindowRequestTimeLimit);
                ++answered;
            });
        }
        size_t infos = 0;
        while (answered == 0) {
            const HttpReply info = post(host_, "/v1/info", R"({"params":{}})",
                                        originHeader("https://online.bank.example"));
            EXPECT_EQ(info.status, 200) << info.body;
            infos += answered == 0 ? 1 : 0;
        }
        EXPECT_GT(infos, 0u) << "no /info was answered while the bodies came";
    }
    for (const HttpReply& reply : replies) {
        const json answer = json::parse(reply.body, nullptr, false);
        EXPECT_TRUE(answer["result"].is_string()) << reply.body.substr(0, 300);
    }
    // Kept as they arrived, the eight documents would stand together (160
    // MiB); the worker now grows by less than the bound.
    const long grown = workerPeakKilobytes(host_) - before;
    if (hosttest::kWorkerPeakTellsWhatIsKept) {
        EXPECT_LT(grown, static_cast<long>(kBound / 1024))
            << "the worker's peak grew by " << grown << " kB";
    }
}

// A crowd of one-session servers, each opening a session and digesting a
// byte, comes and goes through a full session table: the bank's sessions
// that signed stay, and its new session opens and signs.
TEST_F(HostSigningIntegration, ACrowdOfServersLeavesTheBanksSigningSessions) {
    constexpr size_t kTable = 8;
    platform::registry::writeString(kHostSettingsKey, "SessionTableSize", std::to_string(kTable));
    answerPasswordPrompts(4);
    std::vector<std::string> bankSessions;
    for (int i = 0; i < 3; ++i) {
        const json signed_ = sign(testsupport::bytesOf("Hello"), sealedStorePath_);
        ASSERT_TRUE(signed_["result"].is_string()) << signed_.dump();
        bankSessions.push_back(sessionId_);
    }
    for (size_t n = 0; n < 5 * kTable; ++n) {
        const std::string origin = originHeader("https://shop" + std::to_string(n) + ".example");
        const json opened =
            json::parse(post(host_, "/v1/session/open", R"({"params":{}})", origin).body);
        ASSERT_TRUE(opened["result"].is_string()) << opened.dump();
        const json digest = json{{"params", {{"algorithmOid", "1.2.643.2.2.9"}, {"data", "00"}}},
                                 {"sessionId", opened["result"]}};
        const json digested = json::parse(post(host_, "/v1/digest", digest.dump(), origin).body);
        EXPECT_TRUE(digested["result"].is_string()) << digested.dump();
    }
    for (const std::string& session : bankSessions) {
        sessionId_ = session;
        call("/v1/session/ping", json::object());
    }
    signAndVerify(testsupport::bytesOf("after the crowd"));
}

// The crypto lane turn by turn: while 12 servers digest 16 MiB in a loop
// (two tabs each), the bank's digest of a byte waits for at most a slice of
// each server's digest, never for a second turn of any.
TEST_F(HostSigningIntegration, TheBanksDigestWaitsForAtMostASliceOfEachServerInALoop) {
    // Two tabs a server: each server always has a digest waiting.
    const DigestCrowd crowd = digestCrowd("digest", 12, 2, 16 * 1024 * 1024);
    const std::vector<size_t> before = crowd.answers();
    const json digest = bankDigest("00");
    size_t during = 0;
    for (size_t n = 0; n < crowd.servers(); ++n) {
        const size_t answered = crowd.answered(n) - before[n];
        EXPECT_LE(answered, 1u) << "server " << n << " had a second turn";
        during += answered;
    }
    EXPECT_TRUE(digest["result"].is_string()) << digest.dump();
    // A digest's last slice of each server at most, beside answers on their
    // way as the bank asked.
    EXPECT_LE(during, crowd.servers());
}

// The whole road is shared by server, not only the lane: beside servers
// that digest 8 MiB in a loop, one connection each (bodies of 16 MiB of hex
// that the host reads, looks at and queues on its one event loop), the
// bank's digests of a byte and of a mebibyte are answered while the crowd
// goes on: their near deadlines take the lane's next turns, and every crowd
// server is answered again afterwards, held by nothing. How soon, in
// seconds, the benches measure.
TEST_F(HostSigningIntegration, TheBanksDigestsAreAnsweredWhileACrowdsLargeBodiesGoOn) {
    const DigestCrowd crowd = digestCrowd("large", 8, 1, 8 * 1024 * 1024);
    const struct {
        const char* name;
        std::string data;
    } digests[] = {
        {"a byte", "00"},
        {"a mebibyte", utils::toHex(testsupport::randomBytes(1024 * 1024, 8))},
    };
    for (const auto& d : digests) {
        SCOPED_TRACE(d.name);
        const json digest = bankDigest(d.data);
        EXPECT_TRUE(digest["result"].is_string()) << digest.dump().substr(0, 400);
        const std::vector<size_t> after = crowd.answers();
        for (size_t n = 0; n < crowd.servers(); ++n) {
            EXPECT_TRUE(testsupport::eventually(
                [&crowd, &after, n] { return crowd.answered(n) > after[n]; },
                testsupport::kSafetyNet, std::chrono::milliseconds(50)))
                << "server " << n << " was not answered again after the bank";
        }
    }
}

// A page that leaves while its signature is made: the signature runs to its
// end on the key-store file, nothing is torn, and the key signs again.
TEST_F(HostSigningIntegration, ASignatureWhoseClientLeftEndsWholeAndTheKeySignsAgain) {
    answerPasswordPrompts(2);
    const json opened = call("/v1/session/open", {{"isUMarv", false}});
    sessionId_ = opened.value("sessionId", std::string());
    call("/v1/keystores/current/set", {{"type", 1}, {"id", sealedStorePath_}});
    call("/v1/keys/current/set", {{"keyAlias", FixtureKeyStore::kAlias}});
    const std::string document = utils::toHex(testsupport::randomBytes(24 * 1024 * 1024, 7));
    const auto body = folder_ / "large-sign.json";
    testsupport::writeFile(
        body, testsupport::bytesOf(
                  json{{"params", {{"dataForSign", document}}}, {"sessionId", sessionId_}}.dump()));
    const size_t baseline = hosttest::heldConnections(host_);
    {
        hosttest::LeavingClient leaving(originHeader(hosttest::kPageOrigin) +
                                            " -H 'Content-Type: application/json' --data-binary @" +
                                            shellQuoted(body) + " " +
                                            shellQuoted(host_.url("/v1/key/sign")),
                                        folder_ / "large-sign.reply");
        // Gone once the host has the whole body: the signature is under way.
        ASSERT_TRUE(
            hosttest::waitReceivedBytes(host_, fs::file_size(body), std::chrono::seconds(120)));
        leaving.leave();
    }
    EXPECT_TRUE(hosttest::waitHeldConnections(host_, baseline, std::chrono::seconds(120)));
    const json signed_ = call("/v1/key/sign", {{"dataForSign", "48656C6C6F"}});
    ASSERT_TRUE(signed_["result"].is_string()) << signed_.dump();
}

// A hostile page against the running host: each attack is answered with its
// error, in bounded time, and the service goes on: the bank's session, open
// before the attacks, still signs afterwards, and the worker's memory stays
// within its bound.
TEST_F(HostSigningIntegration, HostilePageIsAnsweredAndAnotherSiteStillSigns) {
    std::ofstream(host_.hostFolder() / "prompt-answers.json")
        << json::array({FixtureKeyStore::kPassword, FixtureKeyStore::kPassword}).dump();
    const auto bankSigns = [&] {
        const json signed_ = call("/v1/key/sign", {{"dataForSign", "48656C6C6F"}});
        EXPECT_TRUE(signed_["result"].is_string()) << signed_.dump();
    };
    const json opened = json::parse(post(host_, "/v1/session/open", R"({"params":{}})").body);
    ASSERT_TRUE(opened["result"].is_string()) << opened.dump();
    sessionId_ = opened["result"].get<std::string>();
    const std::string& bankSession = sessionId_;
    call("/v1/keystores/current/set", {{"type", 1}, {"id", sealedStorePath_}});
    call("/v1/keys/current/set", {{"keyAlias", FixtureKeyStore::kAlias}});
    bankSigns();

    const json attackerOpened = json::parse(
        post(host_, "/v1/session/open", R"({"params":{}})", originHeader(kAttacker)).body);
    ASSERT_TRUE(attackerOpened["result"].is_string()) << attackerOpened.dump();
    const std::string attackerSession = attackerOpened["result"].get<std::string>();
    const std::string inAttackerSession = R"(,"sessionId":")" + attackerSession + "\"}";
    const std::string lowerSeal = [&] {
        std::string seal = encryptPath("/etc/passwd", kAttacker);
        for (char& c : seal) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return seal;
    }();

    std::string zeros = "[0";
    zeros.reserve(8 * 1024 * 1024);
    while (zeros.size() < 8 * 1024 * 1024) {
        zeros += ",0";
    }
    zeros += "]";
    const struct {
        const char* name;
        std::string headers;
        std::string path;
        std::string body;
        int httpStatus;
        int code;
    } attacks[] = {
        {"the bank's session from the plain-http origin", originHeader("http://bank.example"),
         "/v1/session/ping", R"({"params":{},"sessionId":")" + bankSession + "\"}", 200, 101},
        {"the bank's session from an extension", originHeader("chrome-extension://abcdef"),
         "/v1/key/sign", R"({"params":{"dataForSign":"00"},"sessionId":")" + bankSession + "\"}",
         200, 101},
        {"the bank's session with no origin at all", "-H 'Origin;'", "/v1/session/ping",
         R"({"params":{},"sessionId":")" + bankSession + "\"}", 200, 101},
        {"100,000 levels of nesting", originHeader(kAttacker), "/v1/properties/set",
         R"({"params":{"properties":[{"key":"k","value":)" + std::string(100000, '[') +
             std::string(100000, ']') + "}]}}",
         200, 202},
        {"an array of zeros that would expand", originHeader(kAttacker), "/v1/info",
         R"({"params":{"a":)" + zeros + "}}", 200, 202},
        {"a property value over its bound", originHeader(kAttacker), "/v1/properties/set",
         R"({"params":{"properties":[{"key":"k","value":")" + std::string(1024 * 1024, 'v') +
             "\"}]}}",
         200, 203},
        {"a session root over its bound", originHeader(kAttacker), "/v1/session/open",
         R"({"params":{"root":")" + std::string(2 * 1024 * 1024, 'r') + "\"}}", 200, 203},
        {"the reset of every session by id", originHeader(kAttacker), "/",
         R"({"id":17,"params":{}})", 200, 201},
        {"a loopback page", originHeader("http://127.0.0.2"), "/v1/info", R"({"params":{}})", 403,
         206},
        {"an IPv6 loopback page", originHeader("http://[::1]:8000"), "/v1/info", R"({"params":{}})",
         403, 206},
        {"a page on 0.0.0.0", originHeader("http://0.0.0.0:8000"), "/v1/info", R"({"params":{}})",
         403, 206},
        {"no Origin and no Referer", "", "/v1/info", R"({"params":{}})", 403, 206},
        {"broken UTF-8 in a string", originHeader(kAttacker), "/v1/info",
         "{\"params\":{\"a\":\"\xC3(\"}}", 200, 202},
        {"a seal in lower case", originHeader(kAttacker), "/v1/keystores/current/set",
         R"({"params":{"type":1,"id":")" + lowerSeal + "\"}" + inAttackerSession, 200, 203},
        {"a store kind beyond 32 bits", originHeader(kAttacker), "/v1/keystores/current/set",
         R"({"params":{"type":4294967297,"id":"x"})" + inAttackerSession, 200, 203},
        {"a store kind as text", originHeader(kAttacker), "/v1/keystores/list",
         R"({"params":{"type":"1"})" + inAttackerSession, 200, 203},
        {"a 10 MB text for the log", originHeader(kAttacker), "/v1/digest",
         R"({"params":{"data":"00","algorithmOid":")" + std::string(10 * 1024 * 1024, '\x1b') +
             "\"}" + inAttackerSession,
         200, -1},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        const HttpReply reply = post(host_, attack.path, attack.body, attack.headers);
        EXPECT_EQ(reply.status, attack.httpStatus) << reply.body.substr(0, 300);
        const json answer = json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << reply.body.substr(0, 300);
        if (attack.code >= 0) {
            EXPECT_EQ(answer["error"]["code"], attack.code) << reply.body.substr(0, 300);
        } else {
            EXPECT_TRUE(answer.contains("error")) << reply.body.substr(0, 300);
        }
    }

    // Sessions and properties of one site are bounded: the oldest idle
    // sessions go, and the bank's session stays.
    for (int i = 0; i < 70; ++i) {
        post(host_, "/v1/session/open", R"({"params":{}})", originHeader(kAttacker));
    }
    const json listed = json::parse(
        post(host_, "/v1/sessions/info", R"({"params":{}})", originHeader(kAttacker)).body);
    EXPECT_LE(listed["result"].size(), 64u);
    const std::string quarter(200 * 1024, 'q');
    int refused = 0;
    for (int i = 0; i < 8; ++i) {
        const HttpReply reply = post(host_, "/v1/properties/set",
                                     R"({"params":{"properties":[{"key":"k)" + std::to_string(i) +
                                         R"(","value":")" + quarter + "\"}]}}",
                                     originHeader(kAttacker));
        refused += json::parse(reply.body)["error"]["code"] == 203 ? 1 : 0;
    }
    EXPECT_GE(refused, 3);

    // The log took one short line per request, nothing a terminal acts on.
    const std::string log = host_.errorLog();
    EXPECT_LT(log.size(), 256u * 1024) << "error log of " << log.size() << " bytes";
    EXPECT_EQ(log.find('\x1b'), std::string::npos);

    bankSigns();
    const long peak = workerPeakKilobytes(host_);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 512L * 1024) << "worker peak of " << peak << " kB";
}

}  // namespace
