#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

// What the signing library and the dialog program say to each other over
// their socket pair. A message is a verb and a list of texts, each sent with
// its length, so a text may hold any byte. Typed secrets travel only this
// way, and every buffer that held them is wiped once it is no longer needed.
namespace dialogs {

// The verbs, in the direction they travel.
namespace verb {
// library → program: the window to show (first message).
inline constexpr const char* kPrompt = "prompt";
inline constexpr const char* kConfirmation = "confirmation";
inline constexpr const char* kOpenFile = "open-file";
inline constexpr const char* kSaveFile = "save-file";
inline constexpr const char* kFolder = "folder";
inline constexpr const char* kQuestion = "question";
inline constexpr const char* kCertificate = "certificate";
// library → program: answers to an OK of a prompt, or the end of a window.
inline constexpr const char* kRejected = "rejected";
inline constexpr const char* kClose = "close";
// program → library.
inline constexpr const char* kDisplayFailed = "display-failed";
inline constexpr const char* kOk = "ok";
inline constexpr const char* kCancel = "cancel";
inline constexpr const char* kChosen = "chosen";
inline constexpr const char* kAnswer = "answer";
inline constexpr const char* kShown = "shown";
}  // namespace verb

// Texts of the prompt message, by position.
enum PromptText : size_t {
    kPromptTitle,
    kPromptHeader,
    kPromptName,
    kPromptLabel1,  // an empty label: the dialog lacks the field
    kPromptLabel2,
    kPromptLabel3,
    kPromptOk,
    kPromptCancel,
    kPromptFieldLimit,  // decimal
    kPromptTextCount
};

// Texts of the file chooser's request, by position; filter pairs (name,
// pattern) follow the fixed ones.
enum FileChooserText : size_t {
    kFileTitle,
    kFileName,
    kFileFolder,
    kFileMustExist,  // "1" or "0"
    kFileOverwritePrompt,
    kFileRequester,  // the line naming the page that asks; "" for none
    kFileFirstFilter
};

struct Message {
    Message() = default;
    Message(std::string verbText, std::vector<std::string> textList)
        : verb(std::move(verbText)), texts(std::move(textList)) {}
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    Message(Message&&) = default;
    Message& operator=(Message&&) = default;
    // Overwrites the texts: they may hold what the user typed.
    ~Message();

    std::string verb;
    std::vector<std::string> texts;

    // The text at index, or "" when the message has fewer.
    const std::string& text(size_t index) const;
};

// Writes the whole message; false when the peer has gone.
bool sendMessage(int fd, const Message& message);

// Reads one message. Waits at most timeoutMs (negative: as long as it takes);
// nothing when the time ran out. Throws PeerGone when the peer closed its end
// or sent something that is not a message.
std::optional<Message> receiveMessage(int fd, int timeoutMs = -1);

class PeerGone : public std::exception {
public:
    const char* what() const noexcept override { return "dialog peer gone"; }
};

}  // namespace dialogs
