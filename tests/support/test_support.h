#pragma once

// Helpers for test programs: those of platform/testing/test_support.h
// (folders, environment, text files, commands, processes) and whole-file
// reads and writes of bytes. Header-only.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "common/bytes.h"
#include "platform/testing/test_support.h"

namespace testsupport {

// Reproducible pseudo-random bytes for test data.
inline Bytes randomBytes(size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    Bytes data(size);
    for (auto& b : data) {
        b = static_cast<uint8_t>(engine());
    }
    return data;
}

inline Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    // Read in blocks: tests are compiled without optimisation, where a stream
    // iterator taking one byte at a time spends seconds on a library's size.
    constexpr size_t kBlock = 1 << 16;
    Bytes data;
    while (in) {
        const size_t held = data.size();
        data.resize(held + kBlock);
        in.read(reinterpret_cast<char*>(data.data() + held), kBlock);
        data.resize(held + static_cast<size_t>(in.gcount()));
    }
    return data;
}

inline void writeFile(const std::filesystem::path& path, const Bytes& data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

inline Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Every entry below root by its path relative to root: a file's bytes,
// nothing for a folder. Links in the tree are not followed.
inline std::map<std::string, Bytes> treeOf(const std::filesystem::path& root) {
    std::map<std::string, Bytes> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = std::filesystem::relative(entry.path(), root).string();
        tree[name] = entry.is_regular_file() ? readFile(entry.path()) : Bytes{};
    }
    return tree;
}

}  // namespace testsupport
