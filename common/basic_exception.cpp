#include "common/basic_exception.h"

#include "common/message_catalog.h"

namespace {

std::string_view viewOf(const char* text, size_t length) {
    return text != nullptr ? std::string_view(text, length) : std::string_view();
}

}  // namespace

BasicException::BasicException(uint16_t code, std::string_view message, std::string_view details)
    : code_(code), message_(message), details_(details) {}

BasicException::BasicException(uint16_t code, const char* message, size_t messageLength,
                               const char* details, size_t detailsLength)
    : BasicException(code, viewOf(message, messageLength), viewOf(details, detailsLength)) {}

BasicException& BasicException::operator=(BasicException&& other) noexcept {
    // libstdc++ leaves a string empty when it is moved onto itself.
    if (this != &other) {
        std::exception::operator=(other);
        code_ = other.code_;
        message_ = std::move(other.message_);
        details_ = std::move(other.details_);
    }
    return *this;
}

UnknownError::UnknownError()
    : BasicException(status::kUnknownError, libraryMessages.text("QS-006002")) {}

UnknownCommand::UnknownCommand()
    : BasicException(status::kUnknownCommand, libraryMessages.text("QS-006001")) {}

InvalidParam::InvalidParam()
    : BasicException(status::kInvalidParam, libraryMessages.text("QS-006003")) {}

InvalidFormat::InvalidFormat(std::string_view formatName)
    : BasicException(status::kInvalidFormat,
                     libraryMessages.formatText("QS-006005", std::string(formatName))) {}

InvalidFormat::InvalidFormat(const char* formatName, size_t length)
    : InvalidFormat(viewOf(formatName, length)) {}

EmptyData::EmptyData() : BasicException(status::kEmptyData, libraryMessages.text("QS-006004")) {}
