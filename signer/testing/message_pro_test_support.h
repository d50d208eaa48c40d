#pragma once

// Test helpers for the MESSAGE-PRO container: a home of its own (with the
// stand-in's token configuration), a private temporary folder that must be
// empty again after every import, the stand-in's counters, and OpenSSL with
// its GOST engine as the CA and the checking peer.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "signer/csp/mespro_binding.h"
#include "signer/csp/mespro_password_cache.h"
#include "signer/records/request_site.h"
#include "tests/support/test_support.h"

namespace mesprotest {

// A counter the stand-in keeps for tests.
inline int standInCounter(const char* name) {
    mespro::loadLibrary();
    void* library = ::dlopen(QUOLT_MESPRO_DIR "/libmespro.so", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        ADD_FAILURE() << "the stand-in is not the library in use";
        return -1;
    }
    auto* counter = reinterpret_cast<int (*)()>(::dlsym(library, name));
    const int value = counter != nullptr ? counter() : -1;
    ::dlclose(library);
    return value;
}

class MessageProTest : public ::testing::Test {
protected:
    MessageProTest() : temp_("TMPDIR", tempRoot_.path()) {}

    void SetUp() override {
        mespro::loadLibrary();
        PasswordManager::instance()->clear();
    }
    void TearDown() override {
        PasswordManager::instance()->clear();
        EXPECT_TRUE(std::filesystem::is_empty(tempRoot_.path()))
            << "a temporary file or folder was left behind";
        // Every container that initialised the library finalised it again.
        EXPECT_EQ(standInCounter("MesproStandIn_OpenInitialisations"), 0);
    }

    // Tokens of the stand-in: word, serial text, PIN, and a folder of the
    // home that stands for the token's memory.
    std::filesystem::path configureToken(const std::string& word, const std::string& serial,
                                         const std::string& pin) {
        const auto memory = std::filesystem::path(home_.home()) / ("token-" + serial);
        std::filesystem::create_directories(memory);
        tokens_.push_back({{"word", word}, {"serial", serial}, {"pin", pin}, {"folder", memory}});
        const auto folder = std::filesystem::path(home_.home()) / ".config/quolt";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "mespro.json") << nlohmann::json{{"tokens", tokens_}}.dump();
        return memory;
    }

    std::string home() const { return home_.home(); }

    testsupport::CommandResult openssl(const std::string& arguments) const {
        return testsupport::runCommand("cd " + testsupport::shellQuoted(home_.home()) +
                                       " && OPENSSL_CONF=/dev/null openssl " + arguments + " 2>&1");
    }

    std::filesystem::path file(const std::string& name) const {
        return std::filesystem::path(home_.home()) / name;
    }

    // The CA's certificate for the request, serial 0x1234, and the CA's own
    // certificate and an empty CRL.
    void certify(const Bytes& request) {
        testsupport::writeFile(file("request.pem"), request);
        testsupport::writeFile(file("ca.cnf"),
                               testsupport::bytesOf("[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\n"
                                                    "crlnumber=crlnumber\ndefault_crl_days=30\n"));
        testsupport::writeFile(file("index.txt"), {});
        testsupport::writeFile(file("crlnumber"), testsupport::bytesOf("01\n"));
        const std::string engine = " -engine gost ";
        const auto made =
            openssl("req" + engine +
                    "-verify -noout -in request.pem && OPENSSL_CONF=/dev/null openssl "
                    "genpkey" +
                    engine +
                    "-algorithm gost2001 -pkeyopt paramset:A -out ca.key && "
                    "OPENSSL_CONF=/dev/null openssl req" +
                    engine +
                    "-x509 -new -key ca.key -subj /CN=CA "
                    "-days 30 -out ca.pem && OPENSSL_CONF=/dev/null openssl x509" +
                    engine +
                    "-req -in request.pem -CA ca.pem -CAkey ca.key -set_serial 0x1234 -days 30 "
                    "-outform DER -out user.der && openssl ca" +
                    engine +
                    "-config ca.cnf -gencrl "
                    "-keyfile ca.key -cert ca.pem -md md_gost94 -out crl.pem");
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }

    testsupport::ScopedHome home_;
    const RequestSiteScope site_{"https://site.example"};

private:
    testsupport::TemporaryFolder tempRoot_;
    testsupport::ScopedEnvironment temp_;
    nlohmann::json tokens_ = nlohmann::json::array();
};

}  // namespace mesprotest
