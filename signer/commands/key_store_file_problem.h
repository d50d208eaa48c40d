#pragma once

#include <exception>
#include <string>

// A page may not learn a key-store file's path, and the file's seal tells the
// user nothing: a failure of the file is told to a page in words, saying what
// happened and what the user can do. The status stays the failure's own.

// The library catalogue's words for what failed: no space left for the file,
// a folder that is read-only, a file that is gone, a file that is no key
// store. Empty for any other failure.
std::string keyStoreFileProblemText(const std::exception_ptr& failure);

// True when the failure is that the chosen file is no key store: its words
// apply although its message names no path.
bool isChosenFileNoKeyStore(const std::exception_ptr& failure);
