#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/basic_exception.h"
#include "common/filesys.h"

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

private:
    uint32_t id_;
    nlohmann::json params_;
    nlohmann::json result_ = nlohmann::json::object();
    BasicException error_;
    nlohmann::json warning_;
    std::atomic<bool> done_{false};
};
