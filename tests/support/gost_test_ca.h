#pragma once

// A test CA made with OpenSSL and its GOST engine in a temporary folder: it
// certifies a card key whose SubjectPublicKeyInfo the test wrote to
// public.der, and checks the CMS signatures made with that key.

#include <string>

#include "tests/support/test_support.h"

namespace testsupport {

inline const std::string kGostOpenSsl = "OPENSSL_CONF=/dev/null openssl ";

// ca.key and ca.pem (caAlgorithm "gost2001" or "gost2012_256", set A), then
// user.der: the CA's certificate for public.der with the subject CN and
// serial given.
inline CommandResult certifyCardKey(const TemporaryFolder& folder, const std::string& caAlgorithm,
                                    const std::string& commonName, const std::string& serial) {
    const auto file = [&](const std::string& name) { return shellQuoted(folder / name); };
    return runCommand(kGostOpenSsl + "genpkey -engine gost -algorithm " + caAlgorithm +
                      " -pkeyopt paramset:A -out " + file("ca.key") + " 2>&1 && " + kGostOpenSsl +
                      "req -engine gost -x509 -new -key " + file("ca.key") +
                      " -subj /CN=QUOLT-test-CA -days 30 -out " + file("ca.pem") + " 2>&1 && " +
                      kGostOpenSsl + "pkey -engine gost -pubin -inform DER -in " +
                      file("public.der") + " -out " + file("public.pem") + " 2>&1 && " +
                      kGostOpenSsl + "x509 -engine gost -new -force_pubkey " + file("public.pem") +
                      " -subj /CN=" + commonName + " -CA " + file("ca.pem") + " -CAkey " +
                      file("ca.key") + " -set_serial " + serial + " -days 30 -outform DER -out " +
                      file("user.der") + " 2>&1");
}

// OpenSSL's check of signature.p7s (DER, detached) over content.bin against
// ca.pem; the content it read goes to verified.bin.
inline CommandResult verifyCardCms(const TemporaryFolder& folder) {
    const auto file = [&](const std::string& name) { return shellQuoted(folder / name); };
    return runCommand(kGostOpenSsl + "cms -verify -engine gost -binary -inform DER -in " +
                      file("signature.p7s") + " -content " + file("content.bin") + " -CAfile " +
                      file("ca.pem") + " -out " + file("verified.bin") + " 2>&1");
}

}  // namespace testsupport
