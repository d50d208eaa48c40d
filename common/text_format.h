#pragma once

#include <string>

namespace utils {

// Replaces the placeholders "%1", "%2", "%3" of text by the arguments, one pass
// per argument in that order; every occurrence of a placeholder is replaced.
// A null argument leaves its placeholder in place. Text that an argument brings
// in is seen by the later passes, so argument 1 may carry "%2".
std::string format(const char* text, const char* arg1, const char* arg2 = nullptr,
                   const char* arg3 = nullptr);

// Replaces the leftmost occurrence of from in text by to. Returns false and
// leaves text alone when any pointer is null, text or from is empty, or from
// does not occur.
bool replaceFirst(std::string* text, const char* from, const char* to);

}  // namespace utils
