#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The panel's command numbers: what a widget or tray-menu entry of the UI
// description triggers. Numbers without a name are not commands.
enum COMMAND_ID : int32_t {
    kCommandNone = 0,
    kCommandStartHost = 1,
    kCommandStopHost = 2,
    kCommandOpenLogs = 3,
    kCommandShowWindow = 4,
    kCommandHideWindow = 5,
    kCommandExit = 6,
    kCommandClearCache = 8,
    kCommandChangeLogLevel = 9,
    kCommandCollectInformation = 10,
    kCommandReportProblem = 11,
    kCommandOpenProductDocument = 12,
    kCommandOpenMakerSite = 13,
    kCommandOpenDocumentation = 14,
    kCommandOpenLocalServerPage = 15,
    kCommandDeleteSavedPasswords = 16,
    kCommandShowCertificate = 17,
    kCommandShowKeyInfo = 18,
    kCommandPortAutoselect = 24,
    kCommandShowTokenInfo = 25,
    kCommandCheckForUpdates = 28,
    kCommandLast = 28,
};

// Something a user can trigger: a number and, optionally, what it does.
class Command {
public:
    using Action = std::function<void()>;

    explicit Command(int32_t id, Action action = {}) : id_(id), action_(std::move(action)) {}
    virtual ~Command() = default;

    int32_t id() const { return id_; }
    // Runs the action on the calling thread; nothing without one. The
    // action's exceptions reach the caller.
    virtual void execute() {
        if (action_) {
            action_();
        }
    }

private:
    int32_t id_;
    Action action_;
};

// A command that calls a member function of an object it does not own; the
// object must outlive the command. Without a method it only carries its
// number (the window interprets it).
template <typename T>
class SimpleCommand : public Command {
public:
    using Method = std::function<void(T&)>;

    SimpleCommand(int32_t id, T* target, Method method = {})
        : Command(id), target_(target), method_(std::move(method)) {}

    void execute() override {
        if (method_ && target_ != nullptr) {
            method_(*target_);
        }
    }

private:
    T* target_;
    Method method_;
};

// One tray-menu entry: the message code of its label and its command (the
// entry's menu identifier is the command's number).
struct MenuItem {
    std::string text;
    std::shared_ptr<Command> command;

    int32_t id() const { return command ? command->id() : 0; }
};
