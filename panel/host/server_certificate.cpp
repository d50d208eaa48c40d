/*
 * Reads the end date of the host's TLS certificate and turns it into a log line, at most one
 * warning, and a yes or no for the caller. The file is cut behind its first PEM block, decoded to
 * X509, and its ASN.1 end time converted to UTC seconds. The check then works through its cases in
 * a fixed order: expiry already reported, expired now, coming expiry already reported, more than
 * enough days left, and finally the two-week notice. Two flags in the settings store carry what
 * was shown from one run to the next.
 */
#include "panel/host/server_certificate.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/error_log.h"
#include "common/filesys.h"
#include "common/message_catalog.h"
#include "panel/host/calendar_date.h"
#include "panel/host/host_files.h"
#include "panel/net/host_switches.h"
#include "panel/widgets/desktop_services.h"
#include "panel/widgets/panel_constants.h"
#include "pki/asn1_time.h"
#include "pki/pem.h"
#include "pki/x509.h"

namespace {

constexpr int64_t kTwoWeeksDays = 14;
constexpr std::string_view kPemEnd = "-----END CERTIFICATE-----";
// Shorter than the 27 characters of a "-----BEGIN CERTIFICATE-----" line, so a text cut to this
// length cannot hold a whole PEM header.
constexpr size_t kUnusablePrefix = 24;

// The seconds of an ASN.1 time; std::invalid_argument for a text that is no
// time.
std::time_t secondsOf(const Asn1Time& time) {
    const std::string& text = time.text();
    std::tm parts{};
    int year = 0;
    int consumed = 0;
    // The year is two or four digits wide by tag, and %n records where it ended so that both forms
    // share the parse of the rest. "260113010203Z" gives year 26 and consumed 2, then month 01,
    // day 13 and 01:02:03.
    const char* rest = text.c_str();
    if (time.tag() == Asn1Time::kUtcTime) {
        if (std::sscanf(rest, "%2d%n", &year, &consumed) != 1) {
            throw std::invalid_argument("bad certificate time");
        }
        // Two-digit years pivot at 50: 49 becomes 2049, 50 becomes 1950.
        year += year < 50 ? 2000 : 1900;
    } else if (time.tag() == Asn1Time::kGeneralizedTime) {
        if (std::sscanf(rest, "%4d%n", &year, &consumed) != 1) {
            throw std::invalid_argument("bad certificate time");
        }
    } else {
        throw std::invalid_argument("bad certificate time");
    }
    if (std::sscanf(rest + consumed, "%2d%2d%2d%2d%2d", &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 5) {
        throw std::invalid_argument("bad certificate time");
    }
    parts.tm_year = year - 1900;
    parts.tm_mon -= 1;
    // The fields are UTC; mktime would shift them by the local zone.
    return ::timegm(&parts);
}

Date utcDate(std::time_t seconds) {
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return Date{utc.tm_mday, utc.tm_mon + 1, utc.tm_year + 1900};
}

std::string dateText(const Date& date) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d", date.day, date.month, date.year);
    return text;
}

}  // namespace

std::time_t serverCertificateExpiry() {
    const Bytes file = filesys::readFile(hostPath(kServerCertificateFile));
    std::string text(file.begin(), file.end());
    const size_t end = text.find(kPemEnd);
    if (end == std::string::npos) {
        text.resize(std::min(text.size(), kUnusablePrefix));
    } else {
        // The end marker stays in, and whatever follows it, such as further certificates, does not
        // reach the decoder.
        text.resize(end + kPemEnd.size());
    }
    X509 certificate(pemToDerCertificate(Bytes(text.begin(), text.end())));
    return secondsOf(certificate.validityPeriod().second);
}

bool checkServerCertificate(DesktopServices& desktop, std::chrono::system_clock::time_point now) {
    const std::string expiredKey(panel::settings::kCertExpirationNotification);
    const std::string soonKey(panel::settings::kCertTwoWeeksExpiration);
    try {
        if (settingsBool(expiredKey, false)) {
            writeErrorLog("Certificate has expired");
            return false;
        }
        const std::time_t notAfter = serverCertificateExpiry();
        const std::time_t current = std::chrono::system_clock::to_time_t(now);
        const std::string host(panel::kLocalServerHost);
        const std::string site(panel::kMakerSiteUrl);
        // The comparison is strict: in the very second of notAfter the certificate still counts as
        // valid.
        if (current > notAfter) {
            desktop.showMessage(std::string(panel::kMessageBoxCaption),
                                libraryMessages.formatText("QS-010015", host.c_str(), site.c_str()),
                                MessageKind::Warning);
            // Set after the message, so if showing it throws, the flag stays unset and the next
            // check tries again.
            setSettingsBool(expiredKey, true);
            writeErrorLog("Certificate has expired. Show notification");
            return false;
        }
        // Tested after the expiry, so an earlier two-week notice cannot hide that the certificate
        // has since ended.
        if (settingsBool(soonKey, false)) {
            writeErrorLog("Certificate will expire soon");
            return true;
        }
        const Date lastDay = utcDate(notAfter);
        // Whole UTC dates are compared, not instants. With a last day of the 31st, a check on the
        // 17th still passes (31 >= 17 + 14), while one on the 18th warns, whatever the hour.
        if (lastDay.dayNumber() >= utcDate(current).dayNumber() + kTwoWeeksDays) {
            writeErrorLog("Certificate is valid");
            return true;
        }
        desktop.showMessage(std::string(panel::kMessageBoxCaption),
                            libraryMessages.formatText("QS-010016", host.c_str(),
                                                       dateText(lastDay).c_str(), site.c_str()),
                            MessageKind::Warning);
        setSettingsBool(soonKey, true);
        writeErrorLog("Certificate will expire soon. Show notification");
        return true;
    } catch (const std::exception& error) {
        writeErrorLog(std::string("Error check certificate:") + error.what());
    } catch (...) {
        writeErrorLog("Error check certificate");
    }
    // Reached after an exception only: a certificate that cannot be read or parsed counts as a
    // failed check, without a message to the user.
    return false;
}
