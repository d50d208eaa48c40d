#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "signer/ui/prompt_dialog_host.h"

// A dialog back-end that plays a script instead of asking a person: each step
// is either an OK press with the texts typed into the fields or a press of
// Cancel. It keeps a transcript of what the dialogs showed, so a test can see
// the error lines a user would have read. When the script runs out while a
// dialog is open, the user closes the dialog (a cancel).
class ScriptedPromptHost : public PromptDialogHost {
public:
    // What one dialog showed.
    struct Shown {
        PromptDialogKind kind = PromptDialogKind::kPin;
        std::string name;
        // The header and the labels of the fields the dialog has, in the
        // interface language of the moment it opened.
        std::string header;
        std::vector<std::string> labels;
        // The error line after each rejected OK, in order.
        std::vector<std::string> errors;
        // The OKs after which the first field was emptied (a wrong secret).
        int firstFieldCleared = 0;
        // The fields as the back-end handed them on at each OK.
        std::vector<PromptFields> submitted;
    };

    // An OK press with the one field of a single prompt.
    void pressOk(std::u16string secret);
    // An OK press with the first (current), second (new) and third
    // (confirmation) field; texts of fields the dialog lacks are dropped.
    void pressOk(std::u16string current, std::u16string newValue, std::u16string confirmation);
    void pressCancel();

    std::optional<std::u16string> run(const PromptRequest& request) override;

    std::vector<Shown> transcript() const;
    // Steps not played yet.
    size_t pendingSteps() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::optional<PromptFields>> steps_;
    std::vector<Shown> transcript_;
};
