#include "common/text_format.h"

#include <cstring>

namespace utils {
namespace {

void replaceAll(std::string& result, const std::string& placeholder, const char* arg) {
    const size_t argLength = std::strlen(arg);
    size_t pos = 0;
    while ((pos = result.find(placeholder, pos)) != std::string::npos) {
        result.replace(pos, placeholder.size(), arg, argLength);
        // Continue after the inserted argument so that an argument holding
        // its own placeholder cannot make the pass run forever.
        pos += argLength;
    }
}

}  // namespace

std::string format(const char* text, const char* arg1, const char* arg2, const char* arg3) {
    std::string result = text != nullptr ? text : "";
    const char* args[] = {arg1, arg2, arg3};
    for (int k = 0; k < 3; ++k) {
        if (args[k] == nullptr || result.empty()) {
            continue;
        }
        replaceAll(result, "%" + std::to_string(k + 1), args[k]);
    }
    return result;
}

bool replaceFirst(std::string* text, const char* from, const char* to) {
    if (text == nullptr || from == nullptr || to == nullptr || text->empty() || *from == '\0') {
        return false;
    }
    const size_t pos = text->find(from);
    if (pos == std::string::npos) {
        return false;
    }
    text->replace(pos, std::strlen(from), to);
    return true;
}

}  // namespace utils
