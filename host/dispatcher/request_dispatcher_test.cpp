#include "host/dispatcher/request_dispatcher.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "common/base64.h"
#include "common/hex.h"
#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "host/dispatcher/host_transmit_request.h"
#include "host/dispatcher/process_request.h"
#include "host/testing/scheduler_test_support.h"
#include "tests/support/escaped_saves.h"
#include "tests/support/host_folder_probe.h"
#include "tests/support/mapped_text.h"
#include "tests/support/streamed_body.h"
#include "tests/support/test_event.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;

using testsupport::kSafetyNet;

class FakeIdentity : public PeerIdentity {
public:
    bool sameUser = true;
    // False: only the road that may wait knows the answer.
    bool knownAtOnce = true;
    int waitingAsks = 0;
    bool isSameUserPeer(const PeerConnection&) override {
        ++waitingAsks;
        return sameUser;
    }
    std::optional<bool> sameUserWithoutWaiting(const PeerConnection&) override {
        return knownAtOnce ? std::optional<bool>(sameUser) : std::nullopt;
    }
};

class FakeSigner : public SignerBinding {
public:
    std::function<void(TransmitRequest&, TransmitResponse&)> answer =
        [](TransmitRequest&, TransmitResponse& response) { response.result = json::object(); };
    TransmitRequest lastRequest;
    int calls = 0;
    int languageReloads = 0;

    void transmit(TransmitRequest& request, TransmitResponse& response) override {
        ++calls;
        lastRequest = request;
        answer(request, response);
    }
    void reloadLanguage() override { ++languageReloads; }
    bool isLoaded() const override { return loaded; }
    bool loaded = true;
};

class FakeInstaller : public UpdateInstaller {
public:
    std::function<void()> onInstall = [] {};
    Bytes archive;
    Bytes signature;
    int calls = 0;
    bool refuse = false;
    void verifyUpdate(const Bytes&, const Bytes&) override {
        if (refuse) {
            throw BasicException(105, "refused");
        }
    }
    void installUpdate(const Bytes& a, const Bytes& s) override {
        ++calls;
        archive = a;
        signature = s;
        onInstall();
    }
};

class RequestDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override { setCatalogLanguage(kLanguageEnglish); }
    void TearDown() override { setCatalogLanguage(kLanguageRussian); }

    HostReply post(const std::string& body, const std::string& uri = "/v1/info",
                   const std::string& origin = "https://bank.example",
                   std::optional<int32_t> windowCommand = std::nullopt) {
        return dispatcher.dispatchRequest(body, origin, PeerConnection{}, uri, true, false, nullptr,
                                          windowCommand);
    }
    // The body as the module hands over a spooled one.
    HostReply postMapped(const std::string& body, const std::string& uri,
                         std::optional<int32_t> windowCommand = std::nullopt) {
        const testsupport::MappedText mapped(body);
        return dispatcher.dispatchRequest(mapped.view(), "https://bank.example", PeerConnection{},
                                          uri, true, true, nullptr, windowCommand);
    }
    HostReply postUpdate(const std::string& body) {
        return post(body, "/v1/update", std::string(kPanelHttpOrigin));
    }

    testsupport::ScopedHome home;  // no "Language": the setup page answers in Russian
    FakeIdentity identity;
    FakeSigner signer;
    FakeInstaller installer;
    UpdateGate gate;
    RequestDispatcher dispatcher{identity, signer, installer, gate};
};

TEST_F(RequestDispatcherTest, BrowserSetupPageTellsWhetherTheUserMatches) {
    HostReply reply = dispatcher.dispatchRequest("", "", PeerConnection{}, "/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "Настройки для данного браузера выполнены корректно");
    identity.sameUser = false;
    reply = dispatcher.dispatchRequest("", "", PeerConnection{}, "/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, libraryMessages.textString("QS-008001"));
    EXPECT_EQ(signer.calls, 0);
}

// Another user's request answered before it is queued gets what the whole
// road would give it: the setup page's text, the refusal, or the failure
// that kept its peer unknown; nothing asks the peer or the library.
TEST_F(RequestDispatcherTest, AForeignPeerIsAnsweredAsTheWholeRoadWouldAnswerIt) {
    identity.sameUser = false;
    const auto throughout = [&](const std::string& body, const std::string& origin,
                                const std::string& uri) {
        return dispatcher.dispatchRequest(body, origin, PeerConnection{}, uri);
    };
    const struct {
        std::string body;
        std::string origin;
        std::string uri;
    } cases[] = {
        {"", "", "/"},
        {R"({"params":{}})", "https://bank.example", "/v1/session/open"},
        {R"({"params":{}})", "null", "/v1/info"},
    };
    for (const auto& c : cases) {
        const HostReply whole = throughout(c.body, c.origin, c.uri);
        const int asked = identity.waitingAsks;
        const HostReply early = dispatcher.answerForeignPeer(c.body, c.origin, c.uri, true);
        EXPECT_EQ(identity.waitingAsks, asked);
        EXPECT_EQ(early.status, whole.status) << c.uri;
        EXPECT_EQ(early.body, whole.body) << c.uri;
    }
    EXPECT_EQ(dispatcher.answerForeignPeer("", "", "/", true).body,
              libraryMessages.textString("QS-008001"));
    const HostReply refused =
        dispatcher.answerForeignPeer(R"({"params":{}})", "https://bank.example", "/v1/info", true);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(json::parse(refused.body)["error"]["code"], 102);

    const HostReply failed = dispatcher.answerForeignPeer(
        "", "", "/", true, std::make_exception_ptr(std::runtime_error("table")));
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(json::parse(failed.body)["error"]["code"], 200);
    EXPECT_EQ(json::parse(failed.body)["error"]["message"], "table");
    EXPECT_EQ(signer.calls, 0);
}

TEST_F(RequestDispatcherTest, RefusalsGoOutAs403WithTheirCodes) {
    identity.sameUser = false;
    HostReply reply = post(R"({"params":{}})");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(json::parse(reply.body)["error"]["code"], 102);

    identity.sameUser = true;
    reply = post(R"({"params":{},"sessionId":"s9"})", "/v1/info", "null");
    EXPECT_EQ(reply.status, 403);
    // Refused before the body is read: no session id in the reply.
    EXPECT_EQ(reply.body,
              R"({"error":{"code":206,"data":"","message":"Host \"null\" is forbidden"},)"
              R"("result":null})");
    EXPECT_EQ(signer.calls, 0);
}

TEST_F(RequestDispatcherTest, LibraryStatusesDecideTheHttpStatus) {
    const struct {
        uint16_t code;
        int http;
    } cases[] = {{206, 403}, {209, 403}, {210, 403}, {211, 403},
                 {208, 200}, {102, 200}, {101, 200}, {0, 200}};
    for (const auto& c : cases) {
        signer.answer = [&](TransmitRequest&, TransmitResponse& response) {
            response.error = BasicException(c.code, "m", "d");
        };
        const HostReply reply = post(R"({"params":{},"sessionId":"s1"})");
        EXPECT_EQ(reply.status, c.http) << c.code;
        const json body = json::parse(reply.body);
        EXPECT_EQ(body["sessionId"], "s1");
        EXPECT_EQ(body.contains("error"), c.code != 0) << c.code;
    }
}

TEST_F(RequestDispatcherTest, RepliesInTheFixedShape) {
    signer.answer = [](TransmitRequest&, TransmitResponse& response) {
        response.result = {{"k", 1}};
        response.detectorOutput = "abc";
    };
    EXPECT_EQ(post(R"({"params":{},"sessionId":"s1"})").body,
              R"({"result":{"addedInfo":"abc","result":{"k":1}},"sessionId":"s1"})");

    signer.answer = [](TransmitRequest&, TransmitResponse& response) {
        response.result = "Привет";
    };
    EXPECT_EQ(post(R"({"params":{}})").body, "{\"result\":\"Привет\"}");

    signer.answer = [](TransmitRequest&, TransmitResponse&) {
        throw std::runtime_error("library gone");
    };
    EXPECT_EQ(post(R"({"params":{}})").body,
              R"({"error":{"code":200,"data":"","message":"library gone"},"result":null})");

    EXPECT_EQ(json::parse(post("{").body)["error"]["code"], 202);
}

TEST_F(RequestDispatcherTest, OpenedSessionBecomesTheReplySessionAndReloadsLanguage) {
    signer.answer = [](TransmitRequest&, TransmitResponse& response) {
        response.result = "0123456789abcdef0123456789abcdef";
    };
    const json reply = json::parse(post(R"({"params":{}})", "/v1/session/open").body);
    EXPECT_EQ(reply["sessionId"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(signer.lastRequest.commandId, 10);
    EXPECT_EQ(signer.languageReloads, 1);
    // Any other command leaves the session id as the request gave it.
    post(R"({"params":{},"sessionId":"x"})", "/v1/session/ping");
    EXPECT_EQ(signer.languageReloads, 1);
}

TEST_F(RequestDispatcherTest, ReplyThatCannotBeWrittenIsAServerError) {
    signer.answer = [](TransmitRequest&, TransmitResponse& response) {
        response.result = std::string("\xff\xfe");
    };
    EXPECT_THROW(post(R"({"params":{}})"), nlohmann::json::type_error);
    const HostReply reply = processRequest(dispatcher, R"({"params":{}})", "https://bank.example",
                                           "/v1/info", PeerConnection{});
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(reply.body.empty());
}

// A request that names its command in its body is sorted by a scan, not a
// parse, and parsed once on its own kind, however large it is.
TEST_F(RequestDispatcherTest, ABodyNamedRequestIsParsedOnceOnItsOwnKind) {
    const std::string body = R"({"id":143,"params":{"dataForSign":")" +
                             std::string(64 * 1024 * 1024, 'A') + R"("},"sessionId":"none"})";
    const uint64_t parsedBefore = requestBodiesParsed();
    EXPECT_EQ(requestKind(body, "/"), WorkKind::kCrypto);
    EXPECT_EQ(requestBodiesParsed(), parsedBefore);
    post(body, "/");
    EXPECT_EQ(requestBodiesParsed(), parsedBefore + 1);
    EXPECT_EQ(signer.lastRequest.commandId, 143);
}

TEST_F(RequestDispatcherTest, ProcessRequestReducesARefererToItsOrigin) {
    processRequest(dispatcher, R"({"params":{}})", "https://bank.example:444/pay/x", "/v1/info",
                   PeerConnection{});
    EXPECT_EQ(signer.lastRequest.origin, "https://bank.example:444");
}

TEST_F(RequestDispatcherTest, OnlyTheControlPanelHandsOverUpdates) {
    // The panel's own in-process origin is not the one it reaches the host with.
    for (const std::string& origin :
         {std::string("https://bank.example"), std::string(), std::string("unit-http.evil.example"),
          std::string("https://unit-http"), std::string(kPanelOrigin), std::string(" unit-http"),
          std::string("unit-http "), std::string("UNIT-HTTP")}) {
        const HostReply reply =
            post(R"({"params":{"archive":"0102","sign":"0304"}})", "/v1/update", origin);
        EXPECT_EQ(reply.status, 403) << origin;
        EXPECT_EQ(json::parse(reply.body)["error"]["code"], 206) << origin;
    }
    EXPECT_EQ(installer.calls, 0);
    EXPECT_FALSE(gate.updateInProgress.load());
}

TEST_F(RequestDispatcherTest, LargeUpdateIsReadInPlaceWithTheSameRules) {
    const Bytes archive = testsupport::randomBytes(700 * 1024, 9);
    const std::string hex = utils::toHex(archive);
    HostReply reply =
        postUpdate(R"({"sessionId":"s","params":{"archive":")" + hex + R"(","sign":"0304"}})");
    EXPECT_EQ(reply.status, 102);
    EXPECT_EQ(installer.archive, archive);
    EXPECT_EQ(installer.signature, (Bytes{3, 4}));
    gate.updateInProgress.store(false);

    // The format parameter counts; an empty text is no data; another command
    // with such a body gets it whole.
    reply = postUpdate(R"({"params":{"format":"base64","archive":")" + std::string(1 << 20, 'A') +
                       R"(","sign":"AQI="}})");
    EXPECT_EQ(reply.status, 102);
    EXPECT_EQ(installer.archive, Bytes((1 << 20) / 4 * 3, 0));
    EXPECT_EQ(installer.signature, (Bytes{1, 2}));
    gate.updateInProgress.store(false);
    reply = postUpdate(R"({"params":{"archive":"","sign":"0304","pad":")" +
                       std::string(1 << 20, 'p') + R"("}})");
    EXPECT_EQ(json::parse(reply.body)["error"]["code"], 205) << reply.body.substr(0, 200);
    EXPECT_EQ(installer.calls, 2);
    post(R"({"params":{"archive":")" + hex + R"("}})", "/v1/info");
    EXPECT_EQ(signer.lastRequest.params["archive"], hex);
}

TEST_F(RequestDispatcherTest, LargeDocumentToSignArrivesDecodedOrAsTheWholeBody) {
    const Bytes document = testsupport::randomBytes(600 * 1024, 4);
    const std::string hex = utils::toHex(document);
    const std::string base64Text(1 << 20, 'A');
    struct Case {
        std::string params;
        std::string uri;
        json expected;  // what the library sees as "dataForSign"
    };
    const std::vector<Case> cases = {
        {R"("attached":true,"dataForSign":")" + hex + '"', "/v1/key/sign",
         json::binary(Bytes(document))},
        {R"("format":"base64","dataForSign":")" + base64Text + '"', "/v1/key/sign",
         json::binary(Bytes((1 << 20) / 4 * 3, 0))},
        // Text that does not decode, an unknown format, a format that is no
        // text, a second cut value and another command: the library reads the
        // body itself and answers as for any other.
        {R"("dataForSign":"zz)" + hex + '"', "/v1/key/sign", "zz" + hex},
        {R"("format":"octal","dataForSign":")" + hex + '"', "/v1/key/sign", hex},
        {R"("format":7,"dataForSign":")" + hex + '"', "/v1/key/sign", hex},
        {R"("sign":"00","dataForSign":")" + hex + '"', "/v1/key/sign", hex},
        {R"("dataForSign":")" + hex + '"', "/v1/key/rawSign", hex},
    };
    for (const Case& c : cases) {
        for (bool mapped : {false, true}) {
            const std::string body = R"({"sessionId":"s","params":{)" + c.params + "}}";
            mapped ? postMapped(body, c.uri) : post(body, c.uri);
            const json& seen = signer.lastRequest.params["dataForSign"];
            EXPECT_EQ(seen, c.expected) << c.params.substr(0, 40) << " " << c.uri << mapped;
            EXPECT_EQ(signer.lastRequest.params.value("attached", false),
                      c.params.find("attached") != std::string::npos);
        }
    }
}

// A document streamed as its body arrived reaches the library as bytes with
// the digest the stream computed; any body in which it is not the document
// the library reads (another format, a later "dataForSign", a second long
// text) reaches it as sent.
TEST_F(RequestDispatcherTest, StreamedDocumentArrivesWithItsDigestOrAsTheBodySays) {
    const Bytes document = testsupport::randomBytes(600 * 1024, 5);
    const std::string hex = utils::toHex(document);
    struct Case {
        std::string params;
        json expected;  // what the library sees as "dataForSign"
        bool withDigest;
    };
    const std::vector<Case> cases = {
        {R"("attached":true,"dataForSign":")" + hex + '"', json::binary(Bytes(document)), true},
        {R"("dataForSign":")" + hex + R"(","format":"base64")", hex, false},
        {R"("dataForSign":")" + hex + R"(","dataForSign":"00")", json::binary(Bytes{0}), false},
        {R"("dataForSign":")" + hex + R"(","cmsSign":")" + hex + '"', hex, false},
    };
    for (const Case& c : cases) {
        const std::string body = R"({"sessionId":"s","params":{)" + c.params + "}}";
        DocumentStream stream(body.size(), [](std::string_view) { return true; });
        const std::string kept = testsupport::keptOfStreamedBody(stream, body, 16384);
        ASSERT_LT(kept.size(), 2 * hex.size()) << c.params.substr(hex.size());
        dispatcher.dispatchRequest(kept, "https://bank.example", PeerConnection{}, "/v1/key/sign",
                                   true, false, &stream);
        const json& params = signer.lastRequest.params;
        EXPECT_EQ(params["dataForSign"], c.expected) << c.params.substr(hex.size());
        const auto digest = params.find("dataForSignDigest");
        ASSERT_EQ(digest != params.end(), c.withDigest) << c.params.substr(hex.size());
        if (c.withDigest) {
            EXPECT_EQ((*digest)["algorithm"], "1.2.643.2.2.9");
            EXPECT_EQ((*digest)["paramSet"], "1.2.643.2.2.30.1");
            EXPECT_EQ((*digest)["value"].get_binary().size(), 32U);
        }
    }
}

// Whatever the route, a large body's long texts reach the library as the
// JSON parser would have read them, without going through it; but a
// digest's data in hex, which arrives as its bytes, decoded as the body was
// read (the library hashes them as it would have decoded them).
TEST_F(RequestDispatcherTest, LargeTextsOfAnyRouteArriveAsTheBodySays) {
    const std::string large(1 << 20, 'B');
    const struct {
        std::string body;
        // Whether a digest's "data" is hex the library would decode.
        bool digestDataInHex;
    } cases[] = {
        {R"({"sessionId":"s","params":{"data":")" + large + R"(","n":1}})", true},
        {R"({"params":{"a":")" + large + R"(","b":")" + large + R"(x","c":[")" + large + R"("]}})",
         false},
        {R"({"params":{"data":")" + large + R"(","data":"short"}})", false},
        {R"({"params":{"data":")" + large + R"(A"}})", false},
        {R"({"params":{"data":")" + large + R"(","format":"base64"}})", false},
        {R"({"params":{"format":"hex","data":")" + large + R"("}})", true},
    };
    for (const auto& c : cases) {
        for (const std::string uri : {"/v1/session/ping", "/v1/digest", "/v1/x509/encrypt"}) {
            json expected = json::parse(c.body)["params"];
            if (uri == "/v1/digest" && c.digestDataInHex) {
                expected["data"] = json::binary(utils::fromHex(large));
            }
            for (bool mapped : {false, true}) {
                mapped ? postMapped(c.body, uri) : post(c.body, uri);
                EXPECT_EQ(signer.lastRequest.params, expected)
                    << c.body.substr(0, 30) << " " << uri << mapped;
            }
        }
    }
}

// A window command named in the body is bounded as its route is, before
// the body is parsed, and answered 413 as the module answers a route's body
// beyond its bound; a save's data is not counted, only its other
// parameters.
TEST_F(RequestDispatcherTest, WindowCommandsBodiesAreBoundedByWhatTheyCarry) {
    const auto bodyOf = [](int32_t id, const std::string& name, size_t size) {
        return json{{"id", id}, {"params", {{name, std::string(size, 'A')}}}}.dump();
    };
    constexpr size_t kKiB = 1024;
    const struct {
        int32_t id;
        const char* param;
        size_t size;
        bool tooLarge;
    } cases[] = {
        {command_id::kSelectFile, "title", 63 * kKiB, false},
        {command_id::kSelectFile, "title", 64 * kKiB, true},
        {command_id::kSelectFolder, "rootFolder", 64 * kKiB, true},
        {command_id::kShowCertificate, "x509", 2048 * kKiB, false},
        {command_id::kShowCertificate, "x509", 2048 * kKiB + 4 * kKiB, true},
        {command_id::kSaveFile, "data", 3 * 1024 * kKiB, false},
        {command_id::kSaveFile, "title", 64 * kKiB, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.param) + " " + std::to_string(c.size));
        const std::string body = bodyOf(c.id, c.param, c.size);
        const int calls = signer.calls;
        const HostReply reply = dispatcher.dispatchRequest(
            body, "https://bank.example", PeerConnection{}, "/", true, false, nullptr, c.id);
        EXPECT_EQ(reply.status, c.tooLarge ? 413 : 200);
        EXPECT_EQ(signer.calls, calls + (c.tooLarge ? 0 : 1));
        if (c.tooLarge) {
            EXPECT_EQ(json::parse(reply.body)["error"]["code"], 203) << reply.body;
        }
    }
}

// A save's data is lent to the library where it lies in the body (the
// mapping of its file, for a spooled one), never copied into the command's
// parameters: the library reads it only once its window answered. Its other
// parameters arrive as ever; a short data is an ordinary parameter.
TEST_F(RequestDispatcherTest, ASavesDataIsLentInPlaceAndLeftOutOfItsParams) {
    const std::string data = utils::toHex(testsupport::randomBytes(4096, 3));
    const std::string longTitle(300, 'T');
    std::map<std::string, std::string, std::less<>> lent;
    signer.answer = [&](TransmitRequest& request, TransmitResponse& response) {
        lent.clear();
        for (const auto& [key, text] : request.lentTexts) {
            lent.emplace(key, std::string(text));
        }
        response.result = json::object();
    };
    for (const char* uri : {"/v1/gui/save_file", "/"}) {
        for (const bool mapped : {false, true}) {
            SCOPED_TRACE(std::string(uri) + (mapped ? " mapped" : ""));
            const json params = {{"data", data}, {"title", longTitle}, {"format", "hex"}};
            const std::string body = json{{"id", command_id::kSaveFile}, {"params", params}}.dump();
            mapped ? postMapped(body, uri) : post(body, uri);
            EXPECT_EQ(lent, (std::map<std::string, std::string, std::less<>>{{"data", data}}));
            EXPECT_FALSE(signer.lastRequest.params.contains("data"));
            EXPECT_EQ(signer.lastRequest.params["title"], longTitle);
            EXPECT_EQ(signer.lastRequest.params["format"], "hex");
        }
    }
    post(json{{"params", {{"data", "0A0B"}}}}.dump(), "/v1/gui/save_file");
    EXPECT_TRUE(lent.empty());
    EXPECT_EQ(signer.lastRequest.params["data"], "0A0B");
    // Only a save lends its data.
    post(json{{"params", {{"data", data}}}}.dump(), "/v1/x509/encrypt");
    EXPECT_TRUE(lent.empty());
    EXPECT_EQ(signer.lastRequest.params["data"], data);
}

// A save's data written with escapes ("\/" as PHP writes it, "\u002B" as
// .NET does) passes the bound of a window's parameters: it is lent to the
// library unescaped, from a file in the host's temporary folder that lives
// as long as the request (its window standing included) and is read by the
// parser's rules: an escape the parser refuses is answered as it answers it.
TEST_F(RequestDispatcherTest, ASavesDataWrittenWithEscapesIsLentUnescapedFromAFileOfItsOwn) {
    testsupport::HostFolderProbe::forget();
    const std::string temporary = getHostFolder() + "/tmp";
    std::filesystem::create_directories(temporary);
    const std::string base64 = utils::base64Encode(testsupport::randomBytes(100 * 1024, 9));
    using testsupport::JsonEncoder;
    const std::string escaped =
        writtenBy(JsonEncoder::kDotNet, writtenBy(JsonEncoder::kPhp, base64));
    const auto bodyOf = [](const std::string& data) {
        return R"({"id":203,"params":{"format":"base64","data":")" + data + R"("}})";
    };
    std::string lent;
    size_t filesWhileCalled = 0;
    // The unescaped file is spooled bytes, charged while it lives.
    const uint64_t chargedBefore = spoolAccount().charged();
    uint64_t chargedWhileCalled = 0;
    bool stand = false;
    signer.answer = [&](TransmitRequest& request, TransmitResponse& response) {
        const auto data = request.lentTexts.find("data");
        lent = data != request.lentTexts.end() ? std::string(data->second) : "";
        filesWhileCalled = testsupport::mappedFilesUnder(temporary).size();
        chargedWhileCalled = spoolAccount().charged() - chargedBefore;
        response.result = json::object();
        response.standingWindow = stand ? 1000 : -1;
    };
    const std::string body = bodyOf(escaped);
    for (const char* uri : {"/v1/gui/save_file", "/"}) {
        for (const bool mapped : {false, true}) {
            SCOPED_TRACE(std::string(uri) + (mapped ? " mapped" : ""));
            stand = mapped;
            HostReply reply = mapped
                                  ? postMapped(body, uri, command_id::kSaveFile)
                                  : post(body, uri, "https://bank.example", command_id::kSaveFile);
            EXPECT_EQ(reply.status, 200) << reply.body;
            EXPECT_EQ(lent, base64);
            EXPECT_FALSE(signer.lastRequest.params.contains("data"));
            EXPECT_EQ(filesWhileCalled, 1u);
            EXPECT_EQ(chargedWhileCalled, base64.size());
            // A window that stands keeps the file until the request is done.
            EXPECT_EQ(testsupport::mappedFilesUnder(temporary).size(), stand ? 1u : 0u);
            reply = HostReply();
            EXPECT_TRUE(testsupport::mappedFilesUnder(temporary).empty());
            EXPECT_EQ(spoolAccount().charged(), chargedBefore);
            EXPECT_TRUE(std::filesystem::is_empty(temporary));
        }
    }
    stand = false;
    const int calls = signer.calls;
    const HostReply refused = post(bodyOf(escaped + "\\uD800" + escaped), "/v1/gui/save_file",
                                   "https://bank.example", command_id::kSaveFile);
    EXPECT_EQ(refused.status, 200);
    const json error = json::parse(refused.body)["error"];
    EXPECT_EQ(error["code"], 202) << refused.body;
    EXPECT_NE(error["message"].get<std::string>().find("surrogate U+D800..U+DBFF"),
              std::string::npos)
        << refused.body;
    EXPECT_EQ(signer.calls, calls);
    EXPECT_TRUE(testsupport::mappedFilesUnder(temporary).empty());
}

TEST_F(RequestDispatcherTest, UpdateWithBadParamsLeavesTheHostServing) {
    const std::string archiveHex = utils::toHex(Bytes{1, 2, 3});
    for (const std::string& params :
         {std::string(R"({"archive":")") + archiveHex + "\"}",
          std::string(R"({"archive":")") + archiveHex + R"(","sign":""})"}) {
        const HostReply reply = postUpdate(R"({"params":)" + params + "}");
        EXPECT_EQ(reply.status, 200);
        const auto code = json::parse(reply.body)["error"]["code"].get<int>();
        EXPECT_TRUE(code == 203 || code == 205) << params;
    }
    EXPECT_EQ(installer.calls, 0);
    EXPECT_FALSE(gate.updateInProgress.load());
    EXPECT_EQ(signer.calls, 0);
    post(R"({"params":{}})");
    EXPECT_EQ(signer.calls, 1);
}

TEST_F(RequestDispatcherTest, FailedInstallationClearsTheFlag) {
    installer.onInstall = [] {
        throw BasicException(status::kHostOperationFailed, libraryMessages.text("QS-010005"));
    };
    const HostReply reply = postUpdate(R"({"params":{"archive":"0102","sign":"0304"}})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body)["error"]["code"], 207);
    EXPECT_FALSE(gate.updateInProgress.load());
}

TEST_F(RequestDispatcherTest, RefusedUpdateHoldsUpNothingAndEndsNothing) {
    installer.refuse = true;
    for (int i = 0; i < 3; ++i) {
        const HostReply reply = postUpdate(R"({"params":{"archive":"0102","sign":"0304"}})");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(json::parse(reply.body)["error"]["code"], 105) << reply.body;
        EXPECT_FALSE(gate.updateInProgress.load());
        EXPECT_EQ(post(R"({"params":{}})").status, 200);
    }
    EXPECT_EQ(installer.calls, 0);
    EXPECT_EQ(signer.calls, 3);
}

TEST_F(RequestDispatcherTest, RequestCaughtByAFailedInstallationIsServedAfterIt) {
    std::promise<void> installing;
    std::promise<void> mayFail;
    installer.onInstall = [&] {
        installing.set_value();
        mayFail.get_future().wait();
        throw BasicException(207, "files could not be written");
    };
    auto update = std::async(std::launch::async, [&] {
        return postUpdate(R"({"params":{"archive":"01","sign":"02"}})");
    });
    installing.get_future().wait();
    auto page = std::async(std::launch::async, [&] { return post(R"({"params":{}})"); });
    // The page waits for the update's outcome instead of ending the host.
    ASSERT_TRUE(testsupport::eventually([&] { return gate.callsHeldBack.load() == 1; }, kSafetyNet,
                                        std::chrono::milliseconds(1)));
    EXPECT_EQ(page.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    mayFail.set_value();
    EXPECT_EQ(json::parse(update.get().body)["error"]["code"], 207);
    const HostReply reply = page.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(json::parse(reply.body).contains("error")) << reply.body;
    EXPECT_EQ(signer.calls, 1);
}

TEST_F(RequestDispatcherTest, InstalledUpdateEndsTheHostAndRefusesWhatFollows) {
    HostReply reply = postUpdate(R"({"params":{"archive":"0102","sign":"0304"}})");
    EXPECT_EQ(reply.status, 102);
    EXPECT_EQ(installer.archive, (Bytes{1, 2}));
    EXPECT_EQ(installer.signature, (Bytes{3, 4}));
    EXPECT_EQ(signer.calls, 0);

    reply = post(R"({"params":{},"sessionId":"s"})");
    EXPECT_EQ(reply.status, 102);
    EXPECT_EQ(reply.body, R"({"error":{"code":208,"data":"","message":")"
                          R"(\"QUOLT Signer\" is in shutdowning progress"},"result":null})");
    EXPECT_EQ(signer.calls, 0);
}

// Read on the event loop, called on the crypto lane, answered on the loop:
// only the call reaches the library, and the steps end as dispatchRequest
// does, whether the request is refused, answered, or the host ends between
// the read and the call.
TEST_F(RequestDispatcherTest, StepsRunApartReachTheLibraryOnlyInTheCall) {
    const std::string body =
        R"({"params":{"dataForSign":"0102","attached":false},"sessionId":"s"})";
    const std::string uri = "/v1/key/sign";
    DispatchedRequest read = dispatcher.readRequest(body, "https://bank.example", {}, uri);
    EXPECT_EQ(read.step, DispatchedRequest::Step::kToCall);
    EXPECT_EQ(signer.calls, 0);
    dispatcher.call(read);
    EXPECT_EQ(signer.calls, 1);
    EXPECT_EQ(signer.lastRequest.params["dataForSign"], json::binary(Bytes{1, 2}));
    EXPECT_TRUE(read.reply.body.empty());
    const HostReply answered = dispatcher.answer(read);
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(json::parse(answered.body)["sessionId"], "s");
    EXPECT_EQ(answered.body, post(body, uri).body);

    // A refusal is read before anything else, and the call does nothing.
    identity.sameUser = false;
    DispatchedRequest refused =
        dispatcher.readRequest("{not json", "https://bank.example", {}, uri);
    dispatcher.call(refused);
    EXPECT_EQ(signer.calls, 2);
    const HostReply refusal = dispatcher.answer(refused);
    EXPECT_EQ(refusal.status, 403);
    EXPECT_EQ(json::parse(refusal.body)["error"]["code"], 102);
    identity.sameUser = true;

    // An update installed after the read: the call does not reach the
    // library, and the reply says the host ends.
    DispatchedRequest late = dispatcher.readRequest(body, "https://bank.example", {}, uri);
    EXPECT_EQ(postUpdate(R"({"params":{"archive":"0102","sign":"0304"}})").status, 102);
    dispatcher.call(late);
    EXPECT_EQ(signer.calls, 2);
    EXPECT_EQ(dispatcher.answer(late).status, 102);
}

// The event loop reads small requests ahead; an update holds the gate for
// its whole length, and the loop must not wait for it.
TEST_F(RequestDispatcherTest, ReadingAheadNeverWaitsForAnUpdate) {
    const std::string body =
        R"({"params":{"dataForSign":"0102","attached":false},"sessionId":"s"})";
    const std::string uri = "/v1/key/sign";
    const auto readAhead = [&] {
        return dispatcher.readRequestWithoutWaiting(body, "https://bank.example", {}, uri, true);
    };
    testsupport::Event holding;
    testsupport::Event release;
    std::thread update([&] {
        const std::lock_guard hold(gate.updateMutex);
        holding.set();
        release.wait();
    });
    ASSERT_TRUE(holding.wait());
    EXPECT_FALSE(readAhead().has_value()) << "read while an update held the gate";
    release.set();
    update.join();

    gate.updateInProgress.store(true);
    EXPECT_FALSE(readAhead().has_value()) << "read after an update was installed";
    gate.updateInProgress.store(false);

    // A peer known only by the road that may wait is left to the request's
    // own thread, unasked.
    identity.knownAtOnce = false;
    EXPECT_FALSE(readAhead().has_value()) << "read with its peer unknown";
    EXPECT_EQ(identity.waitingAsks, 0);
    identity.knownAtOnce = true;

    const auto read = readAhead();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->step, DispatchedRequest::Step::kToCall);
    EXPECT_EQ(signer.calls, 0);
    EXPECT_EQ(identity.waitingAsks, 0);
}

TEST_F(RequestDispatcherTest, UpdateWaitsForCallsInFlight) {
    gate.callsInFlight.store(1);
    auto update = std::async(std::launch::async, [&] {
        return postUpdate(R"({"params":{"archive":"01","sign":"02"}})");
    });
    // Once the archive is verified the update keeps new calls out, and it
    // installs nothing while the counted call is still inside the library.
    ASSERT_TRUE(testsupport::eventually([&] { return gate.updateInProgress.load(); }, kSafetyNet,
                                        std::chrono::milliseconds(1)));
    EXPECT_EQ(installer.calls, 0);
    gate.callsInFlight.store(0);
    EXPECT_EQ(update.get().status, 102);
    EXPECT_EQ(installer.calls, 1);
}

// A stream asks whether its session is the caller's as the library answers
// a ping, and is told no without asking while nothing could answer at once:
// an update under way, or a library not loaded yet.
TEST_F(RequestDispatcherTest, SessionOfAStreamIsTheLibrarysPingAnswer) {
    signer.answer = [](TransmitRequest& request, TransmitResponse& response) {
        if (request.sessionId != "s" || request.origin != "https://bank.example") {
            response.error = BasicException(101, "QS-001001");
        }
    };
    EXPECT_TRUE(dispatcher.sessionReachable("s", "https://bank.example"));
    EXPECT_EQ(signer.lastRequest.commandId, command_id::kPing);
    EXPECT_FALSE(dispatcher.sessionReachable("x", "https://bank.example"));
    EXPECT_FALSE(dispatcher.sessionReachable("s", "https://other.example"));
    EXPECT_EQ(signer.calls, 3);

    EXPECT_FALSE(dispatcher.sessionReachable("", "https://bank.example"));
    gate.updateInProgress.store(true);
    EXPECT_FALSE(dispatcher.sessionReachable("s", "https://bank.example"));
    gate.updateInProgress.store(false);
    signer.loaded = false;
    EXPECT_FALSE(dispatcher.sessionReachable("s", "https://bank.example"));
    EXPECT_EQ(signer.calls, 3);
    EXPECT_EQ(gate.callsInFlight.load(), 0);

    signer.loaded = true;
    signer.answer = [](TransmitRequest&, TransmitResponse&) { throw std::runtime_error("gone"); };
    EXPECT_FALSE(dispatcher.sessionReachable("s", "https://bank.example"));
}

// A digest's request as the host runs it: the dispatcher reads its body and
// calls the library on a crypto run of the scheduler, once the test lets it.
class DispatchedDigest : public ScheduledRequest {
public:
    DispatchedDigest(RequestDispatcher& dispatcher, std::string body,
                     schedulertest::RunOrder& order)
        : dispatcher_(dispatcher), body_(std::move(body)), order_(order) {}
    RunOutcome run() noexcept override {
        order_.add("digest");
        started.set();
        if (!go.wait()) {
            return std::nullopt;
        }
        try {
            reply = dispatcher_.dispatchRequest(body_, "https://crowd.example", PeerConnection{},
                                                "/v1/digest");
        } catch (...) {
            ADD_FAILURE() << "the dispatcher threw";
        }
        return std::nullopt;
    }
    void finished() noexcept override { done.set(); }
    void refused() noexcept override { done.set(); }
    void withdrawn() noexcept override { done.set(); }
    size_t bytesToHold() const noexcept override { return body_.size(); }

    testsupport::Event started;
    testsupport::Event go;
    testsupport::Event done;
    HostReply reply;

private:
    RequestDispatcher& dispatcher_;
    const std::string body_;
    schedulertest::RunOrder& order_;
};

// A crypto run reads its body on the lane, so its read is cut as its hashing
// is: a body of many slices' reading gives the lane up between its pieces,
// and a bank that asked meanwhile runs before the library is called; a body
// read within the request's own time runs on to the library; and a run
// whose caller went meanwhile ends at its read's next break as a cancel,
// the library never called.
TEST_F(RequestDispatcherTest, ACryptoRunsReadOfItsBodyGivesTheLaneUpBetweenSlices) {
    const std::string large = utils::toHex(testsupport::randomBytes((1 << 20) + (1 << 14), 5));
    RequestScheduler::Limits limits;
    // A slice's read is 64 KiB: the large body is read in 32 pieces and
    // half a slice's, whose turn leaves its first slice of hashing half.
    limits.costs.loopBytesPerSecond = 64.0 * 1024 * 40;
    const struct {
        const char* name;
        std::string data;
        bool callerGoes;
        std::vector<std::string> order;
    } cases[] = {
        {"large", large, false, {"digest", "bank", "library"}},
        {"small", "00", false, {"digest", "library", "bank"}},
        {"large, its caller gone", large, true, {"digest"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        schedulertest::RunOrder order;
        signer.calls = 0;
        std::vector<size_t> slices;
        signer.answer = [&order, &slices](TransmitRequest&, TransmitResponse& response) {
            order.add("library");
            // The slices the library would hash: the first is what the read
            // left of its turn.
            UserWaitObserver* observer = RequestScheduler::currentObserver();
            slices = {observer->laneSliceBytes(), observer->laneSliceBytes()};
            response.result = "digest";
        };
        const auto clock = std::make_shared<schedulertest::SimulatedClock>();
        RequestScheduler scheduler(limits, nullptr, clock);
        DispatchedDigest digest(dispatcher, json{{"params", {{"data", c.data}}}}.dump(), order);
        schedulertest::TestRequest bank("bank", &order);
        ASSERT_TRUE(scheduler.submit(&digest, "crowd.example", WorkKind::kCrypto));
        ASSERT_TRUE(digest.started.wait());
        if (c.callerGoes) {
            scheduler.withdraw(&digest);
        } else {
            ASSERT_TRUE(scheduler.submit(&bank, "bank.example", WorkKind::kCrypto));
        }
        digest.go.set();
        ASSERT_TRUE(digest.done.wait());
        if (!c.callerGoes) {
            ASSERT_TRUE(bank.done.wait());
        }
        EXPECT_EQ(order.names(), c.order);
        const json answer = json::parse(digest.reply.body);
        if (c.callerGoes) {
            EXPECT_EQ(signer.calls, 0);
            EXPECT_EQ(answer["error"]["code"], status::kCanceled);
        } else {
            EXPECT_EQ(answer["result"], "digest");
            ASSERT_EQ(slices.size(), 2u);
            EXPECT_LT(slices[0], limits.costs.sliceBytes());
            EXPECT_GT(slices[0], limits.costs.sliceBytes() / (c.data == large ? 4 : 2));
            EXPECT_EQ(slices[1], limits.costs.sliceBytes());
        }
    }
}

}  // namespace
