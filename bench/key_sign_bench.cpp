// The signing library's own rate for "/key/sign": transmit of a detached CMS
// over 1 KiB with the fixture key, called in-process through the shared
// library (the test copy that answers the password prompt from a file), on a
// session that has its key store and key chosen. This is the ceiling that
// host_bench.sh holds the host's "/v1/key/sign" against. Beside it, the hash
// and the signature alone, the floor that request's cost is held against.
//
//   key_sign_bench [benchmark flags]    QUOLT_SIGNER_LIBRARY=path to load another
//   key_sign_bench --prepare FOLDER [ORIGIN]
//                                       the fixture key store in FOLDER, under
//                                       the current HOME; prints its path sealed
//                                       for ORIGIN (https://bench.example)
//
// Without --prepare it runs in a private home folder of its own.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/algorithm_entries.h"
#include "common/dynamic_library.h"
#include "common/hex.h"
#include "common/settings/user_settings.h"
#include "common/shared_constants.h"
#include "common/transmit_types.h"
#include "host/dispatcher/request_dispatcher.h"
#include "host/dispatcher/signer_binding.h"
#include "host/dispatcher/update_gate.h"
#include "host/update/update_installer.h"
#include "pki/gost_params.h"
#include "platform/files/file_stamp.h"
#include "signer/keystore/digest_std.h"
#include "signer/keystore/standart_crypto.h"
#include "signer/ui/sealed_path.h"
#include "tests/support/fixture_key_store.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;
using testsupport::FixtureKeyStore;

const std::string kOrigin = "https://bench.example";
constexpr size_t kDocumentSize = 1024;

// The fixture store under the current HOME and the seal a page of origin
// would hold for it.
std::string prepareStore(const std::filesystem::path& folder, const std::string& origin = kOrigin) {
    const FixtureKeyStore store(folder);
    return encryptPath(store.storePath().string(), origin);
}

// Enough answers to the key's password prompt for every session the
// benchmarks open: each session asks once. The library reads the file again
// at every prompt and counts the answers it used.
void answerPasswordPrompts(const std::filesystem::path& folder) {
    constexpr size_t kAnswers = 64;
    const auto answers = folder / "prompt-answers.json";
    std::ofstream(answers)
        << json(std::vector<std::string>(kAnswers, FixtureKeyStore::kPassword)).dump();
    ::setenv("QUOLT_TEST_PROMPT_ANSWERS", answers.c_str(), 1);
}

// The loaded library with a session of origin whose key store (a copy of
// the fixture store in a folder of its own) and key are chosen.
class SigningSession {
public:
    SigningSession(TransmitFunction transmit, const std::filesystem::path& folder,
                   std::string origin = kOrigin)
        : transmit_(transmit), origin_(std::move(origin)) {
        const std::string sealed = prepareStore(folder, origin_);
        sessionId_ = call("/session/open", {{"isUMarv", false}}).get<std::string>();
        call("/keystores/current/set", {{"type", 1}, {"id", sealed}});
        call("/keys/current/set", {{"keyAlias", FixtureKeyStore::kAlias}});
    }

    json call(const std::string& route, json params) const {
        TransmitRequest request;
        request.route = route;
        request.origin = origin_;
        request.sessionId = sessionId_;
        request.params = std::move(params);
        TransmitResponse response;
        transmit_(&request, &response);
        if (response.error.code() != 0) {
            throw std::runtime_error(route + ": " + response.error.message());
        }
        return response.result;
    }

    const std::string& sessionId() const { return sessionId_; }
    const std::string& origin() const { return origin_; }

    // The set-up above has just written the settings file. Its stamp may
    // repeat for another write at first, so every call reads it back until
    // the stamp is old enough to be trusted: the state a page meets only
    // right after it stores a property. Measured is the steady state.
    static void waitUntilSettingsSettle() {
        struct stat status {};
        if (::stat(settingsFilePath().c_str(), &status) != 0) {
            return;
        }
        while (!platform::isSettled(platform::FileStamp(status))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

private:
    TransmitFunction transmit_;
    std::string origin_;
    std::string sessionId_;
};

std::string libraryPath() {
    const char* named = std::getenv("QUOLT_SIGNER_LIBRARY");
    return named != nullptr && *named != '\0' ? named : QUOLT_SCRIPTED_SIGNER;
}

// The library, loaded once for every benchmark, and the folder of their
// stores.
struct LoadedLibrary {
    testsupport::TemporaryFolder folder;
    DynamicLibrary library{libraryPath()};
    TransmitFunction transmit =
        reinterpret_cast<TransmitFunction>(library.getFunction(kTransmitSymbol));

    LoadedLibrary() { answerPasswordPrompts(folder.path()); }
};

const LoadedLibrary& loadedLibrary() {
    static const LoadedLibrary loaded;
    return loaded;
}

// One session for every benchmark: the library answers its key's password
// prompt once.
const SigningSession& signingSession() {
    static const SigningSession session = [] {
        SigningSession opened(loadedLibrary().transmit, loadedLibrary().folder.path());
        SigningSession::waitUntilSettingsSettle();
        return opened;
    }();
    return session;
}

// Sixteen servers, each a session of an origin of its own with a key-store
// file of its own, the key's password entered.
const std::vector<SigningSession>& serverSessions() {
    static const std::vector<SigningSession> sessions = [] {
        constexpr int kServers = 16;
        std::vector<SigningSession> opened;
        for (int server = 1; server <= kServers; ++server) {
            const std::string name = "server-" + std::to_string(server);
            opened.emplace_back(loadedLibrary().transmit, loadedLibrary().folder / name,
                                "https://bench" + std::to_string(server) + ".example");
        }
        SigningSession::waitUntilSettingsSettle();
        return opened;
    }();
    return sessions;
}

void BM_TransmitKeySign1KiB(benchmark::State& state) {
    const SigningSession& session = signingSession();
    const json params = {{"dataForSign", utils::toHex(testsupport::randomBytes(kDocumentSize, 7))},
                         {"attached", false}};
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(session.call("/key/sign", params));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransmitKeySign1KiB)->Threads(1)->Threads(4)->UseRealTime();

// The same signature by N servers in turn, each with a store of its own, as
// host_bench.sh's "sign, 16 servers" asks the host: every request but with
// N = 1 finds the engine holding another store's key. Beside N = 1 it
// shows what a turn of another server costs, without nginx.
void BM_TransmitKeySignStoresInTurn(benchmark::State& state) {
    const auto servers = static_cast<size_t>(state.range(0));
    const std::vector<SigningSession>& sessions = serverSessions();
    const json params = {{"dataForSign", utils::toHex(testsupport::randomBytes(kDocumentSize, 7))},
                         {"attached", false}};
    try {
        // Each session's first signature asks for its key's password.
        for (size_t server = 0; server < servers; ++server) {
            sessions[server].call("/key/sign", params);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    size_t next = 0;
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(sessions[next].call("/key/sign", params));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        next = (next + 1) % servers;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransmitKeySignStoresInTurn)->Arg(1)->Arg(2)->Arg(16)->UseRealTime();

// A peer the kernel would vouch for: the benchmark has no connection.
class TrustedPeer : public PeerIdentity {
public:
    bool isSameUserPeer(const PeerConnection&) override { return true; }
    std::optional<bool> sameUserWithoutWaiting(const PeerConnection&) override { return true; }
};

// Signing never installs; an update reaching it is a fault of the benchmark.
class NoUpdateInstaller : public UpdateInstaller {
public:
    void verifyUpdate(const Bytes&, const Bytes&) override {
        throw std::logic_error("the benchmark installs no update");
    }
    void installUpdate(const Bytes&, const Bytes&) override {
        throw std::logic_error("the benchmark installs no update");
    }
};

// The same request as the host's worker runs it, from the body on the wire
// to the reply: the dispatcher over the same library, without nginx. Beside
// BM_TransmitKeySign1KiB it shows what the host's own work adds.
RequestDispatcher& benchDispatcher() {
    static TrustedPeer peer;
    static LibraryFileBinding binding(std::filesystem::path(libraryPath()).parent_path());
    static NoUpdateInstaller installer;
    static UpdateGate gate;
    static RequestDispatcher dispatcher(peer, binding, installer, gate);
    return dispatcher;
}

std::string signBody(const std::string& sessionId) {
    return json{{"params",
                 {{"dataForSign", utils::toHex(testsupport::randomBytes(kDocumentSize, 7))},
                  {"attached", false}}},
                {"sessionId", sessionId}}
        .dump();
}

void BM_DispatchKeySign1KiB(benchmark::State& state) {
    RequestDispatcher& dispatcher = benchDispatcher();
    const std::string body = signBody(signingSession().sessionId());
    for (auto _ : state) {
        const HostReply reply = dispatcher.dispatchRequest(body, kOrigin, {}, "/v1/key/sign");
        if (reply.body.find("\"error\"") != std::string::npos) {
            state.SkipWithError(reply.body.c_str());
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchKeySign1KiB)->UseRealTime();

// BM_TransmitKeySignStoresInTurn through the dispatcher: what the host's own
// work adds to a turn of another server.
void BM_DispatchKeySignStoresInTurn(benchmark::State& state) {
    const auto servers = static_cast<size_t>(state.range(0));
    const std::vector<SigningSession>& sessions = serverSessions();
    RequestDispatcher& dispatcher = benchDispatcher();
    std::vector<std::pair<std::string, std::string>> requests;  // origin, body
    for (size_t server = 0; server < servers; ++server) {
        requests.emplace_back(sessions[server].origin(), signBody(sessions[server].sessionId()));
    }
    size_t next = 0;
    for (auto _ : state) {
        const auto& [origin, body] = requests[next];
        const HostReply reply = dispatcher.dispatchRequest(body, origin, {}, "/v1/key/sign");
        if (reply.body.find("\"error\"") != std::string::npos) {
            state.SkipWithError(reply.body.c_str());
            break;
        }
        benchmark::DoNotOptimize(reply);
        next = (next + 1) % servers;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchKeySignStoresInTurn)->Arg(1)->Arg(16)->UseRealTime();

// The floor under one "/key/sign" of 1 KiB: the GOST R 34.11-94 hash of the
// document and one GOST R 34.10-2001 signature with a new random generator,
// as the library signs, without the CMS, the key store and the request.
void BM_GostHashAndSign1KiB(benchmark::State& state) {
    StandartCrypto engine;
    Bytes key = testsupport::randomBytes(32, 3);
    key[0] = 0x11;  // below the group order
    engine.setKey("bench",
                  PrivateKeyInfo(key, Algorithm(algorithms::kGost3410_2001),
                                 std::string(oid::kGost3410_2001CryptoProBParamSet), true),
                  u"");
    const Bytes document = testsupport::randomBytes(kDocumentSize, 7);
    const Algorithm hash(algorithms::kGost3411_94);
    for (auto _ : state) {
        const Bytes digest = DigestStd().digest(document, hash, true, gost3411ParamsOid(false));
        benchmark::DoNotOptimize(engine.sign(digest));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GostHashAndSign1KiB)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--prepare") {
        try {
            std::cout << prepareStore(argv[2], argc == 4 ? argv[3] : kOrigin) << "\n";
            return 0;
        } catch (const std::exception& e) {
            std::cerr << "key_sign_bench: " << e.what() << "\n";
            return 1;
        }
    }
    const testsupport::ScopedHome home;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
