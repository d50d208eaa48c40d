#pragma once

#include <optional>
#include <string>

// The current user's folders. Each answer is read afresh, so a change
// of the environment is seen at once. No answer means the folder cannot be
// found.
namespace platform::folders {

// $HOME when it is set and not empty, else the home folder of the account.
std::optional<std::string> homeFolder();

// $XDG_DATA_HOME when it is an absolute path, else the home folder and
// "/.local/share" (where application data of the user lives).
std::optional<std::string> dataHome();

// $XDG_CONFIG_HOME when it is an absolute path, else the home folder and
// "/.config".
std::optional<std::string> configHome();

}  // namespace platform::folders
