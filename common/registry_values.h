#pragma once

#include <optional>
#include <string>

#include "common/bytes.h"

// The current user's registry values (kept by platform/registry). Readers
// never throw for registry errors: every failure means "no value".

enum class RegistryRoot { CurrentUser };

// The bytes of a string value as the system gives them: the text (UTF-8)
// followed by its terminating NUL. None when the key or value is not set.
std::optional<Bytes> readRegistryValue(RegistryRoot root, const std::string& subKey,
                                       const std::string& valueName);

// The text of a value up to its first NUL; an empty value gives an empty text.
std::optional<std::string> readRegistryString(RegistryRoot root, const std::string& subKey,
                                              const std::string& valueName);

// A value that holds a whole decimal number and nothing else; none when it
// is not set or holds anything else.
std::optional<unsigned> readRegistryUnsigned(RegistryRoot root, const std::string& subKey,
                                             const std::string& valueName);
