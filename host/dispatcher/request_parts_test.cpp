/*
 * Checks how an incoming request is taken apart before its command runs: its origin is cut and
 * judged, its body becomes a TransmitRequest, and its URI and body decide the kind of work and the
 * size limit. The tests run tables of cases through the real functions, so a row holds an input
 * and the exact result expected of it. Refusals are told apart by the numeric code of the
 * exception. The origin and body tests share the message catalog's language as global state and
 * therefore use a fixture; the sorting tests compare only kinds, limits and command ids and need
 * none.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/code_pages.h"
#include "common/message_catalog.h"
#include "host/dispatcher/host_reply.h"
#include "host/dispatcher/host_transmit_request.h"
#include "host/dispatcher/origin_rules.h"
#include "host/dispatcher/process_request.h"
#include "host/dispatcher/quolt_dispatch.h"

namespace {

using nlohmann::json;

// Some tests compare message texts literally, so the catalog must be in English before the body of
// the test runs. The language outlives a single test: TearDown sets Russian again whatever was set
// before, and a later test without this fixture starts from that.
class EnglishMessages : public ::testing::Test {
protected:
    void SetUp() override { setCatalogLanguage(kLanguageEnglish); }
    void TearDown() override { setCatalogLanguage(kLanguageRussian); }
};

TEST(OriginOf, CutsRefererPathsAndKeepsEverythingElse) {
    const struct {
        const char* text;
        const char* origin;
    } cases[] = {
        {"https://bank.example:8443/pay/form?x=1", "https://bank.example:8443"},
        {"https://bank.example/", "https://bank.example"},
        {"https://bank.example", "https://bank.example"},
        {"http://bank.example/pay", "http://bank.example/pay"},
        {"null", "null"},
        {"", ""},
        {"x https://a.example/b", "x https://a.example"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(originOf(c.text), c.origin) << c.text;
    }
}

using CheckOrigin = EnglishMessages;

// Pages of the user's own machine are refused by what their host is: every
// loopback address, the unspecified one, and the names of the machine.
TEST_F(CheckOrigin, RefusesNullAndLocalHostsNamingTheHost) {
    const struct {
        const char* origin;
        const char* message;
    } refused[] = {
        {"null", "Host \"null\" is forbidden"},
        {"https://localhost:8443", "Domain name \"localhost\" is forbidden"},
        {"https://LOCALHOST", "Domain name \"localhost\" is forbidden"},
        {"http://app.localhost:3000", "Domain name \"app.localhost\" is forbidden"},
        {"http://localhost.", "Domain name \"localhost.\" is forbidden"},
        {"https://LocalHost.:8443", "Domain name \"localhost.\" is forbidden"},
        {"http://app.localhost.:3000", "Domain name \"app.localhost.\" is forbidden"},
        {"https://127.0.0.1", "Domain name \"127.0.0.1\" is forbidden"},
        {"http://127.0.0.2", "Domain name \"127.0.0.2\" is forbidden"},
        {"http://127.255.1.9:80/page", "Domain name \"127.255.1.9\" is forbidden"},
        {"http://[::1]:8000", "Domain name \"::1\" is forbidden"},
        {"http://[::ffff:127.0.0.1]", "Domain name \"::ffff:127.0.0.1\" is forbidden"},
        {"http://0.0.0.0:8000", "Domain name \"0.0.0.0\" is forbidden"},
        {"http://[::]", "Domain name \"::\" is forbidden"},
    };
    for (const auto& c : refused) {
        // The exception is caught by hand because both its code and its text are compared.
        // ADD_FAILURE is reached only when checkOrigin returns normally; an exception of another
        // type leaves the test and fails it too.
        try {
            checkOrigin(c.origin);
            ADD_FAILURE() << c.origin << " passed";
        } catch (const CommandIsForbidden& refusal) {
            EXPECT_EQ(refusal.code(), 206);
            EXPECT_STREQ(refusal.what(), c.message);
        }
    }
    for (const char* origin : {"", "https://bank.example", "https://my-localhost.example",
                               "https://127.0.0.1.example", "http://128.0.0.1", "Null",
                               "chrome-extension://localhost", "https://localhost.example."}) {
        EXPECT_NO_THROW(checkOrigin(origin)) << origin;
    }
}

using TransmitRequestFromBody = EnglishMessages;

// Under "/v1" the route decides and the id in the body is ignored: "/v1/session/ping" with id 5
// gives command 3. An unknown route, or one in the wrong case, is not refused here but gives
// command 0 with the route kept. Elsewhere the id decides, the route stays empty and a fraction is
// dropped, so 5.9 becomes 5.
TEST_F(TransmitRequestFromBody, TakesTheCommandFromTheRouteOrTheId) {
    const struct {
        const char* body;
        const char* uri;
        int32_t commandId;
        const char* route;
    } cases[] = {
        {R"({"params":{}})", "/v1/session/open", 10, "/session/open"},
        {R"({"params":{},"id":5})", "/v1/session/ping", 3, "/session/ping"},
        {R"({"params":{}})", "/v1/no/such/route", 0, "/no/such/route"},
        {R"({"params":{}})", "/v1/Session/Open", 0, "/Session/Open"},
        {R"({"params":{},"id":5})", "/", 5, ""},
        {R"({"params":{},"id":5.9})", "/anything", 5, ""},
        {R"({"params":{},"id":143})", "/", 143, ""},
    };
    for (const auto& c : cases) {
        const TransmitRequest request = transmitRequestFromBody(c.body, "https://o.example", c.uri);
        EXPECT_EQ(request.commandId, c.commandId) << c.body << " " << c.uri;
        EXPECT_EQ(request.route, c.route) << c.uri;
        EXPECT_EQ(request.origin, "https://o.example");
    }
}

// Outside "/v1" a page names by id only what a route would give it: not the
// reset of every site's sessions, not the ids kept for the control panel.
TEST_F(TransmitRequestFromBody, IdsWithoutARouteAreThePanelsOnly) {
    // Here 17, 4 and 113 stand beside two extremes, 9999 and the negative -7. The refusal must be
    // the same for a web page, an empty origin and an extension.
    for (const int32_t id : {17, 4, 113, 9999, -7}) {
        const std::string body = R"({"params":{},"id":)" + std::to_string(id) + "}";
        for (const char* origin : {"https://o.example", "", "chrome-extension://x"}) {
            try {
                transmitRequestFromBody(body, origin, "/");
                ADD_FAILURE() << id << " from " << origin;
            } catch (const BasicException& error) {
                EXPECT_EQ(error.code(), 201) << id;
            }
        }
        // With these two exact origin strings the same bodies are read and the id comes through
        // unchanged, even 9999 and -7. Whether a command exists for it is not decided at this
        // step.
        EXPECT_EQ(transmitRequestFromBody(body, "qs-control-panel", "/").commandId, id);
        EXPECT_EQ(transmitRequestFromBody(body, "unit-http", "/").commandId, id);
    }
}

// The code tells what was unusable. 201 means that no command can be found: the body is not an
// object, or outside "/v1" its id is missing, not a number or too large. 202 means text that does
// not parse, or a sessionId of the wrong type. 203 means that params is missing or not an object.
// The id 4294967296 is 2^32, which would turn into 0 if it were narrowed to 32 bits without a
// range check.
TEST_F(TransmitRequestFromBody, RefusesBodiesItCannotUse) {
    const struct {
        const char* body;
        const char* uri;
        uint16_t code;
    } cases[] = {
        {"[]", "/v1/info", 201},
        {"{", "/v1/info", 202},
        {"", "/v1/info", 202},
        {R"({"params":{}} x)", "/v1/info", 202},
        {R"({"params":[]})", "/v1/info", 203},
        {R"({"sessionId":"s"})", "/v1/info", 203},
        {R"({"params":{}})", "/", 201},
        {R"({"params":{},"id":"5"})", "/", 201},
        {R"({"params":{},"id":4294967296})", "/", 201},
        {R"({"params":{},"sessionId":5})", "/v1/info", 202},
    };
    for (const auto& c : cases) {
        try {
            transmitRequestFromBody(c.body, "", c.uri);
            ADD_FAILURE() << c.body << " was accepted";
        } catch (const BasicException& error) {
            EXPECT_EQ(error.code(), c.code) << c.body;
        }
    }
    // The first row of the table already proves that this body is refused; this call only fixes
    // the text that goes with code 201.
    try {
        transmitRequestFromBody("[]", "", "/v1/info");
    } catch (const BasicException& error) {
        EXPECT_STREQ(error.what(), "Unknown command");
    }
}

// A body is read with bounds, so that no page can take the worker's stack
// or memory, and what the parser says about it can go back and into a log.
TEST_F(TransmitRequestFromBody, BodiesPastTheReadersBoundsAre202) {
    // The depth counts the outer object and params too: nested(64) writes 62 arrays inside those
    // two. The argument must be at least 2, because levels - 2 is unsigned and would wrap around.
    const auto nested = [](size_t levels) {
        // Two levels of envelope around the nested arrays.
        return std::string(R"({"params":{"a":)") + std::string(levels - 2, '[') +
               std::string(levels - 2, ']') + "}}";
    };
    // One zero here and 20000 from the loop make 20001 elements in only about 40 KB of text.
    std::string zeros = R"({"params":{"a":[0)";
    for (int i = 0; i < 20000; ++i) {
        zeros += ",0";
    }
    zeros += "]}}";
    const std::string bigText = R"({"params":{"a":")" + std::string(4'000'000, 'A') + R"("}})";
    // The two accepted bodies mark where the bounds lie. Depth 64 is the last that passes, since
    // 65 is refused below. The 4 MB string passes while the far smaller list of zeros does not, so
    // the number of values is bounded apart from the length of the text.
    EXPECT_NO_THROW(transmitRequestFromBody(nested(64), "", "/v1/info"));
    EXPECT_NO_THROW(transmitRequestFromBody(bigText, "", "/v1/info"));
    for (const std::string& body : {nested(65), nested(100'000), zeros}) {
        try {
            transmitRequestFromBody(body, "", "/v1/info");
            // Only the start of the body is printed, as a failure would otherwise put up to 200 KB
            // of brackets into the test output.
            ADD_FAILURE() << body.substr(0, 40) << " was accepted";
        } catch (const BasicException& error) {
            EXPECT_EQ(error.code(), 202);
        }
    }
    // Broken UTF-8 in a string: the parser quotes it; the message stays
    // printable UTF-8 and short however long the string is.
    const std::string broken = R"({"params":{"a":")" + std::string(100000, 'x') + "\xC3(\"}}";
    // The byte 0xC3 opens a two-byte UTF-8 sequence, but "(" cannot continue one, so the string
    // breaks after 100000 valid characters. A message that quoted all it had read would exceed the
    // 600 bytes allowed below, and one that copied the bad byte would fail isUtf8.
    try {
        transmitRequestFromBody(broken, "", "/v1/info");
        ADD_FAILURE() << "accepted";
    } catch (const BasicException& error) {
        EXPECT_EQ(error.code(), 202);
        EXPECT_TRUE(utils::isUtf8(error.message()));
        EXPECT_LT(error.message().size(), 600u);
    }
}

// Whether addedInfo is removed and whether its ids are used are separate decisions. It is removed
// as soon as its "1" is an array, but the ids are taken only if "2" is "1.1"; with "1.0" or no "2"
// they are dropped. Elements that are not numbers are skipped, so [3,"x",7] gives 3 and 7. If "1"
// is no array, or addedInfo is plain text, params stays as it came.
TEST_F(TransmitRequestFromBody, TakesDetectorIdsOutOfTheParams) {
    const struct {
        const char* params;
        const char* paramsLeft;
        std::vector<int32_t> ids;
    } cases[] = {
        {R"({"a":1,"addedInfo":{"1":[3,"x",7],"2":"1.1"}})", R"({"a":1})", {3, 7}},
        {R"({"a":1,"addedInfo":{"1":[3,7],"2":"1.0"}})", R"({"a":1})", {}},
        {R"({"a":1,"addedInfo":{"1":[3,7]}})", R"({"a":1})", {}},
        {R"({"a":1,"addedInfo":{"1":5,"2":"1.1"}})",
         R"({"a":1,"addedInfo":{"1":5,"2":"1.1"}})",
         {}},
        {R"({"a":1,"addedInfo":"text"})", R"({"a":1,"addedInfo":"text"})", {}},
    };
    for (const auto& c : cases) {
        const std::string body = std::string(R"({"sessionId":"s1","params":)") + c.params + "}";
        const TransmitRequest request = transmitRequestFromBody(body, "", "/v1/info");
        // Both sides are compared as parsed JSON, so spacing and the order of keys do not matter.
        EXPECT_EQ(request.params, json::parse(c.paramsLeft)) << c.params;
        EXPECT_EQ(request.detectorCommandIds, c.ids) << c.params;
        EXPECT_EQ(request.sessionId, "s1");
    }
}

}  // namespace

namespace {

// A route under "/v1" outweighs the id, so "/v1/info" with id 143 is not crypto work. Elsewhere
// only a numeric id at the top level counts: 120.5 is taken as 120 and 143e0 as 143, while "143"
// in quotes or an id inside params is passed over. A body that does not parse to its end is not
// crypto work, even when a fitting id has already gone by. The sorter has to agree with the parser
// on repeated keys, or a request would wait in one queue and run as another command.
TEST(CryptoRequest, KeyAndSignatureCommandsByRouteOrByTheIdOfTheBody) {
    const struct {
        const char* uri;
        const char* body;
        bool crypto;
    } cases[] = {
        {"/v1/key/sign", "", true},
        {"/v1/info", R"({"id":143,"params":{}})", false},
        {"/", R"({"id":143,"params":{}})", true},
        {"/anything", R"({"id":120.5,"params":{}})", true},
        {"/", R"({"id":5,"params":{}})", false},
        {"/", R"({"id":"143"})", false},
        {"/", "{", false},
        // Read as the parser reads it: escapes in keys, the last of a key.
        {"/", R"({"\u0069d":143,"params":{}})", true},
        {"/", R"({"id":5,"params":{},"id":143})", true},
        {"/", R"({"id":143,"params":{},"id":5})", false},
        {"/", R"({"params":{"id":143},"x":{"id":143},"y":"\"id\":143"})", false},
        {"/", R"({"id":143,"params":{}} trailing)", false},
        {"/", R"({"id":143e0 ,"params":{"a":[1,{"b":null}],"c":"\"}"}})", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(requestKind(c.body, c.uri) == WorkKind::kCrypto, c.crypto)
            << c.uri << " " << c.body;
    }
}

// The URI must match a known route exactly: "/key/sign" without the prefix and "/v1/key/sign/"
// with a trailing slash both miss. The window route is among the zeros because it has a kind of
// its own, not because it is unknown.
TEST(CryptoRoute, OnlyKeyAndSignatureCommandsUnderThePrefix) {
    const std::vector<std::pair<std::string, int>> cases{
        {"/v1/key/sign", 1},
        {"/v1/keystores/list", 1},
        {"/v1/x509/sign", 1},
        {"/v1/session/ping", 0},
        {"/v1/info", 0},
        {"/v1/gui/select_file", 0},
        {"/key/sign", 0},
        {"/v1/key/sign/", 0},
        {"/v1/no/such/route", 0},
        {"/", 0},
        {"", 0},
    };
    for (const auto& [uri, expected] : cases) {
        EXPECT_EQ(kindOfRoute(uri) == WorkKind::kCrypto ? 1 : 0, expected) << uri;
    }
}

}  // namespace

namespace {

// Windows stand for as long as the user takes: their commands are never of
// a kind with the ones that show none, and a command that shows none is not
// queued behind them. A file-store command shows one only for a folder the
// page proposes, and otherwise goes where reading and writing files holds up
// nothing else; by its URI alone it is first looked at as general work,
// which reads whether it proposes a folder.
TEST(RequestKind, WindowCommandsAreAKindOfTheirOwnByRouteOrByTheIdOfTheBody) {
    // The same value as the general kind, named apart to mark the rows where the URI alone cannot
    // settle the matter and the body may still change the answer.
    constexpr int kBodyFirst = QUOLT_KIND_GENERAL;
    const struct {
        const char* uri;
        const char* body;
        // Result with the body at hand. For the four file routes that can show a window, a
        // non-empty propertyValue turns files into windows, with or without propertyKey; an empty
        // or null one does not. "/v1/files/properties/get" stays with files even when it carries
        // one. When params is repeated the last one counts, so id 303 followed by an empty params
        // is files again.
        int kind;
        // Result from the URI alone. "/v1/files/save" with the folder "/srv/x" is general here and
        // becomes windows in the column above.
        int byUri;
    } cases[] = {
        {"/v1/gui/select_file", "", QUOLT_KIND_WINDOWS, QUOLT_KIND_WINDOWS},
        {"/v1/gui/select_folder", "", QUOLT_KIND_WINDOWS, QUOLT_KIND_WINDOWS},
        {"/v1/gui/show_certificate_info", "", QUOLT_KIND_WINDOWS, QUOLT_KIND_WINDOWS},
        {"/v1/gui/save_file", "", QUOLT_KIND_WINDOWS, QUOLT_KIND_WINDOWS},
        {"/v1/files/save", "", QUOLT_KIND_FILES, kBodyFirst},
        {"/v1/files/read", "", QUOLT_KIND_FILES, kBodyFirst},
        {"/v1/files/find", "", QUOLT_KIND_FILES, kBodyFirst},
        {"/v1/files/delete", "", QUOLT_KIND_FILES, kBodyFirst},
        {"/v1/files/properties/get", "", QUOLT_KIND_FILES, QUOLT_KIND_FILES},
        {"/v1/files/find", R"({"params":{"propertyKey":"d"}})", QUOLT_KIND_FILES, kBodyFirst},
        {"/v1/files/find", R"({"params":{"propertyKey":"d","propertyValue":""}})", QUOLT_KIND_FILES,
         kBodyFirst},
        {"/v1/files/find", R"({"params":{"propertyKey":"d","propertyValue":null}})",
         QUOLT_KIND_FILES, kBodyFirst},
        {"/v1/files/save", R"({"params":{"propertyKey":"d","propertyValue":"/srv/x"}})",
         QUOLT_KIND_WINDOWS, kBodyFirst},
        {"/v1/files/read", R"({"params":{"propertyValue":"/srv/x"},"sessionId":"s"})",
         QUOLT_KIND_WINDOWS, kBodyFirst},
        {"/v1/files/read", R"({"params":{"property\u0056alue":"/srv/x"}})", QUOLT_KIND_WINDOWS,
         kBodyFirst},
        {"/v1/files/properties/get", R"({"params":{"propertyValue":"/srv/x"}})", QUOLT_KIND_FILES,
         QUOLT_KIND_FILES},
        {"/v1/session/ping", R"({"params":{"propertyValue":"/srv/x"}})", QUOLT_KIND_GENERAL,
         QUOLT_KIND_GENERAL},
        {"/v1/key/sign", "", QUOLT_KIND_CRYPTO, QUOLT_KIND_CRYPTO},
        {"/v1/info", R"({"id":200,"params":{}})", QUOLT_KIND_GENERAL, QUOLT_KIND_GENERAL},
        {"/v1/session/ping", "", QUOLT_KIND_GENERAL, QUOLT_KIND_GENERAL},
        {"/v1/gui/select_file/", "", QUOLT_KIND_GENERAL, QUOLT_KIND_GENERAL},
        {"/", R"({"id":200,"params":{}})", QUOLT_KIND_WINDOWS, kBodyFirst},
        {"/", R"({"id":301,"params":{}})", QUOLT_KIND_FILES, kBodyFirst},
        {"/", R"({"id":303,"params":{"propertyValue":"/srv/x"}})", QUOLT_KIND_WINDOWS, kBodyFirst},
        {"/", R"({"id":303,"params":{"propertyValue":"/srv/x"},"params":{}})", QUOLT_KIND_FILES,
         kBodyFirst},
        {"/", R"({"id":303,"params":{"propertyValue":"\u002f"}})", QUOLT_KIND_WINDOWS, kBodyFirst},
        {"/", R"({"id":305,"params":{}})", QUOLT_KIND_FILES, kBodyFirst},
        {"/", R"({"id":143,"params":{}})", QUOLT_KIND_CRYPTO, kBodyFirst},
        {"/", "{", QUOLT_KIND_GENERAL, kBodyFirst},
    };
    for (const auto& c : cases) {
        // The casts compare WorkKind with the QUOLT_KIND_ constants by number, so the two sets
        // must keep equal values; renumbering one alone fails here.
        EXPECT_EQ(static_cast<int>(requestKind(c.body, c.uri)), c.kind) << c.uri << " " << c.body;
        EXPECT_EQ(static_cast<int>(kindOfRoute(c.uri)), c.byUri) << c.uri;
    }
}

// A window's request stays for as long as the user takes: each window route
// keeps what it carries and no more, refused by the module before it is
// read, and a save's data, the file the user saves, only the server's own
// bound. The same command named in the body is bounded alike once sorted.
TEST(WindowBodies, EachWindowRouteIsBoundedByWhatItCarries) {
    // Zero is how quolt_body_limit says that the route sets no limit of its own, not that the body
    // must be empty.
    constexpr uint64_t kServersOwn = 0;
    const struct {
        const char* uri;
        const char* body;
        // Limit in bytes, found from the URI alone: 2101248 for the certificate window and 65536
        // for the two selection windows. At "/" it is zero even for window commands, since the id
        // is still unread in the body.
        uint64_t routeLimit;
        // Window command found once the body has been read; it is what lets a command sent to "/"
        // be bounded later. It stays empty for "/v1/files/save" with a proposed folder, although
        // the kind of that request is windows.
        std::optional<int32_t> sortedCommand;
    } cases[] = {
        {"/v1/gui/save_file", "", kServersOwn, command_id::kSaveFile},
        {"/v1/gui/show_certificate_info", "", 2 * 1024 * 1024 + 4 * 1024,
         command_id::kShowCertificate},
        {"/v1/gui/select_file", "", 64 * 1024, command_id::kSelectFile},
        {"/v1/gui/select_folder", "", 64 * 1024, command_id::kSelectFolder},
        {"/v1/files/save", R"({"params":{"propertyValue":"/srv/x"}})", kServersOwn, std::nullopt},
        {"/v1/keys/list", "", kServersOwn, std::nullopt},
        {"/", R"({"id":203,"params":{}})", kServersOwn, command_id::kSaveFile},
        {"/", R"({"id":202,"params":{}})", kServersOwn, command_id::kShowCertificate},
        {"/", R"({"id":301,"params":{}})", kServersOwn, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " " + c.body);
        // The text is passed as a pointer with its length, so the length has to be measured here
        // and does not include the closing zero.
        EXPECT_EQ(quolt_body_limit(quolt_text_t{c.uri, std::strlen(c.uri)}), c.routeLimit);
        EXPECT_EQ(sortRequest(c.body, c.uri).windowCommand, c.sortedCommand);
    }
}

}  // namespace
