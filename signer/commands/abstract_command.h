#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/basic_exception.h"
#include "common/filesys.h"
#include "platform/files/unique_fd.h"
#include "signer/ui/user_dialogs.h"

// One request's work, made by the command factory for the request's command
// id, run once and then discarded. A command stores either a result or an
// error; the session copies both into the response.
class AbstractCommand {
public:
    AbstractCommand(uint32_t id, nlohmann::json params);
    AbstractCommand(const AbstractCommand&) = delete;
    AbstractCommand& operator=(const AbstractCommand&) = delete;
    virtual ~AbstractCommand() = default;

    // Runs the command and stores its result or its error; never throws.
    virtual void execute() = 0;

    uint32_t id() const noexcept { return id_; }
    const nlohmann::json& params() const noexcept { return params_; }
    // For a command that moves a large value out instead of copying it.
    nlohmann::json& mutableParams() noexcept { return params_; }
    // The members of the parameters the request lent in place
    // (TransmitRequest::lentTexts), valid as long as the command may run,
    // its standing window's end included; nothing for a member not lent.
    void lendTexts(std::map<std::string, std::string_view, std::less<>> texts) {
        lent_ = std::move(texts);
    }
    std::optional<std::string_view> lentText(std::string_view key) const;
    // An empty object until a result is stored.
    const nlohmann::json& result() const noexcept { return result_; }
    // Status 0 with empty texts until an error is stored.
    const BasicException& error() const noexcept { return error_; }

    void setResult(nlohmann::json value);
    // Null unless the result falls short in a way the page should see.
    const nlohmann::json& warning() const noexcept { return warning_; }
    // The catalogue text of the message code, with the code, for the page.
    void setWarning(const std::string& messageCode);
    // Also writes the message (never the details) as one line to the error log.
    void setError(const BasicException& error);
    // A file error: the message is the error's text, the details its path.
    void setError(uint16_t status, const filesys::FileIOError& error);

    // Set once a result or an error is stored; a progress window on another
    // thread watches it.
    const std::atomic<bool>* doneFlag() const noexcept { return &done_; }
    bool isDone() const noexcept { return done_.load(std::memory_order_acquire); }

    // A window the command left standing instead of waiting for the user's
    // answer (its request lets go of its thread meanwhile): the window's
    // descriptor, or -1. The command is done once finishStanding ran.
    int standingDescriptor() const noexcept;
    // Completes the command from what its standing window answered, or as
    // cancelled when nothing came; never throws.
    void finishStanding();
    // The window that stays after the command (a certificate window), handed
    // over once; invalid when there is none.
    UniqueFd takeLastingWindow() { return std::move(lasting_); }
    // The command came to a window where its request does not run as window
    // work, and did nothing: run it again as such.
    bool needsWindowWork() const noexcept { return needsWindowWork_; }

protected:
    void leaveStanding(std::unique_ptr<StandingDialog> dialog,
                       std::function<void(StandingDialog&)> finish);
    void leaveLasting(UniqueFd window) { lasting_ = std::move(window); }
    void requireWindowWork() { needsWindowWork_ = true; }
    // Runs work and stores what it throws as the command's error: a
    // BasicException as it is, anything else as an unknown error. Commands
    // with errors of their own say how they read.
    virtual void guarded(const std::function<void()>& work);

private:
    uint32_t id_;
    nlohmann::json params_;
    std::map<std::string, std::string_view, std::less<>> lent_;
    nlohmann::json result_ = nlohmann::json::object();
    BasicException error_;
    nlohmann::json warning_;
    std::atomic<bool> done_{false};
    std::unique_ptr<StandingDialog> standing_;
    std::function<void(StandingDialog&)> finishStanding_;
    UniqueFd lasting_;
    bool needsWindowWork_ = false;
};
