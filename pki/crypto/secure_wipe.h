#pragma once

#include <utility>
#include <vector>

#include "common/secure_wipe.h"

namespace icrypto {

// The crypto core wipes with the foundation library's one wipe.
using utils::wipeMemory;

// Secret numbers in a vector that wipes them when it goes, also when the
// constructor of the object that holds it gives up halfway.
template <class T>
class WipedVector {
public:
    WipedVector() = default;
    explicit WipedVector(std::vector<T> values) : values_(std::move(values)) {}
    ~WipedVector() { wipeMemory(values_.data(), values_.size() * sizeof(T)); }
    WipedVector(WipedVector&& other) noexcept : values_(std::move(other.values_)) {}
    WipedVector(const WipedVector&) = delete;
    WipedVector& operator=(const WipedVector&) = delete;

    std::vector<T>& values() { return values_; }
    const std::vector<T>& values() const { return values_; }

private:
    std::vector<T> values_;
};

}  // namespace icrypto
