#include "signer/ui/prompt_flows.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/message_catalog.h"
#include "signer/records/provider_errors.h"
#include "signer/records/request_site.h"
#include "signer/ui/prompt_dialog_host.h"
#include "signer/ui/prompt_limits.h"
#include "signer/ui/prompt_wait.h"

const SecretNames kPinNames{"QS-003002", "QS-003003", "QS-003004"};
const SecretNames kPasswordNames{"QS-003005", "QS-003006", "QS-003007"};

namespace {

constexpr const char* kPinLabel = "QS-003002";
constexpr const char* kPasswordLabel = "QS-003005";
constexpr const char* kNewPinLabel = "QS-003015";
constexpr const char* kConfirmPinLabel = "QS-003016";
constexpr const char* kNewPasswordLabel = "QS-003017";
constexpr const char* kConfirmPasswordLabel = "QS-003018";
constexpr const char* kPinCanceled = "QS-007001";
constexpr const char* kPasswordCanceled = "QS-007002";

// A prompt nobody answered ends with the cancel's status, but says so; so
// does one whose page left first.
const char* unansweredCodeOf(const char* cancelCode) {
    return std::string_view(cancelCode) == kPinCanceled ? "QS-007005" : "QS-007006";
}

const char* callerLeftCodeOf(const char* cancelCode) {
    return std::string_view(cancelCode) == kPinCanceled ? "QS-007009" : "QS-007010";
}

// The labels of one dialog, looked up each time a validator runs so that they
// follow the interface language.
struct FieldLabels {
    const char* current;
    const char* newValue;
    const char* confirmation;
};

// A prompt's place on the desktop, given back when the prompt ends.
class PromptPlace {
public:
    PromptPlace() = default;
    PromptPlace(const PromptPlace&) = delete;
    PromptPlace& operator=(const PromptPlace&) = delete;
    ~PromptPlace() { promptEnded(); }
};

InputField field(const char* labelCode, const std::u16string& value) {
    return InputField{libraryMessages.textString(labelCode), value};
}

// Shows the dialog through the installed back-end; nothing when the user
// cancelled, when the accept callback cancelled, when nobody answered in time,
// or when no back-end exists. While the dialog waits for the user, the
// calling thread lets go of what it holds for others; it takes it back to act
// on an answer, and holds it again when the dialog has ended.
std::u16string runDialog(PromptDialogKind kind, const PromptCaption& caption, PromptCheck validator,
                         PromptCheck accept, const char* cancelCode) {
    const std::string cancelText = libraryMessages.textString(cancelCode);
    const auto host = installedPromptDialogHost();
    if (host == nullptr) {
        throw FunctionCanceled(cancelText);
    }
    PromptTurn turn;
    std::optional<std::u16string> result;
    {
        PromptWaiting waiting;
        // With the hold let go, the prompt waits for its place on the
        // desktop: after its server's own window, beside few others. One
        // that keeps its hold keeps every other site's work waiting: its
        // place is its own.
        if (!(waiting.keepsHold() ? awaitPromptPlaceKeepingLane() : awaitPromptPlace())) {
            throw FunctionCanceled(libraryMessages.textString("QS-007008"));
        }
        const PromptPlace place;
        PromptCheck answer = [&waiting, accept = std::move(accept)](const PromptFields& fields) {
            waiting.answered();
            try {
                if (accept) {
                    accept(fields);
                }
            } catch (...) {
                waiting.unanswered();
                throw;
            }
        };
        const PromptRequest request{kind, caption.name, std::move(validator), std::move(answer),
                                    currentRequestOrigin()};
        try {
            result = host->run(request);
        } catch (const PromptUnanswered& unanswered) {
            turn.canceled();
            throw FunctionCanceled(libraryMessages.formatText(
                unansweredCodeOf(cancelCode), std::to_string(unanswered.waited().count())));
        } catch (const PromptCallerLeft&) {
            // A reloaded tab or an aborted fetch is no user turning the page
            // down: nothing counts towards its pause.
            throw FunctionCanceled(libraryMessages.textString(callerLeftCodeOf(cancelCode)));
        }
    }
    if (!result) {
        turn.canceled();
        throw FunctionCanceled(cancelText);
    }
    turn.answered();
    noteUserActed();
    return std::move(*result);
}

void promptSingle(PromptDialogKind kind, const PromptCaption& caption, SecretAccept accept,
                  const char* label, const SecretNames& names, const char* cancelCode) {
    PromptCheck validator = [label, &names](const PromptFields& fields) {
        checkInputField(field(label, fields[0]), defaultInputPolicy(), names);
    };
    PromptCheck acceptFields;
    if (accept) {
        acceptFields = [accept = std::move(accept)](const PromptFields& fields) {
            accept(fields[0]);
        };
    }
    runDialog(kind, caption, std::move(validator), std::move(acceptFields), cancelCode);
}

PromptCheck acceptOfChange(ChangeAccept accept) {
    if (!accept) {
        return {};
    }
    return [accept = std::move(accept)](const PromptFields& fields) {
        accept(fields[0], fields[1], fields[2]);
    };
}

std::u16string promptChange(PromptDialogKind kind, const PromptCaption& caption,
                            ChangeAccept accept, const PasswordPolicy& policy, FieldLabels labels,
                            const SecretNames& names, const char* cancelCode) {
    PromptCheck validator = [policy, labels, &names](const PromptFields& fields) {
        checkChangedValue(field(labels.current, fields[0]), field(labels.newValue, fields[1]),
                          field(labels.confirmation, fields[2]), policy, names);
    };
    return runDialog(kind, caption, std::move(validator), acceptOfChange(std::move(accept)),
                     cancelCode);
}

std::u16string promptNew(PromptDialogKind kind, const PromptCaption& caption, ChangeAccept accept,
                         const PasswordPolicy& policy, FieldLabels labels, const SecretNames& names,
                         const char* cancelCode) {
    PromptCheck validator = [policy, labels, &names](const PromptFields& fields) {
        checkNewValue(field(labels.newValue, fields[1]), field(labels.confirmation, fields[2]),
                      policy, names);
    };
    return runDialog(kind, caption, std::move(validator), acceptOfChange(std::move(accept)),
                     cancelCode);
}

}  // namespace

const char* checkMessageCode(int32_t id) {
    switch (id) {
        case check_id::kRegex:
            return "QS-003023";
        case check_id::kUpperCase:
            return "QS-003008";
        case check_id::kLowerCase:
            return "QS-003009";
        case check_id::kDigit:
            return "QS-003010";
        case check_id::kSpecial:
            return "QS-003011";
        case check_id::kDuplicatedSymbols:
            return "QS-003020";
        case check_id::kPredefinedSequences:
            return "QS-003021";
        case check_id::kDuplicatedCombinations:
            return "QS-003022";
        default:
            return nullptr;
    }
}

void checkInputField(const InputField& field, const PasswordPolicy& policy,
                     const SecretNames& names) {
    if (field.value.empty()) {
        throw std::invalid_argument(libraryMessages.formatText("QS-003012", field.label));
    }
    const PolicyCheckResult result = evaluatePolicy(policy, field.value);
    if (result.lengthOutOfRange()) {
        throw std::invalid_argument(
            libraryMessages.formatText("QS-003013", libraryMessages.text(names.genitive),
                                       std::to_string(result.minLength()).c_str(),
                                       std::to_string(result.maxLength()).c_str()));
    }
    for (const int32_t id : result.checkIds()) {
        if (!result.passed(id)) {
            const char* message = checkMessageCode(id);
            std::string text = libraryMessages.textString(names.nominative);
            if (message != nullptr) {
                text += ' ';
                text += libraryMessages.text(message);
            }
            throw std::invalid_argument(text);
        }
    }
}

void checkNewValue(const InputField& newField, const InputField& confirmation,
                   const PasswordPolicy& policy, const SecretNames& names) {
    checkInputField(newField, policy, names);
    checkInputField(confirmation, policy, names);
    if (newField.value != confirmation.value) {
        throw std::invalid_argument(
            libraryMessages.formatText("QS-003014", libraryMessages.text(names.plural)));
    }
}

void checkChangedValue(const InputField& current, const InputField& newField,
                       const InputField& confirmation, const PasswordPolicy& policy,
                       const SecretNames& names) {
    checkInputField(current, defaultInputPolicy(), names);
    checkNewValue(newField, confirmation, policy, names);
    if (current.value == newField.value) {
        throw std::invalid_argument(libraryMessages.formatText("QS-003019", newField.label));
    }
}

void promptPin(const PromptCaption& caption, SecretAccept accept) {
    promptSingle(PromptDialogKind::kPin, caption, std::move(accept), kPinLabel, kPinNames,
                 kPinCanceled);
}

void promptKeyPassword(const PromptCaption& caption, SecretAccept accept) {
    promptSingle(PromptDialogKind::kKeyPassword, caption, std::move(accept), kPasswordLabel,
                 kPasswordNames, kPasswordCanceled);
}

void promptChangePin(const PromptCaption& caption, ChangeAccept accept,
                     const PasswordPolicy& policy) {
    promptChange(PromptDialogKind::kChangePin, caption, std::move(accept), policy,
                 {kPinLabel, kNewPinLabel, kConfirmPinLabel}, kPinNames, kPinCanceled);
}

std::u16string promptChangeKeyPassword(const PromptCaption& caption, ChangeAccept accept,
                                       const PasswordPolicy& policy) {
    return promptChange(PromptDialogKind::kChangeKeyPassword, caption, std::move(accept), policy,
                        {kPasswordLabel, kNewPasswordLabel, kConfirmPasswordLabel}, kPasswordNames,
                        kPasswordCanceled);
}

void promptNewPin(const PromptCaption& caption, ChangeAccept accept, const PasswordPolicy& policy) {
    promptNew(PromptDialogKind::kNewPin, caption, std::move(accept), policy,
              {nullptr, kNewPinLabel, kConfirmPinLabel}, kPinNames, kPinCanceled);
}

std::u16string promptNewKeyPassword(const PromptCaption& caption, ChangeAccept accept,
                                    const PasswordPolicy& policy) {
    return promptNew(PromptDialogKind::kNewKeyPassword, caption, std::move(accept), policy,
                     {nullptr, kNewPasswordLabel, kConfirmPasswordLabel}, kPasswordNames,
                     kPasswordCanceled);
}
