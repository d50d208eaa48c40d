#include "host/update/update_replay_guard.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "common/basic_exception.h"
#include "common/filesys.h"
#include "common/hex.h"
#include "common/message_catalog.h"
#include "common/shared_codes.h"
#include "common/shared_constants.h"
#include "pki/cms_signed_data.h"
#include "pki/der.h"

namespace {

constexpr const char* kRecordName = "update.signing-time";
constexpr size_t kUtcTimeLength = 13;          // YYMMDDhhmmssZ
constexpr size_t kGeneralizedTimeLength = 15;  // YYYYMMDDhhmmssZ

bool isTimeText(std::string_view text) {
    return !text.empty() && text.back() == 'Z' &&
           std::all_of(text.begin(), text.end() - 1,
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// The time with four year digits, so that two times compare as texts;
// none for anything but a UTCTime or GeneralizedTime in DER's own form.
std::optional<std::string> comparableTime(const Bytes& element) {
    if (element.size() < 2 || element[1] != element.size() - 2) {
        return std::nullopt;
    }
    const std::string text(element.begin() + 2, element.end());
    if (!isTimeText(text)) {
        return std::nullopt;
    }
    if (element[0] == der::kUtcTime && text.size() == kUtcTimeLength) {
        // RFC 5280: two-digit years from 50 are of the twentieth century.
        return (text[0] >= '5' ? "19" : "20") + text;
    }
    if (element[0] == der::kGeneralizedTime && text.size() == kGeneralizedTimeLength) {
        return text;
    }
    return std::nullopt;
}

std::optional<UpdateReplayGuard::Stamp> stampOf(const Bytes& signature) {
    try {
        const SignedData container(signature, cmsformat::kSignerIssuer);
        const auto signers = container.signerInfos();
        if (signers.empty()) {
            return std::nullopt;
        }
        const pkcs9::Attributes attributes = signers.front().signedAttributes();
        std::optional<std::string> signedAt = comparableTime(attributes.value(oid::kSigningTime));
        if (!signedAt) {
            return std::nullopt;
        }
        return UpdateReplayGuard::Stamp{std::move(*signedAt),
                                        utils::toHex(attributes.value(oid::kMessageDigest))};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The time as "YYYYMMDDhhmmssZ".
std::string timeText(int64_t seconds) {
    const auto time = static_cast<time_t>(seconds);
    struct tm utc {};
    ::gmtime_r(&time, &utc);
    char text[kGeneralizedTimeLength + 1] = {};
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
    return text;
}

[[noreturn]] void refuse(const std::string& details, const char* code = "QS-010005") {
    throw BasicException(status::kHostOperationFailed, libraryMessages.text(code), details);
}

// How far ahead of the clock a signature may be dated: clocks of the maker
// and of the user differ, but an archive dated later would keep every
// archive of today out until its date.
constexpr int64_t kClockAllowance = 24 * 60 * 60;

}  // namespace

UpdateReplayGuard::UpdateReplayGuard(const std::string& hostFolder, std::function<int64_t()> now)
    : path_(filesys::joinPath(hostFolder, kRecordName)), now_(std::move(now)) {}

int64_t UpdateReplayGuard::systemClockSeconds() {
    return static_cast<int64_t>(::time(nullptr));
}

UpdateReplayGuard::Stamp UpdateReplayGuard::admit(const Bytes& signature) const {
    const std::optional<Stamp> stamp = stampOf(signature);
    if (!stamp) {
        refuse("no signing time");
    }
    const std::string latest = timeText(now_() + kClockAllowance);
    if (stamp->signedAt > latest) {
        // Most often this computer's clock is wrong, which its user can set
        // right: the text says what to look at.
        refuse(stamp->signedAt + " > " + timeText(now_()), "QS-010017");
    }
    const std::optional<Stamp> last = lastInstalled();
    if (!last) {
        return *stamp;
    }
    if (stamp->signedAt == last->signedAt && stamp->digest == last->digest) {
        refuse("already installed");
    }
    if (stamp->signedAt < last->signedAt) {
        refuse(stamp->signedAt + " < " + last->signedAt);
    }
    // An archive of that second whose update did not complete (no digest
    // kept) may come again; another of the second cannot be ordered.
    if (stamp->signedAt == last->signedAt && !last->digest.empty()) {
        refuse(stamp->signedAt + " = " + last->signedAt);
    }
    return *stamp;
}

void UpdateReplayGuard::record(const Stamp& stamp) const {
    const std::string text = stamp.signedAt + " " + stamp.digest + "\n";
    filesys::replaceWithPrivateFile(
        path_, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<UpdateReplayGuard::Stamp> UpdateReplayGuard::lastInstalled() const {
    // The time, then (since digests are kept) a blank and a digest in hex.
    constexpr size_t kLongestDigest = 2 * 64;
    try {
        const Bytes bytes =
            filesys::readFile(path_, 0, kGeneralizedTimeLength + kLongestDigest + 2);
        std::string text(bytes.begin(), bytes.end());
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        const std::string signedAt = text.substr(0, text.find(' '));
        const std::string digest =
            signedAt.size() < text.size() ? text.substr(signedAt.size() + 1) : std::string();
        if (signedAt.size() == kGeneralizedTimeLength && isTimeText(signedAt)) {
            return Stamp{signedAt, digest};
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}
