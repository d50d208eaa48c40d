#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// How long prompts may stand and how often a page may raise them. A prompt
// holds one of the host's request threads while it stands, so a page must
// not be able to keep one up for ever or raise them in a loop.

// Registry values under the host's key, in whole seconds.
inline constexpr const char* kPromptAnswerTimeValue = "PromptAnswerTime";
inline constexpr const char* kPromptCancelPauseValue = "PromptCancelPause";

// How long a prompt waits for the user before it ends as cancelled: the
// "PromptAnswerTime" value (at least one second), three minutes when it is
// not set or not a number. Read afresh on every call.
std::chrono::seconds promptAnswerTime();

// How long a server whose pages ask again and again while the user turns
// them down is refused prompts: the "PromptCancelPause" value (0 turns the
// pause off), fifteen seconds when it is not set or not a number. Read
// afresh on every call.
std::chrono::seconds promptCancelPause();

// The prompts the user turned down (cancelled, or left unanswered while the
// page waited), counted per server (serverOf): one Cancel never keeps the
// next prompt from showing, but a server whose prompts ended so
// kCancelsBeforePause times within kCountedWithin, with no prompt of it
// answered between, is refused prompts for the pause (promptCancelPause),
// with a text that says why and when it may ask again. A prompt whose page
// left is not counted: the user turned nothing down.
class PromptCancels {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kCancelsBeforePause = 3;
    static constexpr std::chrono::seconds kCountedWithin{60};

    // The process's record.
    static PromptCancels& instance();

    // Throws FunctionCanceled with the pause's text ("QS-007007") while the
    // server's pause, begun at its last counted cancel, lasts.
    void checkNotPaused(const std::string& server, std::chrono::seconds pause,
                        Clock::time_point now);
    // A prompt of the server ended cancelled or unanswered.
    void canceled(const std::string& server, Clock::time_point now);
    // The user answered a prompt of the server: its count starts again.
    void answered(const std::string& server);

private:
    struct Record {
        std::vector<Clock::time_point> recent;
        std::optional<Clock::time_point> pausedAt;
    };
    std::mutex mutex_;
    std::map<std::string, Record> servers_;
};

// The turn of the site whose request runs on this thread to show a prompt.
// A site shows one prompt at a time; the control panel is never paused.
class PromptTurn {
public:
    // Throws FunctionCanceled while the page's server is paused
    // (PromptCancels), and WindowAlreadyOpen while another prompt of the site
    // stands.
    PromptTurn();
    ~PromptTurn();
    PromptTurn(const PromptTurn&) = delete;
    PromptTurn& operator=(const PromptTurn&) = delete;

    // The prompt ended cancelled or unanswered with its page still there.
    void canceled();
    // The user answered the prompt.
    void answered();

private:
    std::string site_;
    std::string server_;
    bool paused_;
};
