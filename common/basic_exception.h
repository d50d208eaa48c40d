#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "common/shared_codes.h"

// The one error that crosses the library's boundary: a status the callers
// branch on, a message for the user, and details naming the datum the message
// is about. Status 0 with empty texts means "no error".
class BasicException : public std::exception {
public:
    BasicException() = default;
    BasicException(uint16_t code, std::string_view message, std::string_view details = {});
    // Pointer-and-length form; a null pointer with length 0 is an empty text.
    BasicException(uint16_t code, const char* message, size_t messageLength, const char* details,
                   size_t detailsLength);

    BasicException(const BasicException&) = default;
    BasicException(BasicException&&) noexcept = default;
    BasicException& operator=(const BasicException&) = default;
    // Moving onto itself keeps both texts (a defaulted one would empty them).
    BasicException& operator=(BasicException&& other) noexcept;
    ~BasicException() override = default;

    const char* what() const noexcept override { return message_.c_str(); }
    uint16_t code() const noexcept { return code_; }
    std::string details() const { return details_; }
    const std::string& message() const noexcept { return message_; }
    bool isError() const noexcept { return code_ != 0; }

private:
    uint16_t code_ = 0;
    std::string message_;
    std::string details_;
};

// Fixed statuses of the generic range; each takes its text from
// libraryMessages in the language current when it is made.
class UnknownError : public BasicException {
public:
    UnknownError();
};

class UnknownCommand : public BasicException {
public:
    UnknownCommand();
};

class InvalidParam : public BasicException {
public:
    InvalidParam();
};

class InvalidFormat : public BasicException {
public:
    explicit InvalidFormat(std::string_view formatName);
    InvalidFormat(const char* formatName, size_t length);
};

class EmptyData : public BasicException {
public:
    EmptyData();
};
