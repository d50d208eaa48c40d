// One key-store file used by two programs at once (the control panel and a
// bank page's session), each a qs-transmit process of its own whose requests
// interleave: nothing one of them does may destroy what the other wrote.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pki/pem.h"
#include "pki/x509.h"
#include "signer/keystore/file_key_store.h"
#include "signer/testing/fixture_store_session.h"
#include "tests/support/fixture_key_store.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace key_store_sharing_integration_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kOtherPassword = "other-2025";
constexpr int kCanceled = 325;

std::u16string wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// A qs-transmit process that stays up between requests, with a session of
// its own; each request waits for its reply. Prompts take the answers of its
// own answer file.
class TransmitProcess {
public:
    TransmitProcess(const fs::path& answers, const json& firstAnswers, const std::string& origin)
        : answers_(answers), origin_(origin) {
        setAnswers(firstAnswers);
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        std::vector<std::string> environment{"QUOLT_TEST_PROMPT_ANSWERS=" + answers.string()};
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (std::string(*variable).rfind("QUOLT_TEST_PROMPT_ANSWERS=", 0) != 0) {
                environment.emplace_back(*variable);
            }
        }
        std::vector<char*> envp;
        for (auto& variable : environment) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        std::string program = QUOLT_QS_TRANSMIT;
        std::string libraryOption = "--library";
        std::string library = QUOLT_SCRIPTED_SIGNER;
        char* argv[] = {program.data(), libraryOption.data(), library.data(), nullptr};
        const int spawned =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        toChild_ = ::fdopen(toChild[1], "w");
        fromChild_ = ::fdopen(fromChild[0], "r");
        if (spawned != 0 || toChild_ == nullptr || fromChild_ == nullptr) {
            throw std::runtime_error("cannot start qs-transmit");
        }
        const json opened = send({{"route", "/session/open"}, {"params", json::object()}});
        EXPECT_EQ(opened["error"]["code"], 0) << opened.dump();
    }
    TransmitProcess(const TransmitProcess&) = delete;
    TransmitProcess& operator=(const TransmitProcess&) = delete;
    ~TransmitProcess() {
        std::fclose(toChild_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::fclose(fromChild_);
    }

    // Replaces the answers still to come (the used ones stay used).
    void setAnswers(const json& answers) { std::ofstream(answers_) << answers.dump(); }

    json send(json request) {
        request["origin"] = origin_;
        if (request["route"] != "/session/open") {
            request["sessionId"] = "$session";
        }
        const std::string line = request.dump() + "\n";
        std::fputs(line.c_str(), toChild_);
        std::fflush(toChild_);
        std::string reply;
        for (int c = std::fgetc(fromChild_); c != EOF && c != '\n'; c = std::fgetc(fromChild_)) {
            reply += static_cast<char>(c);
        }
        return json::parse(reply, nullptr, false);
    }

private:
    fs::path answers_;
    std::string origin_;
    pid_t pid_ = -1;
    FILE* toChild_ = nullptr;
    FILE* fromChild_ = nullptr;
};

class KeyStoreSharingIntegration : public FixtureStoreSession {
protected:
    static json route(const std::string& path, const json& params = json::object()) {
        return {{"route", path}, {"params", params}};
    }

    // A process with the fixture store and key selected.
    std::unique_ptr<TransmitProcess> start(const std::string& name, const json& answers) const {
        auto process =
            std::make_unique<TransmitProcess>(folder_ / (name + "-answers.json"), answers, kOrigin);
        EXPECT_EQ(code(process->send(selectStore())), 0);
        EXPECT_EQ(code(process->send(selectKey())), 0);
        return process;
    }

    // A fresh copy of the fixture store, with its certificate imported into
    // the file or not.
    void freshStore(bool withCertificate) const {
        if (withCertificate) {
            const testsupport::FixtureKeyStore imported(folder_);
        } else {
            fs::copy_file(
                fs::path(__FILE__).parent_path() / "../../tests/fixtures/keystore/keystore.dat",
                folder_ / "keystore.dat", fs::copy_options::overwrite_existing);
        }
    }

    X509 certificate() const { return X509(pemToDerCertificate(read("certificate.pem"))); }

    // The key of the file under alias as password opens it: the key of the
    // fixture certificate, and the certificate kept in the file when asked.
    void expectKeyOpens(const std::string& alias, const std::string& password,
                        bool withCertificate) const {
        FileKeyStore store(storePath(), false);
        const auto key = store.findKeyByAlias(alias, false);
        EXPECT_EQ(key->certificate().der(), withCertificate ? certificate().der() : Bytes());
        store.setKeyPassword(key, wide(password));
        EXPECT_EQ(store.publicKey(key, false), certificate().publicKey(0));
    }
};

// The first process opened the key; the second changes its password; the
// first then changes or deletes the key from the password it cached: it must
// not encrypt garbage under it, but ask again (and here get no answer).
TEST_F(KeyStoreSharingIntegration, StalePasswordOfAnotherProcessChangesNothing) {
    struct Change {
        std::string name;
        json request;
        json answers;  // those of the change itself
    };
    const std::vector<Change> changes{
        {"alias", route("/key/alias/set", {{"newKeyAlias", "renamed"}}), json::array()},
        {"external id", route("/key/externalid/set", {{"externalKeyId", "42"}}), json::array()},
        {"password", route("/key/password/change"),
         json::array({json::array({kPassword, "mine-2025", "mine-2025"})})},
        {"delete", route("/key/delete"), json::array()},
    };
    for (const bool withCertificate : {false, true}) {
        for (const auto& change : changes) {
            SCOPED_TRACE(change.name + (withCertificate ? " with certificate" : ""));
            freshStore(withCertificate);
            auto first = start("first", json::array({kPassword}));
            ASSERT_EQ(code(first->send(route("/key/public/get"))), 0);
            {
                auto second =
                    start("second",
                          json::array({json::array({kPassword, kOtherPassword, kOtherPassword})}));
                const json changed = second->send(route("/key/password/change"));
                ASSERT_EQ(code(changed), 0) << changed.dump();
            }
            const Bytes before = read("keystore.dat");

            json answers = json::array({kPassword});
            answers.insert(answers.end(), change.answers.begin(), change.answers.end());
            first->setAnswers(answers);
            const json reply = first->send(change.request);
            EXPECT_EQ(code(reply), kCanceled) << reply.dump();
            first.reset();

            EXPECT_EQ(read("keystore.dat"), before);
            EXPECT_NO_THROW(expectKeyOpens(kAlias, kOtherPassword, withCertificate));
        }
    }
}

// Asked again, the user gives the password the other process set: the change
// then goes through from the key as the file holds it now.
TEST_F(KeyStoreSharingIntegration, StalePasswordIsAskedForAgain) {
    freshStore(true);
    auto first = start("first", json::array({kPassword}));
    ASSERT_EQ(code(first->send(route("/key/public/get"))), 0);
    {
        auto second = start(
            "second", json::array({json::array({kPassword, kOtherPassword, kOtherPassword})}));
        ASSERT_EQ(code(second->send(route("/key/password/change"))), 0);
    }
    first->setAnswers(json::array({kPassword, kOtherPassword}));
    const json renamed = first->send(route("/key/alias/set", {{"newKeyAlias", "renamed"}}));
    EXPECT_EQ(code(renamed), 0) << renamed.dump();
    first.reset();
    EXPECT_NO_THROW(expectKeyOpens("renamed", kOtherPassword, true));
}

// One session imports the key's certificate while another holds the key
// read before: the other's password change keeps the certificate.
TEST_F(KeyStoreSharingIntegration, CertificateSurvivesAPasswordChangeFromAnotherSession) {
    freshStore(false);
    auto importer = start("importer", json::array({kPassword}));
    auto changer = start("changer", json::array({kPassword}));
    ASSERT_EQ(code(changer->send(route("/key/public/get"))), 0);
    const json imported = importer->send(
        route("/certificate/import",
              {{"format", "base64"}, {"x509", utils::base64Encode(read("certificate.pem"))}}));
    ASSERT_EQ(code(imported), 0) << imported.dump();

    changer->setAnswers(
        json::array({kPassword, json::array({kPassword, kOtherPassword, kOtherPassword})}));
    const json changed = changer->send(route("/key/password/change"));
    EXPECT_EQ(code(changed), 0) << changed.dump();
    changer.reset();
    importer.reset();
    EXPECT_NO_THROW(expectKeyOpens(kAlias, kOtherPassword, true));
}

}  // namespace

}  // namespace key_store_sharing_integration_test
