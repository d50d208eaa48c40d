/*
 * Plays queued OK and Cancel presses against prompt requests and records what each dialog would
 * have shown. The press methods append steps to one queue, and run takes them from the front until
 * a submission is accepted or canceled, a Cancel step comes up or the queue is empty. Steps left
 * after an accepted prompt stay queued for the next run. One mutex guards queue and transcript,
 * and it is released while a submission is checked.
 */
#include "signer/testing/scripted_prompt_host.h"

#include "common/message_catalog.h"

void ScriptedPromptHost::pressOk(std::u16string secret) {
    pressOk(std::move(secret), {}, {});
}

void ScriptedPromptHost::pressOk(std::u16string current, std::u16string newValue,
                                 std::u16string confirmation) {
    std::lock_guard<std::mutex> guard(mutex_);
    steps_.push_back(
        PromptFields{std::move(current), std::move(newValue), std::move(confirmation)});
}

void ScriptedPromptHost::pressCancel() {
    std::lock_guard<std::mutex> guard(mutex_);
    steps_.push_back(std::nullopt);
}

std::optional<std::u16string> ScriptedPromptHost::run(const PromptRequest& request) {
    Shown shown;
    shown.kind = request.kind;
    shown.name = request.name;
    const PromptDialogTexts& texts = promptDialogTexts(request.kind);
    shown.header = promptHeader(request);
    for (const char* label : texts.fieldLabels) {
        if (label != nullptr) {
            shown.labels.push_back(libraryMessages.textString(label));
        }
    }
    std::optional<std::u16string> result;
    for (;;) {
        std::optional<PromptFields> step;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (steps_.empty() || !steps_.front()) {
                if (!steps_.empty()) {
                    steps_.pop_front();
                }
                break;
            }
            step = std::move(steps_.front());
            steps_.pop_front();
        }
        const PromptFields fields = fieldsOfDialog(request.kind, std::move(*step));
        shown.submitted.push_back(fields);
        const PromptSubmission submission = submitPrompt(request, fields);
        if (submission.outcome == PromptSubmission::Outcome::kAccepted) {
            // The result is taken from index 1 of the fields as fieldsOfDialog arranged them, so
            // the place of a lone secret depends on that call.
            result = fields[1];
            break;
        }
        if (submission.outcome == PromptSubmission::Outcome::kCanceled) {
            break;
        }
        shown.errors.push_back(submission.error);
        if (submission.clearFirstField) {
            ++shown.firstFieldCleared;
        }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // Each break above leads here, so a canceled dialog is recorded too, but an open one is not
    // yet in the transcript.
    transcript_.push_back(std::move(shown));
    return result;
}

std::vector<ScriptedPromptHost::Shown> ScriptedPromptHost::transcript() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return transcript_;
}

size_t ScriptedPromptHost::pendingSteps() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return steps_.size();
}
