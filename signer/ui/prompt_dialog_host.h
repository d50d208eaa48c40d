#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

// The door between the prompt flows and whatever shows their dialogs: the
// desktop back-end, or a scripted one in tests. The flows never talk to a
// toolkit themselves.

// The six prompt dialogs.
enum class PromptDialogKind : int {
    kPin = 0,                // one field: the PIN
    kKeyPassword = 1,        // one field: the key password
    kChangePin = 2,          // current, new, confirmation
    kChangeKeyPassword = 3,  // current, new, confirmation
    kNewPin = 4,             // new, confirmation
    kNewKeyPassword = 5,     // new, confirmation
};

// The texts of the dialog's first, second and third field; a field the
// dialog lacks reads as empty (the two-field dialogs lack the first, the
// one-field dialogs the second and third).
using PromptFields = std::array<std::u16string, 3>;

// Validator and accept callback: return normally when the values are
// accepted, throw with the user-facing text when not.
using PromptCheck = std::function<void(const PromptFields&)>;

// One dialog to show.
struct PromptRequest {
    PromptDialogKind kind = PromptDialogKind::kPin;
    // The object of the prompt (key-store or key name), UTF-8.
    std::string name;
    PromptCheck validator;
    // May be empty: the dialog then closes as soon as the validator passes.
    PromptCheck accept;
    // The web origin that asks, so the user can refuse a page they did not
    // expect; empty for the control panel.
    std::string requester;
};

// The dialog's header: its kind's text, and a line naming the origin that
// asks when there is one.
std::string promptHeader(const PromptRequest& request);

// The line naming the origin that asks ("Requested by ..."), as every window
// of a page shows it; empty when there is no origin (the control panel).
std::string requesterLine(const std::string& requester);
// The text followed by that line; the text alone when there is no origin.
std::string withRequesterLine(std::string text, const std::string& requester);

// The catalogue codes a dialog of the kind shows (library messages): its
// header, the label of each field it has (nullptr for a field it lacks) and
// the placeholder of the name line, which the caption's name replaces.
struct PromptDialogTexts {
    const char* header;
    std::array<const char*, 3> fieldLabels;
    const char* namePlaceholder;
};
const PromptDialogTexts& promptDialogTexts(PromptDialogKind kind);
// The buttons' texts.
inline constexpr const char* kPromptOkText = "QS-009001";
inline constexpr const char* kPromptCancelText = "QS-009002";
// Every edit field takes at most this many characters.
inline constexpr size_t kPromptFieldLimit = 160;

// True for the dialogs that have the first field (the current value or the
// one secret).
bool hasFirstField(PromptDialogKind kind);
// The fields as the dialog of the kind reads them: the fields it lacks empty.
PromptFields fieldsOfDialog(PromptDialogKind kind, PromptFields typed);

// What one press of OK led to.
struct PromptSubmission {
    enum class Outcome { kAccepted, kCanceled, kRejected };
    Outcome outcome = Outcome::kRejected;
    // For kRejected: the text for the dialog's error line (UTF-8).
    std::string error;
    // For kRejected: the secret was wrong; the dialog empties its first field
    // and puts the focus there.
    bool clearFirstField = false;
};

// Runs the validator and then the accept callback on the fields, as every
// back-end does at each OK: a FunctionCanceled ends the dialog as cancelled,
// an InvalidPassword or any other std::exception is shown and keeps it open.
PromptSubmission submitPrompt(const PromptRequest& request, const PromptFields& fields);

// A window nobody answered within the answer time (promptAnswerTime): it has
// been closed, and ends as the user's cancel would, except that it says so.
class PromptUnanswered : public std::runtime_error {
public:
    explicit PromptUnanswered(std::chrono::seconds waited);
    std::chrono::seconds waited() const { return waited_; }

private:
    std::chrono::seconds waited_;
};

// A window whose request's caller went (its page closed the connection)
// before anyone answered: it has been closed, and ends unanswered, which is
// no answer of the user's.
class PromptCallerLeft : public std::runtime_error {
public:
    PromptCallerLeft();
};

class PromptDialogHost {
public:
    virtual ~PromptDialogHost() = default;
    // Shows the dialog on the calling thread until the values are accepted
    // (returns the second field's text at that OK) or the user cancels
    // (returns nothing); throws PromptUnanswered when nobody answered in
    // time, PromptCallerLeft when the request's caller went first. A site shows one dialog at a
    // time, but the dialogs of several sites may stand together, each on its own thread. The
    // validator and the accept callback run on the calling thread: the flows
    // take back there what the thread let go of while the dialog waited.
    virtual std::optional<std::u16string> run(const PromptRequest& request) = 0;
};

// The back-end the flows use; none is installed at load, and a prompt without
// one ends as cancelled (the user could not answer).
void installPromptDialogHost(std::shared_ptr<PromptDialogHost> host);
std::shared_ptr<PromptDialogHost> installedPromptDialogHost();
