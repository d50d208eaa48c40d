#pragma once

#include <functional>
#include <string>

#include "signer/ui/password_policy.h"

// The six ways the library asks the user for a PIN or key password. Key
// stores never prompt: they throw PinRequired or PasswordRequired, and the
// command layer calls these flows and runs the command again.
//
// Each flow checks the typed values against its rules before the caller's
// accept callback sees them; a rule that fails is shown in the dialog, which
// stays open. A cancelled dialog, an accept callback that throws
// FunctionCanceled, or no dialog back-end at all ends the flow with
// FunctionCanceled carrying "user cancelled the PIN-code (password) entry".

// What the dialog names as the object of the prompt: the key store's display
// name for PIN prompts, the key's name for key-password prompts (UTF-8).
struct PromptCaption {
    std::string name;
};

// Catalogue codes that name the kind of secret in messages.
struct SecretNames {
    const char* nominative;  // subject of a rule message: "Password must …"
    const char* plural;      // "Entered passwords are not match"
    const char* genitive;    // "Allowed length of password from …"
};
extern const SecretNames kPinNames;
extern const SecretNames kPasswordNames;

// One value under check: the field's label (UTF-8) and the typed text.
struct InputField {
    std::string label;
    std::u16string value;
};

// The catalogue code of a rule's message, by check id; nullptr for an id
// without one.
const char* checkMessageCode(int32_t id);

// Each throws std::invalid_argument with the user-facing text (UTF-8) of the
// first problem found: empty field, then length, then the rule with the
// lowest id.
void checkInputField(const InputField& field, const PasswordPolicy& policy,
                     const SecretNames& names);
// Both fields under the policy (each under its own label), then equality.
void checkNewValue(const InputField& newField, const InputField& confirmation,
                   const PasswordPolicy& policy, const SecretNames& names);
// The current value only for emptiness and the edit limit, then the new value,
// then that it differs from the current one.
void checkChangedValue(const InputField& current, const InputField& newField,
                       const InputField& confirmation, const PasswordPolicy& policy,
                       const SecretNames& names);

// Receives the one secret of a single prompt.
using SecretAccept = std::function<void(const std::u16string& secret)>;
// Receives the three fields of a change or new-value prompt; for the new-value
// prompts the current value is empty.
using ChangeAccept =
    std::function<void(const std::u16string& current, const std::u16string& newValue,
                       const std::u16string& confirmation)>;

void promptPin(const PromptCaption& caption, SecretAccept accept);
void promptKeyPassword(const PromptCaption& caption, SecretAccept accept);
void promptChangePin(const PromptCaption& caption, ChangeAccept accept,
                     const PasswordPolicy& policy);
// Returns the new password as typed at the accepted OK.
std::u16string promptChangeKeyPassword(const PromptCaption& caption, ChangeAccept accept,
                                       const PasswordPolicy& policy);
void promptNewPin(const PromptCaption& caption, ChangeAccept accept, const PasswordPolicy& policy);
// Returns the new password as typed at the accepted OK.
std::u16string promptNewKeyPassword(const PromptCaption& caption, ChangeAccept accept,
                                    const PasswordPolicy& policy);
