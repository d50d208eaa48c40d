#pragma once

// A home of its own in which our CSP is configured as the test asks: the
// configuration file and the containers live under the temporary home.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/algorithm_entries.h"
#include "pki/public_key.h"
#include "signer/csp/capi_container.h"
#include "signer/keystore/key_store.h"
#include "tests/support/test_support.h"

// The one CryptoPro container of an empty machine, its RSA pair made with
// the CSP's own call (the only way one is made), and the pair's public key
// as a SubjectPublicKeyInfo.
struct RsaHolder {
    std::string containerId;
    std::shared_ptr<KeyStore> store;
    KeyStore::Key key;
    Bytes spki;
};

inline RsaHolder makeRsaHolder(const std::string& alias) {
    const Algorithm rsa(algorithms::kRsaEncryption);
    { const capi::Key made(capi::kGost2001Type, alias, rsa, "", 2048u << 16); }
    const auto ids = capi::enumContainers({capi::kGost2001Type}, capi::kFullyQualified);
    if (ids.size() != 1) {
        throw std::runtime_error("not one container");
    }
    RsaHolder holder{ids[0], capi::getKeyStore(keystore_kind::kCryptoPro, ids[0], false), {}, {}};
    holder.key = holder.store->updatedKeys().at(alias);
    // The CSP hands the modulus over least significant byte first.
    RsaPublicKey publicKey = holder.store->getRsaPublicKey(holder.key);
    std::reverse(publicKey.modulus.begin(), publicKey.modulus.end());
    holder.spki = PublicKeyInfo(rsa, "", "", PublicKey(publicKey)).encode();
    return holder;
}

class CspMachineTest : public ::testing::Test {
protected:
    static constexpr const char* kCryptoProName =
        "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
    static constexpr const char* kSignalComName = "Signal-COM CSP";

    // The CSP answers provider types 75, 80 and 81 with this name.
    void configure(const std::string& providerName,
                   nlohmann::json extra = nlohmann::json::object()) {
        extra["provider"] = providerName;
        writeConfig(extra);
    }
    void writeConfig(const nlohmann::json& config) {
        const std::filesystem::path folder = std::filesystem::path(home_.home()) / ".config/quolt";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "capi.json") << config.dump();
    }
    std::filesystem::path containersOf(int providerType) const {
        return std::filesystem::path(home_.home()) / ".local/share/quolt/capi" /
               std::to_string(providerType);
    }

    testsupport::CommandResult openssl(const std::string& arguments) const {
        return testsupport::runCommand("cd " + testsupport::shellQuoted(home_.home()) +
                                       " && OPENSSL_CONF=/dev/null openssl " + arguments + " 2>&1");
    }

    // OpenSSL's check of a detached CMS over the content against the test CA.
    testsupport::CommandResult verifyWithCa(const Bytes& content, const Bytes& cms) const {
        testsupport::writeFile(home_.folder() / "content.bin", content);
        testsupport::writeFile(home_.folder() / "signature.p7s", cms);
        return openssl(
            "cms -verify -engine gost -binary -inform DER -in signature.p7s -content content.bin "
            "-CAfile ca.pem -out /dev/null");
    }

    // A certificate of the store's key from a test CA made on first use
    // ("ca.pem", "ca.key" in the home), imported into the container.
    Bytes certify(KeyStore& store, const std::string& subject = "holder", int serial = 7) {
        const auto key = store.keys().begin()->second;
        const Bytes der = certifyKey(store.subjectPublicKeyInfo(key).encode(), subject, serial);
        store.importUserCertificate(key, der);
        return der;
    }

    // A certificate of the key (a DER SubjectPublicKeyInfo) from the test CA.
    Bytes certifyKey(const Bytes& spki, const std::string& subject, int serial) {
        testsupport::writeFile(home_.folder() / "key.spki", spki);
        const std::string openssl = "OPENSSL_CONF=/dev/null openssl ";
        const auto made = testsupport::runCommand(
            "cd " + testsupport::shellQuoted(home_.home()) + " && { [ -f ca.key ] || { " + openssl +
            "genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out ca.key && " +
            openssl +
            "req -engine gost -x509 -new -key ca.key -subj /CN=CA -days 30 -out ca.pem; "
            "}; } && " +
            openssl + "pkey -engine gost -pubin -inform DER -in key.spki -out key.pem && " +
            openssl + "x509 -engine gost -new -subj /CN=" + subject +
            " -force_pubkey key.pem -CA ca.pem -CAkey ca.key -set_serial " +
            std::to_string(serial) + " -days 30 -outform DER -out user.der 2>&1");
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return testsupport::readFile(home_.folder() / "user.der");
    }

    testsupport::ScopedHome home_;
};
