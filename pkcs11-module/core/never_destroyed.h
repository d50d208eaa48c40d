#pragma once

#include <utility>

// A module-wide value made on first use and never torn down with the
// process's statics: a process may end without C_Finalize while one of its
// threads is still inside the module, and must not find the tables freed
// under it.
namespace kamvo {

template <typename T>
union NeverDestroyed {
    T value;
    template <typename... Args>
    explicit NeverDestroyed(Args&&... args) : value(std::forward<Args>(args)...) {}
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;
    ~NeverDestroyed() {}
};

// The one module-wide value of its type, made on first use.
template <typename T>
T& moduleWide() {
    static NeverDestroyed<T> instance;
    return instance.value;
}

}  // namespace kamvo
