/*
 * Runs the expiry check on real certificates that the openssl tool writes into a temporary host
 * folder, so the tests need openssl on the path. The expected end date comes from openssl too,
 * which makes it independent of the parser under test. The notice test passes its own "now",
 * counted back from the certificate's end, and reads the outcome from three places: the return
 * value, the messages recorded by the scripted desktop, and the host's error log.
 */
#include "panel/host/server_certificate.h"

#include <gtest/gtest.h>

#include "panel/net/host_switches.h"
#include "tests/panel/support/installed_host_fixture.h"
#include "tests/panel/support/scripted_backend.h"

namespace server_certificate_test {

namespace {

using std::chrono::hours;
using std::chrono::system_clock;

constexpr auto kDay = hours(24);

// A certificate made by openssl, valid for 30 days from now.
void makeCertificate(const panelhost::HostFolder& host) {
    // Without -nodes openssl would ask for a passphrase and the test would hang or fail.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
        testsupport::shellQuoted(host / "conf/key.pem") + " -out " +
        testsupport::shellQuoted(host / "conf/quolt-server.crt") +
        " -days 30 -subj /CN=127.0.0.1 2>/dev/null";
    // A fatal assertion leaves this helper, not the test that called it.
    ASSERT_EQ(std::system(command.c_str()), 0);
}

std::time_t opensslEndDate(const panelhost::HostFolder& host) {
    const auto result =
        testsupport::runCommand("openssl x509 -noout -enddate -dateopt iso_8601 -in " +
                                testsupport::shellQuoted(host / "conf/quolt-server.crt"));
    // notAfter=2026-01-13 01:02:03Z
    std::tm parts{};
    // The literal "notAfter=" is matched as part of the format, and the trailing Z is left unread;
    // timegm supplies the UTC meaning.
    strptime(result.output.c_str(), "notAfter=%Y-%m-%d %H:%M:%S", &parts);
    return ::timegm(&parts);
}

TEST(ServerCertificate, ExpiryIsTheCertificatesNotAfter) {
    panelhost::HostFolder host;
    makeCertificate(host);
    EXPECT_EQ(serverCertificateExpiry(), opensslEndDate(host));
    // Text behind the first certificate is not read.
    host.write("conf/quolt-server.crt", host.read("conf/quolt-server.crt") + "garbage");
    EXPECT_EQ(serverCertificateExpiry(), opensslEndDate(host));
}

TEST(ServerCertificate, EachNoticeIsShownOnce) {
    struct Case {
        const char* name;
        system_clock::duration beforeEnd;  // now = notAfter - this
        bool result;
        const char* code;  // the notice, or none
        const char* log;
    };
    // 14 days is the boundary: now falls on the date exactly 14 days before the last one, which is
    // still plain valid, and 13 is the first to warn. A null code means that no message may
    // appear.
    const Case cases[] = {
        {"valid", 20 * kDay, true, nullptr, "Certificate is valid"},
        {"14 days", 14 * kDay, true, nullptr, "Certificate is valid"},
        {"13 days", 13 * kDay, true, "expire", "Certificate will expire soon. Show notification"},
        {"tomorrow", kDay, true, "expire", "Certificate will expire soon. Show notification"},
        {"expired", -kDay, false, "has expired", "Certificate has expired. Show notification"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case: both notice flags must start unset, or the "tomorrow" case
        // would find the notice of "13 days" already given.
        panelhost::HostFolder host;
        makeCertificate(host);
        const auto notAfter = system_clock::from_time_t(serverCertificateExpiry());
        // The day count works on dates: keep the instants inside their day.
        const auto now = notAfter - c.beforeEnd;
        auto desktop = std::make_shared<ScriptedDesktop>();
        EXPECT_EQ(checkServerCertificate(*desktop, now), c.result);
        EXPECT_NE(host.errorLog().find(c.log), std::string::npos) << host.errorLog();
        const auto messages = desktop->messages();
        ASSERT_EQ(messages.size(), c.code != nullptr ? 1u : 0u);
        if (c.code == nullptr) {
            continue;
        }
        EXPECT_EQ(messages[0].caption, "QUOLT Signer");
        EXPECT_EQ(messages[0].kind, MessageKind::Warning);
        EXPECT_NE(messages[0].text.find("127.0.0.1"), std::string::npos) << messages[0].text;
        // A true result with a message is the two-week notice, the one whose text names the last
        // day, in UTC and as dd.mm.yyyy.
        if (c.result) {
            std::time_t end = system_clock::to_time_t(notAfter);
            std::tm utc{};
            ::gmtime_r(&end, &utc);
            char date[16];
            std::strftime(date, sizeof date, "%d.%m.%Y", &utc);
            EXPECT_NE(messages[0].text.find(date), std::string::npos) << messages[0].text;
        }
        // The next check shows nothing more.
        EXPECT_EQ(checkServerCertificate(*desktop, now), c.result);
        EXPECT_EQ(desktop->messages().size(), 1u);
        // The line break matters: the first check logged the same words followed by ". Show
        // notification", so only the shorter line of the repeated check matches.
        EXPECT_NE(host.errorLog().find(c.result ? "Certificate will expire soon\n"
                                                : "Certificate has expired\n"),
                  std::string::npos);
    }
}

TEST(ServerCertificate, MissingOrBrokenCertificateFailsTheCheck) {
    panelhost::HostFolder host;
    ScriptedDesktop desktop;
    EXPECT_FALSE(checkServerCertificate(desktop));
    // This text has no end marker, so it takes the path that cuts it to an unusable prefix,
    // whereas the check before it had no file to read.
    host.write("conf/quolt-server.crt", "not a certificate at all, but long enough");
    EXPECT_FALSE(checkServerCertificate(desktop));
    EXPECT_TRUE(desktop.messages().empty());
    EXPECT_NE(host.errorLog().find("Error check certificate:"), std::string::npos);
}

}  // namespace

}  // namespace server_certificate_test
