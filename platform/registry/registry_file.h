#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The values of HKEY_CURRENT_USER, kept in "$XDG_CONFIG_HOME/quolt/registry.json"
// (by default "~/.config/quolt/registry.json"). The file is one JSON object
// whose members are the keys, named as the system names them (for example
// "Software\\QUOLT\\QUOLT Signer Host"); each key is an object of string
// values:
//
//   { "Software\\QUOLT\\QUOLT Signer Host": { "Path": "/opt/qsh", "Language": "1033" } }
//
// Key and value names match without regard to ASCII case, as in the system's
// registry. A missing file, key or value, a value that is not a string, and a
// file that cannot be read or parsed all mean "not set".
namespace platform::registry {

// A change that could not be stored; what() names the file and the reason.
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The registry file's path; none when the configuration folder is unknown.
std::optional<std::string> registryFilePath();

// The text of a string value (UTF-8), or none when it is not set.
std::optional<std::string> readString(std::string_view key, std::string_view name);

// Stores a string value, creating the key, the file and its folder as needed.
// The file is replaced through a temporary file and a rename while an flock on
// "registry.json.lock" keeps other writers out. A file that exists but cannot
// be read or parsed is never overwritten: the write throws WriteError instead,
// as it does for any other failure.
void writeString(std::string_view key, std::string_view name, std::string_view value);

// Removes a value (and the key once it holds no value). A value that is not
// set is no error. Fails like writeString.
void deleteValue(std::string_view key, std::string_view name);

}  // namespace platform::registry
