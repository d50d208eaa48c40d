/*
 * The constructor builds the whole set by running openssl commands in sequence, and the files in
 * the temporary folder are the only state those commands share. A name such as "ee" is the stem of
 * its key, request and certificate files, so each step finds what an earlier one wrote. The order
 * therefore matters: a CA exists before it signs, and revocation precedes the lists. A failing
 * command throws, so an object that was constructed has its full set of files, which the public
 * methods then only read.
 */
#pragma once

// A small GOST PKI made with the openssl command and the GOST engine for the
// tests and benchmarks of certificate checks: a root CA, an intermediate CA,
// end-entity certificates (valid, revoked, expired, issued by the root, and
// one issued by an end-entity certificate), and the two CAs' revocation
// lists, all in DER files of one folder.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/test_support.h"

namespace testsupport {

class GostTestPki {
public:
    // algorithm: "gost2001", "gost2012_256" or "gost2012_512".
    explicit GostTestPki(const std::string& algorithm) : algorithm_(algorithm) {
        // Both req and ca read this configuration, so it comes before any command. The empty
        // index.txt is a database with no certificates yet, and ca takes its hexadecimal serials
        // from the serial file: inter gets 1000, ee 1001, revoked 1002, expired 1003 and direct
        // 1004.
        writeFile(folder_ / "ca.cnf", bytesOf(config()));
        writeFile(folder_ / "index.txt", {});
        writeFile(folder_ / "serial", bytesOf("1000\n"));
        writeFile(folder_ / "crlnumber", bytesOf("01\n"));
        selfSigned("root");
        request("inter");
        sign("inter", "root", "v3_ca", "");
        for (const char* name : {"ee", "revoked", "expired"}) {
            request(name);
            // The fixed dates lie in the past on every run; an empty string makes sign() use 30
            // days from now.
            sign(name, "inter", "v3_ee",
                 std::string(name) == "expired"
                     ? "-startdate 20200101000000Z -enddate 20200201000000Z"
                     : "");
        }
        request("direct");
        sign("direct", "root", "v3_ee", "");
        request("leaf");
        // Signing with x509 instead of ca leaves index.txt and the serial file untouched, and
        // v3_ee is not applied here.
        run("openssl x509 -engine gost -req -in " + file("leaf.csr") + " -CA " + file("ee.pem") +
            " -CAkey " + file("ee.key") + " -set_serial 77 -days 30 -out " + file("leaf.pem"));
        // This only marks the entry in index.txt. It must follow the signing that added the entry
        // and precede -gencrl, or the list would lack it.
        run("openssl ca -engine gost -batch -config " + file("ca.cnf") + " -keyfile " +
            file("inter.key") + " -cert " + file("inter.pem") + " -revoke " + file("revoked.pem"));
        // Both CAs share one index.txt, so the root's list names serial 1002 too. That hits no
        // certificate of the root, because the shared serial file never gives two certificates the
        // same number.
        for (const char* ca : {"root", "inter"}) {
            run("openssl ca -engine gost -batch -config " + file("ca.cnf") + " -keyfile " +
                file(std::string(ca) + ".key") + " -cert " + file(std::string(ca) + ".pem") +
                " -gencrl -crldays 30 -out " + file(std::string(ca) + ".crl.pem"));
            run("openssl crl -in " + file(std::string(ca) + ".crl.pem") + " -outform DER -out " +
                file(std::string(ca) + ".crl"));
        }
        for (const char* name : {"root", "inter", "ee", "revoked", "expired", "direct", "leaf"}) {
            run("openssl x509 -in " + file(std::string(name) + ".pem") + " -outform DER -out " +
                file(std::string(name) + ".der"));
        }
        // A certificate's DER ends with its signature value, so flipping one bit five bytes from
        // the end leaves the structure and signed content intact while the signature no longer
        // matches.
        Bytes altered = readFile(folder_ / "ee.der");
        altered[altered.size() - 5] ^= 0x01;
        writeFile(folder_ / "altered.der", altered);
        run("openssl x509 -inform DER -in " + file("altered.der") + " -out " + file("altered.pem"));
    }

    std::filesystem::path path(const std::string& name) const { return folder_ / name; }
    Bytes der(const std::string& name) const { return readFile(folder_ / (name + ".der")); }
    Bytes crl(const std::string& ca) const { return readFile(folder_ / (ca + ".crl")); }

    // openssl verify with revocation checks, the chain file as untrusted
    // certificates (may be empty).
    bool opensslAccepts(const std::string& certificate, const std::string& untrusted) const {
        // Plain -crl_check looks up only the end certificate, in its issuer's list: inter's for
        // ee, root's for direct. Hence both lists are passed.
        std::string command = "openssl verify -engine gost -crl_check -CAfile " + file("root.pem") +
                              " -CRLfile " + file("root.crl.pem") + " -CRLfile " +
                              file("inter.crl.pem");
        if (!untrusted.empty()) {
            command += " -untrusted " + file(untrusted + ".pem");
        }
        // Any non-zero exit counts as a refusal, so a missing file also gives false.
        return runCommand(command + " " + file(certificate + ".pem") + " 2>&1").exitCode == 0;
    }

private:
    std::string file(const std::string& name) const { return shellQuoted(folder_ / name); }

    // Standard error is merged in so that the exception carries openssl's own message.
    void run(const std::string& command) const {
        const CommandResult result = runCommand(command + " 2>&1");
        if (result.exitCode != 0) {
            throw std::runtime_error(command + ": " + result.output);
        }
    }

    // With -nodes the key is stored unencrypted, so later commands ask for no passphrase.
    std::string keyOptions() const {
        return "-newkey " + algorithm_ + " -pkeyopt paramset:A -nodes";
    }

    void selfSigned(const std::string& name) {
        run("openssl req -engine gost -x509 " + keyOptions() + " -keyout " + file(name + ".key") +
            " -out " + file(name + ".pem") + " -days 60 -subj /CN=" + name + "-" + algorithm_ +
            " -config " + file("ca.cnf") + " -extensions v3_ca");
    }

    void request(const std::string& name) {
        run("openssl req -engine gost -new " + keyOptions() + " -keyout " + file(name + ".key") +
            " -out " + file(name + ".csr") + " -subj /CN=" + name + "-" + algorithm_ + " -config " +
            file("ca.cnf"));
    }

    // Extensions come from the named configuration section, not from the request: v3_ca makes a
    // CA, v3_ee an end entity. Each call adds an entry to index.txt and advances the serial, and
    // -batch suppresses the confirmation prompts.
    void sign(const std::string& name, const std::string& ca, const std::string& extensions,
              const std::string& dates) {
        run("openssl ca -engine gost -batch -notext -config " + file("ca.cnf") + " -keyfile " +
            file(ca + ".key") + " -cert " + file(ca + ".pem") + " -in " + file(name + ".csr") +
            " -out " + file(name + ".pem") + " -extensions " + extensions +
            (dates.empty() ? " -days 30" : " " + dates));
    }

    // The default digest follows the signing key's type, so one configuration serves all three
    // algorithms. Both CAs need cRLSign for their lists to be accepted.
    std::string config() const {
        const std::string dir = folder_.path();
        return "[ca]\ndefault_ca = test_ca\n"
               "[test_ca]\ndir = " +
               dir +
               "\ndatabase = $dir/index.txt\n"
               "serial = $dir/serial\ncrlnumber = $dir/crlnumber\nnew_certs_dir = $dir\n"
               "default_md = default\npolicy = any\nunique_subject = no\n"
               "default_crl_days = 30\n"
               "[any]\ncommonName = supplied\n"
               "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
               "[v3_ca]\nbasicConstraints = critical,CA:true\n"
               "keyUsage = critical,keyCertSign,cRLSign,digitalSignature\n"
               "[v3_ee]\nbasicConstraints = CA:false\nkeyUsage = digitalSignature\n";
    }

    std::string algorithm_;
    TemporaryFolder folder_;
};

}  // namespace testsupport
