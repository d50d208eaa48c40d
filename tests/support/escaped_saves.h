#pragma once

// A save's data as servers' JSON encoders write it, and the files that
// hold it while a process reads it.

#include <fstream>
#include <set>
#include <string>

namespace testsupport {

// PHP's encoder escapes every "/" as "\/", .NET's every "+" as "\u002B".
enum class JsonEncoder { kPhp, kDotNet };

inline std::string writtenBy(JsonEncoder encoder, const std::string& base64) {
    const char plain = encoder == JsonEncoder::kPhp ? '/' : '+';
    const std::string escape = encoder == JsonEncoder::kPhp ? "\\/" : "\\u002B";
    std::string text;
    text.reserve(base64.size() + base64.size() / 8);
    for (size_t at = 0;;) {
        const size_t found = base64.find(plain, at);
        text.append(base64, at, found == std::string::npos ? std::string::npos : found - at);
        if (found == std::string::npos) {
            return text;
        }
        text.append(escape);
        at = found + 1;
    }
}

// The files of folder (and its subfolders) the process pid ("self" for this
// one) has mapped, as its mappings name them.
inline std::set<std::string> mappedFilesUnder(const std::string& folder,
                                              const std::string& pid = "self") {
    std::ifstream maps("/proc/" + pid + "/maps");
    std::set<std::string> files;
    for (std::string line; std::getline(maps, line);) {
        if (const size_t path = line.find(folder + "/"); path != std::string::npos) {
            files.insert(line.substr(path));
        }
    }
    return files;
}

}  // namespace testsupport
