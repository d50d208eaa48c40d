#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "pkcs11-module/core/status.h"

// How the module owns what it allocates. It answers a failed allocation
// with a status (kCoreNoMemory, which callers see as CKR_HOST_MEMORY) rather than an exception, so
// its records are made through the non-throwing allocation and owned from
// the first moment.
namespace kamvo {

// std::make_unique without the throw: null when memory runs out.
template <typename T, typename... Args>
std::unique_ptr<T> makeNothrow(Args&&... args) noexcept {
    return std::unique_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

// A zeroed buffer of length bytes, or null when memory runs out.
inline std::unique_ptr<uint8_t[]> makeNothrowBuffer(std::size_t length) noexcept {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[length]());
}

// The module's containers take their memory the same way; a failure is the
// std::bad_alloc the owner turns into its status.
template <typename T>
struct NothrowAllocator {
    using value_type = T;
    NothrowAllocator() = default;
    template <typename U>
    explicit NothrowAllocator(const NothrowAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) {
        void* memory = ::operator new(count * sizeof(T), std::nothrow);
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(memory);
    }
    void deallocate(T* memory, std::size_t) noexcept { ::operator delete(memory); }
    template <typename U>
    bool operator==(const NothrowAllocator<U>&) const noexcept {
        return true;
    }
};

// An object of one of the core's interfaces, owned as the interface;
// kCoreNoMemory when memory runs out.
template <typename Interface, typename Made, typename... Args>
Result<std::unique_ptr<Interface>> makeOwned(Args&&... args) {
    std::unique_ptr<Interface> made = makeNothrow<Made>(std::forward<Args>(args)...);
    if (made == nullptr) {
        return kCoreNoMemory;
    }
    return made;
}

}  // namespace kamvo
