#pragma once

// The fixture key-store file (tests/fixtures/keystore) copied into a folder of
// a test or a benchmark, with the key's certificate imported into the copy: a
// CMS then names its signer the way OpenSSL looks for it. Needs the signing
// library linked in (quolt_signer) and the HOME the library should use.

#include <filesystem>
#include <memory>
#include <string>

#include "signer/provider/crypto_provider.h"
#include "tests/support/test_support.h"

namespace testsupport {

class FixtureKeyStore {
public:
    static constexpr const char* kAlias = "fixture-key";
    static constexpr const char* kPassword = "fixture-2024";

    explicit FixtureKeyStore(std::filesystem::path folder) : folder_(std::move(folder)) {
        const auto source = std::filesystem::path(__FILE__).parent_path() / "../fixtures/keystore";
        std::filesystem::create_directories(folder_);
        std::filesystem::copy_file(source / "keystore.dat", storePath(),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(source / "certificate.pem", certificatePath(),
                                   std::filesystem::copy_options::overwrite_existing);
        const auto provider = createCryptoProvider();
        provider->selectKeyStore(1, storePath().string(), false);
        provider->setKey(kAlias);
        const std::string password = kPassword;
        provider->setKeyPassword(std::u16string(password.begin(), password.end()));
        provider->importCertificate(readFile(certificatePath()), 1);
    }

    std::filesystem::path storePath() const { return folder_ / "keystore.dat"; }
    std::filesystem::path certificatePath() const { return folder_ / "certificate.pem"; }

private:
    std::filesystem::path folder_;
};

}  // namespace testsupport
