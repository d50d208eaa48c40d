#include "common/root_certificate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/host_settings.h"
#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "platform/registry/registry_file.h"
#include "tests/support/host_folder_probe.h"
#include "tests/support/test_support.h"

namespace root_certificate_test {

namespace {

using testsupport::runCommand;
using testsupport::shellQuoted;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

Bytes withLongFormSequence(size_t contentSize) {
    Bytes der = {0x30, 0x82, static_cast<uint8_t>(contentSize >> 8),
                 static_cast<uint8_t>(contentSize & 0xFF)};
    der.resize(der.size() + contentSize, 0x05);
    return der;
}

TEST(RootCaCertificateTest, ReturnsTheFileBytesUnchanged) {
    TemporaryFolder host;
    const std::vector<Bytes> goodFiles = {
        {0x30, 0x03, 0x02, 0x01, 0x05},
        withLongFormSequence(1866),  // the shape of the bank's 1870-byte certificate
    };
    for (const auto& der : goodFiles) {
        writeFile(host / std::string(rootCaCertificateFileName), der);
        EXPECT_EQ(loadRootCaCertificate(host.path()), der) << der.size();
    }
}

TEST(RootCaCertificateTest, IsReadFromTheConfiguredHostFolder) {
    testsupport::ScopedHome home;
    TemporaryFolder host;
    platform::registry::writeString(kHostSettingsKey, kHostPathValue, host.path());
    testsupport::HostFolderProbe::forget();
    const Bytes der = withLongFormSequence(1866);
    writeFile(host / std::string(rootCaCertificateFileName), der);
    EXPECT_EQ(loadRootCaCertificate(), der);
    testsupport::HostFolderProbe::forget();
}

TEST(RootCaCertificateTest, RefusesAMissingFile) {
    TemporaryFolder host;
    EXPECT_THROW(loadRootCaCertificate(host.path()), RootCaCertificateError);
}

TEST(RootCaCertificateTest, RefusesWhatIsNotOneDerElement) {
    TemporaryFolder host;
    Bytes trailing = withLongFormSequence(300);
    trailing.push_back(0x00);
    Bytes shortened = withLongFormSequence(300);
    shortened.pop_back();
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"tag only", {0x30}},
        {"not a SEQUENCE", {0x04, 0x03, 0x01, 0x02, 0x03}},
        {"length beyond the file", {0x30, 0x05, 0x02, 0x01, 0x05}},
        {"trailing byte", trailing},
        {"one byte short", shortened},
        {"indefinite length", {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}},
        {"long form for a short length", {0x30, 0x81, 0x03, 0x02, 0x01, 0x05}},
        {"five length octets", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x03, 0x02, 0x01, 0x05}},
        {"PEM", Bytes(pem.begin(), pem.end())},
        {"too large", withLongFormSequence(65535)},
    };
    for (const auto& [name, bytes] : cases) {
        writeFile(host / std::string(rootCaCertificateFileName), bytes);
        EXPECT_THROW(loadRootCaCertificate(host.path()), RootCaCertificateError) << name;
    }
}

TEST(RootCaCertificateIntegration, LoadsAGostCertificateMadeByOpenSsl) {
    TemporaryFolder host;
    const auto certificate = host / std::string(rootCaCertificateFileName);
    std::filesystem::create_directories(certificate.parent_path());
    const auto made = runCommand(
        "openssl req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes"
        " -subj '/C=RU/ST=Moscow/O=Test Bank/OU=CA/CN=Test Root CA' -days 3650"
        " -keyout " +
        shellQuoted(host / "key.pem") + " -outform DER -out " + shellQuoted(certificate) +
        " >/dev/null 2>&1");
    ASSERT_EQ(made.exitCode, 0) << "openssl with the GOST engine is needed";

    const Bytes der = loadRootCaCertificate(host.path());
    EXPECT_EQ(der, testsupport::readFile(certificate));
    const Bytes gost2012Key = oid::Der(oid::kGost3410_2012_256).bytes();
    EXPECT_NE(std::search(der.begin(), der.end(), gost2012Key.begin(), gost2012Key.end()),
              der.end());
}

}  // namespace

}  // namespace root_certificate_test
