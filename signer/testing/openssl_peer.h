#pragma once

// OpenSSL with its GOST engine as the independent peer of the converters'
// tests: a private folder, the openssl program run in it, and the values read
// back from what it prints. Header-only, for test programs.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "common/bytes.h"
#include "pki/der.h"
#include "tests/support/test_support.h"

class OpenSslPeer : public ::testing::Test {
protected:
    // Standard output and error of openssl run with the arguments.
    testsupport::CommandResult openssl(const std::string& arguments) const {
        return testsupport::runCommand("OPENSSL_CONF=/dev/null openssl " + arguments + " 2>&1");
    }
    // A file of the folder, quoted for the shell.
    std::string path(const std::string& name) const {
        return testsupport::shellQuoted(folder_ / name);
    }
    Bytes read(const std::string& name) const { return testsupport::readFile(folder_ / name); }
    void write(const std::string& name, const Bytes& data) const {
        testsupport::writeFile(folder_ / name, data);
    }

    // The signature value of `openssl x509|req -text`: the hex pairs after its
    // last "Signature Value:" line, in upper case.
    static std::string printedSignature(const std::string& text) {
        const size_t at = text.rfind("Signature Value:");
        if (at == std::string::npos) {
            return "<no signature in " + text + ">";
        }
        std::string digits;
        for (const char c : text.substr(at + 16)) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        return digits;
    }

    // The GOST key bytes of a DER SubjectPublicKeyInfo (the OCTET STRING
    // inside its BIT STRING).
    static Bytes gostKeyOf(const Bytes& spki) {
        return der::decodeOctetString(der::decodeBitString(der::decodeSequence(spki).back()));
    }

    testsupport::TemporaryFolder folder_;
};
