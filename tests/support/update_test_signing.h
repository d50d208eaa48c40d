#pragma once

// A signer of update archives for the tests, with OpenSSL: an RSA-4096 key
// and its self-signed certificate, made once per build tree (in
// QUOLT_UPDATE_TEST_SIGNER_DIR), and detached CMS signatures as the maker's
// release tools make them.

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/bytes.h"
#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pki/asn1_time.h"
#include "pki/cms_signed_data.h"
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

    // sign(), with the signing time given ("YYMMDDhhmmssZ") in place of now.
    Bytes signAt(const Bytes& archive, const std::string& utcTime) const {
        const Bytes signature = sign(archive);
        return resigned(signature, signingTimeOf(signature), Asn1Time(utcTime).encode());
    }

    // sign(), with no signing time among the signed attributes: its type is
    // changed into another of the same length.
    Bytes signWithoutTime(const Bytes& archive) const {
        const Bytes signature = sign(archive);
        const Bytes signingTime = oid::Der(oid::kSigningTime).bytes();
        Bytes other = signingTime;
        other.back() = 0x19;
        return resigned(signature, signingTime, other);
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

    static SignerInfo firstSigner(const Bytes& signature) {
        return SignedData(signature, cmsformat::kSignerIssuer).signerInfos().front();
    }
    static Bytes signingTimeOf(const Bytes& signature) {
        return firstSigner(signature).signedAttributes().value(oid::kSigningTime);
    }
    static void replaceOnce(Bytes& bytes, const Bytes& from, const Bytes& to) {
        // The last: the signer's attributes come after the certificates,
        // whose validity times may look alike.
        const auto at = std::find_end(bytes.begin(), bytes.end(), from.begin(), from.end());
        if (at == bytes.end() || from.size() != to.size()) {
            throw std::runtime_error("nothing of that length to replace");
        }
        std::copy(to.begin(), to.end(), at);
    }

    // The signature with bytes of its signed attributes changed into others
    // of the same length, and the attributes signed again by this signer.
    Bytes resigned(Bytes signature, const Bytes& from, const Bytes& to) const {
        const Bytes oldValue = firstSigner(signature).signature();
        replaceOnce(signature, from, to);
        testsupport::writeFile(folder_ / "attributes.der",
                               firstSigner(signature).signedAttributes().encode());
        run("openssl dgst -sha256 -binary -out " + quoted("attributes.sha256") + " " +
            quoted("attributes.der"));
        run("openssl pkeyutl -sign -pkeyopt digest:sha256 -inkey " + keyFile("key.pem") + " -in " +
            quoted("attributes.sha256") + " -out " + quoted("attributes.sig"));
        replaceOnce(signature, oldValue, testsupport::readFile(folder_ / "attributes.sig"));
        return signature;
    }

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
