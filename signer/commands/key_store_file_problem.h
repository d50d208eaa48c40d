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

// True when the chosen file is no key store, however it looks: smaller or
// larger than any store, or of a store's size with no store inside. Such a
// failure answers with the status of a file that is no key store.
bool isChosenFileNoKeyStore(const std::exception_ptr& failure);

// True when the failure's words serve a caller who sees paths as well: its
// own message names no file (a file of a store's size with no store inside),
// so it tells nobody more than the words do.
bool wordsServeEveryCaller(const std::exception_ptr& failure);
