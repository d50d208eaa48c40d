#pragma once

#include <sys/mman.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace testsupport {

// A text as the host's module hands over a spooled body: a private,
// read-only mapping of its file, whose pages the reader may drop (they come
// back from the file when read again). Throws when it cannot be made.
class MappedText {
public:
    explicit MappedText(std::string_view text) : size_(text.size()) {
        file_ = std::tmpfile();
        if (file_ == nullptr || std::fwrite(text.data(), 1, size_, file_) != size_ ||
            std::fflush(file_) != 0) {
            close();
            throw std::runtime_error("no file for a mapped text");
        }
        mapped_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fileno(file_), 0);
        if (mapped_ == MAP_FAILED) {
            close();
            throw std::runtime_error("no mapping for a mapped text");
        }
    }
    MappedText(const MappedText&) = delete;
    MappedText& operator=(const MappedText&) = delete;
    ~MappedText() { close(); }

    std::string_view view() const { return {static_cast<const char*>(mapped_), size_}; }

private:
    void close() {
        if (mapped_ != MAP_FAILED) {
            ::munmap(mapped_, size_);
        }
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }

    std::size_t size_;
    std::FILE* file_ = nullptr;
    void* mapped_ = MAP_FAILED;
};

}  // namespace testsupport
