#include "signer/ui/prompt_dialog_host.h"

#include <iterator>
#include <mutex>
#include <stdexcept>

#include "common/message_catalog.h"
#include "pki/crypto/icrypto_errors.h"
#include "signer/records/provider_errors.h"

namespace {

std::mutex hostMutex;
std::shared_ptr<PromptDialogHost> currentHost;

const PromptDialogTexts kDialogTexts[] = {
    {"QS-009005", {"QS-009003", nullptr, nullptr}, "QS-009008"},
    {"QS-009012", {"QS-009009", nullptr, nullptr}, "QS-009014"},
    {"QS-009006", {"QS-009003", "QS-009004", "QS-009007"}, "QS-009008"},
    {"QS-009013", {"QS-009009", "QS-009010", "QS-009011"}, "QS-009014"},
    {"QS-009006", {nullptr, "QS-009004", "QS-009007"}, "QS-009008"},
    {"QS-009012", {nullptr, "QS-009010", "QS-009011"}, "QS-009014"},
};

}  // namespace

PromptUnanswered::PromptUnanswered(std::chrono::seconds waited)
    : std::runtime_error("nobody answered within " + std::to_string(waited.count()) + " s"),
      waited_(waited) {}

PromptCallerLeft::PromptCallerLeft()
    : std::runtime_error("the page left before the prompt was answered") {}

std::string promptHeader(const PromptRequest& request) {
    return withRequesterLine(libraryMessages.textString(promptDialogTexts(request.kind).header),
                             request.requester);
}

std::string requesterLine(const std::string& requester) {
    return requester.empty() ? std::string() : libraryMessages.formatText("QS-009017", requester);
}

std::string withRequesterLine(std::string text, const std::string& requester) {
    if (!requester.empty()) {
        text += "\n" + requesterLine(requester);
    }
    return text;
}

const PromptDialogTexts& promptDialogTexts(PromptDialogKind kind) {
    const auto index = static_cast<size_t>(kind);
    if (index >= std::size(kDialogTexts)) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return kDialogTexts[index];
}

bool hasFirstField(PromptDialogKind kind) {
    return kind != PromptDialogKind::kNewPin && kind != PromptDialogKind::kNewKeyPassword;
}

PromptFields fieldsOfDialog(PromptDialogKind kind, PromptFields typed) {
    if (!hasFirstField(kind)) {
        typed[0].clear();
    }
    if (kind == PromptDialogKind::kPin || kind == PromptDialogKind::kKeyPassword) {
        typed[1].clear();
        typed[2].clear();
    }
    return typed;
}

PromptSubmission submitPrompt(const PromptRequest& request, const PromptFields& fields) {
    PromptSubmission submission;
    try {
        if (request.validator) {
            request.validator(fields);
        }
        if (request.accept) {
            request.accept(fields);
        }
        submission.outcome = PromptSubmission::Outcome::kAccepted;
    } catch (const FunctionCanceled&) {
        submission.outcome = PromptSubmission::Outcome::kCanceled;
    } catch (const InvalidPassword& e) {
        submission.error = e.what();
        submission.clearFirstField = hasFirstField(request.kind);
    } catch (const icrypto::InvalidPassword& e) {
        // The key-store file's own word for a wrong password.
        submission.error = e.what();
        submission.clearFirstField = hasFirstField(request.kind);
    } catch (const std::exception& e) {
        submission.error = e.what();
    }
    return submission;
}

void installPromptDialogHost(std::shared_ptr<PromptDialogHost> host) {
    std::lock_guard<std::mutex> guard(hostMutex);
    currentHost = std::move(host);
}

std::shared_ptr<PromptDialogHost> installedPromptDialogHost() {
    std::lock_guard<std::mutex> guard(hostMutex);
    return currentHost;
}
