#pragma once

// The objects behind the CSP's handles. Provider, key and hash handles are
// numbers counted up; certificate contexts and stores are the objects'
// addresses. A handle stays valid until it is removed.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

namespace capi_csp {

template <typename T, typename Handle = uintptr_t>
class HandleTable {
public:
    Handle add(std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        Handle handle{};
        if constexpr (std::is_pointer_v<Handle>) {
            handle = object.get();
        } else {
            handle = next_;
            next_ += 4;
        }
        objects_[handle] = std::move(object);
        return handle;
    }
    std::shared_ptr<T> find(Handle handle) {
        std::lock_guard lock(mutex_);
        const auto found = objects_.find(handle);
        return found == objects_.end() ? nullptr : found->second;
    }
    bool remove(Handle handle) {
        std::lock_guard lock(mutex_);
        return objects_.erase(handle) == 1;
    }

private:
    std::mutex mutex_;
    std::map<Handle, std::shared_ptr<T>> objects_;
    uintptr_t next_ = 0x1000;
};

}  // namespace capi_csp
