#include "host/update/update_replay_guard.h"

#include <algorithm>
#include <cctype>

#include "common/basic_exception.h"
#include "common/filesys.h"
#include "common/message_catalog.h"
#include "common/shared_constants.h"
#include "host/update/host_operation_status.h"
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

std::optional<std::string> signingTimeOf(const Bytes& signature) {
    try {
        const SignedData container(signature, cmsformat::kSignerIssuer);
        const auto signers = container.signerInfos();
        if (signers.empty()) {
            return std::nullopt;
        }
        return comparableTime(signers.front().signedAttributes().value(oid::kSigningTime));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

[[noreturn]] void refuse(const std::string& details) {
    throw BasicException(kHostOperationFailed, libraryMessages.text("QS-010005"), details);
}

}  // namespace

UpdateReplayGuard::UpdateReplayGuard(const std::string& hostFolder)
    : path_(filesys::joinPath(hostFolder, kRecordName)) {}

std::string UpdateReplayGuard::admit(const Bytes& signature) const {
    const std::optional<std::string> signedAt = signingTimeOf(signature);
    if (!signedAt) {
        refuse("no signing time");
    }
    const std::optional<std::string> last = lastInstalled();
    if (last && *signedAt < *last) {
        refuse(*signedAt + " < " + *last);
    }
    return *signedAt;
}

void UpdateReplayGuard::record(const std::string& signingTime) const {
    const std::string text = signingTime + "\n";
    filesys::replaceWithPrivateFile(
        path_, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::string> UpdateReplayGuard::lastInstalled() const {
    try {
        const Bytes bytes = filesys::readFile(path_, 0, kGeneralizedTimeLength + 1);
        std::string text(bytes.begin(), bytes.end());
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        if (text.size() == kGeneralizedTimeLength && isTimeText(text)) {
            return text;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}
