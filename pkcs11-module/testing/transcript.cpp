#include "pkcs11-module/testing/transcript.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kamvo::testing::transcript {
namespace {

const char* folder() {
    static const char* const value = std::getenv("KAMVO_TRANSCRIPT");
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Lines written outside any test (a global set-up) go here.
std::string runningTestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) {
        return "outside-tests";
    }
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    return name;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

class Writer {
public:
    void write(const std::string& line) {
        const std::string test = runningTestName();
        const std::lock_guard lock(mutex_);
        if (test != test_ || file_ == nullptr) {
            open(test);
        }
        if (file_ == nullptr) {
            return;
        }
        const auto [entry, added] =
            threads_.try_emplace(std::this_thread::get_id(), threads_.size());
        std::fprintf(file_.get(), "t%zu %s\n", entry->second, line.c_str());
        std::fflush(file_.get());
    }

private:
    void open(const std::string& test) {
        test_ = test;
        threads_.clear();
        const std::filesystem::path directory =
            std::filesystem::path(folder()) / program_invocation_short_name;
        std::error_code ignored;
        std::filesystem::create_directories(directory, ignored);
        file_.reset(std::fopen((directory / (test + ".log")).c_str(), "a"));
    }

    std::mutex mutex_;
    std::string test_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::map<std::thread::id, size_t> threads_;
};

}  // namespace

bool on() {
    return folder() != nullptr;
}

void write(const std::string& line) {
    if (!on()) {
        return;
    }
    // Lives to the end of the process: static destructors may still call.
    static Writer* const writer = new Writer;
    writer->write(line);
}

std::string hex(const void* data, size_t length) {
    if (data == nullptr || length == 0) {
        return "-";
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const uint8_t*>(data);
    // A test's gibibytes would not fit in memory twice over as text.
    constexpr size_t kLongestWritten = 4096;
    if (length > kLongestWritten) {
        uint64_t fnv = 0xcbf29ce484222325u;
        for (size_t i = 0; i < length; ++i) {
            fnv = (fnv ^ bytes[i]) * 0x100000001b3u;
        }
        char text[64];
        std::snprintf(text, sizeof text, "<%zu bytes, fnv1a %016llx>", length,
                      static_cast<unsigned long long>(fnv));
        return text;
    }
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace kamvo::testing::transcript
