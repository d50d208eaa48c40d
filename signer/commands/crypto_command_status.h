#pragma once

#include <exception>
#include <string>

#include "common/basic_exception.h"

// Turns whatever a crypto-provider command threw into the error the page
// receives: every error class of the provider, the key stores, the engines
// and the PKI formats has a status of its own, so a page can tell a wrong
// password from a missing device without reading the message. The classes
// are tried most specific first; a standard exception the table does not
// name is 300, anything else UnknownError.
BasicException cryptoCommandError(const std::exception_ptr& error);

// The error of a device that is not plugged in: 301 naming the serial, or 355
// when the serial is unknown.
BasicException deviceNotFoundError(const std::string& serial);
