#include "signer/commands/abstract_command.h"

#include <utility>

#include "common/error_log.h"
#include "common/json_keys.h"
#include "common/message_catalog.h"

AbstractCommand::AbstractCommand(uint32_t id, nlohmann::json params)
    : id_(id), params_(std::move(params)) {}

std::optional<std::string_view> AbstractCommand::lentText(std::string_view key) const {
    const auto found = lent_.find(key);
    return found != lent_.end() ? std::optional<std::string_view>(found->second) : std::nullopt;
}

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

int AbstractCommand::standingDescriptor() const noexcept {
    return standing_ ? standing_->descriptor() : -1;
}

void AbstractCommand::leaveStanding(std::unique_ptr<StandingDialog> dialog,
                                    std::function<void(StandingDialog&)> finish) {
    standing_ = std::move(dialog);
    finishStanding_ = std::move(finish);
}

void AbstractCommand::finishStanding() {
    if (!standing_) {
        return;
    }
    // The window goes when its answer has been acted on.
    const std::unique_ptr<StandingDialog> dialog = std::move(standing_);
    const auto finish = std::move(finishStanding_);
    guarded([&] { finish(*dialog); });
}

void AbstractCommand::guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const BasicException& e) {
        setError(e);
    } catch (const std::exception& e) {
        setError(BasicException(status::kUnknownError, e.what()));
    } catch (...) {
        setError(UnknownError());
    }
}
