#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
// file that cannot be read or parsed all mean "not set". A binary value is
// kept as an object holding its bytes in hex: { "hex": "3C000000" }.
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

// Whether the key is there (with or without values).
bool keyExists(std::string_view key);

// The bytes of a binary value, or none when it is not set or not binary.
std::optional<std::vector<uint8_t>> readBinary(std::string_view key, std::string_view name);

// Whether a write may create the key or only open one that is there.
enum class KeyCreation { Create, ExistingOnly };

// Stores a string value, creating the key, the file and its folder as needed.
// The file is replaced through a temporary file and a rename while an flock on
// "registry.json.lock" keeps other writers out. A file that exists but cannot
// be read or parsed is never overwritten: the write throws WriteError instead,
// as it does for any other failure. With KeyCreation::ExistingOnly a missing
// key is left missing and the answer is false.
bool writeString(std::string_view key, std::string_view name, std::string_view value,
                 KeyCreation creation = KeyCreation::Create);

// Stores a binary value, like writeString.
bool writeBinary(std::string_view key, std::string_view name, std::span<const uint8_t> value,
                 KeyCreation creation = KeyCreation::Create);

// Removes a value (and the key once it holds no value). A value that is not
// set is no error. Fails like writeString.
void deleteValue(std::string_view key, std::string_view name);

}  // namespace platform::registry
