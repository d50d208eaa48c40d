#pragma once

// A signer of update archives for the tests, with OpenSSL: an RSA-4096 key
// and its self-signed certificate, made once per build tree (in
// QUOLT_UPDATE_TEST_SIGNER_DIR), and detached CMS signatures as the maker's
// release tools make them.

#include <filesystem>
#include <string>

#include "common/bytes.h"
#include "tests/support/test_support.h"

namespace updatetest {

class UpdateSigner {
public:
    // The shared signer.
    static const UpdateSigner& instance() {
        static UpdateSigner signer;
        return signer;
    }

    // The certificate, DER.
    const Bytes& certificate() const { return certificate_; }

    // openssl cms -sign -binary -md sha256 -outform DER, detached, with extra
    // options before this signer (a signer in front) and after it (its
    // padding, no attributes).
    Bytes sign(const Bytes& archive, const std::string& before = "",
               const std::string& after = "") const {
        testsupport::writeFile(folder_ / "archive.zip", archive);
        run("openssl cms -sign -binary -md sha256 -outform DER -in " + quoted("archive.zip") + " " +
            before + " -signer " + keyFile("cert.pem") + " -inkey " + keyFile("key.pem") + " " +
            after + " -out " + quoted("archive.p7"));
        return testsupport::readFile(folder_ / "archive.p7");
    }

    // Options that put a signer of another key in front of this one.
    std::string otherSignerFirst() const {
        return "-signer " + keyFile("other.pem") + " -inkey " + keyFile("other.key");
    }

    // Makes a zip archive of the files of a folder with the zip tool, entries
    // in the order given.
    static Bytes zipOf(const std::filesystem::path& folder, const std::string& names) {
        const std::filesystem::path archive = folder.parent_path() / "made.zip";
        std::filesystem::remove(archive);
        const auto result =
            testsupport::runCommand("cd " + testsupport::shellQuoted(folder) + " && zip -q -X " +
                                    testsupport::shellQuoted(archive) + " " + names + " 2>&1");
        if (result.exitCode != 0) {
            throw std::runtime_error("zip: " + result.output);
        }
        return testsupport::readFile(archive);
    }

private:
    UpdateSigner() : certificate_(testsupport::readFile(keys_ / "cert.der")) {}

    std::string quoted(const std::string& name) const {
        return testsupport::shellQuoted(folder_ / name);
    }
    std::string keyFile(const std::string& name) const {
        return testsupport::shellQuoted(keys_ / name);
    }

    void run(const std::string& command) const {
        const auto result = testsupport::runCommand(command + " 2>&1");
        if (result.exitCode != 0) {
            throw std::runtime_error(command + ": " + result.output);
        }
    }

    testsupport::TemporaryFolder root_;
    std::filesystem::path folder_{root_.path()};
    std::filesystem::path keys_{QUOLT_UPDATE_TEST_SIGNER_DIR};
    Bytes certificate_;
};

}  // namespace updatetest
