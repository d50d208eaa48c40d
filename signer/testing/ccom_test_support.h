#pragma once

// Test helpers for the Crypto-COM engine: one release of our library staged
// in a folder of its own with the entropy library, and a user who types the
// characters the generator asks for.

#include <filesystem>
#include <string>
#include <vector>

#include "signer/keystore/random_input_source.h"
#include "tests/support/test_support.h"

namespace ccomtest {

class StagedLibrary {
public:
    explicit StagedLibrary(const std::string& release) {
        const std::filesystem::path build(QUOLT_CCOM_BUILD_DIR);
        std::filesystem::copy_file(build / release / "libccom.so", folder_ / "libccom.so");
        std::filesystem::copy_file(build / "libscbrng.so", folder_ / "libscbrng.so");
    }

    std::filesystem::path folder() const { return folder_.path(); }
    std::filesystem::path libraryPath() const { return folder_ / "libccom.so"; }
    std::vector<std::string> folders() const { return {folder_.path()}; }

private:
    testsupport::TemporaryFolder folder_;
};

// Types each requested character; after `answers` characters (when not
// negative) it gives up.
class TypingSource : public RandomInputSource {
public:
    explicit TypingSource(int answers = -1) : left_(answers) {}

    int32_t requestCharacter(int32_t request, int32_t, int32_t, int32_t) override {
        if (left_ == 0) {
            return -1;
        }
        if (left_ > 0) {
            --left_;
        }
        return request;
    }

private:
    int left_;
};

}  // namespace ccomtest
