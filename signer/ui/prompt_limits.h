#pragma once

#include <chrono>
#include <string>

// How long prompts may stand and how often a site may raise them. A prompt
// holds one of the host's request threads while it stands, so a page must
// not be able to keep one up for ever or raise them in a loop.

// Registry values under the host's key, in whole seconds.
inline constexpr const char* kPromptAnswerTimeValue = "PromptAnswerTime";
inline constexpr const char* kPromptCancelPauseValue = "PromptCancelPause";

// How long a prompt waits for the user before it ends as cancelled: the
// "PromptAnswerTime" value (at least one second), three minutes when it is
// not set or not a number. Read afresh on every call.
std::chrono::seconds promptAnswerTime();

// How long after a site's prompt was cancelled (by the user or for want of
// an answer) the site's next prompt is answered as cancelled without a
// window: the "PromptCancelPause" value (0 turns the pause off), fifteen
// seconds when it is not set or not a number. Read afresh on every call.
std::chrono::seconds promptCancelPause();

// The turn of the site whose request runs on this thread to show a prompt.
// A site shows one prompt at a time; the control panel is never paused.
class PromptTurn {
public:
    // Throws FunctionCanceled with cancelText during the site's pause, and
    // WindowAlreadyOpen while another prompt of the site stands.
    explicit PromptTurn(const std::string& cancelText);
    ~PromptTurn();
    PromptTurn(const PromptTurn&) = delete;
    PromptTurn& operator=(const PromptTurn&) = delete;

    // The prompt ended as cancelled: the site's pause starts now.
    void canceled();

private:
    std::string site_;
    bool paused_;
};
