#include "signer/commands/abstract_command.h"

#include <utility>

#include "common/error_log.h"
#include "common/json_keys.h"
#include "common/message_catalog.h"

AbstractCommand::AbstractCommand(uint32_t id, nlohmann::json params)
    : id_(id), params_(std::move(params)) {}

void AbstractCommand::setResult(nlohmann::json value) {
    result_ = std::move(value);
    done_.store(true, std::memory_order_release);
}

void AbstractCommand::setWarning(const std::string& messageCode) {
    namespace envelope = jsonkey::envelope;
    warning_ = nlohmann::json::object();
    warning_[std::string(envelope::kCode)] = messageCode;
    warning_[std::string(envelope::kMessage)] = libraryMessages.text(messageCode.c_str());
}

void AbstractCommand::setError(const BasicException& error) {
    writeErrorLog(error.message());
    error_ = error;
    done_.store(true, std::memory_order_release);
}

void AbstractCommand::setError(uint16_t status, const filesys::FileIOError& error) {
    setError(BasicException(status, error.what(), error.path()));
}
